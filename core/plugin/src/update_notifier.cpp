/*
 * Compares the friendly version saved in UpdateStatus with the current one and, when they differ,
 * turns the customization's template into an HTML page, shows a flyer linking to it and records an
 * event with the same link. NotifyUser fixes the order: the libraries load first, then the reader
 * is made, and the page must be written before the flyer and the event can carry its URL. Those
 * steps share the one reader, which supplies the template's path and the texts. An unchanged
 * version, a failed load or an empty URL ends the run before anything is shown.
 */
#include "update_notifier.h"

#include <chrono>

#include "admin_folder.h"
#include "norv/delay_load.h"
#include "norv/file_reader.h"
#include "norv/logging/log.h"
#include "norv/path.h"
#include "norv/string.h"
#include "notifier_imports.h"
#include "registry_settings.h"
#include "win32/file.h"
#include "win32/owners.h"

namespace corlith {
namespace {

constexpr int kNotifierFamily = 100;
constexpr size_t kMaxTemplateBytes = 10485760;
constexpr char16_t kFlyerSection[] = u"Localization\\UpdateFlyer";

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: an empty text is found at every position and the
// loop would never end.
template <typename Text>
void ReplaceAll(Text& text, const Text& what, const Text& with) {
  for (size_t at = text.find(what); at != Text::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// Turns C:\a\b into C:/a/b. Working on the UTF-8 bytes is sound because the byte of a backslash
// never occurs inside a multi-byte character.
std::string Slashed(const std::u16string& path) {
  std::string text = NorvString::WideToUtf8(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

}  // namespace

// Needs the delay-loaded library, so NotifyUser makes a reader only after DelayLoadLibraries. A
// failure does not throw; it leaves the handle null, which the getters and the destructor check.
CustomizationReader::CustomizationReader() {
  if (brenlow::TOLMCustomizationReader_Initialize(kNotifierFamily, &handle_) != 0)
    handle_ = nullptr;
}

CustomizationReader::~CustomizationReader() {
  if (handle_ != nullptr) brenlow::TOLMCustomizationReader_Release(&handle_);
}

std::u16string CustomizationReader::GetText(const std::u16string& section,
                                            const std::u16string& key) const {
  std::u16string text = GetTextOrEmpty(section, key);
  // A text that is present but empty counts as missing too, so for the key "Title" both cases give
  // the marker followed by "Title".
  return text.empty() ? u"\u25BA" + key : text;
}

std::u16string CustomizationReader::GetTextOrEmpty(const std::u16string& section,
                                                   const std::u16string& key) const {
  if (handle_ == nullptr) return {};
  const char16_t* text =
      brenlow::TOLMCustomizationReader_GetString(handle_, section.c_str(), key.c_str());
  // Null must be turned into an empty text here, because building a string from a null pointer is
  // undefined.
  return text != nullptr ? std::u16string(text) : std::u16string();
}

std::u16string CustomizationReader::GetStyleConstant(const std::u16string& name) const {
  if (handle_ == nullptr) return {};
  const char16_t* value = brenlow::TOLMCustomizationReader_GetStyleConstant(handle_, name.c_str());
  return value != nullptr ? std::u16string(value) : std::u16string();
}

UpdateNotifier::UpdateNotifier() = default;
UpdateNotifier::~UpdateNotifier() = default;

CustomizationReader& UpdateNotifier::Reader() {
  // Made on first use, so PrepareMessage, ShowFlyer and AddEvent also work when called without
  // NotifyUser.
  if (!reader_) reader_ = std::make_unique<CustomizationReader>();
  return *reader_;
}

int UpdateNotifier::NotifyUser() {
  const std::u16string oldVersion = UpdateStatus::GetFriendlyVersion();
  const std::u16string newVersion = RegistrySettings::GetFriendlyVersion();
  // An empty old version does not stop the notification, since it differs from any new version
  // that is not empty.
  if (newVersion.empty() || oldVersion == newVersion) return 0;
  if (!DelayLoadLibraries()) return 0;
  reader_ = std::make_unique<CustomizationReader>();
  const std::string url = PrepareMessage();
  if (url.empty()) return 0;
  // Neither result is looked at, so a flyer that cannot be shown does not keep the event out of
  // the history.
  ShowFlyer(newVersion, url);
  AddEvent(newVersion, url);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Notified user about update to %s",
                     u"UpdateNotifier::NotifyUser", newVersion.c_str());
  return 0;
}

bool UpdateNotifier::DelayLoadLibraries() {
  void (*const entries[])() = {brenlow::TOLMCustomizationReader_InitializeDelayLoading,
                               marrick::NorvFlyerApiDelayLoadInitialize,
                               hollin::NorvEvent_DelayLoadInitialize};
  for (auto entry : entries) {
    DelayLoadErrorInfo error{};
    if (DelayLoadLibrary(kNotifierFamily, entry, &error) != 0) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to load '%hs': %d",
                         u"UpdateNotifier::DelayLoadLibraries", error.library,
                         static_cast<int>(error.code));
      return false;
    }
  }
  return true;
}

std::string UpdateNotifier::PrepareMessage() {
  static constexpr char16_t kFunction[] = u"UpdateNotifier::PrepareMessage";
  // The constant is both the template's path and the switch: a customization that leaves it empty
  // turns notifications off.
  const std::u16string templatePath = Reader().GetStyleConstant(u"UPDATE_MESSAGE");
  if (templatePath.empty()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Update notifications disabled", kFunction);
    return {};
  }
  NorvFileReader reader;
  if (!reader.ReadFile(templatePath, kMaxTemplateBytes)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load '%ls': %lu", kFunction,
                       templatePath.c_str(), reader.GetLastError());
    return {};
  }
  std::string text;
  reader.GetText(text);
  const std::u16string common = NorvPath::GetSpecialFolder(0);
  const std::string latebound = Slashed(NorvPath::Combine(common, u"Norvane\\latebound"));
  ReplaceAll(text, std::string("{$LATEBOUND_PATH}"), latebound);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The name is the current time in seconds, such as 1700000000.html, so runs in different seconds
  // get different pages. A second run within the same second meets an existing file, the write
  // fails and the URL comes back empty.
  const std::u16string page =
      NorvPath::Combine(NorvPath::Combine(common, u"Norvane\\Halvrin\\UpdateMessages"),
                        NorvString::Utf8ToWide(std::to_string(now)) + u".html");
  if (!WriteFileContent(page, text)) return {};
  return "file:///" + Slashed(page);
}

bool UpdateNotifier::WriteFileContent(const std::u16string& path, const std::string& bytes) {
  static constexpr char16_t kFunction[] = u"UpdateNotifier::WriteFileContent";
  const size_t slash = path.rfind(u'\\');
  // The folder is checked before anything is created in it. A path without a backslash has no
  // folder to check and is refused the same way, with a fixed error code in the log because no
  // last error belongs to this case.
  if (slash == std::u16string::npos || !AdministratorOnlyFolder(path.substr(0, slash))) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to write '%s': %lu", kFunction,
                       path.c_str(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    return false;
  }
  win32::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to write '%s': %lu", kFunction,
                       path.c_str(), GetLastError());
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    // Pieces of at most 1 GiB keep the size within a DWORD. A write that reports success but zero
    // bytes counts as a failure, or the loop would never end; empty content skips the loop and
    // leaves an empty file.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) == FALSE ||
        written == 0) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to write '%s': %lu", kFunction,
                         path.c_str(), GetLastError());
      return false;
    }
    done += written;
  }
  return true;
}

bool UpdateNotifier::ShowFlyer(const std::u16string& version, const std::string& url) {
  std::u16string text = Reader().GetText(kFlyerSection, u"Content");
  ReplaceAll(text, std::u16string(u"%VERSION%"), version);
  const std::u16string title = Reader().GetText(kFlyerSection, u"Title");
  NorvFlyerHandle flyer = nullptr;
  if (marrick::NorvFlyer_CreateFlyer(0, title.c_str(), text.c_str(), 3, &flyer) != 0 ||
      flyer == nullptr)
    return false;
  // The button and the flyer itself share this action, so either opens the page. It only points at
  // the caller's URL text, which stays alive until the flyer is closed below.
  const NorvFlyerAction action{NORV_FLYER_ACTION_OPEN_LINK, url.c_str(), 0};
  const std::u16string details = Reader().GetText(kFlyerSection, u"Details");
  marrick::NorvFlyer_AddButton(flyer, details.c_str(), &action, 0);
  marrick::NorvFlyer_SetAction(flyer, &action);
  marrick::NorvFlyer_SetTrackingId(flyer, "product_update");
  const int result = marrick::NorvFlyer_ShowFlyer(flyer, -1, 0);
  if (result != 0)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to show flyer: %d",
                       u"UpdateNotifier::ShowFlyer", result);
  marrick::NorvFlyer_CloseFlyer(flyer);
  return result == 0;
}

bool UpdateNotifier::AddEvent(const std::u16string& version, const std::string& url) {
  NorvEventHandle event = hollin::NorvEvent_Create(u"product_updated", 3, 6, nullptr);
  if (event == nullptr) return false;
  // Read without the marker fallback, so a missing product name gives an empty property instead of
  // a marked key in the event.
  const std::u16string product =
      Reader().GetTextOrEmpty(u"Localization\\Customizable\\Strings", u"ProductName");
  hollin::NorvEvent_SetProperty(event, u"PRODUCT_NAME", product.c_str());
  hollin::NorvEvent_SetProperty(event, u"PRODUCT_VERSION", version.c_str());
  hollin::NorvEvent_SetAction(event, 1, 0, url.c_str(), nullptr);
  const int result = hollin::NorvEvent_AddEventAll(event, nullptr);
  if (result != 0)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to add event: %d",
                       u"UpdateNotifier::AddEvent", result);
  hollin::NorvEvent_Free(event);
  return result == 0;
}

}  // namespace corlith
