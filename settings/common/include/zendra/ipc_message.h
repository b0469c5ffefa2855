// The settings channel record: one binary record per message between the settings client, the
// store and the admin relay. A 27-byte header (version 1, message type, value type, result, five
// field lengths) is followed by product, hive and client (UTF-16LE), the path (UTF-8) and the
// payload. IpcMessageAdmin wraps a record with a 32-byte launch code for the admin relay. Also the
// payload encodings of the value types and the result codes with their texts.
// Not thread-safe: a record belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace zendra {

constexpr uint8_t kIpcMessageVersion = 1;
constexpr size_t kIpcHeaderSize = 27;
constexpr size_t kLaunchCodeSize = 32;
// The channel the store serves.
constexpr char kZendraServiceChannel[] = "ZENDRA_SERVICE";

enum class IpcMessageType : uint8_t {
  AccessCheck = 1,
  GetValue = 2,
  SetValue = 3,
  DeleteValue = 4,
  GetMetaData = 5,
  SetMetaData = 6,
  Enumerate = 7,
  EnumerateUsers = 8,
  Subscribe = 9,
  Unsubscribe = 10,
  UnsubscribeAll = 11,
  Synchronize = 12,
  CheckConnected = 13,
  Response = 14,
  Notification = 15,
  NotificationConstraints = 16,
  // A GetValue and a GetMetaData's constraint flags in one exchange.
  GetValueAndConstraints = 17,
};

enum class IpcValueType : uint8_t {
  None = 0,
  Bool = 1,
  Int64 = 2,
  String = 3,
  Json = 4,
  MetaData = 5,
  List = 6,
};

// Result codes of the store and the client library.
enum TolmZendraError_enum : int32_t {
  TolmZendraSuccess = 0,
  TolmZendraGenericFailure = 1,
  TolmZendraInvalidParameters = 2,
  TolmZendraServerUnreachable = 3,
  TolmZendraAccessDenied = 5,
  TolmZendraNotFound = 10,
  TolmZendraInvalidType = 11,
  TolmZendraNotAllowed = 12,
  TolmZendraSizeQuotaExceeded = 13,
  TolmZendraSchemaViolation = 14,
  TolmZendraElevationCancelled = 20,  // client library only; never travels in a record
};

// Kinds of a settings value, shared with the exported API.
enum TolmZendraType_enum : int32_t {
  TolmZendraTypeNone = 0,
  TolmZendraTypeObject = 1,
  TolmZendraTypeArray = 2,
  TolmZendraTypeString = 3,
  TolmZendraTypeNumber = 4,
  TolmZendraTypeBool = 5,
  TolmZendraTypeDeleted = 100,  // notification callbacks only
};

// The name the store logs for a message type ("AccessCheck" …); "Unknown" for 6 and any value
// outside the table.
const char* IpcMessageTypeName(uint8_t type);
// The text of a result code ("Success" …); "Unknown" for codes outside the table (20 included).
const char16_t* ZendraErrorText(int32_t code);
// The kind of a JSON value: object 1, array 2, string 3, any number 4, boolean 5, null 0.
TolmZendraType_enum ZendraTypeOf(const nlohmann::json& value);

class IpcMessage {
 public:
  IpcMessage() = default;
  IpcMessage(const IpcMessage& other);
  IpcMessage& operator=(const IpcMessage& other);
  virtual ~IpcMessage() = default;

  // Reads a received record. False unless the length is at least 27, the version is 1 and the
  // length is exactly 27 plus the five field lengths (summed in 64 bits). The payload is emptied
  // first, also when the record turns out invalid.
  virtual bool Deserialize(const void* data, size_t length);
  // The record's bytes, owned by the record until the next Serialize or its destruction; null
  // (length 0) only when a field is longer than its 32-bit length can say.
  virtual const uint8_t* Serialize(size_t* length);

  // Copies the bytes; length 0 leaves no payload.
  void SetPayload(const void* data, size_t length);
  void SetPayload(const std::vector<uint8_t>& bytes) { payload = bytes; }

  uint8_t messageType = 0;
  uint8_t valueType = 0;
  int32_t result = 0;
  std::u16string product;
  std::u16string hive;
  std::u16string client;
  std::string path;  // UTF-8
  std::vector<uint8_t> payload;

 protected:
  std::vector<uint8_t> serialized_;
};

// A record wrapped with the launch code of an elevated handle: u32 32, u32 record length, the 32
// code bytes, the record.
class IpcMessageAdmin : public IpcMessage {
 public:
  IpcMessageAdmin() = default;
  IpcMessageAdmin(const IpcMessage& record, const std::array<uint8_t, kLaunchCodeSize>& code);

  // False unless the length is above 7, equals 8 plus the code length plus the record length,
  // the code length is 32 (the field holds no more), and the inner record is valid.
  bool Deserialize(const void* data, size_t length) override;
  // The wrapped bytes, owned by the record like the plain serialisation.
  const uint8_t* Serialize(size_t* length) override;

  std::array<uint8_t, kLaunchCodeSize> launchCode{};

 private:
  std::vector<uint8_t> wrapped_;
};

// Payload encodings of the value types.
std::vector<uint8_t> EncodeBool(bool value);
std::vector<uint8_t> EncodeInt64(int64_t value);

// A value as a GetValue answer (and a change notification) carries it: null as type None
// without payload, text, bool, any number as a 64-bit integer (truncated toward zero), object
// and array as compact JSON text. False when it has no encoding (a number beyond the 64-bit
// range, a text that is not UTF-8).
bool EncodeValuePayload(const nlohmann::json& value, uint8_t& valueType,
                        std::vector<uint8_t>& payload);
std::vector<uint8_t> EncodeMetaData(int32_t type, int32_t flags);
// A GetValueAndConstraints answer: the value's type as in a GetValue answer, and as payload the
// constraint flags (u32) followed by the GetValue answer's payload. False as EncodeValuePayload.
bool EncodeValueAndConstraintsPayload(const nlohmann::json& value, int32_t flags,
                                      uint8_t& valueType, std::vector<uint8_t>& payload);
// Splits such a payload into the flags and the value's own payload; false (nothing written) when
// it is shorter than the flags.
bool ReadValueAndConstraints(const std::vector<uint8_t>& payload, int32_t* flags,
                             std::vector<uint8_t>* value);
// value type 6: the count, one type byte per entry, then the names joined by ','.
std::vector<uint8_t> EncodeList(const std::vector<std::pair<std::string, uint8_t>>& entries);
// A Bool payload of any length but 1 reads false; any non-zero byte is true.
bool ReadBool(const std::vector<uint8_t>& payload);
// An Int64 payload of any length but 8 reads 0.
int64_t ReadInt64(const std::vector<uint8_t>& payload);
// A MetaData payload of any length but 8 reads false.
bool ReadMetaData(const std::vector<uint8_t>& payload, int32_t* type, int32_t* flags);
// The entries of a List payload; empty when the payload is too short for its count or the names
// do not match the count (so a name holding ',' cannot travel).
std::vector<std::pair<std::string, uint8_t>> ReadList(const std::vector<uint8_t>& payload);

}  // namespace zendra
