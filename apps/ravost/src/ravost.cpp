/*
 * Turns one command line into one action and an exit code. Run parses the options and picks the
 * action; without a special option, control goes from PerformUninstall through a dialog to
 * LaunchUninstall, which builds the installer's arguments and hands them to LaunchMsiExec. A
 * password travels the same way, from the dialog as UTF-8 to MsiExecArguments as quoted UTF-16.
 * Functions of the three delay-loaded libraries may be called only after their library has been
 * loaded successfully. Exit code 0 also covers a cancelled run, 1 means a failure, and 2 is a
 * password refused by CheckPassword.
 */
#include "ravost.h"

#include <string>
#include <vector>

#include "dialogs.h"
#include "keltra/zendra_api.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/path.h"
#include "norv/process.h"
#include "ostrel/dp_api.h"
#include "ravost/password_checker.h"
#include "toolkit/option_parser.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/utf.h"

namespace {

namespace brenlow {
// Delay loading lets the program start without this library. PerformUninstall and TestUI load it,
// and both make a Reader only after that has succeeded, because its constructor calls an imported
// function.
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Brenlow.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TOLMCustomizationReader_InitializeDelayLoading);
NORV_DELAY_IMPORT(kLibrary, int(int, TOLMCustomizationReaderHandle*),
                  TOLMCustomizationReader_Initialize);
NORV_DELAY_IMPORT(kLibrary, void(TOLMCustomizationReaderHandle*), TOLMCustomizationReader_Release);
}  // namespace brenlow

namespace keltra {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary,
                  TolmZendraHandle(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kLibrary, bool(TolmZendraHandle, const char16_t*, bool, int*),
                  TolmZendra_GetBool);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kLibrary, const char16_t*(int), TolmZendra_ErrorAsString);
}  // namespace keltra

namespace ostrel {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Ostrel_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TolmDpApi_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary, DpApiResult(const DpApiError*, uint32_t), TolmDpApi_Uninstall);
}  // namespace ostrel

constexpr int kFamily = 100;
constexpr char16_t kAllowPath[] =
    u"windows.general_settings.allow_local_uninstallation_of_norvane_products";

// A reader handle of family 100, released at the end of the scope.
class Reader {
 public:
  // A failed initialization leaves the handle null, and get() then returns null; the dialogs
  // accept that and open no reader of their own.
  Reader() {
    if (brenlow::TOLMCustomizationReader_Initialize(kFamily, &handle_) != 0) handle_ = nullptr;
  }
  ~Reader() {
    if (handle_ != nullptr) brenlow::TOLMCustomizationReader_Release(&handle_);
  }
  // A copy would release the same handle a second time.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  TOLMCustomizationReaderHandle get() const { return handle_; }

 private:
  TOLMCustomizationReaderHandle handle_ = nullptr;
};

// Sizes are in bytes with the terminator, so 4 is the least a non-empty text can have. A braced
// GUID of 38 characters gives size 78, a buffer of 78 / 2 + 1 = 40 units and, once the terminator
// is stripped, 38 characters again. `found` becomes true only for a non-empty code; each failure
// returns an empty string.
std::u16string ProductCode(bool* found) {
  *found = false;
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Halvrin", u"ProductCode", RRF_RT_REG_SZ,
                   nullptr, nullptr, &size) != ERROR_SUCCESS ||
      size < 4 || size > 1024)
    return {};
  std::u16string code(size / 2 + 1, u'\0');
  DWORD bytes = static_cast<DWORD>(code.size() * 2);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Halvrin", u"ProductCode", RRF_RT_REG_SZ,
                   nullptr, code.data(), &bytes) != ERROR_SUCCESS)
    return {};
  code.resize(bytes / 2);
  while (!code.empty() && code.back() == u'\0') code.pop_back();
  *found = !code.empty();
  return code;
}

}  // namespace

std::u16string MsiExecArguments(const std::u16string& productCode, const std::u16string& logPath,
                                bool silent, const std::u16string& password,
                                std::u16string* logged) {
  std::u16string arguments = u"/X" + productCode + u" /qb-! /L*v \"" + logPath + u"\"";
  if (silent) arguments += u" /quiet";
  // The copy for the log is taken before the password is appended, so the value itself cannot get
  // into it; a placeholder is added below.
  if (logged != nullptr) *logged = arguments;
  if (password.empty()) return arguments;
  // One property value: quotes doubled; backslashes before a quote (or before the closing quote)
  // doubled, so that the installer's argument split cannot end the value early.
  std::u16string quoted = u"\"";
  size_t backslashes = 0;
  for (char16_t c : password) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // For the password a\"b the backslash is held back until the quote arrives, then written
    // twice, followed by the quote and its double: "a\\""b". Before any other character the
    // backslashes are written as they came, so a\b gives "a\b".
    quoted.append(c == u'"' ? backslashes * 2 : backslashes, u'\\');
    backslashes = 0;
    quoted += c;
    if (c == u'"') quoted += u'"';
  }
  quoted.append(backslashes * 2, u'\\');
  quoted += u'"';
  arguments += u" UNINSTALLATION_PASSWORD=" + quoted;
  if (logged != nullptr) *logged += u" UNINSTALLATION_PASSWORD=<hidden>";
  return arguments;
}

int Ravost::Run(const char16_t* commandLine) {
  NorvOptionParser parser;
  parser.AddOption(OptionKind::NoValue, u"silent", u's');
  parser.AddOption(OptionKind::NoValue, u"finalize", 0);
  parser.AddOption(OptionKind::OptionalValue, u"check_password", 0);
  parser.AddOption(OptionKind::NoValue, u"testui", 0);
  if (!parser.Parse(commandLine)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to parse command-line: %ls",
                       u"Ravost::Run", parser.GetError().c_str());
    return 1;
  }
  // The order of these tests is the precedence: testui wins over finalize, finalize over
  // check_password, and silent counts only when none of them is given.
  if (parser.IsSpecified(u"testui")) {
    TestUI();
    return 0;
  }
  if (parser.IsSpecified(u"finalize")) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Finalize", u"Ravost::Run");
    // Reporting is best effort: a library that does not load or a failed call is logged, and the
    // exit code is still 0.
    if (DelayLoad(ostrel::TolmDpApi_DelayLoadInitialize, "Ostrel_32.dll")) {
      const DpApiResult result = ostrel::TolmDpApi_Uninstall(nullptr, 0);
      if (result != 0)
        NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to track uninstall: %d",
                           u"Ravost::Run", static_cast<int>(result));
    }
    return 0;
  }
  if (parser.IsSpecified(u"check_password")) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: check_password option is set", u"Ravost::Run");
    // The option without a value is checked as an empty password.
    return CheckPassword(parser.HasValue(u"check_password") ? parser.GetString(u"check_password")
                                                            : std::u16string());
  }
  return PerformUninstall(parser.IsSpecified(u"silent"));
}

// Returns 0 when the password is accepted or none is needed, and 2 when it is refused, which stays
// distinct from the 1 that Run returns for a command line it cannot parse.
int Ravost::CheckPassword(const std::u16string& password) {
  if (!PasswordChecker::ShouldCheckPasswordForCurrentAccount()) return 0;
  return PasswordChecker::IsPasswordValid(win32::Utf16ToUtf8(password)) ? 0 : 2;
}

bool Ravost::DelayLoad(void (*initialize)(), const char* name) {
  DelayLoadErrorInfo error{};
  const int result = DelayLoadLibrary(kFamily, initialize, &error);
  if (result == 0) return true;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load '%hs': %d", u"Ravost::DelayLoad",
                     name, result);
  return false;
}

bool Ravost::IsLocalUninstallAllowed() {
  constexpr char16_t kFunction[] = u"Ravost::IsLocalUninstallAllowed";
  // Without the library or a handle the setting cannot be read, and the uninstallation counts as
  // allowed.
  if (!DelayLoad(keltra::TolmZendra_DelayLoadInitialize, "Keltra_32.dll")) return true;
  int error = 0;
  TolmZendraHandle handle = keltra::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"Ravost", &error);
  if (handle == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to open Zendra handle: %s", kFunction,
                       keltra::TolmZendra_ErrorAsString(error));
    return true;
  }
  const bool allowed = keltra::TolmZendra_GetBool(handle, kAllowPath, true, &error);
  keltra::TolmZendra_CloseHandle(handle);
  return allowed;
}

int Ravost::PerformUninstall(bool silent) {
  constexpr char16_t kFunction[] = u"Ravost::PerformUninstall";
  DelayLoadSetOption(0, 0);
  DelayLoadErrorInfo error{};
  // Loaded directly and not through DelayLoad, since a failure is only a warning here: a run that
  // needs no password can go on without the reader.
  const int loaded =
      DelayLoadLibrary(kFamily, brenlow::TOLMCustomizationReader_InitializeDelayLoading, &error);
  const bool haveReader = loaded == 0;
  if (!haveReader)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to load '%hs': %d", kFunction,
                       "Brenlow.dll", loaded);
  std::string password;
  int result = 0;
  if (PasswordChecker::ShouldCheckPasswordForCurrentAccount()) {
    // When a password is required but no dialog can ask for it, the run ends with 1 before
    // anything is started. The same holds for a silent run below.
    if (!haveReader) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO,
                         u"%s: Customization reader initialization failed. Couldn't ask for a "
                         u"password.",
                         kFunction);
      return 1;
    }
    if (silent) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO,
                         u"%s: Silent option specified. Couldn't ask for a password.", kFunction);
      return 1;
    }
    Reader reader;
    result = ravost::RunAskPassword(reader.get(), password);
  } else if (silent || !haveReader) {
    // No password is needed and no dialog is to be shown, so the installer starts at once.
    return LaunchUninstall(silent, "");
  } else {
    Reader reader;
    // The refusal works through the result: the disabled template has no button 1, so closing it
    // with its button gives 2, which the test below treats as a cancel.
    result = ravost::RunMessageDialog(reader.get(), IsLocalUninstallAllowed()
                                                        ? ravost::kConfirmTemplate
                                                        : ravost::kDisabledTemplate);
  }
  if (result != 1) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Uninstallation cancelled", kFunction);
    return 0;
  }
  return LaunchUninstall(silent, password);
}

int Ravost::LaunchUninstall(bool silent, const std::string& password) {
  constexpr char16_t kFunction[] = u"Ravost::LaunchUninstall";
  bool found = false;
  const std::u16string code = ProductCode(&found);
  if (!found) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read product code from registry",
                       kFunction);
    return 1;
  }
  const std::u16string logPath =
      NorvPath::Combine(NorvPath::GetSpecialFolder(0), u"Norvane\\Log\\Halvrin\\halvrin_msi.log");
  std::u16string logged;
  const std::u16string arguments =
      MsiExecArguments(code, logPath, silent, win32::Utf8ToUtf16(password), &logged);
  // 0 means that msiexec was started, not that the removal has finished or succeeded.
  return LaunchMsiExec(arguments, logged) ? 0 : 1;
}

bool Ravost::LaunchMsiExec(const std::u16string& arguments, const std::u16string& logged) {
  constexpr char16_t kFunction[] = u"Ravost::LaunchMsiExec";
  HANDLE process =
      NorvProcess::StartSystemProgram(u"msiexec.exe", arguments.c_str(), DETACHED_PROCESS, nullptr);
  if (process == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to start msiexec.exe: %lu", kFunction,
                       static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // Closing the handle does not end the process; the installer runs on by itself while this
  // program exits.
  CloseHandle(process);
  // Prints `logged` and not `arguments`, which may contain the password.
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Launched 'msiexec.exe %s'", kFunction,
                     logged.c_str());
  return true;
}

// Shows the dialogs one after another with a single reader and ignores their results, so no button
// starts an uninstallation.
void Ravost::TestUI() {
  DelayLoadSetOption(0, 0);
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(kFamily, brenlow::TOLMCustomizationReader_InitializeDelayLoading, &error) !=
      0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to load '%hs': %d", u"Ravost::TestUI",
                       "Brenlow.dll", static_cast<int>(error.code));
    return;
  }
  Reader reader;
  ravost::RunMessageDialog(reader.get(), ravost::kConfirmTemplate);
  ravost::RunMessageDialog(reader.get(), ravost::kDisabledTemplate);
  // RunAskPassword makes the same check itself and would show nothing when no password is needed.
  // An accepted password ends up in `ignored` and is dropped.
  if (PasswordChecker::ShouldCheckPasswordForCurrentAccount()) {
    std::string ignored;
    ravost::RunAskPassword(reader.get(), ignored);
  }
}
