// The scan context menu through deskshell run by a logged-on user, against the real store, the
// customization reader and the messaging library, with desktopui as the user interface that
// receives the scan request; and the request's text for paths of every kind.
#include "context_menu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bexlo/bexlo.h"
#include "corvash_fixture.h"
#include "win32/menu.h"
#include "win32/utf.h"
#include "win32/wts.h"

namespace {
namespace fs = std::filesystem;
using corvash::testing::CorvashTest;

// SetStatus writes this value; only the exact text On makes the handler add its item in these
// tests.
constexpr char16_t kUnloadStatus[] = u"windows.varnek.internal.unload_status";

// desktopui's scans as the logged-on user; its output goes to the file of the first argument.
TOLM_TEST_CHILD(ScansUi) {
  // args[0] is the output file and args[1] the session number, so a caller must pass at least
  // these two; the rest goes to desktopui unchanged.
  std::vector<std::string> rest(args.begin() + 2, args.end());
  win32::testing::ChildOptions options{.uid = 65534, .gid = 65534};
  options.extraEnv.push_back("TOLM_SESSION_ID=" + args[1]);
  // RunProgram returns when desktopui has ended, so the output file is filled only then; a test
  // must wait for this child before it reads the file.
  auto run = win32::testing::RunProgram(DESKTOPUI_PATH, rest, options, {}, 60000);
  std::ofstream(args[0]) << run.out << run.err;
  return run.exitCode;
}

class ContextMenuTest : public CorvashTest {
 protected:
  void SetUp() override {
    CorvashTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so without this check the
    // registration would run on a half-built machine.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Brenlow.dll", BRENLOW_PATH));
    // Modules take the level when they open their logs, so it is set before the first deskshell
    // run; the tests below search for detailed lines.
    SetLogLevel(5);
    auto run = Shell({"register", CORVASH_PATH}, true);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  // dump() adds the JSON quotes and escapes: On is stored as "On" in quotes, and an empty value as
  // a pair of quotes, which is still valid JSON.
  void SetStatus(const std::string& value) { Store(kUnloadStatus, nlohmann::json(value).dump()); }
  // The output of a deskshell menu run without the handler line.
  std::string Menu(const std::vector<std::string>& args) {
    auto run = Shell(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::string out = run.out;
    // Drops everything up to the first line end. Without one, npos + 1 wraps to 0 and the whole
    // output is returned, so a mismatch still shows what was printed.
    return out.substr(out.find('\n') + 1);
  }
  // The search moves on by one character, so overlapping matches count too: "aa" is found twice in
  // "aaa".
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Appends, so settings already in the file stay; a deskshell run started afterwards draws the
  // bitmap in this width.
  void SetCheckWidth(int width) {
    fs::create_directories(root() / "machine");
    std::ofstream(root() / "machine/system", std::ios::app) << "menu_check_width=" << width << "\n";
  }
};

// The comparison is exact: "on" in lower case counts as switched off, like the empty text.
// Initialize still succeeds, and the refusal comes from the query as 0x80004002 (E_NOINTERFACE).
TEST_F(ContextMenuTest, SwitchedOffNothingIsAdded) {
  for (const char* status : {"on", "", "Off"}) {
    SetStatus(status);
    std::string out = Menu({"menu", "C:\\a.txt"});
    EXPECT_EQ(out, "initialize 0x00000000\nquery 0x80004002\n") << status;
  }
  // Three statuses with one run each give three lines, because the log keeps the lines of earlier
  // runs.
  EXPECT_EQ(Count(ExtensionLog(),
                  "FileContextMenuExt::QueryContextMenu: Product is switched off, "
                  "disable shell extension menu"),
            3u);
}

TEST_F(ContextMenuTest, DefaultOnlyAddsNothingAndReadsNoSettings) {
  SetStatus("On");
  EXPECT_EQ(Menu({"menu", "--defaultonly", "C:\\a.txt"}),
            "initialize 0x00000000\nquery 0x00000000\n");
  // The next test finds this line at the same log level, so its absence here means the status was
  // not read.
  EXPECT_EQ(ExtensionLog().find("Unload status="), std::string::npos);
}

TEST_F(ContextMenuTest, TheItemAndItsBitmapByTheCheckMarkWidth) {
  SetStatus("On");
  // A successful query returns the highest command offset used plus one: the single item has
  // offset 0, hence 0x00000001, against 0x00000000 when nothing was added.
  EXPECT_EQ(Menu({"menu", "C:\\a.txt"}),
            "initialize 0x00000000\nquery 0x00000001\n"
            "item id=1 text=Scan for viruses bitmap=16x16\nseparator\n");
  EXPECT_NE(ExtensionLog().find("Unload status=On"), std::string::npos);
  SetCheckWidth(13);
  EXPECT_EQ(Menu({"menu", "C:\\a.txt"}),
            "initialize 0x00000000\nquery 0x00000001\n"
            "item id=1 text=Scan for viruses bitmap=13x13\nseparator\n");
}

TEST_F(ContextMenuTest, TheCustomizedText) {
  SetStatus("On");
  fs::path folder = root() / "drive_c/Program Files/Norvane/Customization";
  fs::create_directories(folder);
  // The literal is split before "fen" because a hex escape takes every hex digit that follows:
  // \xBC joined to "fe" would be read as one oversized character.
  std::ofstream(folder / "100.txt")
      << "[Localization\\AntiVirus\\OnDemandScan]\nscan_for_viruses=Auf Viren pr\xC3\xBC"
         "fen\n";
  EXPECT_EQ(Menu({"menu", "C:\\a.txt"}),
            "initialize 0x00000000\nquery 0x00000001\n"
            "item id=1 text=Auf Viren pr\xC3\xBC"
            "fen bitmap=16x16\nseparator\n");
}

TEST_F(ContextMenuTest, TheVerbTextsAndOffsets) {
  SetStatus("On");
  // Room for 10 characters holds 9 and the closing NUL, so the verb is cut to CppDispla, and the
  // result is 0x8007007A, the HRESULT of ERROR_INSUFFICIENT_BUFFER.
  auto verb = Shell({"verb", "--unicode", "--capacity", "10", "C:\\a.txt"});
  EXPECT_NE(verb.out.find("verb 0x8007007A CppDispla\n"), std::string::npos) << verb.out;
  auto whole = Shell({"verb", "C:\\a.txt"});
  EXPECT_NE(whole.out.find("verb 0x00000000 CppDisplayFileName\n"), std::string::npos);
  // The handler has the single command offset 0, so offset 1 is an invalid argument (0x80070057)
  // and the text stays empty.
  auto other = Shell({"verb", "--command", "1", "C:\\a.txt"});
  EXPECT_NE(other.out.find("verb 0x80070057 \n"), std::string::npos) << other.out;
  // Offset 1 and another text fail, and nothing is sent.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"invoke", "C:\\a.txt", "--offset", "1"},
           {"invoke", "C:\\a.txt", "--verb", "Other"},
           {"invoke", "C:\\a.txt", "--verb", "Other", "--unicode"}}) {
    auto run = Shell(args);
    EXPECT_NE(run.out.find("invoke 0x80004005\n"), std::string::npos) << run.out;
  }
  // A send logs this text, as the next test shows, so its absence proves that the three calls
  // stopped before sending.
  EXPECT_EQ(ExtensionLog().find("Send scan request"), std::string::npos);
}

TEST_F(ContextMenuTest, WithoutTheUserInterfaceTheSendFailsQuietly) {
  SetStatus("On");
  // The verb is given in lower case although the handler reports CppDisplayFileName, so this also
  // checks that case is ignored. Nobody serves the channel, yet the call must return S_OK.
  auto run = Shell({"invoke", "C:\\a.txt", "--verb", "cppdisplayfilename"});
  EXPECT_NE(run.out.find("invoke 0x00000000\n"), std::string::npos) << run.out;
  std::string log = ExtensionLog();
  // The expected text stops before the session number, which differs between runs. In the request
  // the path's backslash is doubled by JSON, and the C++ literal doubles it once more.
  EXPECT_NE(
      log.find("FileContextMenuExt::SendMessageToSessionChannel: Send scan request with code 3 "
               "text {\"msgvarid\":\"scan\",\"path\":[\"C:\\\\a.txt\"]}, channel "
               "AntivirusMsgPump_"),
      std::string::npos)
      << log;
}

TEST_F(ContextMenuTest, ThreeFilesMakeOneRequestToTheUserInterface) {
  SetStatus("On");
  fs::path out = root() / "scans.out";
  // The user interface must run in session_, the session that Shell gives to deskshell, or the two
  // would use different channels. /bin/true as the scanner makes each scan end with exit 0.
  pid_t ui = win32::testing::SpawnChild(
      "ScansUi", {out.string(), std::to_string(session_), "scans", "--count", "1", "--scanner",
                  "/bin/true", "--timeout-ms", "35000"});
  bool listening = win32::testing::WaitFor(
      [] {
        // Tries the channels of sessions 1 to 7 and takes the first one served as the sign that
        // desktopui is ready.
        for (int session = 1; session < 8; ++session)
          if (BexloIsServerRunning(("AntivirusMsgPump_" + std::to_string(session)).c_str(), 2))
            return true;
        return false;
      },
      30000);
  if (!listening) {
    // The child writes its output only after desktopui has ended, so it is waited for before the
    // file is read for the failure message.
    win32::testing::WaitChild(ui, 60000);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    FAIL() << "desktopui does not serve its channel: " << text.str();
  }
  // The first pass sends by verb while desktopui listens. The second sends by offset after it has
  // ended, and must still return S_OK.
  for (const auto& verb : {std::vector<std::string>{"--verb", "cppdisplayfilename"},
                           std::vector<std::string>{"--offset", "0", "--unicode"}}) {
    std::vector<std::string> args = {"invoke", "C:\\one.txt", "D:\\two\\", "C:\\three"};
    args.insert(args.end(), verb.begin(), verb.end());
    auto run = Shell(args);
    EXPECT_NE(run.out.find("invoke 0x00000000\n"), std::string::npos) << run.out;
    if (verb[0] == "--verb") {
      // With --count 1 desktopui ends after the first request; waiting here also makes sure that
      // its output file is complete.
      EXPECT_EQ(win32::testing::WaitChild(ui, 60000), 0);
    }
  }
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(
                "message {\"msgvarid\":\"scan\",\"path\":[\"C:\\\\one.txt\",\"D:\\\\two\\\\\","
                "\"C:\\\\three\"]}\nscan C:\\one.txt exit 0\nscan D:\\two\\ exit 0\n"
                "scan C:\\three exit 0\n"),
            std::string::npos)
      << text.str();
  // Three selected files must arrive as one message with three paths, not as three messages.
  EXPECT_EQ(Count(text.str(), "message "), 1u);
}

TEST_F(ContextMenuTest, ADamagedDataObjectFailsTheInitialisation) {
  SetStatus("On");
  struct Case {
    const char* what;
    // The cases holding NUL bytes pass their length, since a string built from a plain literal
    // would stop at the first NUL.
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header cut short", std::string("\x14\0\0\0\0\0", 6)},
      {"offset past the end", std::string("\xff\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1\0\0\0", 20)},
      {"a name without its end",
       std::string("\x14\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1\0\0\0A\0B\0", 24)},
      {"no names", std::string("\x14\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1\0\0\0\0\0", 22)},
  };
  for (const auto& c : cases) {
    fs::path raw = root() / "drive_c/raw.bin";
    std::ofstream(raw, std::ios::binary) << c.bytes;
    // deskshell runs as another user, so the file needs read permission for others and, in the
    // next line, its folder needs search permission.
    fs::permissions(raw, fs::perms::owner_read | fs::perms::others_read | fs::perms::group_read);
    fs::permissions(root() / "drive_c", fs::perms::others_exec, fs::perm_options::add);
    auto run = Shell({"menu", "--raw", raw.string()});
    EXPECT_EQ(run.exitCode, 0) << c.what << run.err;
    // The refusal shows only in the printed result (E_FAIL); deskshell itself still exits with 0.
    EXPECT_NE(run.out.find("initialize 0x80004005\n"), std::string::npos) << c.what << run.out;
  }
}

TEST(ScanRequestTest, PathsOfEveryKindGiveValidCompactJson) {
  std::u16string longPath = u"C:\\";
  while (longPath.size() < 32767) longPath += u"d";
  std::vector<std::u16string> paths = {u"C:\\with \"quotes\"", u"C:\\back\\slash\\",
                                       u"C:\\\u00fcber\\\u6587\u4ef6\\\U0001F600", longPath,
                                       std::u16string(u"C:\\lone\xD800surrogate")};
  std::string text = corvash::BuildScanRequest(paths);
  // The last argument turns exceptions off: malformed text gives a discarded value, which fails
  // the is_object check instead of throwing.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << text.substr(0, 200);
  EXPECT_EQ(text.rfind("{\"msgvarid\":\"scan\",\"path\":[", 0), 0u);
  EXPECT_EQ(text.find_first_of(" \n\t"), text.find(" "));  // only the space inside a path
  ASSERT_EQ(parsed["path"].size(), 5u);
  // The loop leaves out the fifth path: its lone surrogate has no valid UTF-8 form to compare
  // with, so for that one only the valid JSON and the count are checked.
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(parsed["path"][i].get<std::string>(), win32::Utf16ToUtf8(paths[i])) << i;
  EXPECT_NE(text.find("\xC3\xBC"
                      "ber"),
            std::string::npos);  // UTF-8, not escaped
  // An empty list is written as null, not as [].
  EXPECT_EQ(corvash::BuildScanRequest({}), "{\"msgvarid\":\"scan\",\"path\":null}");
}

}  // namespace

namespace {

// The handler with its session lookup failing and its send recorded.
class SessionlessMenu : public corvash::FileContextMenuExt {
 public:
  SessionlessMenu() = default;
  // Fails without writing the session number, so the handler has to find one another way.
  bool GetCurrentSessionId(DWORD*) override { return false; }
  int SendIpcMessage(const char* channel, unsigned type, const void* data, size_t length,
                     HANDLE) override {
    channels.push_back(channel);
    // The text is built from pointer and length, so the message needs no closing NUL.
    texts.emplace_back(static_cast<const char*>(data), length);
    types.push_back(type);
    return 3;
  }
  std::vector<std::string> channels, texts;
  std::vector<unsigned> types;
};

TEST_F(ContextMenuTest, WithoutItsOwnSessionTheRequestGoesToTheConsoleSession) {
  auto* menu = new SessionlessMenu();
  IDataObject* data = win32::shell::CreateFileListDataObject({u"C:\\x.txt"});
  ASSERT_EQ(menu->Initialize(nullptr, data, nullptr), S_OK);
  // Released right after Initialize: the handler must by then have read the paths or hold a
  // reference of its own.
  data->Release();
  CMINVOKECOMMANDINFOEX info{};
  info.cbSize = kCmInvokeCommandInfoSize;
  info.lpVerb = nullptr;  // command offset 0
  EXPECT_EQ(menu->InvokeCommand(reinterpret_cast<CMINVOKECOMMANDINFO*>(&info)), S_OK);
  ASSERT_EQ(menu->channels.size(), 1u);
  EXPECT_EQ(menu->channels[0],
            "AntivirusMsgPump_" + std::to_string(WTSGetActiveConsoleSessionId()));
  // The fixture's logged-on user holds the console session, so the fallback still reaches that
  // user.
  EXPECT_EQ(menu->channels[0], "AntivirusMsgPump_" + std::to_string(session_));
  EXPECT_EQ(menu->texts[0], "{\"msgvarid\":\"scan\",\"path\":[\"C:\\\\x.txt\"]}");
  EXPECT_EQ(menu->types[0], 1u);
  menu->Release();
}

}  // namespace
