// The settings tool against the real store hosted by Garrow: imports of files and folders with
// every kind of value, removal of the files read, the refresh request, the dump of the machine's
// settings, the exit codes, and the command line's usage text and errors on the terminal.
#include "tindle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "keltra/zendra_api.h"
#include "norv/win32_registry.h"
#include "plugin_store_fixture.h"
#include "win32/file.h"
#include "win32/utf.h"

namespace {

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class TindleTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    RegisterStore();
    // Below the machine's C: drive, where an installation leaves its files.
    folder_ = root() / "drive_c" / "Import";
    std::filesystem::create_directories(folder_);
  }

  // Runs Tindle with the arguments, its output captured; the exit code, -1 when it ran too long.
  Outcome RunTindle(const std::vector<std::string>& args) {
    std::string outPath = (folder_ / "stdout").string();
    std::string errPath = (folder_ / "stderr").string();
    // Made before the fork: a forked copy of a process with threads must not allocate.
    std::vector<char*> argv;
    std::string program = TINDLE_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) ::_exit(126);
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0) ::_exit(125);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    Outcome outcome;
    int status = 0;
    bool ended =
        win32::testing::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30000);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return outcome;
    }
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = ReadFile(outPath);
    outcome.err = ReadFile(errPath);
    return outcome;
  }

  std::string File(const std::string& name) const { return (folder_ / name).string(); }
  std::string WindowsName(const std::string& name) const {
    return win32::Utf16ToUtf8(WindowsPath(File(name)));
  }
  static std::string ToolLog() { return ReadLog(u"ZendraTool"); }

  // A handle of the test's own on the machine's settings of vessa.
  static TolmZendraHandle OpenMachine() {
    int error = -1;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"tindle_test", &error);
    EXPECT_NE(handle, nullptr) << error;
    return handle;
  }

  // Removes the 64-bit view's delay-load map: a machine that maps the libraries in the 32-bit
  // view only, as an installation of the 32-bit deliverables does.
  static void MapIn32BitViewOnly() {
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\TOLM\\Delay Loading"),
              ERROR_SUCCESS);
  }

  std::filesystem::path folder_;
  std::string cwd_;  // the folder Tindle starts in; empty: the test's own
};

TEST_F(TindleTest, ImportWritesEveryKindOfValueAndRemovesTheFile) {
  pid_t pid = StartStore();
  WriteFile(File("in.json"),
            R"({"product":"vessa","settings":{"a.b":1,"c":"x","d":2.9,"e":null,"f":true,)"
            R"("g":{"h":[1,2]},"n":-3.7}})");
  Outcome run = RunTindle({"--import", WindowsName("in.json"), "--remove"});
  EXPECT_EQ(run.exitCode, 0) << ToolLog();
  EXPECT_FALSE(std::filesystem::exists(File("in.json")));
  std::string log = ToolLog();
  // Run by the machine account, with no hive given: the machine's hive.
  EXPECT_NE(log.find("Importing settings to product 'vessa', hive 'S-1-5-18'"), std::string::npos);
  EXPECT_NE(log.find("Successfully imported 6/7"), std::string::npos) << log;
  EXPECT_NE(log.find("e=<UNKNOWN>"), std::string::npos) << log;
  EXPECT_NE(log.find("c=\"x\""), std::string::npos) << log;
  EXPECT_NE(log.find("g={\"h\":[1,2]}"), std::string::npos) << log;

  TolmZendraHandle handle = OpenMachine();
  int error = -1;
  EXPECT_EQ(TolmZendra_GetInt64(handle, u"a.b", 0, &error), 1);
  EXPECT_EQ(TolmZendra_GetType(handle, u"a.b", &error), TolmZendra_GetType(handle, u"d", &error));
  EXPECT_EQ(TolmZendra_GetInt64(handle, u"d", 0, &error), 2);
  EXPECT_EQ(TolmZendra_GetInt64(handle, u"n", 0, &error), -3);
  EXPECT_TRUE(TolmZendra_GetBool(handle, u"f", false, &error));
  char* c = TolmZendra_GetStringUtf8(handle, u"c", "", &error);
  EXPECT_STREQ(c, "x");
  TolmZendra_FreeString(c);
  EXPECT_EQ(TolmZendra_GetInt64(handle, u"g.h.1", 0, &error), 2);
  TolmZendra_GetInt64(handle, u"e", 0, &error);
  EXPECT_NE(error, 0);  // never written
  TolmZendra_CloseHandle(handle);
  StopStore(pid);
}

TEST_F(TindleTest, AnAccountsValuesAreCensoredInTheLogBelowDebugLevel) {
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  ASSERT_TRUE(registry.WriteDword(std::u16string(u"SOFTWARE\\Norvane\\TOLM\\Logging"),
                                  std::u16string(u"LogLevel"), 4));
  pid_t pid = StartStore();
  WriteFile(File("user.json"),
            R"({"product":"vessa","hive":"S-1-5-21-1-2-3-1001","settings":{"p":"secret"}})");
  WriteFile(File("machine.json"),
            R"({"product":"vessa","hive":"S-1-5-18","settings":{"q":"plain"}})");
  EXPECT_EQ(RunTindle({"-i", WindowsName("user.json")}).exitCode, 0) << ToolLog();
  EXPECT_EQ(RunTindle({"/import=" + WindowsName("machine.json")}).exitCode, 0) << ToolLog();
  std::string log = ToolLog();
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_NE(log.find("p=<CENSORED>"), std::string::npos) << log;
  EXPECT_NE(log.find("q=\"plain\""), std::string::npos) << log;
  // Without --remove the files stay.
  EXPECT_TRUE(std::filesystem::exists(File("user.json")));
  StopStore(pid);
}

TEST_F(TindleTest, AFolderWithABadAndAGoodFileImportsTheGoodOneAndFails) {
  pid_t pid = StartStore();
  WriteFile(File("drop/good.json"), R"({"product":"vessa","settings":{"good.value":7}})");
  WriteFile(File("drop/bad.json"), R"({"product":"vessa",)");
  std::filesystem::create_directories(File("drop/sub"));
  WriteFile(File("drop/sub/deeper.json"), R"({"product":"vessa","settings":{"deeper":1}})");
  Outcome run = RunTindle({"--import", WindowsName("drop"), "-r"});
  EXPECT_EQ(run.exitCode, 2) << ToolLog();
  EXPECT_NE(ToolLog().find("Failed read/parse settings file to import"), std::string::npos);
  // The parser says what is wrong where.
  EXPECT_NE(ToolLog().find("SettingsImporter::ImportSettingsFromFile: JSON error: "
                           "[json.exception.parse_error.101] parse error at line 1, column 20"),
            std::string::npos)
      << ToolLog();
  // The file read is removed, the one that did not parse stays; subfolders are not entered.
  EXPECT_FALSE(std::filesystem::exists(File("drop/good.json")));
  EXPECT_TRUE(std::filesystem::exists(File("drop/bad.json")));
  EXPECT_TRUE(std::filesystem::exists(File("drop/sub/deeper.json")));
  TolmZendraHandle handle = OpenMachine();
  int error = -1;
  EXPECT_EQ(TolmZendra_GetInt64(handle, u"good.value", 0, &error), 7);
  TolmZendra_GetInt64(handle, u"deeper", 0, &error);
  EXPECT_NE(error, 0);
  TolmZendra_CloseHandle(handle);
  StopStore(pid);
}

// Documents that cannot be walked fail the import (2), and a file that was read is removed even
// then; "settings" null or an empty array imports nothing and succeeds.
TEST_F(TindleTest, DocumentsThatCannotBeWalkedFailAndAreStillRemoved) {
  pid_t pid = StartStore();
  struct Case {
    const char* text;
    int exitCode;
    const char* logged;
  } cases[] = {
      {R"([1,2])", 2, "Error handling JSON"},
      {R"({"product":"vessa"})", 2, "Error handling JSON"},
      {R"({"product":7,"settings":{}})", 2, "Error handling JSON"},
      {R"({"product":"vessa","settings":"x"})", 2, "Error handling JSON"},
      {R"({"product":"vessa","settings":[1]})", 2, "Error handling JSON"},
      {R"({"settings":{"a":1}})", 2, "Invalid import file, product or hive not specified"},
      {R"({"product":"vessa","hive":"","settings":{}})", 2, "product or hive not specified"},
      {R"({"product":"vessa","settings":null})", 0, "Successfully imported 0/0"},
      {R"({"product":"vessa","settings":[]})", 0, "Successfully imported 0/0"},
      {"null", 2, "Failed read/parse settings file to import"},
      {R"({"product":"vessa","settings":{"a":1e400}})", 2, "number overflow"},
      {R"({"product":"vessa","settings":{"a":-1e400}})", 2, "Failed read/parse settings file"},
  };
  const std::string deep = R"({"product":"vessa","settings":{"a":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}}";
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({deep.c_str(), 2, "nested deeper than"});
  for (const Case& c : all) {
    const std::string text = c.text;
    SCOPED_TRACE(text.substr(0, 80));
    std::string logBefore = ToolLog();
    WriteFile(File("case.json"), text);
    EXPECT_EQ(RunTindle({"--import", WindowsName("case.json"), "--remove"}).exitCode, c.exitCode);
    std::string added = ToolLog().substr(logBefore.size());
    EXPECT_NE(added.find(c.logged), std::string::npos) << added.substr(0, 2000);
    // Only a file that could not be read or parsed stays.
    const bool parses = text != "null" && text.find("e400") == std::string::npos && text != deep;
    EXPECT_EQ(std::filesystem::exists(File("case.json")), !parses);
    std::filesystem::remove(File("case.json"));
  }
  StopStore(pid);
}

// A document of which the store took no value fails with a sentence on standard error and the
// log file this account wrote, which holds the import's count; a document of which the store took
// a part still succeeds (above).
TEST_F(TindleTest, AnImportOfWhichNoValueWasTakenFailsAndNamesTheLogItWrote) {
  pid_t pid = StartStore();
  constexpr uid_t kOrdinary = 65534;
  // The ordinary account's profile, where its own log goes.
  const passwd* account = ::getpwuid(kOrdinary);
  ASSERT_NE(account, nullptr);
  std::filesystem::path profile = root() / "drive_c" / "Users" / account->pw_name;
  std::filesystem::create_directories(profile);
  ASSERT_EQ(::chown(profile.c_str(), kOrdinary, kOrdinary), 0);
  struct Case {
    const char* name;
    const char* document;
    uid_t uid;
    const char* refusal;
    const char* log;
  } cases[] = {
      // An ordinary account may not write the machine's settings.
      {"machine-by-user.json",
       R"({"product":"vessa","hive":"S-1-5-18","settings":{"a":1,"b":"x"}})", kOrdinary,
       "(first refusal: ", "/AppData/Local/Norvane/Log/TOLM/ZendraTool.log"},
      // Values the tool cannot write at all.
      {"nothing-writable.json", R"({"product":"vessa","settings":{"a":null}})",
       static_cast<uid_t>(-1), "(first refusal: ", "/ProgramData/Norvane/Log/TOLM/ZendraTool.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(File(c.name), c.document);
    ASSERT_EQ(::chmod(File(c.name).c_str(), 0644), 0);
    win32::testing::ChildOptions options;
    options.uid = options.gid = c.uid;
    win32::testing::ProgramRun run =
        win32::testing::RunProgram(TINDLE_PATH, {"--import", WindowsName(c.name)}, options);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("Tindle: the settings store took none of the"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
    const std::string named = "Tindle: the command failed; its log is ";
    size_t at = run.err.find(named);
    ASSERT_NE(at, std::string::npos) << run.err;
    std::string log = run.err.substr(at + named.size());
    log = log.substr(0, log.find('\n'));
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    std::string bytes = ReadFile(log);
    std::u16string wide;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                           static_cast<uint8_t>(bytes[i + 1]) << 8));
    EXPECT_NE(win32::Utf16ToUtf8(wide).find("Successfully imported 0/"), std::string::npos) << log;
  }
  int error = -1;
  TolmZendraHandle handle = OpenMachine();
  TolmZendra_GetInt64(handle, u"b", 0, &error);
  EXPECT_NE(error, 0);  // never written
  TolmZendra_CloseHandle(handle);
  StopStore(pid);
}

TEST_F(TindleTest, AnImportFileAboveTheSizeLimitIsNotRead) {
  pid_t pid = StartStore();
  std::string big = R"({"product":"vessa","settings":{"a":")";
  big.append(tindle::kMaxImportFileSize, 'x');
  big += "\"}}";
  WriteFile(File("big.json"), big);
  EXPECT_EQ(RunTindle({"--import", WindowsName("big.json"), "--remove"}).exitCode, 2);
  EXPECT_TRUE(std::filesystem::exists(File("big.json")));
  EXPECT_NE(ToolLog().find("Failed read/parse settings file to import"), std::string::npos);
  StopStore(pid);
}

TEST_F(TindleTest, AMissingPathFails) {
  Outcome run = RunTindle({"--import", WindowsName("nothing.json")});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(ToolLog().find("Provided path does not exist"), std::string::npos) << ToolLog();
}

TEST_F(TindleTest, UpdateRunsBeforeImportAndSignalsTheStore) {
  pid_t pid = StartStore();
  WriteFile(File("in.json"), R"({"product":"vessa","settings":{"a":1}})");
  Outcome run = RunTindle({"--import", WindowsName("in.json"), "--update"});
  EXPECT_EQ(run.exitCode, 0) << ToolLog();
  std::string log = ToolLog();
  EXPECT_NE(log.find("UpdateLatebound: Signalled update"), std::string::npos) << log;
  EXPECT_EQ(log.find("Importing settings from"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(File("in.json")));
  StopStore(pid);
}

// Tindle started by hand on a machine of the run command: the libraries mapped in the 32-bit view
// only, a POSIX path to import and a dump file named relative to the shell's folder.
TEST_F(TindleTest, OnAMachineMappingThe32BitViewOnlyPosixAndRelativePathsWork) {
  MapIn32BitViewOnly();
  pid_t pid = StartStore();
  WriteFile(File("posix.json"), R"({"product":"vessa","settings":{"by.hand":5}})");
  Outcome run = RunTindle({"--import", File("posix.json")});
  EXPECT_EQ(run.exitCode, 0) << run.err << ToolLog();
  EXPECT_EQ(run.err, "");
  cwd_ = File("shell");
  std::filesystem::create_directories(cwd_);
  run = RunTindle({"--dump", "out.txt"});
  EXPECT_EQ(run.exitCode, 0) << run.err << ToolLog();
  EXPECT_NE(ReadFile(File("shell/out.txt")).find("by.hand: 5\r\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root() / "drive_c/Windows/System32/out.txt"));
  EXPECT_EQ(RunTindle({"--update"}).exitCode, 0) << ToolLog();
  StopStore(pid);
}

// A library that cannot be loaded is named on the terminal with the view it was looked for in.
TEST_F(TindleTest, ALibraryThatIsNotMappedIsNamedWithItsViewOnStandardError) {
  ASSERT_EQ(
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Norvane\\TOLM\\Delay Loading"),
      ERROR_SUCCESS);
  MapIn32BitViewOnly();
  struct Case {
    std::vector<std::string> args;
    const char* library;
  } cases[] = {
      {{"--dump", File("d.txt")}, "cannot load Keltra_32.dll"},
      {{"--import", File("missing.json")}, "cannot load Keltra_32.dll"},
      {{"--update"}, "cannot load Bexlo.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome run = RunTindle(c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(c.library), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("32-bit registry view"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("ZendraTool.log"), std::string::npos) << run.err;
  }
}

TEST_F(TindleTest, UpdateWithTheStoreDownFails) {
  EXPECT_EQ(RunTindle({"--update"}).exitCode, 2);
  EXPECT_NE(ToolLog().find("Failed to signal update"), std::string::npos) << ToolLog();
}

TEST_F(TindleTest, DumpWritesOneLinePerScalarValue) {
  pid_t pid = StartStore();
  TolmZendraHandle handle = OpenMachine();
  ASSERT_EQ(TolmZendra_SetObjectFromString(handle, u"a", u"{\"b\":true,\"c\":[1,\"x\"]}"), 0);
  ASSERT_EQ(TolmZendra_SetObjectFromString(handle, u"dd", u"{}"), 0);
  TolmZendra_CloseHandle(handle);
  Outcome run = RunTindle({"--dump", WindowsName("dump.txt")});
  EXPECT_EQ(run.exitCode, 0) << ToolLog();
  std::string dump = ReadFile(File("dump.txt"));
  EXPECT_NE(dump.find("a.b: true\r\na.c.0: 1\r\na.c.1: \"x\"\r\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("dd"), std::string::npos) << dump;
  EXPECT_NE(dump.substr(0, 3), "\xEF\xBB\xBF");
  StopStore(pid);
}

TEST_F(TindleTest, ADumpThatCannotCreateItsFileOrReachTheStoreFails) {
  // The store is not running.
  EXPECT_EQ(RunTindle({"--dump", WindowsName("dump.txt")}).exitCode, 2);
  EXPECT_NE(ToolLog().find("SettingsDumper::Dump: Failed: "), std::string::npos) << ToolLog();
  pid_t pid = StartStore();
  EXPECT_EQ(RunTindle({"--dump", WindowsName("no/such/folder/dump.txt")}).exitCode, 2);
  EXPECT_NE(ToolLog().find("SettingsDumper::Dump: Failed to create"), std::string::npos)
      << ToolLog();
  StopStore(pid);
}

TEST(TindleDumpLines, ScalarsInDocumentOrderWithTheirPaths) {
  nlohmann::json document =
      nlohmann::json::parse(R"({"z":null,"a":{"b":true,"c":[1,"x\n"]},"d":{},"e":[],"f":-2.5})");
  EXPECT_EQ(tindle::DumpLines(document),
            "a.b: true\r\na.c.0: 1\r\na.c.1: \"x\\n\"\r\nf: -2.5\r\nz: null\r\n");
}

TEST_F(TindleTest, TheCommandLineIsCheckedWithExitCodeOne) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* stderrText;
    const char* logged;
  } cases[] = {
      {{"--bogus"}, 1, "Unknown option: --bogus", "wWinMain: Error: Unknown option: --bogus"},
      {{"--import"}, 1, "Option 'import' requires a value", "requires a value"},
      {{"--remove", "--remove"}, 1, "specified twice", "specified twice"},
      {{"/update=1"}, 1, "Option 'update' has no value", "has no value"},
      {{"--remove"}, 2, "", "wWinMain: No operation set"},
      {{}, 2, "no command given", "wWinMain: No operation set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    std::string logBefore = ToolLog();
    Outcome run = RunTindle(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_NE(run.err.find(c.stderrText), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(ToolLog().substr(logBefore.size()).find(c.logged), std::string::npos) << ToolLog();
  }
}

TEST_F(TindleTest, HelpPrintsTheUsage) {
  Outcome run = RunTindle({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("usage: Tindle --update"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

}  // namespace
