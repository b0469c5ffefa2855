// One status call of the software updater as the status handler keeps it (StatusRecord), built
// from the updater's structures, and its JSON form: the status event that the reporter sends and
// that the patch storage keeps when a send fails, written and read back. Also the updater's state
// names and the GUID text of deployment ids.
// Plain values and free functions without shared state; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "win32/guid.h"

namespace norv::trabo::common {

// The record kinds; the value is the updater's. A record may hold a value outside 0-8, which is
// written with a null "type".
enum class Type : uint32_t {
  OfflinePatchStatus = 0,
  OfflinePatchStatusReturnCode = 1,
  OfflineMachineStatus = 2,
  OfflineMachineStatusReturnCode = 3,
  OnlinePatchStatus = 4,
  OnlinePatchStatusReturnCode = 5,
  OnlineMachineStatus = 6,
  OnlineMachineStatusReturnCode = 7,
  ExternalRebootRequest = 8,
};

// What a record of the type carries. All false for a value outside 0-8.
bool carriesPatchStatus(Type type);    // 0, 1, 4, 5
bool carriesMachineStatus(Type type);  // 2, 3, 6, 7
bool carriesReturnCode(Type type);     // 1, 3, 5, 7
bool carriesTrackingUri(Type type);    // 4, 5, 6, 7

// The JSON names ("Type::OnlinePatchStatus", "PatchStateTarget::Executing", ...); null for a
// value that has none.
const char* typeName(Type type);
const char* patchStateName(uint32_t state);
const char* machineStateName(uint32_t state);
// The values of exactly these names; none for any other text.
std::optional<Type> typeFromName(std::string_view name);
std::optional<uint32_t> patchStateFromName(std::string_view name);
std::optional<uint32_t> machineStateFromName(std::string_view name);

// The updater's patch status, in natural layout.
struct PatchStatus {
  GUID deploymentId{};
  int64_t machineId = 0;
  int64_t patchId = 0;
  uint32_t state = 1;  // a PatchStateTarget value
  bool failure = false;
  bool terminal = false;
  int64_t timestamp = 0;
  bool operator==(const PatchStatus&) const = default;
};

// The updater's machine status, in natural layout.
struct MachineStatus {
  GUID deploymentId{};
  int64_t machineId = 0;
  uint32_t state = 1;  // a MachineStateTarget value
  bool failure = false;
  bool terminal = false;
  int64_t timestamp = 0;
  bool operator==(const MachineStatus&) const = default;
};

// One status event. Only the members the type carries mean anything, and only they take part in
// a comparison.
struct StatusRecord {
  Type type = Type::ExternalRebootRequest;
  PatchStatus patch;           // types 0, 1, 4, 5
  MachineStatus machine;       // types 2, 3, 6, 7
  int32_t returnCode = 0;      // types 1, 3, 5, 7
  std::u16string trackingUri;  // types 4-7
  bool operator==(const StatusRecord& other) const;
};

// Copies the updater's structures out of its bytes at their offsets, whatever the alignment of
// the address: a PatchStatus (46 bytes), a MachineStatus (38 bytes), and the return code that a
// PatchStatusReturnCode (50 bytes) holds at 46 and a MachineStatusReturnCode (42 bytes) at 38.
PatchStatus readPatchStatus(const void* bytes);
MachineStatus readMachineStatus(const void* bytes);
int32_t readPatchReturnCode(const void* bytes);
int32_t readMachineReturnCode(const void* bytes);

// The record of one status call: reads from `structure` the structure the type carries (none for
// type 8 or a value outside 0-8, where `structure` may be null) and keeps the tracking URI for
// types 4-7 (null is the empty text). Throws std::invalid_argument for a null structure where the
// type needs one.
StatusRecord makeStatusRecord(Type type, const void* structure,
                              const char16_t* trackingUri = nullptr);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX": 36 characters, upper-case hexadecimal, no braces.
std::u16string formatGuidText(const GUID& guid);
// Reads the eleven fields of that form under scanf's rules for hexadecimal fields (each at most
// its width, either case, text after the last field ignored). Throws std::runtime_error
// "Bad GUID format" unless all eleven convert.
GUID parseGuidText(std::u16string_view text);

// A stored element that reads as no record: a type or state name outside the tables, or a member
// its type needs that is missing. member() names the member.
class RecordFormatError : public std::runtime_error {
 public:
  RecordFormatError(std::string member, const std::string& what);
  const std::string& member() const noexcept { return member_; }

 private:
  std::string member_;
};

// The status event of a record (compact when dumped; members in byte order of their names).
void to_json(nlohmann::json& json, const StatusRecord& record);
// Reads a status event back. Throws RecordFormatError, std::runtime_error ("Bad GUID format") or
// the JSON library's type errors (nlohmann::json::exception); `record` is assigned only when the
// whole element was read.
void from_json(const nlohmann::json& json, StatusRecord& record);

// The compact UTF-8 text of the record's status event, as it is sent and stored.
std::string toEventText(const StatusRecord& record);

}  // namespace norv::trabo::common
