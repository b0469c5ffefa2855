#include "request_context.h"

#include <algorithm>
#include <cmath>

#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "norv/security.h"
#include "norv/string.h"
#include "storage.h"
#include "zendra/ipc_message.h"
#include "zendra/zendra_path.h"

namespace zendra {
namespace {

constexpr size_t kMaxJsonArrayElements = 99999;

bool IsNameSegment(const std::string& key) {
  ZendraPath path;
  return path.AppendSegment(key) && path.segments().front().kind == ZendraPath::Segment::kName;
}

// A value a client may store: no null anywhere, object keys that are path names, arrays that
// stay addressable by index, no deeper than a request may nest (the parse has refused deeper
// text already; the depth keeps this walk bounded whatever built the value).
bool IsAcceptableValue(const nlohmann::json& value, int depth) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      if (depth >= NorvJson::kMaxDepth) return false;
      for (const auto& [key, member] : value.items())
        if (!IsNameSegment(key) || !IsAcceptableValue(member, depth + 1)) return false;
      return true;
    case nlohmann::json::value_t::array:
      if (depth >= NorvJson::kMaxDepth || value.size() > kMaxJsonArrayElements) return false;
      return std::all_of(value.begin(), value.end(), [depth](const nlohmann::json& element) {
        return IsAcceptableValue(element, depth + 1);
      });
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return true;
    default:
      return false;
  }
}

}  // namespace

int32_t ResolveRequestContext(const std::u16string& requestProduct,
                              const std::u16string& requestHive, const std::u16string& callerSid,
                              bool isAdmin, RequestContext& context) {
  context = RequestContext{};
  context.product = NorvString::ToLower(requestProduct);
  // The product names files and back-end addresses.
  if (!IsValidProductKey(context.product)) return TolmZendraInvalidParameters;
  std::u16string hive = NorvString::ToUpper(requestHive);
  if (!hive.empty()) {
    Sid sid = Sid::FromString(hive);
    if (!sid.IsValid() || !IsValidHiveKey(hive)) return TolmZendraInvalidParameters;
  } else {
    hive = callerSid;
  }
  // A caller the messaging library could not name has no account of its own.
  if (callerSid.empty() && !isAdmin) return TolmZendraAccessDenied;
  // No document is ever made for an account without a name.
  if (hive.empty()) return TolmZendraInvalidParameters;
  context.hive = hive;
  context.caller = callerSid;
  if (isAdmin) {
    context.mayRead = context.mayWrite = context.isAdmin = true;
  } else if (hive == callerSid) {
    context.mayRead = context.mayWrite = true;
  } else if (hive == kMachineHive) {
    context.mayRead = true;
  } else {
    return TolmZendraAccessDenied;
  }
  return TolmZendraSuccess;
}

bool DecodeSetValuePayload(uint8_t valueType, const std::vector<uint8_t>& payload,
                           nlohmann::json& value, std::string* error) {
  switch (static_cast<IpcValueType>(valueType)) {
    case IpcValueType::Bool:
      value = ReadBool(payload);
      return true;
    case IpcValueType::Int64:
      value = ReadInt64(payload);
      return true;
    case IpcValueType::String:
      value = std::string(payload.begin(), payload.end());
      return true;
    case IpcValueType::Json: {
      nlohmann::json parsed;
      try {
        parsed = NorvJson::ParseOrThrow(
            std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
      } catch (const nlohmann::json::exception& failure) {
        if (error != nullptr) *error = failure.what();
        return false;
      }
      if (parsed.is_null() || !IsAcceptableValue(parsed, 0)) return false;
      value = std::move(parsed);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace zendra
