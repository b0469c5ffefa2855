// The fields of an event record as its log keeps them, and their text.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "win32/eventlog.h"
#include "win32/utf.h"

namespace win32::eventlog {
namespace {

// Packs the fields of an event into one byte string, unpacks such a string with checks, and
// renders single fields as text. EncodeFields and DecodeFields share one layout (a format byte, a
// count, then type, name and bytes for each field), so a change to one needs the same change in
// the other. DecodeFields reads through Reader and gives either the whole list or nothing. The
// name table serves both directions, from type to name and back. FieldText falls back to hex when
// the bytes don't suit their type.
struct TypeName {
  FieldType type;
  const char* name;
};
constexpr TypeName kTypeNames[] = {
    {FieldType::kBinary, "Binary"},
    {FieldType::kUnicodeString, "UnicodeString"},
    {FieldType::kAnsiString, "AnsiString"},
    {FieldType::kInt8, "Int8"},
    {FieldType::kUInt8, "UInt8"},
    {FieldType::kInt16, "Int16"},
    {FieldType::kUInt16, "UInt16"},
    {FieldType::kInt32, "Int32"},
    {FieldType::kUInt32, "UInt32"},
    {FieldType::kInt64, "Int64"},
    {FieldType::kUInt64, "UInt64"},
    {FieldType::kFloat, "Float"},
    {FieldType::kDouble, "Double"},
    {FieldType::kBoolean, "Boolean"},
    {FieldType::kGuid, "GUID"},
    {FieldType::kFileTime, "FILETIME"},
};

// The first byte of an encoded record. DecodeFields refuses any other value, so a changed layout
// needs a new number here.
constexpr uint8_t kFormat = 1;
constexpr size_t kMaxFields = 128;

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned because a negative char would index outside the digits. 0x4F
  // gives "4f".
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

template <typename T>
T Load(const std::string& bytes) {
  // Copied rather than cast, since string data need not be aligned for T. The caller must first
  // check that sizeof(T) bytes are there.
  T value{};
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// Low byte first, whatever the host's order: 0x0102 is written as 02 01, which Reader::U16 turns
// back.
void PutU16(std::string* out, uint16_t value) {
  out->push_back(static_cast<char>(value & 0xFF));
  out->push_back(static_cast<char>(value >> 8));
}
void PutU32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A reader over bytes that may be anything: every read checks what is left.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool Take(size_t count, std::string_view* out) {
    // pos_ never passes the size, so this subtraction can't wrap, while pos_ + count could for a
    // huge count. A refused read moves nothing.
    if (bytes_.size() - pos_ < count) return false;
    *out = bytes_.substr(pos_, count);
    pos_ += count;
    return true;
  }
  bool U8(uint8_t* value) {
    std::string_view b;
    if (!Take(1, &b)) return false;
    *value = static_cast<uint8_t>(b[0]);
    return true;
  }
  bool U16(uint16_t* value) {
    std::string_view b;
    if (!Take(2, &b)) return false;
    *value = static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | (static_cast<uint8_t>(b[1]) << 8));
    return true;
  }
  bool U32(uint32_t* value) {
    std::string_view b;
    if (!Take(4, &b)) return false;
    *value = 0;
    // Goes from the last byte down so that b[0] ends lowest: 2C 01 00 00 gives 300.
    for (int i = 3; i >= 0; --i) *value = (*value << 8) | static_cast<uint8_t>(b[i]);
    return true;
  }
  bool AtEnd() const { return pos_ == bytes_.size(); }

 private:
  // A view, not a copy: the bytes must outlive the reader and the views Take hands out.
  std::string_view bytes_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<FieldType> FieldTypeFromName(std::string_view name) {
  // "win:Int32" and "Int32" mean the same type. The comparison below is case-sensitive, so "guid"
  // is not found.
  if (name.substr(0, 4) == "win:") name.remove_prefix(4);
  for (const auto& entry : kTypeNames) {
    if (name == entry.name) return entry.type;
  }
  return std::nullopt;
}

const char* FieldTypeName(FieldType type) {
  for (const auto& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return "Binary";
}

// An Int32 field named "n" takes 15 bytes: 3 for format and count, 7 for its type and two sizes, 1
// for the name and 4 for the value.
std::string EncodeFields(const std::vector<Field>& fields) {
  std::string out;
  out.push_back(static_cast<char>(kFormat));
  PutU16(&out, static_cast<uint16_t>(fields.size()));
  for (const auto& field : fields) {
    out.push_back(static_cast<char>(field.type));
    PutU16(&out, static_cast<uint16_t>(field.name.size()));
    out += field.name;
    PutU32(&out, static_cast<uint32_t>(field.bytes.size()));
    out += field.bytes;
  }
  return out;
}

std::optional<std::vector<Field>> DecodeFields(std::string_view bytes) {
  Reader reader(bytes);
  uint8_t format = 0;
  uint16_t count = 0;
  if (!reader.U8(&format) || format != kFormat || !reader.U16(&count) || count > kMaxFields)
    return std::nullopt;
  std::vector<Field> fields;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t type = 0;
    uint16_t nameSize = 0;
    uint32_t size = 0;
    std::string_view name, data;
    // The type is bounded before the cast to FieldType below. A type numbered above kFileTime
    // needs this bound moved.
    if (!reader.U8(&type) || type > static_cast<uint8_t>(FieldType::kFileTime) ||
        !reader.U16(&nameSize) || !reader.Take(nameSize, &name) || !reader.U32(&size) ||
        !reader.Take(size, &data))
      return std::nullopt;
    fields.push_back({std::string(name), static_cast<FieldType>(type), std::string(data)});
  }
  // Leftover bytes mean the count and the content disagree, so the whole record is refused.
  if (!reader.AtEnd()) return std::nullopt;
  return fields;
}

std::string FieldText(const Field& field) {
  const std::string& b = field.bytes;
  char text[64];
  // A number whose size doesn't match its type leaves the switch and is shown as hex: an Int32
  // holding only 01 02 03 becomes "010203".
  auto fixed = [&](size_t size) { return b.size() == size; };
  switch (field.type) {
    case FieldType::kUnicodeString: {
      if (b.size() % 2 != 0) break;
      std::u16string wide(b.size() / 2, u'\0');
      std::memcpy(wide.data(), b.data(), b.size());
      while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
      return Utf16ToUtf8(wide);
    }
    case FieldType::kAnsiString: {
      std::string narrow = b;
      while (!narrow.empty() && narrow.back() == '\0') narrow.pop_back();
      return narrow;
    }
    case FieldType::kInt8:
      // to_string takes the int8_t as an int, so the result is a number and not a character.
      if (fixed(1)) return std::to_string(Load<int8_t>(b));
      break;
    case FieldType::kUInt8:
      if (fixed(1)) return std::to_string(Load<uint8_t>(b));
      break;
    case FieldType::kInt16:
      if (fixed(2)) return std::to_string(Load<int16_t>(b));
      break;
    case FieldType::kUInt16:
      if (fixed(2)) return std::to_string(Load<uint16_t>(b));
      break;
    case FieldType::kInt32:
      if (fixed(4)) return std::to_string(Load<int32_t>(b));
      break;
    case FieldType::kUInt32:
      if (fixed(4)) return std::to_string(Load<uint32_t>(b));
      break;
    case FieldType::kInt64:
      if (fixed(8)) return std::to_string(Load<int64_t>(b));
      break;
    case FieldType::kUInt64:
      if (fixed(8)) return std::to_string(Load<uint64_t>(b));
      break;
    case FieldType::kFloat:
      if (fixed(4)) {
        // %g keeps six significant digits: 1234567 is shown as 1.23457e+06.
        std::snprintf(text, sizeof text, "%g", static_cast<double>(Load<float>(b)));
        return text;
      }
      break;
    case FieldType::kDouble:
      if (fixed(8)) {
        std::snprintf(text, sizeof text, "%g", Load<double>(b));
        return text;
      }
      break;
    case FieldType::kBoolean:
      // A boolean is four bytes wide here, and every nonzero value is true.
      if (fixed(4)) return Load<int32_t>(b) != 0 ? "true" : "false";
      break;
    case FieldType::kGuid:
      if (fixed(sizeof(GUID))) return Utf16ToUtf8(GuidToText(Load<GUID>(b)));
      break;
    case FieldType::kFileTime:
      if (fixed(8)) {
        // The raw 64-bit count in decimal, not a calendar date.
        std::snprintf(text, sizeof text, "%" PRIu64, Load<uint64_t>(b));
        return text;
      }
      break;
    case FieldType::kBinary:
      break;
  }
  return Hex(b);
}

}  // namespace win32::eventlog
