// JSON text to Qt variants and back. Objects become variant maps, arrays variant lists, numbers
// without a fraction or exponent 64-bit integers (qlonglong) and other numbers doubles; texts,
// booleans and null keep their kinds. Thread-safe: no shared state.
#pragma once

#include <QString>
#include <QVariant>
#include <cstddef>

#define WOSTREL_API __attribute__((visibility("default")))

// The value of a JSON text (an object, an array or a single value); an invalid variant for text
// that is not JSON, is nested deeper than Qt's reader allows, holds more than one value or has an
// object that names a member twice.
WOSTREL_API QVariant JsonToQVariant(const QString& json);
// The same for UTF-8 text as it came (text that is not UTF-8 is not JSON).
WOSTREL_API QVariant JsonUtf8ToQVariant(const char* data, size_t size);

// Compact JSON text of a value made of maps, lists, texts, numbers and booleans; "null" for an
// invalid or null variant and for a value that JSON cannot hold.
WOSTREL_API QString QVariantToJson(const QVariant& value);
