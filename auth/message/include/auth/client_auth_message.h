// The record that every exchange on the client-authentication channel carries: a 27-byte header
// (version 2, type, flags, value, five string lengths) followed by the five strings back to back.
// The client library writes requests and reads responses with it; the client-authentication
// service does the opposite, so both ends share this one definition of the format.
// Not thread-safe: a message belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace clientauth {

constexpr uint8_t kClientAuthMessageVersion = 2;
constexpr size_t kClientAuthHeaderSize = 27;
// The channel the client-authentication service serves, and the messaging type every record
// travels as.
constexpr char kClientAuthChannel[] = "CLIENT_AUTH_SERVICE";
constexpr unsigned kClientAuthMessagingType = 1;

enum class ClientAuthRequestType : uint8_t {
  Login = 1,
  SetUserProfileName = 2,
  GetToken = 3,
  GetUserInfo = 4,
  GetUserProfileName = 5,
  RefreshNow = 6,
  SetPermanentToken = 7,
  Response = 8,
};

// The result a response carries in its value field and that every export of the client library
// returns.
enum TolmClientAuthError : int32_t {
  TolmClientAuthSuccess = 0,
  TolmClientAuthGenericError = 1,
  TolmClientAuthInvalidParameters = 2,
  TolmClientAuthServiceUnavailable = 3,
  TolmClientAuthServiceOffline = 4,
  TolmClientAuthTokenPending = 5,
  TolmClientAuthAccountNotFound = 6,
  TolmClientAuthAccountLocked = 7,
  TolmClientAuthAccessDenied = 8,
};

// The constant name of a result code ("Success" … "AccessDenied"; "<unknown>" for any other).
const char16_t* ClientAuthErrorName(uint32_t code);

struct ClientAuthMessage {
  uint8_t type = 0;  // a ClientAuthRequestType value
  int32_t value = 0;
  bool child = false;
  // Raw bytes (UTF-8 by convention), taken and given unchanged; neither end checks them.
  std::string sid;
  std::string uuid;
  std::string password;
  std::string token;
  std::string profileName;

  // Writes the record into the message's own buffer, replacing the previous one, and returns it.
  // Fails (empty result) only when a string is longer than the 32-bit length field can say.
  const std::vector<uint8_t>& Serialize();
  // Reads a record. False, leaving the fields unusable, unless the size is at least 27, the
  // version is 2 and the size is exactly 27 plus the five lengths (summed without wrap-around).
  bool Deserialize(const void* bytes, size_t size);

  const std::vector<uint8_t>& serialized() const { return serialized_; }

 private:
  std::vector<uint8_t> serialized_;
};

}  // namespace clientauth
