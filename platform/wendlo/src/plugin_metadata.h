// Reads the metadata block that a plug-in library's qt_plugin_query_metadata returns, in both
// forms a Qt 5 plug-in carries: the binary JSON of Qt 5.9 ("QTMETADATA  " then "qbjs") and the
// CBOR that Qt 5.15's moc writes ("QTMETADATA !", four header bytes, then a map keyed 2 "IID",
// 3 "className", 4 "MetaData"). Thread-safe (no state).
#pragma once

#include <QJsonObject>
#include <QString>
#include <cstddef>
#include <optional>

namespace wendlo {

struct PluginMetadata {
  QString iid;
  QString className;
  QJsonObject metaData;
};

// The block's fields, or nothing (with `error` set) for a block that is in neither form, too
// large, malformed or built for another major version of Qt. Reads no byte past the block's own
// end, which it learns from the block itself; `limit` bounds how far it may read at all.
std::optional<PluginMetadata> ReadPluginMetadata(const char* block, size_t limit, QString* error);

}  // namespace wendlo
