/*
 * Addresses a host by a channel name built from family, host, session and optional plug-in name,
 * and sends it requests through the messaging library. The Send functions pair such a name with an
 * encoded payload and pass both to SendIPC, which picks the scope, sends, and turns the outcome
 * into one number. The decoders are the receiving side of the same layouts and check every length
 * before they read. Integers travel as little-endian 32-bit values.
 */
#include "control_channel.h"

#include <cstring>
#include <new>

#include "bexlo_imports.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/format.h"
#include "win32/little_endian.h"

namespace garrow {
namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t value) { win32::AppendU32LE(out, value); }

// Reads four bytes without a bounds check, so the caller must know that they are there; the
// decoders compare the payload size first.
uint32_t GetU32(const uint8_t* bytes) { return win32::LoadU32LE(bytes); }

// POWERBROADCAST_SETTING: a 16-byte GUID, u32 DataLength, DataLength bytes.
constexpr size_t kPowerSettingHeader = 20;

// The send options block of the messaging library's 24-byte layout.
struct SendOptionsBlock {
  uint32_t size;
  uint32_t timeoutMs;
  uint32_t reserved[4];
};
// The block reaches the library through an untyped pointer, so the compiler cannot catch a changed
// layout there; 4 + 4 + 16 bytes must stay 24.
static_assert(sizeof(SendOptionsBlock) == 24);

}  // namespace

namespace bexlo {

int LoadMessagingLibrary(int32_t familyId, DelayLoadErrorInfo* error) {
  // Set before the load, so that the option is already in force when the library is looked up.
  DelayLoadSetOption(0, 0);
  return DelayLoadLibrary(familyId, BexloDelayLoadInitialize, error);
}

}  // namespace bexlo

// Family 100, host 1, session 1 gives "TOLMHoster_100_1_1"; a plug-in named "A/B" adds "_A_B".
// Sender and server must derive the same text, or the message finds no server.
std::string GetHosterChannelName(int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                                 const std::u16string& pluginName) {
  std::string suffix;
  if (!pluginName.empty()) {
    std::string narrow = NorvString::WideToAnsi(pluginName);
    for (char& c : narrow)
      if (c == '\\') c = '_';
    for (char& c : narrow)
      if (c == '/') c = '_';
    suffix = "_" + narrow;
  }
  char buffer[256];
  int written = sprintf_s(buffer, sizeof(buffer), "TOLMHoster_%d_%u_%u%s", familyId, hosterId,
                          sessionId, suffix.c_str());
  // 255 characters and the terminator fill the buffer; a name that could not be formatted comes
  // back empty.
  if (written < 0 || written > 255) return {};
  return std::string(buffer, static_cast<size_t>(written));
}

std::vector<uint8_t> EncodePluginNamePayload(const std::u16string& name) {
  std::vector<uint8_t> payload;
  // The prefix counts bytes, not characters: "AB" is sent as 4 followed by 41 00 42 00, low byte
  // first.
  PutU32(payload, static_cast<uint32_t>(name.size() * 2));
  for (char16_t c : name) {
    payload.push_back(static_cast<uint8_t>(c & 0xFF));
    payload.push_back(static_cast<uint8_t>(c >> 8));
  }
  return payload;
}

bool DecodePluginNamePayload(std::u16string& name, const std::vector<uint8_t>& payload) {
  name.clear();
  if (payload.size() < 4) return false;
  uint32_t length = GetU32(payload.data());
  // The prefix must account for the whole payload, with no bytes missing or left over. The sum is
  // taken in 64 bits so that a huge length cannot wrap round to a matching size.
  if (length > kMaxPluginNameBytes || static_cast<uint64_t>(length) + 4 != payload.size())
    return false;
  // Testing i + 1 keeps each pair inside the payload, also for length 0, where the name stays
  // empty.
  for (uint32_t i = 0; i + 1 < length; i += 2)
    name.push_back(static_cast<char16_t>(payload[4 + i] | payload[5 + i] << 8));
  return true;
}

// For a power setting change, data is the address of a record owned by the caller. The record is
// copied and eventData is pointed at the copy, so the event does not depend on the caller's memory
// afterwards. The record must really hold the DataLength bytes it announces; a DataLength of 4
// copies 24 bytes.
SystemEvent::SystemEvent(uint32_t control, uint32_t type, uintptr_t data)
    : controlCode(control), eventType(type), eventData(data) {
  if (control == kControlPowerEvent && type == kPowerSettingChange && data != 0) {
    const auto* record = reinterpret_cast<const uint8_t*>(data);
    uint32_t dataLength = GetU32(record + 16);
    try {
      buffer.assign(record, record + kPowerSettingHeader + dataLength);
      eventData = reinterpret_cast<uintptr_t>(buffer.data());
    } catch (const std::bad_alloc&) {
      buffer.clear();
      // Without memory for the copy the event carries no data, rather than keeping the caller's
      // pointer.
      eventData = 0;
    }
  }
}

std::vector<uint8_t> EncodeSystemEventPayload(const SystemEvent& event) {
  std::vector<uint8_t> payload;
  PutU32(payload, event.controlCode);
  PutU32(payload, event.eventType);
  // An address means nothing to the receiver, so when a record was copied this field is 0 and the
  // bytes follow instead. Otherwise the low 32 bits of eventData are sent. A record of 24 bytes
  // makes a payload of 40.
  PutU32(payload, event.buffer.empty() ? static_cast<uint32_t>(event.eventData) : 0u);
  PutU32(payload, static_cast<uint32_t>(event.buffer.size()));
  payload.insert(payload.end(), event.buffer.begin(), event.buffer.end());
  return payload;
}

std::optional<DecodedSystemEvent> DecodeSystemEventPayload(const std::vector<uint8_t>& payload) {
  if (payload.size() < 16) return std::nullopt;
  DecodedSystemEvent event{GetU32(&payload[0]), GetU32(&payload[4]), GetU32(&payload[8]), {}};
  uint32_t dataLength = GetU32(&payload[12]);
  if (dataLength > kMaxSystemEventData || static_cast<uint64_t>(dataLength) + 16 != payload.size())
    return std::nullopt;
  event.data.assign(payload.begin() + 16, payload.end());
  if (event.controlCode == kControlPowerEvent && event.eventType == kPowerSettingChange) {
    // The record has its own inner length, which must fit as well: 24 bytes of data allow at most
    // 4. Testing for the header first keeps the subtraction from wrapping below zero. A power
    // setting change that was encoded without a record is therefore refused.
    if (event.data.size() < kPowerSettingHeader) return std::nullopt;
    uint32_t recordData = GetU32(&event.data[16]);
    if (recordData > event.data.size() - kPowerSettingHeader) return std::nullopt;
  }
  return event;
}

namespace {
// One value per thread, so LastSendResult reports the calling thread's own latest SendIPC even
// while other threads are sending.
thread_local int lastSendResult = BEXLO_OK;
}  // namespace

int LastSendResult() { return lastSendResult; }

// Returns the host's return code if the message was delivered, otherwise one of the two fallback
// answers in options. A fallback may equal a real return code; LastSendResult tells the cases
// apart. The response vector is touched only after a successful send.
int32_t SendIPC(const std::string& channel, int32_t messageId, const std::vector<uint8_t>& payload,
                std::vector<uint8_t>* response, const SendIpcOptions& options) {
  HANDLE message = nullptr;
  try {
    // The first library call in this function, so a library that cannot be bound shows up here,
    // before anything is sent.
    if (bexlo::BexloCreateMessage(&message) != 0) message = nullptr;
  } catch (const DelayLoadException&) {
    lastSendResult = kSendLibraryMissing;
    return options.resultOnError;  // the messaging library is not available
  }
  SendOptionsBlock block{24, options.timeoutMs, {0, 0, 0, 0}};
  int result = BEXLO_NO_SUCH_SERVER;
  const void* data = payload.empty() ? nullptr : payload.data();
  if (options.sessionId != 0) {
    // A user session's host is reached in that session alone, where only its user and the
    // administrators can serve: the same name served in another session is never asked.
    result = bexlo::BexloSendToSession(channel.c_str(), options.sessionId,
                                       static_cast<unsigned>(messageId), data, payload.size(),
                                       message, &block);
  } else {
    for (int scope : {BEXLO_SCOPE_MACHINE, BEXLO_SCOPE_SERVICES}) {
      result = bexlo::BexloSend(channel.c_str(), scope, static_cast<unsigned>(messageId), data,
                                payload.size(), message, &block);
      // Only the absence of a server leads on to the services scope. Any other result, success or
      // failure, ends the search, so a host already found is not sent the same request twice.
      if (result != BEXLO_NO_SUCH_SERVER) break;
    }
  }
  lastSendResult = result;
  int32_t answer;
  if (result == BEXLO_OK) {
    if (response != nullptr) {
      size_t length = 0;
      // The bytes are copied out here because the message is deleted before the function returns.
      const void* bytes = bexlo::BexloMessageGetResponse(message, &length);
      response->clear();
      if (bytes != nullptr && length > 0)
        response->assign(static_cast<const uint8_t*>(bytes),
                         static_cast<const uint8_t*>(bytes) + length);
    }
    answer = bexlo::BexloMessageGetReturnCode(message);
  } else if (result == BEXLO_NO_SUCH_SERVER) {
    answer = options.resultIfNotRunning;
  } else {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to send message to '%S': %d", u"SendIPC",
                       channel.c_str(), result);
    answer = options.resultOnError;
  }
  if (message != nullptr) bexlo::BexloDeleteMessage(message);
  return answer;
}

int32_t SendQueryPlugin(int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                        const std::u16string& name, bool forkedChannel) {
  // A forked plug-in is asked on the channel that carries its own name, others on the host's
  // common channel; the payload names the plug-in in both cases.
  std::string channel =
      GetHosterChannelName(familyId, hosterId, sessionId, forkedChannel ? name : u"");
  return SendIPC(channel, kMessageQueryPlugin, EncodePluginNamePayload(name), nullptr,
                 {1, 0, sessionId, sessionId != 0 ? 1000u : 0u});
}

int32_t SendStartPlugin(int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                        const std::u16string& name) {
  return SendIPC(GetHosterChannelName(familyId, hosterId, sessionId, u""), kMessageStartPlugin,
                 EncodePluginNamePayload(name), nullptr,
                 {1, 1, sessionId, sessionId != 0 ? 2000u : 0u});
}

int32_t SendStopPlugin(int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                       const std::u16string& name, uint32_t timeoutMs) {
  // The caller's timeout applies in session 0 too, unlike the fixed ones for query and start,
  // which are set for user sessions only.
  return SendIPC(GetHosterChannelName(familyId, hosterId, sessionId, u""), kMessageStopPlugin,
                 EncodePluginNamePayload(name), nullptr, {2, 1, sessionId, timeoutMs});
}

int32_t SendRestartPlugin(int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                          const std::u16string& name, uint32_t timeoutMs) {
  return SendIPC(GetHosterChannelName(familyId, hosterId, sessionId, u""), kMessageRestartPlugin,
                 EncodePluginNamePayload(name), nullptr, {2, 1, sessionId, timeoutMs});
}

bool SendStopHoster(int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                    const std::u16string& forkedPluginName, uint32_t* processId) {
  std::vector<uint8_t> response;
  // Both fallbacks are the same value, so a host that is not running and a failed send look alike
  // to the caller.
  int32_t result = SendIPC(
      GetHosterChannelName(familyId, hosterId, sessionId, forkedPluginName), kMessageStopHoster, {},
      &response, {kResultNotHandled, kResultNotHandled, sessionId, sessionId != 0 ? 15000u : 0u});
  if (result != 0) return false;
  // Written only when the answer is exactly four bytes long; otherwise the caller's value stays as
  // it was although the result is true, so it should be initialised beforehand.
  if (processId != nullptr && response.size() == 4) *processId = GetU32(response.data());
  return true;
}

int32_t SendSystemEventMessage(int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                               const std::u16string& forkedPluginName, const SystemEvent& event) {
  return SendIPC(GetHosterChannelName(familyId, hosterId, sessionId, forkedPluginName),
                 kMessageSystemEvent, EncodeSystemEventPayload(event), nullptr,
                 {kResultNotHandled, kResultNotHandled, sessionId, sessionId != 0 ? 1000u : 0u});
}

}  // namespace garrow
