/*
 * Prints a plain-text report in three sections: product facts, update status with its package
 * list, and one block per account. Run binds both delay-loaded libraries first, opens one settings
 * handle for the machine account, lends it to the section printers and closes it after the last.
 * Small helpers turn each read into display text, either the value or a substitute such as n/a or
 * an error name, so one unreadable value does not stop the report. PrintLine is the single way out
 * to standard output.
 */
#include "telvis.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imports.h"
#include "norv/iso_timestamp.h"
#include "norv/win32_registry.h"
#include "win32/format.h"
#include "win32/utf.h"

namespace telvis {
namespace {

constexpr int32_t kDelayLoadFamily = 100;
constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kClientName[] = u"Telvis";
constexpr char16_t kMachineSid[] = u"S-1-5-18";
constexpr char16_t kNotAvailable[] = u"n/a";
// The settings client's error code for a value that is not stored. SettingsError turns it into
// n/a, while the product id line shows 0 for it.
constexpr int kNotFound = 10;

constexpr char kHalvrinKey[] = "SOFTWARE\\Norvane\\Halvrin";
constexpr char kHotfixesKey[] = "SOFTWARE\\Norvane\\Halvrin\\Hotfixes";

// One line through the wide formatter, written to standard output as UTF-8.
void PrintLine(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int length = win32::FormattedLengthV(format, args);
  std::u16string line;
  if (length > 0) {
    // One unit more than the text needs, for the terminator; the second resize cuts it off again.
    // A 16-character heading gets a buffer of 17 and ends as 16. A length of zero or less leaves
    // the line empty, and only the line break is written.
    line.resize(static_cast<size_t>(length) + 1);
    int written = win32::FormatV(line.data(), line.size(), format, args);
    line.resize(written > 0 ? static_cast<size_t>(written) : 0);
  }
  va_end(args);
  std::string text = win32::Utf16ToUtf8(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// A value as the report shows it: control characters (line breaks, terminal escapes) become '?',
// so that a value another account wrote can neither forge report lines nor drive the terminal.
std::u16string Printable(std::u16string text) {
  // Works on single UTF-16 units and keeps the length, so "a\nb" becomes "a?b". Surrogates lie far
  // above 0x9F and pass unchanged. Only values go through here, not formats, which is why section
  // headings can still begin with a line break.
  for (char16_t& c : text)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = u'?';
  return text;
}

// Takes a string the settings client returned.
std::u16string TakeSettingsString(char16_t* text) {
  std::u16string result = text != nullptr ? Printable(text) : std::u16string();
  // The text has to be copied before this call, since the pointer is dead afterwards.
  keltra::TolmZendra_FreeString(text);
  return result;
}

// The same for strings of the client-authentication library, which must go back to that library's
// own free function.
std::u16string TakeAuthString(char16_t* text) {
  std::u16string result = text != nullptr ? Printable(text) : std::u16string();
  quillet::TolmClientAuth_FreeString(text);
  return result;
}

// What a failed settings read shows: "n/a" for a value that is not stored, else the error's name.
std::u16string SettingsError(int error) {
  if (error == kNotFound) return kNotAvailable;
  const char16_t* name = keltra::TolmZendra_ErrorAsString(error);
  return name != nullptr ? std::u16string(name) : std::u16string(kNotAvailable);
}

// A settings handle of one account and the outcome of its opening. Reads through a handle that
// did not open show why it did not (the store's access check, or that it cannot be reached)
// rather than the null handle's invalid argument.
struct Settings {
  keltra::Handle handle = nullptr;
  int openError = 0;
};

Settings OpenSettings(const char16_t* sid) {
  Settings settings;
  settings.handle = keltra::TolmZendra_OpenHandle(kProduct, sid, kClientName, &settings.openError);
  // A null handle must carry a nonzero error, because ReadError passes openError on and its
  // callers take 0 for success. Without this the product id line would print 0 as if it had been
  // read.
  if (settings.handle == nullptr && settings.openError == 0) settings.openError = 1;
  return settings;
}

// With no open handle the opening error wins over whatever the read reported, even over 0; with an
// open handle the read's own error passes through.
int ReadError(const Settings& settings, int error) {
  return settings.handle == nullptr ? settings.openError : error;
}

std::u16string SettingText(const Settings& settings, const char16_t* path) {
  int error = 0;
  // The string is taken before the error is looked at, so it is released on the failure path too.
  // A stored empty string with error 0 comes back empty, not as n/a.
  std::u16string value =
      TakeSettingsString(keltra::TolmZendra_GetString(settings.handle, path, nullptr, &error));
  return error == 0 ? value : SettingsError(ReadError(settings, error));
}

std::u16string Decimal(int64_t value) {
  std::string text = std::to_string(value);
  // Widening char by char is enough here, as the text holds only digits and perhaps a minus sign.
  return std::u16string(text.begin(), text.end());
}

// Seconds since 1970 in UTC, "n/a" for 0 and for a value beyond what a time stamp shows.
std::u16string TimestampText(int64_t seconds) {
  constexpr int64_t kUnitsPerSecond = 10000000;
  // The range is checked before the multiplication, which would otherwise overflow a signed 64-bit
  // integer. INT64_MAX / 10000000 is 922337203685, so that many seconds still pass and
  // 922337203686 gives n/a.
  if (seconds <= 0 || seconds > INT64_MAX / kUnitsPerSecond) return kNotAvailable;
  // The formatter gets units of 100 nanoseconds: 1 second is passed as 10000000.
  std::string text = FormatIsoTimestamp(seconds * kUnitsPerSecond);
  if (text.empty()) return kNotAvailable;
  return std::u16string(text.begin(), text.end());
}

std::u16string TimestampSetting(const Settings& settings, const char16_t* path) {
  int error = 0;
  int64_t seconds = keltra::TolmZendra_GetInt64(settings.handle, path, 0, &error);
  // A read that succeeds can still show n/a, since TimestampText rejects a stored 0 or a negative
  // number.
  return error == 0 ? TimestampText(seconds) : SettingsError(ReadError(settings, error));
}

// Gives n/a when ReadString reports failure; a value that is present but empty prints as a blank
// field.
std::u16string RegistryText(Win32Registry& registry, const char* key, const char* name) {
  std::u16string value;
  if (!registry.ReadString(std::string(key), std::string(name), value)) return kNotAvailable;
  return Printable(std::move(value));
}

void PrintProductInfo(const Settings& machine) {
  Win32Registry registry;
  PrintLine(u"[ PRODUCT INFO ]");
  PrintLine(u"Product name       : %ls",
            RegistryText(registry, kHalvrinKey, "ProductName").c_str());
  PrintLine(u"Product version    : %ls",
            RegistryText(registry, kHalvrinKey, "FriendlyVersion").c_str());
  PrintLine(u"Halvrin config     : %ls", RegistryText(registry, kHalvrinKey, "Config").c_str());
  PrintLine(u"MSI Version        : %ls", RegistryText(registry, kHalvrinKey, "Version").c_str());
  PrintLine(u"Hotfixes           : %ls",
            RegistryText(registry, kHotfixesKey, "InstalledHotfixes").c_str());
  PrintLine(u"Install path       : %ls",
            RegistryText(registry, kHalvrinKey, "InstallPath").c_str());
  PrintLine(u"Installation time  : %ls",
            TimestampSetting(machine, u"windows.trellan.client.installation_timestamp").c_str());
  PrintLine(u"Language           : %ls", RegistryText(registry, kHalvrinKey, "Language").c_str());
  uint32_t operatorId = 0;
  std::u16string operatorText =
      registry.ReadDword(std::string(kHalvrinKey), std::string("OperatorId"), &operatorId)
          ? Decimal(operatorId)
          : std::u16string(kNotAvailable);
  PrintLine(u"Operator id        : %ls", operatorText.c_str());
  int error = 0;
  int64_t productId = keltra::TolmZendra_GetInt64(
      machine.handle, u"windows.trellan.subscriptions.product_id", 0, &error);
  // Applied even when the read reported 0, so that a machine handle that did not open shows its
  // opening error here. After this, error 0 prints the id, kNotFound prints 0 and anything else
  // prints the error's text.
  error = ReadError(machine, error);
  std::u16string productText =
      error == 0 || error == kNotFound ? Decimal(error == 0 ? productId : 0) : SettingsError(error);
  PrintLine(u"Product id         : %ls", productText.c_str());
  PrintLine(u"Provisioning group : %ls",
            SettingText(machine, u"windows.trellan.client.provisioning_group").c_str());
  PrintLine(
      u"Admin provisioning group : %ls",
      SettingText(machine, u"windows.trellan.spi.admin_controlled_provisioning_group").c_str());
}

// Owns an object of the settings client.
class SettingsObject {
 public:
  explicit SettingsObject(keltra::Object object) : object_(object) {}
  ~SettingsObject() {
    if (object_ != nullptr) keltra::TolmZendra_DeleteObject(object_);
  }
  // Copying is ruled out because two owners would delete the same object twice.
  SettingsObject(const SettingsObject&) = delete;
  SettingsObject& operator=(const SettingsObject&) = delete;
  keltra::Object get() const { return object_; }

 private:
  keltra::Object object_;
};

void PrintPackages(const Settings& machine) {
  int error = 0;
  SettingsObject packages(
      keltra::TolmZendra_GetObject(machine.handle, u"windows.mossel2.packages", &error));
  // No stored package list, or one that is not an array, leaves out the heading as well; an empty
  // array prints the heading alone.
  if (packages.get() == nullptr || !keltra::TolmZendra_ObjectIsArray(packages.get())) return;
  PrintLine(u"List of updates:");
  keltra::Iterator end = keltra::TolmZendra_ArrayEnd(packages.get());
  for (keltra::Iterator slot = keltra::TolmZendra_ArrayBegin(packages.get());
       slot != nullptr && slot < end; ++slot) {
    // A fresh object for each slot, released at the end of the pass, also when continue skips an
    // element without a readable title.
    SettingsObject element(keltra::TolmZendra_CreateObject());
    if (element.get() == nullptr ||
        keltra::TolmZendra_IteratorGetAssociatedObject(slot, element.get()) != 0)
      continue;
    int titleError = 0;
    std::u16string title = TakeSettingsString(
        keltra::TolmZendra_ObjectGetString(element.get(), u"title", nullptr, &titleError));
    if (titleError != 0 || title.empty()) continue;
    int statusError = 0;
    int64_t status = keltra::TolmZendra_ObjectGetInt64(element.get(), u"status", 0, &statusError);
    // Only a status that was read and equals 1 counts as installed; a failed read or another
    // number shows "not installed".
    PrintLine(u"  '%ls' - %ls", title.c_str(),
              statusError == 0 && status == 1 ? u"installed" : u"not installed");
  }
}

void PrintUpdateStatus(const Settings& machine) {
  PrintLine(u"\n[ UPDATE STATUS ]");
  PrintLine(u"MOSSEL2 server     : %ls",
            SettingText(machine, u"windows.mossel2.current_server").c_str());
  PrintLine(u"MOSSEL2 proxy      : %ls",
            SettingText(machine, u"windows.mossel2.current_proxy").c_str());
  PrintLine(u"Last update        : %ls",
            TimestampSetting(machine, u"windows.mossel2.last_successful_check_time").c_str());
  PrintPackages(machine);
}

// The accounts the store holds, in its order; the machine alone when they cannot be listed (as
// for a caller who is not an administrator).
std::vector<std::u16string> Accounts(const Settings& machine) {
  int error = 0;
  keltra::Enumeration users = keltra::TolmZendra_EnumerateUsers(machine.handle, &error);
  // The fallback applies only when the enumeration cannot start. One that starts but yields no
  // names returns an empty list, and no account is printed.
  if (users == nullptr) return {kMachineSid};
  std::vector<std::u16string> accounts;
  const char16_t* name = nullptr;
  int type = 0;
  // Any nonzero result ends the loop. Each name is copied into the vector before the next call
  // replaces the pointer; the type is required by the call but not used.
  while (keltra::TolmZendra_EnumerateNext(users, &name, &type) == 0)
    if (name != nullptr) accounts.emplace_back(name);
  keltra::TolmZendra_EnumerateClose(users);
  return accounts;
}

// Opens a handle of its own for the account, even for the machine's, which Run already holds open.
// An account whose settings do not open is skipped without a line.
void PrintAccount(const std::u16string& sid) {
  Settings account = OpenSettings(sid.c_str());
  if (account.handle == nullptr) return;
  PrintLine(u"SID: %ls", Printable(sid).c_str());
  char16_t* text = nullptr;
  if (quillet::TolmClientAuth_GetUuid(sid.c_str(), &text) == 0)
    PrintLine(u"  UUID (DUMRA)     : %ls", TakeAuthString(text).c_str());
  // The first string has already been released by TakeAuthString, so the old pointer must not be
  // carried into the next call.
  text = nullptr;
  if (quillet::TolmClientAuth_GetProfileName(sid.c_str(), &text) == 0) {
    std::u16string name = TakeAuthString(text);
    if (!name.empty()) {
      int child = 0;
      quillet::TolmClientAuth_IsChild(sid.c_str(), &child);
      PrintLine(u"  User name        : %ls (%s)", name.c_str(), child != 0 ? u"child" : u"adult");
    }
  }
  int managed = 0;
  int error = keltra::TolmZendra_IsRemotelyManaged(account.handle, &managed);
  // SettingsError gets the error directly, without ReadError, because the handle is known to be
  // open here.
  std::u16string managedText =
      error == 0 ? std::u16string(managed != 0 ? u"yes" : u"no") : SettingsError(error);
  PrintLine(u"  Remotely managed : %ls", managedText.c_str());
  PrintLine(u"  Last updated     : %ls",
            TimestampSetting(account, u"status.windows.zendra.last_successful_connection_timestamp")
                .c_str());
  std::u16string profile = SettingText(account, u"common.profile_management.profile_name");
  // SettingText returns n/a or an error name for a failed read, which is not empty, so the line
  // still appears then. Only a profile name stored as an empty string hides it.
  if (!profile.empty())
    PrintLine(u"  Settings profile : %ls (%ls)", profile.c_str(),
              SettingText(account, u"common.profile_management.current_profile").c_str());
  keltra::TolmZendra_CloseHandle(account.handle);
}

void PrintSettingStatus(const Settings& machine) {
  PrintLine(u"\n[ SETTING STATUS ]");
  for (const std::u16string& sid : Accounts(machine)) PrintAccount(sid);
}

}  // namespace

void Run() {
  DelayLoadErrorInfo error{};
  // Both libraries must be bound before the first call into either. The || stops at the first
  // failure, so error describes the library that failed, and the report ends with that one line.
  if (DelayLoadLibrary(kDelayLoadFamily, keltra::TolmZendra_DelayLoadInitialize, &error) != 0 ||
      DelayLoadLibrary(kDelayLoadFamily, quillet::TolmClientAuth_DelayLoadInitialize, &error) !=
          0) {
    PrintLine(u"Failed to delay load '%hs': %d", error.library, static_cast<int>(error.code));
    return;
  }
  // A handle that did not open does not end the report: the registry values still print, and
  // settings fields show the opening error.
  Settings machine = OpenSettings(kMachineSid);
  PrintProductInfo(machine);
  PrintUpdateStatus(machine);
  PrintSettingStatus(machine);
  // Comes last because all three sections read through this handle.
  if (machine.handle != nullptr) keltra::TolmZendra_CloseHandle(machine.handle);
}

}  // namespace telvis
