/*
 * Turns entries of a pending-actions JSON table into PendingAction values and derives group keys
 * and id strings. getRemoteActionOptFromPendingList() reads the numbers through RequestNumber(),
 * checks both names with IsNameSegment() and only then widens them. An entry that fails is logged
 * and comes back as a default-constructed PendingAction.
 */
#include "remoteactions/pending_actions.h"

#include <exception>
#include <limits>

#include "norv/logging/log_message.h"
#include "norv/string.h"

namespace remoteactions {
namespace {

using nlohmann::json;
using norv::logging::LogMessage;

constexpr char16_t kParsePrefix[] = u"RemoteActionHandlerPlugin::getRemoteActionOptFromPendingList";

// A request number: an integer of the signed 64-bit range, or a floating-point number within it
// (truncated). Throws the JSON library's type error for anything else.
int64_t RequestNumber(const json& request, const char* key) {
  const json& value = request.at(key);
  if (value.is_number_unsigned()) {
    // Checked before the cast, which would turn 9223372036854775808 into a negative number.
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw json::type_error::create(302, std::string("\"") + key + "\" is beyond 64 bits", &value);
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^63 is exactly representable; anything at or above it (or NaN) is out of range.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
      throw json::type_error::create(302, std::string("\"") + key + "\" is beyond 64 bits", &value);
    // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int64_t>(number);
  }
  throw json::type_error::create(
      302, std::string("type must be number, but is ") + value.type_name(), &value);
}

// At most `limit` bytes of UTF-8 text, cut before a character's continuation bytes.
std::string Shortened(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte dropped. With limit 128 and a two-byte character at offsets 127
  // and 128, end steps back to 127 and the whole character goes. The dots come on top of the
  // limit.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

}  // namespace

// Letters are tested by ASCII range, so the locale has no say: "a-1" passes, "1a" and "" fail.
bool IsNameSegment(std::string_view text) {
  if (text.empty() || text.size() > kMaxNameSegment) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(text[0])) return false;
  for (char c : text)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
  return true;
}

PendingAction getRemoteActionOptFromPendingList(const std::string& name, const json& value) {
  PendingAction entry;
  // Only the error lines show the member's text.
  auto dump = [&value] { return value.dump(-1, ' ', false, json::error_handler_t::replace); };
  // An empty object has to stop here, because the code below dereferences begin().
  if (value.is_null() || ((value.is_object() || value.is_array()) && value.empty())) {
    LogMessage(NORV_TOLM_LOG_ERROR, kParsePrefix)
        << u"Empty table entry JSON in pending actions table. JSON dump: " << dump();
    return entry;
  }
  try {
    if (!value.is_object())
      throw json::type_error::create(
          302, std::string("type must be object, but is ") + value.type_name(), &value);
    // Only the first member counts. The library's default object is sorted by key, so {"b": ...,
    // "a": ...} yields "a", whatever the order in the text.
    const auto first = value.begin();
    const std::string action = first.key();
    const json& request = first.value();
    // Filled separately from `entry`, so a failure halfway returns the untouched default instead
    // of a half-read action.
    PendingAction parsed;
    // A missing key, or a request that is not an object, makes at() throw, and the handler below
    // logs it; "params" may be absent.
    parsed.trigger = RequestNumber(request, "trigger");
    parsed.commandId = RequestNumber(request, "command_id");
    auto params = request.find("params");
    if (params != request.end()) parsed.params = *params;
    if (!IsNameSegment(name) || !IsNameSegment(action)) {
      LogMessage(NORV_TOLM_LOG_ERROR, kParsePrefix)
          << u"Malformed pending remote action, its id or action name is not a settings name: "
          << Shortened(json(name).dump(-1, ' ', false, json::error_handler_t::replace), 128)
          << u": " << Shortened(dump(), 256);
      return entry;
    }
    parsed.pendingId = NorvString::Utf8ToWide(name);
    parsed.action = NorvString::Utf8ToWide(action);
    return parsed;
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_ERROR, kParsePrefix)
        << u"Error processing pending remote action from table, JSON error: " << error.what();
  }
  return entry;
}

std::u16string pendingGroupKey(const std::u16string& action) {
  // Isolation and its release share one key; any other action forms its own group.
  if (action == u"release_from_network_isolation") return u"isolate_from_network";
  return action;
}

std::u16string DoneIdOf(int64_t trigger) {
  // A trigger of 42 gives "id_42", and -5 gives "id_-5".
  return u"id_" + NorvString::Utf8ToWide(std::to_string(trigger));
}

}  // namespace remoteactions
