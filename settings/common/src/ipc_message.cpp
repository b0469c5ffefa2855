/*
 * Turns settings records and their payloads into little-endian bytes and back. Sending runs from a
 * value through a payload encoder into a record's payload, then through Serialize; receiving runs
 * Deserialize first and then the reader that matches the value type. The admin variant builds the
 * plain record with the base class and puts the launch code in front of it, and unwraps in the
 * reverse order. Each record keeps its output bytes in member buffers, so a pointer from Serialize
 * lasts only until that record is serialised, read into or assigned again.
 */
#include "zendra/ipc_message.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "win32/little_endian.h"

namespace zendra {
namespace {

// Version, message type and value type take one byte each and the result four, so the first length
// sits at 7; five lengths of four bytes end at 27, the header size.
constexpr size_t kLengthOffsets[5] = {7, 11, 15, 19, 23};

using win32::AppendU32LE;
using win32::LoadU32LE;
using win32::StoreU32LE;

// Writes at `out` without a terminator or a bounds check: the caller must have 2 * text.size()
// bytes ready there. The length field in the header marks where the text ends.
void AppendUtf16(uint8_t* out, const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
}

// byteLength / 2 characters; an odd last byte is not part of the text.
std::u16string ReadUtf16(const uint8_t* in, uint32_t byteLength) {
  std::u16string text(byteLength / 2, u'\0');
  // Each character is put together from two bytes, low byte first, so neither the host's byte
  // order nor the alignment of `in` matters: 0x41 0x00 gives 'A'.
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(in[2 * i] | (in[2 * i + 1] << 8));
  return text;
}

}  // namespace

const char* IpcMessageTypeName(uint8_t type) {
  // The enum has a fixed underlying type, so casting any byte to it is well defined and unlisted
  // values reach the default branch.
  switch (static_cast<IpcMessageType>(type)) {
    case IpcMessageType::AccessCheck:
      return "AccessCheck";
    case IpcMessageType::GetValue:
      return "GetValue";
    case IpcMessageType::SetValue:
      return "SetValue";
    case IpcMessageType::DeleteValue:
      return "DeleteValue";
    case IpcMessageType::GetMetaData:
      return "GetMetaData";
    case IpcMessageType::Enumerate:
      return "Enumerate";
    case IpcMessageType::EnumerateUsers:
      return "EnumerateUsers";
    case IpcMessageType::Subscribe:
      return "Subscribe";
    case IpcMessageType::Unsubscribe:
      return "Unsubscribe";
    case IpcMessageType::UnsubscribeAll:
      return "UnsubscribeAll";
    case IpcMessageType::Synchronize:
      return "Synchronize";
    case IpcMessageType::CheckConnected:
      return "CheckConnected";
    case IpcMessageType::Response:
      return "Response";
    case IpcMessageType::Notification:
      return "Notification";
    case IpcMessageType::NotificationConstraints:
      return "NotificationConstraints";
    case IpcMessageType::GetValueAndConstraints:
      return "GetValueAndConstraints";
    default:
      return "Unknown";
  }
}

const char16_t* ZendraErrorText(int32_t code) {
  switch (code) {
    case TolmZendraSuccess:
      return u"Success";
    case TolmZendraGenericFailure:
      return u"GenericFailure";
    case TolmZendraInvalidParameters:
      return u"InvalidParameters";
    case TolmZendraServerUnreachable:
      return u"ServerUnreachable";
    case TolmZendraAccessDenied:
      return u"AccessDenied";
    case TolmZendraNotFound:
      return u"NotFound";
    case TolmZendraInvalidType:
      return u"InvalidType";
    case TolmZendraNotAllowed:
      return u"NotAllowed";
    case TolmZendraSizeQuotaExceeded:
      return u"SizeQuotaExceeded";
    case TolmZendraSchemaViolation:
      return u"SchemaViolation";
    default:
      return u"Unknown";
  }
}

TolmZendraType_enum ZendraTypeOf(const nlohmann::json& value) {
  if (value.is_object()) return TolmZendraTypeObject;
  if (value.is_array()) return TolmZendraTypeArray;
  if (value.is_string()) return TolmZendraTypeString;
  if (value.is_number()) return TolmZendraTypeNumber;
  if (value.is_boolean()) return TolmZendraTypeBool;
  // Null ends up here, and so does any other kind without a test above, such as nlohmann's binary
  // values.
  return TolmZendraTypeNone;
}

// The serialisation buffer belongs to one record: a copy has none until it serialises itself.
IpcMessage::IpcMessage(const IpcMessage& other)
    : messageType(other.messageType),
      valueType(other.valueType),
      result(other.result),
      product(other.product),
      hive(other.hive),
      client(other.client),
      path(other.path),
      payload(other.payload) {}

IpcMessage& IpcMessage::operator=(const IpcMessage& other) {
  // Assigning a record to itself must keep its buffer, so that a pointer handed out by Serialize
  // stays usable.
  if (this != &other) {
    messageType = other.messageType;
    valueType = other.valueType;
    result = other.result;
    product = other.product;
    hive = other.hive;
    client = other.client;
    path = other.path;
    payload = other.payload;
    // The buffer still holds the old fields' bytes, so it is dropped; pointers from an earlier
    // Serialize end here.
    serialized_.clear();
  }
  return *this;
}

// A null pointer empties the payload whatever the length says. The bytes must not come from this
// record's own payload, because assign may not read from the vector it is replacing.
void IpcMessage::SetPayload(const void* data, size_t length) {
  if (data == nullptr || length == 0) {
    payload.clear();
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  payload.assign(bytes, bytes + length);
}

// Measures all fields first, then sizes the buffer once and fills it in place. A two-character
// product, a three-byte path and a one-byte payload give 27 + 4 + 3 + 1 = 35 bytes. The buffer is
// rebuilt on every call, so changed fields are picked up but earlier pointers become invalid.
const uint8_t* IpcMessage::Serialize(size_t* length) {
  serialized_.clear();
  const uint64_t lengths[5] = {uint64_t{product.size()} * 2, uint64_t{hive.size()} * 2,
                               uint64_t{client.size()} * 2, path.size(), payload.size()};
  uint64_t total = kIpcHeaderSize;
  for (uint64_t fieldLength : lengths) {
    // The lengths are held in 64 bits so that an oversized field is noticed here and not cut down
    // when it is stored in its 32-bit slot.
    if (fieldLength > std::numeric_limits<uint32_t>::max()) {
      if (length != nullptr) *length = 0;
      return nullptr;
    }
    total += fieldLength;
  }
  serialized_.resize(static_cast<size_t>(total));
  uint8_t* out = serialized_.data();
  out[0] = kIpcMessageVersion;
  out[1] = messageType;
  out[2] = valueType;
  StoreU32LE(out + 3, static_cast<uint32_t>(result));
  for (int i = 0; i < 5; ++i)
    StoreU32LE(out + kLengthOffsets[i], static_cast<uint32_t>(lengths[i]));
  // `at` moves by the byte lengths written to the header, which for the three UTF-16 texts are
  // twice their character counts. The field order must match Deserialize.
  uint8_t* at = out + kIpcHeaderSize;
  AppendUtf16(at, product);
  at += lengths[0];
  AppendUtf16(at, hive);
  at += lengths[1];
  AppendUtf16(at, client);
  at += lengths[2];
  if (!path.empty()) std::memcpy(at, path.data(), path.size());
  at += lengths[3];
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
  if (length != nullptr) *length = serialized_.size();
  return serialized_.data();
}

// On false, only the payload and the serialisation buffer have changed; the other fields keep
// their earlier values. `data` must not point into this record's own buffers, since they are
// cleared before it is read.
bool IpcMessage::Deserialize(const void* data, size_t length) {
  serialized_.clear();
  payload.clear();
  if (data == nullptr || length < kIpcHeaderSize) return false;
  const auto* in = static_cast<const uint8_t*>(data);
  if (in[0] != kIpcMessageVersion) return false;
  uint32_t lengths[5];
  uint64_t total = kIpcHeaderSize;
  for (int i = 0; i < 5; ++i) {
    lengths[i] = LoadU32LE(in + kLengthOffsets[i]);
    total += lengths[i];
  }
  // This exact match is what keeps the reads below inside the input, as they rely on the field
  // lengths without further checks. With lengths 4, 0, 0, 3 and 1, only an input of 35 bytes
  // passes; 34 and 36 are both refused.
  if (total != length) return false;
  messageType = in[1];
  valueType = in[2];
  result = static_cast<int32_t>(LoadU32LE(in + 3));
  const uint8_t* at = in + kIpcHeaderSize;
  product = ReadUtf16(at, lengths[0]);
  at += lengths[0];
  hive = ReadUtf16(at, lengths[1]);
  at += lengths[1];
  client = ReadUtf16(at, lengths[2]);
  at += lengths[2];
  path.assign(reinterpret_cast<const char*>(at), lengths[3]);
  at += lengths[3];
  payload.assign(at, at + lengths[4]);
  return true;
}

// Copies just the base part of the record. If that record is itself an admin record, its launch
// code is not taken over; the parameter decides.
IpcMessageAdmin::IpcMessageAdmin(const IpcMessage& record,
                                 const std::array<uint8_t, kLaunchCodeSize>& code)
    : IpcMessage(record), launchCode(code) {}

const uint8_t* IpcMessageAdmin::Serialize(size_t* length) {
  size_t recordLength = 0;
  // The qualified call picks the base version; a plain virtual call would come back to this
  // method. The returned bytes live in serialized_, so clearing wrapped_ next does not touch them.
  const uint8_t* record = IpcMessage::Serialize(&recordLength);
  wrapped_.clear();
  // The wrapper adds 40 bytes, two 4-byte lengths and the 32-byte code, and the limit keeps the
  // wrapped total within 32 bits too.
  if (record == nullptr || recordLength > std::numeric_limits<uint32_t>::max() - 40) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  wrapped_.reserve(recordLength + 40);
  AppendU32LE(wrapped_, kLaunchCodeSize);
  AppendU32LE(wrapped_, static_cast<uint32_t>(recordLength));
  wrapped_.insert(wrapped_.end(), launchCode.begin(), launchCode.end());
  wrapped_.insert(wrapped_.end(), record, record + recordLength);
  if (length != nullptr) *length = wrapped_.size();
  return wrapped_.data();
}

bool IpcMessageAdmin::Deserialize(const void* data, size_t length) {
  wrapped_.clear();
  // The two length fields take eight bytes and are read before anything else is known about the
  // input.
  if (data == nullptr || length <= 7) {
    payload.clear();
    return false;
  }
  const auto* in = static_cast<const uint8_t*>(data);
  // Both lengths are widened to 64 bits so that the sum below cannot wrap round to a matching
  // value. The smallest input that passes holds a bare header: 8 + 32 + 27 = 67 bytes.
  uint64_t codeLength = LoadU32LE(in);
  uint64_t recordLength = LoadU32LE(in + 4);
  // The code field holds 32 bytes; any other length would read past it or leave it short.
  if (8 + codeLength + recordLength != length || codeLength != kLaunchCodeSize) {
    payload.clear();
    return false;
  }
  // The code is stored before the inner record is checked, so launchCode may already hold the
  // received bytes when this method returns false.
  std::memcpy(launchCode.data(), in + 8, kLaunchCodeSize);
  return IpcMessage::Deserialize(in + 8 + kLaunchCodeSize, static_cast<size_t>(recordLength));
}

std::vector<uint8_t> EncodeBool(bool value) { return {static_cast<uint8_t>(value ? 1 : 0)}; }

std::vector<uint8_t> EncodeInt64(int64_t value) {
  std::vector<uint8_t> bytes(8);
  // Shifting the unsigned form gives the two's complement bytes, low byte first: 258 becomes 2, 1
  // and six zeros, and -1 becomes eight 0xFF bytes.
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  return bytes;
}

std::vector<uint8_t> EncodeMetaData(int32_t type, int32_t flags) {
  std::vector<uint8_t> bytes;
  AppendU32LE(bytes, static_cast<uint32_t>(type));
  AppendU32LE(bytes, static_cast<uint32_t>(flags));
  return bytes;
}

// The value type describes the value alone and does not show that flags precede it, so the
// receiver has to split the payload before decoding. True with flags 3 gives type Bool and the
// bytes 3, 0, 0, 0, 1.
bool EncodeValueAndConstraintsPayload(const nlohmann::json& value, int32_t flags,
                                      uint8_t& valueType, std::vector<uint8_t>& payload) {
  std::vector<uint8_t> own;
  if (!EncodeValuePayload(value, valueType, own)) {
    payload.clear();
    return false;
  }
  payload.clear();
  payload.reserve(4 + own.size());
  AppendU32LE(payload, static_cast<uint32_t>(flags));
  payload.insert(payload.end(), own.begin(), own.end());
  return true;
}

bool ReadValueAndConstraints(const std::vector<uint8_t>& payload, int32_t* flags,
                             std::vector<uint8_t>* value) {
  // Exactly four bytes are valid: the value's own payload is then empty, as for null or an empty
  // string.
  if (payload.size() < 4) return false;
  if (flags != nullptr) *flags = static_cast<int32_t>(LoadU32LE(payload.data()));
  if (value != nullptr) value->assign(payload.begin() + 4, payload.end());
  return true;
}

// The entries ("a", 1) and ("b", 3) become 2, 0, 0, 0, then 1, 3, then the text "a,b". The type
// bytes come before the names so that a reader can find them from the count alone.
std::vector<uint8_t> EncodeList(const std::vector<std::pair<std::string, uint8_t>>& entries) {
  std::vector<uint8_t> bytes;
  AppendU32LE(bytes, static_cast<uint32_t>(entries.size()));
  for (const auto& entry : entries) bytes.push_back(entry.second);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) bytes.push_back(',');
    bytes.insert(bytes.end(), entries[i].first.begin(), entries[i].first.end());
  }
  return bytes;
}

bool ReadBool(const std::vector<uint8_t>& payload) {
  return payload.size() == 1 && payload[0] != 0;
}

int64_t ReadInt64(const std::vector<uint8_t>& payload) {
  if (payload.size() != 8) return 0;
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(payload[i]) << (8 * i);
  return static_cast<int64_t>(value);
}

bool ReadMetaData(const std::vector<uint8_t>& payload, int32_t* type, int32_t* flags) {
  if (payload.size() != 8) return false;
  if (type != nullptr) *type = static_cast<int32_t>(LoadU32LE(payload.data()));
  if (flags != nullptr) *flags = static_cast<int32_t>(LoadU32LE(payload.data() + 4));
  return true;
}

std::vector<std::pair<std::string, uint8_t>> ReadList(const std::vector<uint8_t>& payload) {
  std::vector<std::pair<std::string, uint8_t>> entries;
  if (payload.size() < 4) return entries;
  uint64_t count = LoadU32LE(payload.data());
  // The count is held in 64 bits, so adding 4 cannot wrap; the check makes sure that every type
  // byte lies inside the payload.
  if (count == 0 || 4 + count > payload.size()) return entries;
  // Starts with one name because each ',' opens a further one; a single entry with an empty name
  // therefore still counts as one.
  std::vector<std::string> names(1);
  for (size_t i = 4 + static_cast<size_t>(count); i < payload.size(); ++i) {
    if (payload[i] == ',')
      names.emplace_back();
    else
      names.back().push_back(static_cast<char>(payload[i]));
  }
  // A surplus or missing separator would pair names with the wrong type bytes, so the whole list
  // is dropped: "a,b" with a count of 1 splits into two names and gives an empty result.
  if (names.size() != count) return entries;
  for (size_t i = 0; i < names.size(); ++i) entries.emplace_back(names[i], payload[4 + i]);
  return entries;
}

// The value type is needed to tell null from an empty string, since both leave the payload empty.
// When this returns false, the payload is empty and valueType keeps what the caller had in it.
bool EncodeValuePayload(const nlohmann::json& value, uint8_t& valueType,
                        std::vector<uint8_t>& payload) {
  payload.clear();
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      valueType = static_cast<uint8_t>(IpcValueType::None);
      return true;
    case nlohmann::json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      valueType = static_cast<uint8_t>(IpcValueType::String);
      payload.assign(text.begin(), text.end());
      return true;
    }
    case nlohmann::json::value_t::boolean:
      valueType = static_cast<uint8_t>(IpcValueType::Bool);
      payload = EncodeBool(value.get<bool>());
      return true;
    case nlohmann::json::value_t::number_integer:
      valueType = static_cast<uint8_t>(IpcValueType::Int64);
      payload = EncodeInt64(value.get<int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      valueType = static_cast<uint8_t>(IpcValueType::Int64);
      payload = EncodeInt64(static_cast<int64_t>(value.get<uint64_t>()));
      return true;
    case nlohmann::json::value_t::number_float: {
      // Truncated toward zero; a number outside the 64-bit range has no integer form.
      double number = std::trunc(value.get<double>());
      // The range is tested before the cast, which is undefined for a double that does not fit.
      // The lower bound, -2^63, is itself allowed; the upper one, 2^63, is the first value too
      // large. NaN and infinities fail the isfinite test, while -2.7 has become -2 and passes.
      if (!std::isfinite(number) || number < -9223372036854775808.0 ||
          number >= 9223372036854775808.0)
        return false;
      valueType = static_cast<uint8_t>(IpcValueType::Int64);
      payload = EncodeInt64(static_cast<int64_t>(number));
      return true;
    }
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array: {
      std::string text;
      try {
        // dump throws when a string inside the value is not valid UTF-8; the type and payload are
        // set only after it succeeds.
        text = value.dump();
      } catch (const nlohmann::json::exception&) {
        return false;
      }
      valueType = static_cast<uint8_t>(IpcValueType::Json);
      payload.assign(text.begin(), text.end());
      return true;
    }
    // Covers nlohmann's binary and discarded kinds, which have no value type in a record.
    default:
      return false;
  }
}

}  // namespace zendra
