/*
 * Checks a plug-in's metadata block and turns it into a PluginMetadata, without trusting the block
 * to be as long as it claims. The magic and the two characters after it pick one of two decoders,
 * and each decoder establishes the length of its data within the caller's limit before handing a
 * copy of just those bytes to Qt's parser. The CBOR form states no total length, so it is measured
 * by walking its items; the binary JSON form carries a size word. A failure at any step sets the
 * error text and yields no value.
 */
#include "plugin_metadata.h"

#include <QByteArray>
#include <QCborMap>
#include <QCborValue>
#include <QJsonDocument>
#include <cstdint>
#include <cstring>

namespace wendlo {

namespace {

constexpr char kMagic[] = "QTMETADATA";  // then two characters that name the form
// Ten characters of magic plus the two form characters; the body that both decoders receive starts
// after these.
constexpr size_t kMagicSize = 12;
// Bounds the recursion, so that deeply nested input fails instead of exhausting the stack. The
// outermost item is depth 0, hence an item at depth 33 is refused.
constexpr int kMaxCborDepth = 32;

// The length of the CBOR item at `p` (at most `size` bytes available), or 0 when it does not end
// within them. Reads only bytes of the item itself, in order.
size_t CborItemLength(const uint8_t* p, size_t size, int depth) {
  // Zero doubles as the failure result, which is unambiguous because a complete item takes at
  // least one byte.
  if (size == 0 || depth > kMaxCborDepth) return 0;
  const uint8_t major = p[0] >> 5;
  const uint8_t info = p[0] & 0x1f;
  size_t head = 1;
  uint64_t argument = info;
  // The argument follows in 1, 2, 4 or 8 big-endian bytes. For 0x19 0x01 0x00 the info is 25, so
  // two bytes are read, the argument is 256 and the head is 3 bytes long.
  if (info == 24 || info == 25 || info == 26 || info == 27) {
    const size_t bytes = size_t{1} << (info - 24);
    if (size < 1 + bytes) return 0;
    argument = 0;
    for (size_t i = 0; i < bytes; ++i) argument = (argument << 8) | p[1 + i];
    head += bytes;
  } else if (info >= 28 && info <= 30) {
    return 0;
  }
  const bool indefinite = info == 31;
  // Measures the children of an array or map and returns the offset after the last one, head
  // included. The map 0xA1 0x02 0x61 0x78 has one pair: head 1, key 1, text 2, so the result is 4.
  auto items = [&](uint64_t count, bool pairs) -> size_t {
    size_t at = head;
    if (indefinite) {
      for (;;) {
        if (at >= size) return 0;
        if (p[at] == 0xff) return at + 1;
        // A map's key and value are measured together, so a break byte in place of the value
        // fails: 0xff measured as an item gives 0.
        for (int k = 0; k < (pairs ? 2 : 1); ++k) {
          const size_t n = CborItemLength(p + at, size - at, depth + 1);
          if (n == 0) return 0;
          at += n;
        }
      }
    }
    for (uint64_t i = 0; i < count * (pairs ? 2 : 1); ++i) {
      const size_t n = CborItemLength(p + at, size - at, depth + 1);
      if (n == 0) return 0;
      at += n;
    }
    return at;
  };
  switch (major) {
    case 0:
    case 1:
      return indefinite ? 0 : head;
    case 2:
    case 3:
      if (indefinite) {
        size_t at = head;
        for (;;) {
          if (at >= size) return 0;
          if (p[at] == 0xff) return at + 1;
          // The chunks of an indefinite string must be of the string's own kind, bytes within
          // bytes and text within text.
          if ((p[at] >> 5) != major) return 0;
          const size_t n = CborItemLength(p + at, size - at, depth + 1);
          if (n == 0) return 0;
          at += n;
        }
      }
      // Compared by subtraction, as head + argument could wrap for a huge 64-bit argument. The
      // head is known to fit by now, so size - head cannot go below zero.
      if (argument > size - head) return 0;
      return head + static_cast<size_t>(argument);
    case 4:
      return items(argument, false);
    case 5:
      return items(argument, true);
    case 6:
      // A tag is a prefix to exactly one further item, so its length includes that item's.
      if (indefinite || head >= size) return 0;
      {
        const size_t n = CborItemLength(p + head, size - head, depth + 1);
        return n == 0 ? 0 : head + n;
      }
    default:  // 7: simple values and floats
      return indefinite ? 0 : head;
  }
}

std::optional<PluginMetadata> FromCbor(const uint8_t* body, size_t available, QString* error) {
  // Header: metadata version 0, Qt's major and minor version, architecture requirements.
  if (available < 4) {
    *error = QStringLiteral("metadata header is cut short");
    return std::nullopt;
  }
  if (body[0] != 0 || body[1] != 5) {
    *error = QStringLiteral("metadata is for Qt %1, not Qt 5").arg(body[1]);
    return std::nullopt;
  }
  // Measured first because the QByteArray below copies as many bytes as it is told to; copying up
  // to the limit instead could run past the block.
  const size_t length = CborItemLength(body + 4, available - 4, 0);
  if (length == 0) {
    *error = QStringLiteral("metadata is not one CBOR item within its limit");
    return std::nullopt;
  }
  QCborParserError parseError;
  const QCborValue value = QCborValue::fromCbor(
      QByteArray(reinterpret_cast<const char*>(body + 4), static_cast<int>(length)), &parseError);
  if (parseError.error != QCborError::NoError || !value.isMap()) {
    *error = QStringLiteral("metadata is not a CBOR map");
    return std::nullopt;
  }
  const QCborMap map = value.toMap();
  PluginMetadata metadata;
  // A key that is absent or of another type gives an empty field here, not a failure.
  metadata.iid = map.value(2).toString();
  metadata.className = map.value(3).toString();
  metadata.metaData = map.value(4).toMap().toJsonObject();
  return metadata;
}

std::optional<PluginMetadata> FromBinaryJson(const uint8_t* body, size_t available,
                                             QString* error) {
  // "qbjs", the format version 1, then the top-level object whose first word is its size.
  if (available < 12 || std::memcmp(body, "qbjs", 4) != 0) {
    *error = QStringLiteral("metadata is neither CBOR nor binary JSON");
    return std::nullopt;
  }
  uint32_t size = 0;
  // Copied out bytewise, so the block needs no particular alignment.
  std::memcpy(&size, body + 8, sizeof size);
  // The size counts the object alone, without the 8 bytes before it. With 100 bytes available it
  // may be at most 92, and 92 + 8 bytes then go to the parser.
  if (size < 12 || size > available - 8) {
    *error = QStringLiteral("binary JSON metadata has a bad size");
    return std::nullopt;
  }
  QT_WARNING_PUSH
  QT_WARNING_DISABLE_DEPRECATED
  const QJsonDocument document = QJsonDocument::fromBinaryData(
      QByteArray(reinterpret_cast<const char*>(body), static_cast<int>(size + 8)));
  QT_WARNING_POP
  if (!document.isObject()) {
    *error = QStringLiteral("binary JSON metadata is not an object");
    return std::nullopt;
  }
  const QJsonObject object = document.object();
  const int version = object.value(QStringLiteral("version")).toInt();
  // The major version sits above the low 16 bits: 0x050900 shifted right by 16 gives 5. A missing
  // version reads as 0 and is refused.
  if ((version >> 16) != 5) {
    *error = QStringLiteral("metadata version %1 is not Qt 5's").arg(version);
    return std::nullopt;
  }
  PluginMetadata metadata;
  metadata.iid = object.value(QStringLiteral("IID")).toString();
  metadata.className = object.value(QStringLiteral("className")).toString();
  metadata.metaData = object.value(QStringLiteral("MetaData")).toObject();
  return metadata;
}

}  // namespace

std::optional<PluginMetadata> ReadPluginMetadata(const char* block, size_t limit, QString* error) {
  QString ignored;
  // Lets the decoders write through the pointer without testing it.
  if (error == nullptr) error = &ignored;
  if (block == nullptr || limit < kMagicSize ||
      std::memcmp(block, kMagic, sizeof kMagic - 1) != 0) {
    *error = QStringLiteral("no metadata block");
    return std::nullopt;
  }
  const auto* body = reinterpret_cast<const uint8_t*>(block) + kMagicSize;
  const size_t available = limit - kMagicSize;
  if (block[10] == ' ' && block[11] == '!') return FromCbor(body, available, error);
  if (block[10] == ' ' && block[11] == ' ') return FromBinaryJson(body, available, error);
  *error = QStringLiteral("metadata block of an unknown form");
  return std::nullopt;
}

}  // namespace wendlo
