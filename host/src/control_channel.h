// The host control channel: channel names, message ids, payload coding, the SystemEvent record,
// and the client routine with its per-request options that every sender of host requests uses.
// Client functions keep no state and may be called from any thread; they need the messaging
// library bound (bexlo::LoadMessagingLibrary) and answer a request's resultOnError when it is not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "low_address.h"

namespace garrow {

enum HosterMessage : int32_t {
  kMessageSystemEvent = 1,
  kMessageStartPlugin = 2,
  kMessageStopPlugin = 3,
  kMessageQueryPlugin = 4,
  kMessageStopHoster = 5,
  kMessageRestartPlugin = 6,
  kMessageUnprotectHoster = 7,
};

// Not handled, or refused.
constexpr int32_t kResultNotHandled = 999;
// Largest plug-in name payload the host accepts, in bytes of text.
constexpr uint32_t kMaxPluginNameBytes = 1024;
// Largest data part of a system-event payload.
constexpr uint32_t kMaxSystemEventData = 10240;
constexpr uint32_t kControlPowerEvent = 13;
constexpr uint32_t kControlSessionChange = 14;
constexpr uint32_t kPowerSettingChange = 0x8013;

// "TOLMHoster_<family>_<host id>_<session>[_<plug-in name>]" (the name with '\' and '/' as '_');
// empty when longer than 255 characters.
std::string GetHosterChannelName(int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                                 const std::u16string& pluginName);

// u32 little-endian byte length n, then n bytes of UTF-16LE text.
std::vector<uint8_t> EncodePluginNamePayload(const std::u16string& name);
// False when shorter than 4 bytes, n + 4 is not the size, or n > 1024; an odd last byte is
// ignored. name is emptied first.
bool DecodePluginNamePayload(std::u16string& name, const std::vector<uint8_t>& payload);

// One power or session event as the host passes it on; a power-setting record that eventData
// points to is copied so that the event outlives the caller's record. The copy lies below 2 GiB,
// so that its address reaches a plug-in whole through the table's 32-bit data word; when no such
// memory is left the event carries no record (eventData 0, buffer empty).
class SystemEvent {
 public:
  SystemEvent(uint32_t controlCode, uint32_t eventType, uintptr_t eventData);
  SystemEvent(const SystemEvent&) = delete;
  SystemEvent& operator=(const SystemEvent&) = delete;

  uint32_t controlCode;
  uint32_t eventType;
  uintptr_t eventData;
  LowAddressBytes buffer;
};

// The system-event payload: four u32 words and the data.
std::vector<uint8_t> EncodeSystemEventPayload(const SystemEvent& event);
struct DecodedSystemEvent {
  uint32_t controlCode;
  uint32_t eventType;
  uint32_t eventData;
  std::vector<uint8_t> data;
};
// nullopt unless 16 bytes or more, dataLength + 16 is the size, dataLength <= 10240, and a
// power-setting change carries a whole record.
std::optional<DecodedSystemEvent> DecodeSystemEventPayload(const std::vector<uint8_t>& payload);

struct SendIpcOptions {
  int32_t resultIfNotRunning;
  int32_t resultOnError;
  uint32_t sessionId;
  uint32_t timeoutMs;
};

// Sends one message (scope 2 for a user session, else scopes 0 then 1); the host's return code,
// or the options' substitute. With response, it receives the response bytes.
int32_t SendIPC(const std::string& channel, int32_t messageId, const std::vector<uint8_t>& payload,
                std::vector<uint8_t>* response, const SendIpcOptions& options);

// What the messaging library answered this thread's last SendIPC: BEXLO_OK once the host took the
// message, else why it could not (kSendLibraryMissing when the library was not there at all).
constexpr int kSendLibraryMissing = -1;
int LastSendResult();

int32_t SendQueryPlugin(int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                        const std::u16string& name, bool forkedChannel);
int32_t SendStartPlugin(int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                        const std::u16string& name);
// Stop and restart wait for the host's answer for timeoutMs (0: the messaging library's default).
int32_t SendStopPlugin(int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                       const std::u16string& name, uint32_t timeoutMs = 0);
int32_t SendRestartPlugin(int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                          const std::u16string& name, uint32_t timeoutMs = 0);
bool SendStopHoster(int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                    const std::u16string& forkedPluginName, uint32_t* processId);
int32_t SendSystemEventMessage(int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                               const std::u16string& forkedPluginName, const SystemEvent& event);

}  // namespace garrow
