/*
 * Turns a deployment status record between three forms: the raw bytes of the updater's structures,
 * a StatusRecord in memory, and JSON. The record's type decides which members count, and the same
 * small predicates on it steer the reading of bytes, both JSON directions and the comparison, so
 * that the forms stay in step. States become names through fixed tables, and deployment ids become
 * text through a formatter and a parser. Reading JSON checks the members the type calls for and
 * reports a bad one by exception, while writing turns an unknown state or type into a null.
 */
#include "trabo/status_record.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "trabo/deploy_status.h"
#include "trabo/json_text.h"

namespace norv::trabo::common {
namespace {

namespace wire = STDeployment::DeploymentStatusHandler;

// Searches over these rows take the first match, so within one table both the numbers and the
// names have to be unique for a state to survive writing and reading back.
struct NamedValue {
  uint32_t value;
  const char* name;
};

// The position is the numeric value of the Type, from 0 to 8: typeName indexes the array and
// typeFromName returns the index it found. Reordering or inserting entries would change the
// meaning of names already written.
constexpr const char* kTypeNames[] = {
    "Type::OfflinePatchStatus",    "Type::OfflinePatchStatusReturnCode",
    "Type::OfflineMachineStatus",  "Type::OfflineMachineStatusReturnCode",
    "Type::OnlinePatchStatus",     "Type::OnlinePatchStatusReturnCode",
    "Type::OnlineMachineStatus",   "Type::OnlineMachineStatusReturnCode",
    "Type::ExternalRebootRequest",
};

// The numbers have gaps, so they are searched for and not used as an index. Some rows agree with
// the patch table (1, 10, 99), others exist in one table only: 36 is Rebooted here and has no name
// for a patch.
constexpr NamedValue kMachineStates[] = {
    {1, "MachineStateTarget::Failed"},
    {10, "MachineStateTarget::Canceled"},
    {34, "MachineStateTarget::SafeRebootPending"},
    {35, "MachineStateTarget::ExternalRebootRequested"},
    {36, "MachineStateTarget::Rebooted"},
    {37, "MachineStateTarget::DownloadingFiles"},
    {41, "MachineStateTarget::FileDownloadsComplete"},
    {42, "MachineStateTarget::FileDownloadsFailed"},
    {43, "MachineStateTarget::Installing"},
    {99, "MachineStateTarget::Finished"},
};

// Names carry the table's own prefix, so "PatchStateTarget::Failed" is found here and refused for
// a machine, though both stand for 1.
constexpr NamedValue kPatchStates[] = {
    {1, "PatchStateTarget::Failed"},
    {4, "PatchStateTarget::Executing"},
    {5, "PatchStateTarget::Executed"},
    {6, "PatchStateTarget::PendingReboot"},
    {10, "PatchStateTarget::Canceled"},
    {38, "PatchStateTarget::FileDownloading"},
    {39, "PatchStateTarget::FileDownloadFailed"},
    {40, "PatchStateTarget::FileDownloadCompleted"},
    {99, "PatchStateTarget::Finished"},
    {100, "PatchStateTarget::Uninstalled"},
    {104, "PatchStateTarget::PendingPostBootActions"},
    {191, "PatchStateTarget::LanguageDownloadNotAvailable"},
    {192, "PatchStateTarget::FileValidationFailed"},
    {193, "PatchStateTarget::FileIsMissing"},
};

// Taking the array by reference lets N follow the table, so a new row needs no other change. Null
// means the number has no row, and callers must handle it before using the result as a string.
template <size_t N>
const char* nameOf(const NamedValue (&table)[N], uint32_t value) {
  for (const auto& entry : table)
    if (entry.value == value) return entry.name;
  return nullptr;
}

// The reverse search compares the whole name, case and length included. An empty optional keeps
// "not found" apart from every number a table could hold.
template <size_t N>
std::optional<uint32_t> valueOf(const NamedValue (&table)[N], std::string_view name) {
  for (const auto& entry : table)
    if (name == entry.name) return entry.value;
  return std::nullopt;
}

// A member of the updater's bytes at its offset; memcpy, so any alignment of the address will do.
template <class T>
T readAt(const void* bytes, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(bytes) + offset, sizeof value);
  return value;
}

// The 16 bytes lie as 4 + 2 + 2 + 8: the first three fields are numbers in the host's byte order,
// and the last eight are copied as they stand.
GUID readGuid(const void* bytes, size_t offset) {
  GUID guid;
  guid.Data1 = readAt<uint32_t>(bytes, offset);
  guid.Data2 = readAt<uint16_t>(bytes, offset + 4);
  guid.Data3 = readAt<uint16_t>(bytes, offset + 6);
  std::memcpy(guid.Data4, static_cast<const uint8_t*>(bytes) + offset + 8, sizeof guid.Data4);
  return guid;
}

// A short description of a value for an error text: a string quoted and cut to 64 bytes, any
// other value by its type alone, so that no stored text of any size or depth is written out.
std::string describeValue(const nlohmann::json& value) {
  if (!value.is_string()) return value.type_name();
  const auto& text = value.get_ref<const std::string&>();
  // A text of 70 bytes shows its first 64 and then dots before the closing quote; one of exactly
  // 64 is shown whole.
  return "\"" + text.substr(0, 64) + (text.size() > 64 ? "...\"" : "\"");
}

// The reference points into the given object, which must outlive it. A member that is present but
// null passes here, and its type is left to the caller to judge.
const nlohmann::json& requiredMember(const nlohmann::json& object, const char* member) {
  auto found = object.find(member);
  if (found == object.end())
    throw RecordFormatError(member, std::string("Missing member \"") + member + "\"");
  return *found;
}

// A wrong type raises error 302, the one the JSON library uses for its own failed conversions,
// while an absent member raises RecordFormatError. The two causes stay distinguishable to a
// caller.
const nlohmann::json& requiredObject(const nlohmann::json& object, const char* member) {
  const auto& value = requiredMember(object, member);
  if (!value.is_object())
    throw nlohmann::json::type_error::create(
        302, std::string("type must be object, but is ") + value.type_name(), &value);
  return value;
}

// Numbers are not taken for flags: a 0 or 1 here is a type error.
bool readBool(const nlohmann::json& status, const char* member) {
  const auto& value = requiredMember(status, member);
  if (!value.is_boolean())
    throw nlohmann::json::type_error::create(
        302, std::string("type must be boolean, but is ") + value.type_name(), &value);
  return value.get<bool>();
}

GUID readDeploymentId(const nlohmann::json& status) {
  return parseGuidText(fromJsonText(requiredMember(status, "deploymentId")));
}

// The caller picks the table that fits the record's kind. The member read is the "status" inside
// the status object, not the record's outer member of that name, which holds the object itself.
template <size_t N>
uint32_t readState(const nlohmann::json& status, const NamedValue (&table)[N]) {
  const auto& value = requiredMember(status, "status");
  if (value.is_string())
    if (auto state = valueOf(table, value.get_ref<const std::string&>())) return *state;
  // Also a null: written for a state outside the table, it names no state to read back.
  throw RecordFormatError("status", "Unknown state in member \"status\": " + describeValue(value));
}

// Members are read in a fixed order, so with several bad ones the first in this order is the one
// reported. An exception drops the partly filled value.
PatchStatus readPatchStatusObject(const nlohmann::json& status) {
  PatchStatus patch;
  patch.deploymentId = readDeploymentId(status);
  patch.machineId = readJsonInteger(requiredMember(status, "machineId"), "machineId");
  patch.patchId = readJsonInteger(requiredMember(status, "patchId"), "patchId");
  patch.state = readState(status, kPatchStates);
  patch.failure = readBool(status, "failure");
  patch.terminal = readBool(status, "terminal");
  patch.timestamp = readJsonInteger(requiredMember(status, "timestamp"), "timestamp");
  return patch;
}

// As for a patch but without a patchId, and with the machine table deciding which state names are
// accepted.
MachineStatus readMachineStatusObject(const nlohmann::json& status) {
  MachineStatus machine;
  machine.deploymentId = readDeploymentId(status);
  machine.machineId = readJsonInteger(requiredMember(status, "machineId"), "machineId");
  machine.state = readState(status, kMachineStates);
  machine.failure = readBool(status, "failure");
  machine.terminal = readBool(status, "terminal");
  machine.timestamp = readJsonInteger(requiredMember(status, "timestamp"), "timestamp");
  return machine;
}

// Going through the unsigned type keeps the bit pattern: 4294967294 is 0xFFFFFFFE in 32 bits and
// comes out as -2, just as a plain -2 does.
int32_t readReturnCode(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // The low 32 bits of an integer, of a truncated floating value too.
  return static_cast<int32_t>(static_cast<uint32_t>(readJsonInteger(value, "retCode")));
}

// The null has to be turned into a JSON null here, since building a JSON string from a null
// character pointer would read through it.
nlohmann::json stateJson(const char* name) {
  return name != nullptr ? nlohmann::json(name) : nlohmann::json(nullptr);
}

}  // namespace

// The first eight types run in pairs, plain and with return code: 0 and 1 are offline patches, 4
// and 5 online ones. Type 8, the reboot request, matches none of these four predicates.
bool carriesPatchStatus(Type type) {
  const auto value = static_cast<uint32_t>(type);
  return value == 0 || value == 1 || value == 4 || value == 5;
}
bool carriesMachineStatus(Type type) {
  const auto value = static_cast<uint32_t>(type);
  return value == 2 || value == 3 || value == 6 || value == 7;
}
// Below 8 the odd values are the return code variants: 5 has its low bit set, 4 has not. The bound
// keeps an unknown odd value such as 9 from counting as one.
bool carriesReturnCode(Type type) {
  const auto value = static_cast<uint32_t>(type);
  return value < 8 && (value & 1) != 0;
}
// The online types are 4 to 7, patch and machine alike; offline ones have no URI.
bool carriesTrackingUri(Type type) {
  const auto value = static_cast<uint32_t>(type);
  return value >= 4 && value <= 7;
}

// A Type can hold a number outside the list through a cast, so the index is checked and null
// returned for it.
const char* typeName(Type type) {
  const auto value = static_cast<uint32_t>(type);
  return value < std::size(kTypeNames) ? kTypeNames[value] : nullptr;
}
const char* patchStateName(uint32_t state) { return nameOf(kPatchStates, state); }
const char* machineStateName(uint32_t state) { return nameOf(kMachineStates, state); }

std::optional<Type> typeFromName(std::string_view name) {
  for (uint32_t value = 0; value < std::size(kTypeNames); ++value)
    if (name == kTypeNames[value]) return static_cast<Type>(value);
  return std::nullopt;
}
std::optional<uint32_t> patchStateFromName(std::string_view name) {
  return valueOf(kPatchStates, name);
}
std::optional<uint32_t> machineStateFromName(std::string_view name) {
  return valueOf(kMachineStates, name);
}

// Members the type does not carry are ignored: two reboot requests are equal whatever their patch
// or returnCode fields hold.
bool StatusRecord::operator==(const StatusRecord& other) const {
  if (type != other.type) return false;
  if (carriesPatchStatus(type) && !(patch == other.patch)) return false;
  if (carriesMachineStatus(type) && !(machine == other.machine)) return false;
  if (carriesReturnCode(type) && returnCode != other.returnCode) return false;
  if (carriesTrackingUri(type) && trackingUri != other.trackingUri) return false;
  return true;
}

// The caller vouches that the bytes reach to the end of the structure, as nothing here can check
// their length.
PatchStatus readPatchStatus(const void* bytes) {
  PatchStatus status;
  status.deploymentId = readGuid(bytes, offsetof(wire::PatchStatus, DeploymentId));
  status.machineId = readAt<int64_t>(bytes, offsetof(wire::PatchStatus, MachineId));
  status.patchId = readAt<int64_t>(bytes, offsetof(wire::PatchStatus, PatchId));
  status.state = readAt<uint32_t>(bytes, offsetof(wire::PatchStatus, State));
  // Read as a byte and compared with zero, because loading a bool from a byte other than 0 or 1 is
  // undefined; a 2 from the updater counts as true.
  status.failure = readAt<uint8_t>(bytes, offsetof(wire::PatchStatus, Failure)) != 0;
  status.terminal = readAt<uint8_t>(bytes, offsetof(wire::PatchStatus, Terminal)) != 0;
  status.timestamp = readAt<int64_t>(bytes, offsetof(wire::PatchStatus, Timestamp));
  return status;
}

MachineStatus readMachineStatus(const void* bytes) {
  MachineStatus status;
  status.deploymentId = readGuid(bytes, offsetof(wire::MachineStatus, DeploymentId));
  status.machineId = readAt<int64_t>(bytes, offsetof(wire::MachineStatus, MachineId));
  // The number is kept even when the table has no name for it; only writing JSON loses it.
  status.state = readAt<uint32_t>(bytes, offsetof(wire::MachineStatus, State));
  status.failure = readAt<uint8_t>(bytes, offsetof(wire::MachineStatus, Failure)) != 0;
  status.terminal = readAt<uint8_t>(bytes, offsetof(wire::MachineStatus, Terminal)) != 0;
  status.timestamp = readAt<int64_t>(bytes, offsetof(wire::MachineStatus, Timestamp));
  return status;
}

// To be called only for the return code variant of the structure. makeStatusRecord reads the same
// pointer as a plain PatchStatus too, so the larger structure must begin with the plain layout.
int32_t readPatchReturnCode(const void* bytes) {
  return readAt<int32_t>(bytes, offsetof(wire::PatchStatusReturnCode, ReturnCode));
}

int32_t readMachineReturnCode(const void* bytes) {
  return readAt<int32_t>(bytes, offsetof(wire::MachineStatusReturnCode, ReturnCode));
}

StatusRecord makeStatusRecord(Type type, const void* structure, const char16_t* trackingUri) {
  StatusRecord record;
  record.type = type;
  const bool patch = carriesPatchStatus(type);
  const bool machine = carriesMachineStatus(type);
  // Only a type without a status, such as the reboot request, may come with a null structure.
  if ((patch || machine) && structure == nullptr)
    throw std::invalid_argument("No status structure for a status record that carries one");
  if (patch) record.patch = readPatchStatus(structure);
  if (machine) record.machine = readMachineStatus(structure);
  // Types with a return code are 1, 3, 5 and 7, and each carries a patch or a machine status, so
  // when patch is false the structure is a machine one and not null.
  if (carriesReturnCode(type))
    record.returnCode = patch ? readPatchReturnCode(structure) : readMachineReturnCode(structure);
  // A null URI is accepted and leaves the member as a new record has it.
  if (carriesTrackingUri(type) && trackingUri != nullptr) record.trackingUri = trackingUri;
  return record;
}

// The text has no braces. Zero padding fixes its length at 8+1+4+1+4+1+4+1+12 = 36 characters, so
// it fits the buffer with its NUL.
std::u16string formatGuidText(const GUID& guid) {
  char text[39];
  std::snprintf(text, sizeof text,
                "%08X-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return std::u16string(text, text + std::strlen(text));
}

GUID parseGuidText(std::u16string_view text) {
  // The fields are hexadecimal, so every character a field can hold is ASCII: the narrow copy
  // stops at the first NUL, as the wide scan would, and carries any other unit as a byte that no
  // field accepts.
  std::string narrow;
  narrow.reserve(text.size());
  for (char16_t unit : text) {
    if (unit == u'\0') break;
    narrow.push_back(unit < 0x80 ? static_cast<char>(unit) : '\x7F');
  }
  GUID guid{};
  unsigned char* d = guid.Data4;
  const int fields = std::sscanf(
      narrow.c_str(), "%8X-%4hX-%4hX-%2hhX%2hhX-%2hhX%2hhX%2hhX%2hhX%2hhX%2hhX", &guid.Data1,
      &guid.Data2, &guid.Data3, &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6], &d[7]);
  // Eleven is Data1 to Data3 plus the eight bytes of Data4. A text cut short fills fewer, an empty
  // one gives a negative result, and a leading brace stops the scan at the first field, so all
  // three are refused.
  if (fields != 11) throw std::runtime_error("Bad GUID format");
  return guid;
}

RecordFormatError::RecordFormatError(std::string member, const std::string& what)
    : std::runtime_error(what), member_(std::move(member)) {}

void to_json(nlohmann::json& out, const StatusRecord& record) {
  // Built apart and moved in at the end: the JSON library's converting constructor does not
  // release what a throwing conversion had already put into the value it was making.
  nlohmann::json json = nlohmann::json::object();
  const char* name = typeName(record.type);
  // A type outside the list is written as null and nothing else follows, since no predicate holds
  // for it: type 9 gives {"type":null}.
  json["type"] = name != nullptr ? nlohmann::json(name) : nlohmann::json(nullptr);
  if (carriesTrackingUri(record.type)) json["trackingUri"] = toJsonText(record.trackingUri);
  if (carriesPatchStatus(record.type)) {
    const PatchStatus& patch = record.patch;
    // The library makes an object of this list because each element is a pair that starts with a
    // string.
    json["status"] = {
        {"deploymentId", toJsonText(formatGuidText(patch.deploymentId))},
        {"machineId", patch.machineId},
        {"patchId", patch.patchId},
        {"status", stateJson(patchStateName(patch.state))},
        {"failure", patch.failure},
        {"terminal", patch.terminal},
        {"timestamp", patch.timestamp},
    };
  } else if (carriesMachineStatus(record.type)) {
    const MachineStatus& machine = record.machine;
    json["status"] = {
        {"deploymentId", toJsonText(formatGuidText(machine.deploymentId))},
        {"machineId", machine.machineId},
        {"status", stateJson(machineStateName(machine.state))},
        {"failure", machine.failure},
        {"terminal", machine.terminal},
        {"timestamp", machine.timestamp},
    };
  }
  // The return code stands beside "status", not inside it.
  if (carriesReturnCode(record.type)) json["retCode"] = record.returnCode;
  out = std::move(json);
}

void from_json(const nlohmann::json& json, StatusRecord& record) {
  if (!json.is_object())
    throw nlohmann::json::type_error::create(
        302, std::string("type must be object, but is ") + json.type_name(), &json);
  // The type comes first, as it decides which other members are required. Those it does not call
  // for are not looked at, whatever they hold.
  const auto& typeValue = requiredMember(json, "type");
  std::optional<Type> type;
  if (typeValue.is_string()) type = typeFromName(typeValue.get_ref<const std::string&>());
  if (!type)
    throw RecordFormatError("type",
                            "Unknown record type in member \"type\": " + describeValue(typeValue));
  // Filled apart and moved over at the end, so an exception on the way leaves the caller's record
  // as it was.
  StatusRecord read;
  read.type = *type;
  if (carriesTrackingUri(read.type))
    read.trackingUri = fromJsonText(requiredMember(json, "trackingUri"));
  if (carriesPatchStatus(read.type))
    read.patch = readPatchStatusObject(requiredObject(json, "status"));
  else if (carriesMachineStatus(read.type))
    read.machine = readMachineStatusObject(requiredObject(json, "status"));
  if (carriesReturnCode(read.type))
    read.returnCode = readReturnCode(requiredMember(json, "retCode"));
  record = std::move(read);
}

// The assignment runs to_json. Without an indent, dump writes a single line and escapes line
// breaks within strings, so one record is one line of text.
std::string toEventText(const StatusRecord& record) {
  nlohmann::json json = record;
  return json.dump();
}

}  // namespace norv::trabo::common
