// Internal to the registry stand-in: the .reg text reader on its own, apart from the registry it
// is imported into, and the writer of one value's line. The reader calls back for each key and
// value in the order of the text; ImportRegText applies them to the registry. Thread-safe (no
// state of its own).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/registry.h"

namespace win32::registry::detail {

// One thing a .reg text asks for: a [key] line, a [-key] line, a value or a "name"=- line.
// Values belong to the key of the [key] line before them.
struct RegTextStep {
  enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue };
  Kind kind = kCreateKey;
  size_t line = 0;         // 1-based, of the line's first physical line
  HKEY root = nullptr;     // keys only
  std::u16string subKey;   // keys only
  std::u16string name;     // values only; empty for the default value (@)
  DWORD type = 0;          // kSetValue only
  std::vector<BYTE> data;  // kSetValue only
};

// Reads text and calls step for each of its steps in order. Returns ERROR_SUCCESS, the first
// step's failure (reading stops there) or what makes a line unreadable; *failedLine (when not
// null) gets the line of a failure.
LSTATUS ReadRegText(std::u16string_view text,
                    const std::function<LSTATUS(const RegTextStep&)>& step, size_t* failedLine);

// The line ("name"=data, without its line end) that ExportRegText writes for a value: reading it
// gives back the same name, type and bytes.
std::u16string FormatRegValue(const std::u16string& name, DWORD type,
                              const std::vector<BYTE>& bytes);

// "HKEY_LOCAL_MACHINE" and the other root keys' names as a .reg text writes them; null for a key
// that is no root.
const char16_t* RegRootName(HKEY root);

}  // namespace win32::registry::detail
