/*
 * Turns usage data into JSON events that share one envelope: the application, the consent and the
 * device. MakeEventMaker checks the inputs and initializes the device before it hands out a maker,
 * since the device part is null without that. Each part is built on first use and kept by
 * JsonProvider::Json; MakeEvent copies the finished envelope and adds the type, times, error and a
 * fresh id, and the public Make methods then attach their own member. A null result means no
 * event: bad arguments, unusable data or no consent. The device identifiers are shared by all
 * makers in the process, behind one lock.
 */
#include "event_maker.h"

#include <mutex>

#include "envelope_time.h"
#include "json_text.h"
#include "machine_strings.h"
#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "norv/sha1.h"
#include "norv/string.h"
#include "win32/rpc.h"
#include "win32/system.h"

#ifndef DULVANE_DEVICE_ID_SALT
#error "DULVANE_DEVICE_ID_SALT must name the salt of the device identifiers"
#endif

namespace dulvane {
namespace {

using nlohmann::json;

constexpr char kSalt[] = DULVANE_DEVICE_ID_SALT;
// sizeof counts the terminating zero, so a salt of 21 characters has size 22. A salt of another
// length stops the build instead of silently changing the hashed identifiers.
static_assert(sizeof(kSalt) - 1 == 21, "the device-id salt is 21 characters");

constexpr char16_t kProductKey[] = u"SOFTWARE\\Norvane\\Halvrin";
constexpr char16_t kSystemInformationKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\SystemInformation";

std::string Utf8(const std::u16string& text) { return NorvString::WideToUtf8(text); }

// Windows fills fixed arrays such as the 32-character time zone names, and a name may use the
// whole array without a terminating zero. The scan therefore stops at `size` as well as at a zero.
std::u16string FixedText(const WCHAR* text, size_t size) {
  size_t length = 0;
  while (length < size && text[length] != 0) ++length;
  return std::u16string(text, length);
}

// `format` must consume exactly three unsigned longs. Even three 20-digit numbers with two dots
// make 62 characters, which fit the buffer with their terminator.
std::string Format(const char* format, unsigned long a, unsigned long b, unsigned long c) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// Returns an empty string when the system gives no UUID; MakeEvent stores whatever comes back, so
// a failure here does not cancel the event.
std::string NewEventId() {
  UUID uuid{};
  RPC_STATUS status = UuidCreate(&uuid);
  if (status != RPC_S_OK) {
    NorvTolmLog_PrintW(kLevelError, u"%s: UuidCreate failed, error = %d",
                       u"DpEventMaker::MakeEvent", static_cast<int>(status));
    return {};
  }
  RPC_WSTR text = nullptr;
  status = UuidToStringW(&uuid, &text);
  if (status != RPC_S_OK || text == nullptr) {
    NorvTolmLog_PrintW(kLevelError, u"%s: UuidToString failed, error = %d",
                       u"DpEventMaker::MakeEvent", static_cast<int>(status));
    return {};
  }
  // The RPC runtime allocated `text`, so it is copied first and then released with the runtime's
  // own function.
  std::string id = Utf8(text);
  RpcStringFreeW(&text);
  return id;
}

// Null, {} and [] count as empty; scalars such as 0, false or "" do not.
bool IsEmptyValue(const json& value) {
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// The identifiers of the device, computed once per process.
struct Identifiers {
  std::mutex lock;  // guards everything below
  // Set after the first attempt even if the registry reads failed, so a failure is not retried
  // during the life of the process.
  bool computed = false;
  std::u16string deviceId;
  std::u16string installationId;
  // Digest of device id, installation id and salt; empty when both ids are missing.
  std::string hashed;
  // Digest of device id and salt without the installation id; empty when there is no device id.
  std::string legacy;
};

// The object is never deleted, so code that still runs while the process shuts down does not meet
// a destroyed mutex.
Identifiers& DeviceIdentifiers() {
  static Identifiers* identifiers = new Identifiers();
  return *identifiers;
}

std::u16string ReadDeviceId() {
  std::u16string id;
  int error = 0;
  // A DeviceGuid value here takes precedence over the machine's own id. The result is judged by
  // the text alone, and its absence is not logged because falling through is the normal case.
  ReadMachineString(u"SOFTWARE\\Norvane_Debug", u"DeviceGuid", KEY_WOW64_32KEY, id, &error);
  if (!id.empty()) return id;
  // MachineGuid is read from the 64-bit registry view, because a 32-bit process would otherwise be
  // redirected to another key.
  if (!ReadMachineString(u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid", KEY_WOW64_64KEY, id,
                         &error)) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to read device id : %d",
                       u"DpEventMaker::DeviceInfo::GetDeviceId", error);
    id.clear();
  }
  return id;
}

std::u16string ReadInstallationId() {
  std::u16string id;
  int error = 0;
  if (!ReadMachineString(kProductKey, u"InstallationId", KEY_WOW64_32KEY, id, &error)) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to read installation id : %d",
                       u"DpEventMaker::DeviceInfo::GetInstallationId", error);
    // Callers recognize a missing id by the empty string, so nothing is left in it after a failed
    // read.
    id.clear();
  }
  return id;
}

// The lock covers the computation, but callers read the returned fields after it is released. That
// relies on the fields staying unchanged once `computed` is set.
Identifiers& ComputedIdentifiers() {
  Identifiers& ids = DeviceIdentifiers();
  std::lock_guard<std::mutex> guard(ids.lock);
  if (!ids.computed) {
    ids.deviceId = ReadDeviceId();
    ids.installationId = ReadInstallationId();
    // With device id "A" and installation id "B", `hashed` is the digest of "AB" plus the salt and
    // `legacy` that of "A" plus the salt; without "B" the two are equal. With neither id nothing
    // is hashed, since the salt alone would give all such machines the same identifier.
    if (!ids.deviceId.empty() || !ids.installationId.empty())
      ids.hashed = Sha1HexDigest(ids.deviceId + ids.installationId + DeviceIdSalt());
    if (!ids.deviceId.empty()) ids.legacy = Sha1HexDigest(ids.deviceId + DeviceIdSalt());
    ids.computed = true;
  }
  return ids;
}

}  // namespace

const std::u16string& DeviceIdSalt() {
  // Widens the salt character by character; the end minus one leaves out the terminating zero,
  // which would otherwise change the digests.
  static const std::u16string* salt = new std::u16string(std::begin(kSalt), std::end(kSalt) - 1);
  return *salt;
}

// Cuts to at most `bytes` bytes without splitting a character: while the first byte left out is a
// continuation byte, the cut moves back. For "aé" (61 C3 A9) and a limit of 2, text[2] is A9, so
// the cut moves to 1 and "a" remains.
std::string CutUtf8(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The limit applies to the UTF-8 bytes after conversion, not to the UTF-16 units of `text`.
std::string CutUtf8(const std::u16string& text, size_t bytes) { return CutUtf8(Utf8(text), bytes); }

// Builds on the first call and returns a reference to the kept value, so a caller that wants to
// change it must copy it first.
const json& JsonProvider::Json() {
  if (!built_) built_ = Build();
  return *built_;
}

// ---- Open context, consent ------------------------------------------------------------------

bool DpEventMaker::OpenContext::CanExist(const EventMakerInputs& inputs) {
  // Build writes these five fields without checking them again, so this test has to come before a
  // maker is constructed. The product id is not part of the test.
  return !inputs.source.empty() && !inputs.tenant.empty() && !inputs.productName.empty() &&
         !inputs.version.empty() && !inputs.language.empty();
}

json DpEventMaker::OpenContext::Build() {
  // Spaces become underscores, so "Foo Bar" gives "com.nor-vane.Foo_Bar". The limit of 120 bytes
  // includes the 13 of the prefix, which leaves 107 for the name.
  std::u16string package = inputs_.productName;
  for (char16_t& c : package)
    if (c == u' ') c = u'_';
  return {{"format", "base-v2-client"},
          {"source", Utf8(inputs_.source)},
          {"tenant_id", Utf8(inputs_.tenant)},
          {"application",
           {{"name", CutUtf8(inputs_.productName, 256)},
            {"version", CutUtf8(inputs_.version, 20)},
            {"language", Utf8(inputs_.language)},
            {"package_name", CutUtf8(u"com.nor-vane." + package, 120)},
            {"product_id", inputs_.productId}}}};
}

json DpEventMaker::ConsentContext::Build() {
  // Only product_improvement follows the setting; the other two are fixed at false.
  return {{"product_improvement", productImprovement_}, {"offers", false}, {"tips", false}};
}

// ---- Device ---------------------------------------------------------------------------------

bool DpEventMaker::DeviceInfo::Initialize() {
  version_ = OSVERSIONINFOEXW{};
  // GetVersionExW tells the extended structure from the basic one by this size, so it must be set
  // before the call. The service pack and product type used later exist only in the extended one.
  version_.dwOSVersionInfoSize = sizeof version_;
  if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&version_))) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to get version info : %lu",
                       u"DpEventMaker::DeviceInfo::Initialize",
                       static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // The result is kept along with the data because it tells whether standard or daylight time
  // applies; TimeZoneName and TimeZoneOffset both depend on it.
  timeZoneResult_ = GetTimeZoneInformation(&timeZone_);
  if (timeZoneResult_ == TIME_ZONE_ID_INVALID) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to get time zone information : %lu",
                       u"DpEventMaker::DeviceInfo::Initialize",
                       static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // Reached only when both reads succeeded; until then Build refuses to describe the device.
  initialized_ = true;
  // A value built before this point would lack the version and time zone just read.
  Drop();
  return true;
}

void DpEventMaker::DeviceInfo::SetDetailed(bool detailed) {
  // An unchanged setting keeps the built JSON, which saves repeating the registry and system
  // queries.
  if (detailed == detailed_) return;
  detailed_ = detailed;
  Drop();
}

std::u16string DpEventMaker::DeviceInfo::GetDeviceId() { return ComputedIdentifiers().deviceId; }

std::u16string DpEventMaker::DeviceInfo::GetInstallationId() {
  return ComputedIdentifiers().installationId;
}

std::string DpEventMaker::DeviceInfo::HashedDeviceId() { return ComputedIdentifiers().hashed; }

std::string DpEventMaker::DeviceInfo::HashedLegacyDeviceId() {
  return ComputedIdentifiers().legacy;
}

void DpEventMaker::DeviceInfo::ResetIdentifiersForTesting() {
  Identifiers& ids = DeviceIdentifiers();
  std::lock_guard<std::mutex> guard(ids.lock);
  ids.computed = false;
  ids.deviceId.clear();
  ids.installationId.clear();
  ids.hashed.clear();
  ids.legacy.clear();
}

std::string DpEventMaker::DeviceInfo::DeviceType() const {
  // Windows uses 1 for a workstation, 2 for a domain controller and 3 for a server, so both server
  // kinds are reported alike.
  switch (version_.wProductType) {
    case 1:
      return "desktop";
    case 2:
    case 3:
      return "server";
    default:
      return "other";
  }
}

std::string DpEventMaker::DeviceInfo::Architecture() {
  SYSTEM_INFO info{};
  // The native variant describes the real machine even when a 32-bit process runs under WOW64,
  // where GetSystemInfo would report x86.
  GetNativeSystemInfo(&info);
  switch (info.u.s.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_IA64:
      return "ia64";
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "amd64";
    default:
      return "unknown";
  }
}

std::string DpEventMaker::DeviceInfo::Language() {
  // The language identifier widens to a locale with the default sort order. For US English the two
  // lookups give "en" and "US", joined as "en-US"; without a country the text stays "en".
  LCID locale = GetSystemDefaultUILanguage();
  WCHAR name[32] = {};
  std::string text;
  if (GetLocaleInfoW(locale, LOCALE_SISO639LANGNAME, name, 32) > 0)
    text = Utf8(FixedText(name, 32));
  WCHAR country[32] = {};
  if (GetLocaleInfoW(locale, LOCALE_SISO3166CTRYNAME, country, 32) > 0)
    text += "-" + Utf8(FixedText(country, 32));
  return text;
}

// The service pack is written even when it is zero, as in "10.0.19045 Service Pack 0". Build's
// platform version has the three numbers alone.
std::string DpEventMaker::DeviceInfo::OsVersion() const {
  char text[96];
  std::snprintf(text, sizeof text, "%lu.%lu.%lu Service Pack %lu",
                static_cast<unsigned long>(version_.dwMajorVersion),
                static_cast<unsigned long>(version_.dwMinorVersion),
                static_cast<unsigned long>(version_.dwBuildNumber),
                static_cast<unsigned long>(version_.wServicePackMajor));
  return text;
}

std::string DpEventMaker::DeviceInfo::OsName() {
  std::u16string name;
  int error = 0;
  if (!ReadMachineString(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"ProductName",
                         KEY_WOW64_64KEY, name, &error)) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to get product name : %d",
                       u"DpEventMaker::DeviceInfo::GetOsName", error);
    // The event is still made after a failed read; its operating system name is then empty.
    return {};
  }
  return CutUtf8(name, 100);
}

// `failure` is a complete log format that receives a function name and an error code, so it must
// contain %s and %d in that order. An empty result makes Build leave the field out.
std::string DpEventMaker::DeviceInfo::SystemInformation(const char16_t* value,
                                                        const char16_t* failure) {
  std::u16string text;
  int error = 0;
  if (!ReadMachineString(kSystemInformationKey, value, KEY_WOW64_64KEY, text, &error)) {
    NorvTolmLog_PrintW(kLevelDebug, failure, u"DpEventMaker::DeviceInfo::Build", error);
    return {};
  }
  return CutUtf8(text, 100);
}

std::string DpEventMaker::DeviceInfo::TimeZoneName() const {
  if (timeZoneResult_ == TIME_ZONE_ID_DAYLIGHT)
    return CutUtf8(FixedText(timeZone_.DaylightName, 32), 50);
  // Also covers zones without daylight saving, for which Windows reports neither standard nor
  // daylight time.
  return CutUtf8(FixedText(timeZone_.StandardName, 32), 50);
}

// Minutes to add to UTC to get local time. Windows defines its bias the other way round (UTC =
// local time + bias), hence the minus sign. In New York in summer, Bias is 300 and DaylightBias
// -60, which gives -(300 - 60) = -240.
int64_t DpEventMaker::DeviceInfo::TimeZoneOffset() const {
  int64_t bias = timeZone_.Bias;
  if (timeZoneResult_ == TIME_ZONE_ID_STANDARD) return -(bias + timeZone_.StandardBias);
  if (timeZoneResult_ == TIME_ZONE_ID_DAYLIGHT) return -(bias + timeZone_.DaylightBias);
  return -bias;
}

uint64_t DpEventMaker::DeviceInfo::MemoryMiB() {
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the structure's size is filled in first.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to get memory : %lu",
                       u"DpEventMaker::DeviceInfo::GetMemory",
                       static_cast<unsigned long>(GetLastError()));
    return 0;
  }
  // Rounds up to whole MiB, then up to a multiple of 4: 8101.5 MiB becomes 8102, and (8102 + 3) /
  // 4 * 4 gives 8104.
  uint64_t mib = (status.ullTotalPhys + (1ull << 20) - 1) >> 20;
  return (mib + 3) / 4 * 4;
}

json DpEventMaker::DeviceInfo::Build() {
  if (!initialized_) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Initialize not called",
                       u"DpEventMaker::DeviceInfo::Build");
    return nullptr;
  }
  std::string hashed = HashedDeviceId();
  // The device id is never sent empty: "failed" stands in when neither identifier could be read.
  // The legacy id has no such substitute and may be empty.
  json device = {
      {"device_id", hashed.empty() ? std::string("failed") : hashed},
      {"device_type", DeviceType()},
      {"architecture", Architecture()},
      {"language", Language()},
      {"operating_system", {{"kind", "windows"}, {"version", OsVersion()}, {"name", OsName()}}},
      {"info", {{"legacy_device_id", HashedLegacyDeviceId()}}}};
  // The basic description ends here; hardware, time zone, memory and display are added only in
  // detailed mode.
  if (!detailed_) return device;
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  device["info"]["platform"] = {
      {"version", Format("%lu.%lu.%lu", version_.dwMajorVersion, version_.dwMinorVersion,
                         version_.dwBuildNumber)},
      {"system", "win32"}};
  device["info"]["core_count"] = system.dwNumberOfProcessors;
  std::string manufacturer =
      SystemInformation(u"SystemManufacturer", u"%s: Failed to get manufacturer : %d");
  if (!manufacturer.empty()) device["manufacturer"] = manufacturer;
  std::string model =
      SystemInformation(u"SystemProductName", u"%s: Failed to get system product name : %d");
  if (!model.empty()) device["model"] = model;
  device["timezone"] = TimeZoneName();
  device["timezone_offset"] = TimeZoneOffset();
  device["memory"] = MemoryMiB();
  // These metrics span all monitors together: two screens of 1920x1080 side by side give
  // 3840x1080.
  device["display_resolution"] = {{"width", GetSystemMetrics(SM_CXVIRTUALSCREEN)},
                                  {"height", GetSystemMetrics(SM_CYVIRTUALSCREEN)}};
  return device;
}

// ---- The maker ------------------------------------------------------------------------------

DpEventMaker::DpEventMaker(const EventMakerInputs& inputs, std::unique_ptr<DeviceInfo> device)
    : open_(inputs), consent_(inputs.productImprovement), device_(std::move(device)) {}

json DpEventMaker::Build() {
  // Works on a copy, so the kept open context stays as it was. Its members sit at the top level of
  // the envelope, beside "consent" and "device".
  json envelope = open_.Json();
  envelope["consent"] = consent_.Json();
  envelope["device"] = device_ != nullptr ? device_->Json() : json(nullptr);
  return envelope;
}

// The reason is written unconditionally, because the event methods have already refused an error
// without one. Code, message and category are left out when they are empty or zero.
json DpEventMaker::MakeError(const ErrorContext& error) {
  json value = {{"reason", Utf8(error.reason)}};
  if (!error.code.empty()) value["code"] = Utf8(error.code);
  if (error.category != 0) {
    static const char* const kCategories[] = {"other",  "other", "crash",      "network",
                                              "memory", "disk",  "permission", "user"};
    // Values 1 to 7 index the table, so 3 gives "network"; anything outside, such as 9 or -1,
    // becomes "other" without reading past the table.
    value["category"] =
        error.category > 0 && error.category <= 7 ? kCategories[error.category] : "other";
  }
  if (!error.message.empty()) value["message"] = Utf8(error.message);
  return value;
}

json DpEventMaker::MakeEvent(const std::string& type, const ErrorContext* error) {
  json event = Json();
  event["type"] = type;
  // One reading of the clock serves both timestamps, so they are equal in a new event.
  std::string now = CurrentUtcTimestamp();
  event["time"] = {{"create_timestamp", now}, {"send_timestamp", now}};
  if (error != nullptr) event["error"] = MakeError(*error);
  event["event_id"] = NewEventId();
  return event;
}

// With `bypass` set the consent is not looked at. The action and interaction methods set it for
// events that carry an error or when told to ignore consent; metrics never do.
bool DpEventMaker::HasConsent(bool bypass) const {
  if (bypass || consent_.ProductImprovement()) return true;
  NorvTolmLog_PrintW(kLevelDebug, u"%s: No consent to track", u"DpEventMaker::MakeEvent");
  return false;
}

// Returns the parsed object, or null for text that does not parse or is not an object, so [1] and
// 5 are refused. Null cannot be mistaken for valid data, since the text "null" is refused as well.
json DpEventMaker::UserDataAsJson(const std::u16string& text) {
  std::string utf8 = Utf8(text);
  std::string error;
  json value = ParseJsonText(utf8, error);
  if (value.is_discarded()) {
    // The caller's text is logged cut, so that a caller cannot fill the log.
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to parse user JSON data: %hs - '%hs'",
                       u"DpEventMaker::UserDataAsJson", CutUtf8(error, 256).c_str(),
                       CutUtf8(utf8, 256).c_str());
    return nullptr;
  }
  if (!value.is_object()) {
    NorvTolmLog_PrintW(kLevelError, u"%s: User data is not object as it should be",
                       u"DpEventMaker::UserDataAsJson");
    return nullptr;
  }
  return value;
}

json DpEventMaker::MakeApplicationAction(const std::u16string& actionId, const std::u16string& data,
                                         const ErrorContext* error, bool ignoreConsent) {
  // Arguments are checked before consent, and an error must have a reason, which MakeError depends
  // on.
  if (actionId.empty() || (error != nullptr && error->reason.empty())) return nullptr;
  if (!HasConsent(error != nullptr || ignoreConsent)) return nullptr;
  json member = {{"action_id", Utf8(actionId)}};
  // Empty data is allowed and just leaves out "context"; data that is present but unusable cancels
  // the whole event.
  if (!data.empty()) {
    json context = UserDataAsJson(data);
    if (context.is_null()) {
      NorvTolmLog_PrintW(kLevelError, u"%s: Invalid action data: %hs",
                         u"DpEventMaker::MakeApplicationAction", CutUtf8(data, 256).c_str());
      return nullptr;
    }
    member["context"] = std::move(context);
  }
  // The envelope copy, timestamp and event id are made last, after everything that can still
  // refuse the event.
  json event = MakeEvent("application_action", error);
  event["application_action"] = std::move(member);
  return event;
}

json DpEventMaker::MakeUserInteractionEvent(bool click, const std::u16string& viewId,
                                            const std::u16string* elementId,
                                            const std::u16string& data, const ErrorContext* error,
                                            bool ignoreConsent) {
  if (viewId.empty() || (error != nullptr && error->reason.empty())) return nullptr;
  if (!HasConsent(error != nullptr || ignoreConsent)) return nullptr;
  json member = {{"type", click ? "click" : "view"}, {"view_id", Utf8(viewId)}};
  // The element is written for clicks only; a view ignores it, and a click without one is still
  // valid.
  if (click && elementId != nullptr && !elementId->empty()) member["element_id"] = Utf8(*elementId);
  if (!data.empty()) {
    json context = UserDataAsJson(data);
    if (context.is_null()) {
      NorvTolmLog_PrintW(kLevelError, u"%s: Invalid action data: %hs",
                         u"DpEventMaker::MakeUserInteractionEvent", CutUtf8(data, 256).c_str());
      return nullptr;
    }
    member["context"] = std::move(context);
  }
  json event = MakeEvent("user_interaction", error);
  event["user_interaction"] = std::move(member);
  return event;
}

json DpEventMaker::MakeMetricsEvent(const json& counters) {
  // Tested before consent, so that having nothing to report does not log a line about missing
  // consent.
  if (IsEmptyValue(counters)) return nullptr;
  if (!HasConsent(false)) return nullptr;
  json event = MakeEvent("metric", nullptr);
  if (counters.is_array()) event["metric"] = {{"counter", counters}};
  return event;
}

std::unique_ptr<DpEventMaker> MakeEventMaker(const EventMakerInputs& inputs) {
  // The inputs are checked first, so incomplete ones cost no system calls. Null is returned both
  // for those and for a device that could not be initialized.
  if (!DpEventMaker::OpenContext::CanExist(inputs)) return nullptr;
  auto device = std::make_unique<DpEventMaker::DeviceInfo>(inputs.productImprovement);
  if (!device->Initialize()) return nullptr;
  return std::make_unique<DpEventMaker>(inputs, std::move(device));
}

}  // namespace dulvane
