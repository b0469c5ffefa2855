/*
 * Fetches the offered terms version over HTTPS, stores it as the current version, and shows an
 * action-center message whose Accept button sends that version back through an IPC channel. The
 * settings store links the two halves: a check writes the current version, and an acceptance is
 * recorded when it names exactly that value. Both halves hold lock_ while they work on these
 * values. PluginInitialize has to succeed before PluginMain or a callback runs, because it creates
 * settings_ and opens the channel. One manual-reset event ends both the waiting between checks and
 * a running download.
 */
#include "eult_plugin.h"

#include <cstdlib>
#include <string>

#include "norv/build_stamp.h"
#include "norv/delay_load.h"
#include "norv/http_request.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/zendra_settings.h"
#include "nostrin_imports.h"
#include "terms_texts.h"
#include "win32/security.h"
#include "win32/sync.h"
#include "win32/wts.h"

namespace {

namespace im = nostrin::imports;

// Printed with "%d.%02d.%d.%d", so these four numbers appear in the log as 2.00.104.0.
constexpr int kVersion[4] = {2, 0, 104, 0};
// SendForAcceptance repeats this name inside the target text of its Accept button; the two must
// change together or the click reaches no server here.
constexpr char kChannel[] = "EultPluginChannel";
constexpr unsigned kServerFlags = 64;
constexpr char16_t kMessageId[] = u"LicenseTermsMessage";
constexpr int kFamily = 100;
constexpr char16_t kSection[] = u"Localization\\EultPlugin";
constexpr char16_t kVersionUrl[] = u"windows.trellan.license_terms.version_url";
// Written by a check before the message goes out, and compared with the version that an acceptance
// names.
constexpr char16_t kCurrentVersion[] = u"windows.trellan.license_terms.current_version";
constexpr char16_t kAcceptedVersion[] = u"windows.trellan.license_terms.accepted_version";
constexpr char16_t kProxy[] = u"windows.mossel2.current_proxy";

// The first check a while after start, then one a day. A build for the tests may take both from
// its environment.
DWORD Wait(const char* name, DWORD standard) {
#if defined(NOSTRIN_WAITS_FOR_TESTING)
  // Text that is not a number converts to 0, which makes the wait time out at once and the checks
  // run back to back.
  if (const char* value = std::getenv(name))
    return static_cast<DWORD>(std::strtoul(value, nullptr, 10));
#else
  (void)name;
#endif
  return standard;
}

// Versions are UTF-8 in the downloaded document and the button's JSON but UTF-16 in the store, so
// W and U convert at that border.
std::u16string W(const std::string& text) { return NorvString::Utf8ToWide(text); }
std::string U(const std::u16string& text) { return NorvString::WideToUtf8(text); }

// The customization reader of one message: opened for it and released after it.
class Texts {
 public:
  Texts() {
    // The null handle marks a failed opening: lookups then return their fallbacks and the
    // destructor has nothing to release.
    if (im::TOLMCustomizationReader_Initialize(kFamily, &handle_) != 0) handle_ = nullptr;
  }
  ~Texts() {
    if (handle_ != nullptr) im::TOLMCustomizationReader_Release(&handle_);
  }
  // A copy would release the same reader handle a second time.
  Texts(const Texts&) = delete;
  Texts& operator=(const Texts&) = delete;
  // The localized text of the key, or "%key%" without one.
  std::u16string Localized(const char16_t* key) const {
    // A missing text stays visible as its key, for example "%Accept%" on the button, and the
    // message can still be built.
    const char16_t* text = String(kSection, key);
    return text != nullptr ? std::u16string(text) : u"%" + std::u16string(key) + u"%";
  }
  std::u16string Link(const char16_t* key) const {
    // Without an entry the link is an empty string, not a "%key%" marker, because it is placed in
    // an href.
    const char16_t* text = String(u"Product\\Links", key);
    return text != nullptr ? std::u16string(text) : std::u16string();
  }

 private:
  const char16_t* String(const char16_t* section, const char16_t* key) const {
    return handle_ != nullptr ? im::TOLMCustomizationReader_GetString(handle_, section, key)
                              : nullptr;
  }
  TOLMCustomizationReaderHandle handle_ = nullptr;
};

// Owns a message of the action-center client.
class Message {
 public:
  Message() : message_(im::NorvTolmActionCenterApi_CreateStandardMessage(kMessageId, kFamily)) {}
  ~Message() {
    if (message_ != nullptr) im::NorvTolmActionCenterApi_DeleteMessage(message_);
  }
  // Each object deletes its message once, so copying is ruled out.
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  NorvActionCenterMessage get() const { return message_; }

 private:
  // Null when the creation failed; both users of this class test get() before they touch the
  // message.
  NorvActionCenterMessage message_;
};

// True when the account is logged on to one of the machine's sessions.
bool LoggedOnToASession(PSID account) {
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  // When the sessions cannot be listed the answer is false, so OnAcceptance refuses a sender who
  // is not an administrator.
  if (!WTSEnumerateSessionsW(nullptr, 0, 1, &sessions, &count)) return false;
  bool found = false;
  for (DWORD i = 0; i < count && !found; ++i) {
    HANDLE token = nullptr;
    // A session without a logged-on user, such as the services session, yields no token and is
    // passed over. The query needs the privilege to act as part of the operating system, which
    // LocalSystem holds.
    if (!WTSQueryUserToken(sessions[i].SessionId, &token)) continue;
    // TOKEN_USER is followed by the SID it points to. A SID takes at most 68 bytes, so with the
    // 16-byte structure of a 64-bit build 84 bytes are needed and 256 are enough.
    alignas(TOKEN_USER) BYTE buffer[256];
    DWORD length = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length))
      found = EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, account) != FALSE;
    // Closed in every round that got a token, also in the one that finds the account and ends the
    // loop.
    CloseHandle(token);
  }
  WTSFreeMemory(sessions);
  return found;
}

}  // namespace

// The event is manual-reset: once PluginStop sets it, it stays set for the loop in PluginMain and
// for a download in progress alike. A failed creation shows up in PluginInitialize, since a
// constructor has no result to return.
EultPlugin::EultPlugin() : stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  NorvTolmLog_OpenW(u"TOLM", u"EultPlugin", 4, 4);
  NorvTolmLog_PrintW(kLevelInfo, u"Binary version: %d.%02d.%d.%d, compilation time: %hs %hs",
                     kVersion[0], kVersion[1], kVersion[2], kVersion[3], norv::BuildDate(),
                     norv::BuildTime());
}

// Does not stop the channel. PluginUninitialize must have run before, because the server holds a
// pointer to this object as its callback context.
EultPlugin::~EultPlugin() {
  // The settings handle goes before the logger, so that its last lines are written.
  settings_.reset();
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
  NorvTolmLog_Close();
}

bool EultPlugin::DelayLoadLibraries() {
  struct Library {
    void (*init)();
  };
  const Library libraries[] = {
      {im::BexloDelayLoadInitialize},
      {im::TolmZendra_DelayLoadInitialize},
      {im::NorvTolmActionCenterApi_InitializeDelayLoading},
      {im::TOLMCustomizationReader_InitializeDelayLoading},
      {im::TolmDpApi_DelayLoadInitialize},
  };
  // Loaded in table order; the first failure is logged with the library's name and code and ends
  // the start, leaving the later ones unloaded.
  for (const Library& library : libraries) {
    DelayLoadErrorInfo error{};
    if (DelayLoadLibrary(im::kFamily, library.init, &error) != 0) {
      NorvTolmLog_PrintW(kLevelError, u"%s: Failed to load '%hs': %d",
                         u"EultPlugin::DelayLoadLibraries", error.library,
                         static_cast<int>(error.code));
      return false;
    }
  }
  return TolmZendraSettings::DelayLoadInitialize();
}

// The channel is opened last, since an acceptance may arrive as soon as the server runs and it
// uses the libraries and settings_. A false result from any step means that no server is left in
// server_.
bool EultPlugin::PluginInitialize() {
  constexpr const char16_t* kFunction = u"EultPlugin::PluginInitialize";
  if (stopEvent_ == nullptr) return false;
  if (!DelayLoadLibraries()) return false;
  // S-1-5-18 is the well-known SID of the LocalSystem account.
  settings_ = std::make_unique<TolmZendraSettings>(u"vessa", u"S-1-5-18", u"EultPlugin");
  // An invalid handle is logged but does not fail the start; later checks and acceptances report
  // their own read errors.
  if (settings_->LastError() != 0)
    NorvTolmLog_PrintW(kLevelError, u"%s: ZENDRA handle is not valid: %s", kFunction,
                       settings_->LastErrorAsString().c_str());
  const int started =
      im::BexloRunServer(&server_, kChannel, kServerFlags, &EultPlugin::IPCServerCallback, this, 0);
  if (started != 0) {
    // Keeps PluginUninitialize from stopping a server that did not start.
    server_ = nullptr;
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to start IPC channel: %d", kFunction, started);
    return false;
  }
  return true;
}

bool EultPlugin::PluginMain() {
  constexpr const char16_t* kFunction = u"EultPlugin::PluginMain";
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Running...", kFunction);
  // 180000 ms are three minutes; the 86400000 ms set after each check are 24 hours, counted from
  // the end of that check.
  DWORD wait = Wait("NOSTRIN_FIRST_CHECK_MS", 180000);
  // Anything but a timeout ends the loop, so a failed wait stops the plug-in's work just as the
  // stop event does.
  while (WaitForSingleObject(stopEvent_, wait) == WAIT_TIMEOUT) {
    CheckForNewLicenseTerms();
    wait = Wait("NOSTRIN_CHECK_PERIOD_MS", 86400000);
  }
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Stopped.", kFunction);
  return true;
}

void EultPlugin::PluginUninitialize() {
  if (server_ != nullptr) im::BexloStopServer(server_);
  // Cleared so that a second call does not stop the same server again.
  server_ = nullptr;
}

// Takes no lock, so it can interrupt a check that holds lock_ during its download.
void EultPlugin::PluginStop() {
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
}

// Ends early without a message when the URL, the offered version or the write of the current
// version is not to be had. Nothing remembers that a version was already offered, so an unaccepted
// one is offered again at each check.
void EultPlugin::CheckForNewLicenseTerms() {
  constexpr const char16_t* kFunction = u"EultPlugin::CheckForNewLicenseTerms";
  // Held through the download too, so an acceptance arriving meanwhile waits in SetAcceptedVersion
  // until the check is done.
  std::lock_guard<std::mutex> guard(lock_);
  std::u16string url;
  if (settings_->GetString(kVersionUrl, url) != 0) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to get URL from settings: %s", kFunction,
                       settings_->LastErrorAsString().c_str());
    return;
  }
  std::u16string accepted;
  std::u16string proxy;
  settings_->GetString(kAcceptedVersion, accepted);
  settings_->GetString(kProxy, proxy);
  const std::string offered = GetVersionFromUrl(url, proxy);
  // Empty stands for any failure in GetVersionFromUrl, and the stored versions stay as they were.
  if (offered.empty()) return;
  // The download can take a while, so the accepted version is read afresh. Clearing it first keeps
  // a failed second reading from passing off the earlier value as the present one.
  accepted.clear();
  settings_->GetString(kAcceptedVersion, accepted);
  // Versions are compared for equality, not order: with "5" accepted, an offered "4" counts as new
  // just as "6" does.
  if (U(accepted) == offered) {
    NorvTolmLog_PrintW(kLevelDebug, u"%s: Latest EULT '%hs' already accepted", kFunction,
                       offered.c_str());
    return;
  }
  // Must precede the message, because SetAcceptedVersion refuses any version other than this
  // stored one. If the write fails, no message is sent, as its button could not be honoured.
  if (settings_->SetString(kCurrentVersion, W(offered)) != 0) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to set '%s': %s", kFunction, kCurrentVersion,
                       settings_->LastErrorAsString().c_str());
    return;
  }
  NorvTolmLog_PrintW(kLevelInfo,
                     u"%s: Sending EULT notification to Action Center (%hs, previous: %s)",
                     kFunction, offered.c_str(), accepted.c_str());
  SendForAcceptance(offered);
  ReportTermsView(offered);
}

std::string EultPlugin::GetVersionFromUrl(const std::u16string& url, const std::u16string& proxy) {
  constexpr const char16_t* kFunction = u"EultPlugin::GetVersionFromUrl";
  NorvHttpRequest request;
  request.SetMethod(NorvHttpRequest::Get);
  // Only an encrypted, authenticated source may name the terms users are asked to accept.
  if (url.rfind(u"https://", 0) != 0 || !request.SetUrl(url) || !request.IsSecure()) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Invalid URL: %s", kFunction, url.c_str());
    return {};
  }
  request.SetProxy(proxy, u"");
  request.SetMaxResponseSize(static_cast<uint32_t>(nostrin::kMaxVersionDocument));
  // Passing the stop event lets PluginStop end the request instead of waiting for the server's
  // answer.
  if (request.Execute(stopEvent_) != NorvHttpRequest::Ok) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to get '%s': %s", kFunction, url.c_str(),
                       request.GetErrorDescription().c_str());
    return {};
  }
  std::string body;
  if (!request.GetResponseText(body)) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Bad response to version.json", kFunction);
    return {};
  }
  std::string warning;
  std::optional<std::string> version = nostrin::ReadVersionDocument(body, &warning);
  if (!version) {
    // A document can be turned down without a warning text; the result is then empty and nothing
    // is logged.
    if (!warning.empty())
      NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to parse version.json: %hs", kFunction,
                         warning.c_str());
    return {};
  }
  return *version;
}

int EultPlugin::IPCServerCallback(unsigned messageId, const void* data, size_t size, HANDLE message,
                                  void* context) {
  // The context is the `this` that PluginInitialize gave to the server. The result is 0 whether
  // the acceptance was recorded, refused or unreadable.
  if (context != nullptr)
    static_cast<EultPlugin*>(context)->OnAcceptance(messageId, data, size, message);
  return 0;
}

// Parses the message first, then checks the sender, and leaves the comparison with the offered
// version to SetAcceptedVersion. The session lookup runs without lock_.
void EultPlugin::OnAcceptance(unsigned messageId, const void* data, size_t size, HANDLE message) {
  constexpr const char16_t* kFunction = u"EultPlugin::IPCServerCallback";
  std::string error;
  std::optional<std::string> version = nostrin::ReadAcceptance(messageId, data, size, &error);
  if (!version) {
    if (!error.empty())
      NorvTolmLog_PrintW(kLevelError, u"%s: Failed to parse json: %hs", kFunction, error.c_str());
    return;
  }
  // The terms are accepted for every user: only an administrator or a user at the machine may.
  bool allowed = im::BexloMessageIsClientAdmin(message) == 1;
  // The session search is needed just for senders who are not administrators; a sender without a
  // SID stays refused.
  if (!allowed) {
    PSID sender = im::BexloMessageGetClientSID(message);
    allowed = sender != nullptr && LoggedOnToASession(sender);
    // The SID belongs to this method and is freed after the comparison, whatever its outcome.
    if (sender != nullptr) im::BexloMessageFreeSID(sender);
  }
  if (!allowed) {
    NorvTolmLog_PrintW(kLevelWarning,
                       u"%s: Refused the acceptance of '%hs' from an account that is neither an "
                       u"administrator nor logged on to a session",
                       kFunction, version->c_str());
    return;
  }
  SetAcceptedVersion(*version);
}

// Takes lock_, which is not recursive, so a caller must not hold it already.
void EultPlugin::SetAcceptedVersion(const std::string& version) {
  constexpr const char16_t* kFunction = u"EultPlugin::SetAcceptedVersion";
  std::lock_guard<std::mutex> guard(lock_);
  std::u16string current;
  if (settings_->GetString(kCurrentVersion, current) != 0) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to read '%s': %s", kFunction, kCurrentVersion,
                       settings_->LastErrorAsString().c_str());
    return;
  }
  // Guards against a button from an older message: if "4" was offered and a later check stored
  // "5", a click that still sends "4" is rejected.
  if (W(version) != current) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Rejected version '%hs', can only accept '%s'",
                       kFunction, version.c_str(), current.c_str());
    return;
  }
  NorvTolmLog_PrintW(kLevelInfo, u"%s: User accepted version '%hs'", kFunction, version.c_str());
  const int written = settings_->SetString(kAcceptedVersion, current);
  // Taken right after the write, so the text logged at the end belongs to this write and not to a
  // later settings call.
  const std::u16string writeError = settings_->LastErrorAsString();
  Resolve();
  ReportTermsAccepted(version);
  if (written != 0)
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to write '%s': %s", kFunction, kAcceptedVersion,
                       writeError.c_str());
}

void EultPlugin::SendForAcceptance(const std::string& version) {
  const Texts texts;
  const Message message;
  if (message.get() == nullptr) return;
  std::u16string html = u"<html><p>" + texts.Localized(u"EultChangedText") + u"</p><p />";
  // Each key serves twice: as the name of the link's address and as the name of its visible text.
  for (const char16_t* key : {u"LicenseTerms", u"PrivacyPolicy"})
    html += u"<p><center><a href=\"" + texts.Link(key) + u"\">" + texts.Localized(key) +
            u"</a></center></p>";
  html += u"</html>";
  im::NorvTolmActionCenterApi_MessageSetImportance(message.get(), 3);
  im::NorvTolmActionCenterApi_MessageSetTitle(message.get(),
                                              texts.Localized(u"EultChangedTitle").c_str());
  im::NorvTolmActionCenterApi_MessageSetFlags(message.get(), 17);
  im::NorvTolmActionCenterApi_MessageSetHtmlContent(message.get(), html.c_str());
  // The version travels inside the button, and the click brings it back to OnAcceptance; this is
  // how an acceptance names the terms it was given for.
  const std::u16string parameters = W(nostrin::VersionObjectText(version));
  im::NorvTolmActionCenterApi_MessageAddButton(message.get(), texts.Localized(u"Accept").c_str(), 2,
                                               5, u"EultPluginChannel;LA;1", parameters.c_str());
  const int shown = im::NorvTolmActionCenterApi_ShowAll(message.get());
  if (shown != 0)
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to send message to Action Center: %d",
                       u"ActionCenter::SendForAcceptance", shown);
}

// Builds its message with the same id and family as the offer, but with the accepted text,
// importance 6 instead of 3, and no button.
void EultPlugin::Resolve() {
  const Texts texts;
  const Message message;
  if (message.get() == nullptr) return;
  const std::u16string html = u"<html><p>" + texts.Localized(u"EultAcceptedText") + u"</p></html>";
  im::NorvTolmActionCenterApi_MessageSetImportance(message.get(), 6);
  im::NorvTolmActionCenterApi_MessageSetTitle(message.get(),
                                              texts.Localized(u"EultChangedTitle").c_str());
  im::NorvTolmActionCenterApi_MessageSetHtmlContent(message.get(), html.c_str());
  const int shown = im::NorvTolmActionCenterApi_ShowAll(message.get());
  if (shown != 0)
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to send message to Action Center: %d",
                       u"ActionCenter::Resolve", shown);
}

void EultPlugin::ReportTermsView(const std::string& version) {
  const std::u16string data = W(nostrin::VersionObjectText(version));
  im::TolmDpApi_UserInteractionView(u"license_terms", data.c_str(), nullptr, 1);
}

void EultPlugin::ReportTermsAccepted(const std::string& version) {
  const std::u16string data = W(nostrin::VersionObjectText(version));
  im::TolmDpApi_UserInteractionClick(u"license_terms", u"ok_button", data.c_str(), nullptr, 1);
}

NORV_HOSTER_PLUGIN_ENTRY(EultPlugin)
