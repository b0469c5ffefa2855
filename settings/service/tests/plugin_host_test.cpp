// The settings store hosted by a real Garrow on a test machine: start and its instance mark, the
// records on "ZENDRA_SERVICE" (well-formed and malformed), the late-bound refresh message, the
// late-bound base copy, the one-time import and a store that cannot start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "norv/win32_registry.h"
#include "plugin_store_fixture.h"
#include "win32/identity.h"
#include "win32/little_endian.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "zendra_plugin.h"

namespace store_test {
namespace {

using zendra::IpcMessageType;
using zendra::IpcValueType;

// An account other than the one the tests run as. It serves as the uid of spawned children and as
// the owner given to planted files, so the chown calls succeed only when the tests themselves run
// with the right to give files away.
constexpr uid_t kUser = 65534;
constexpr char16_t kInstanceKey[] = u"SOFTWARE\\Norvane\\TOLM\\ZENDRA\\Instance";
constexpr char16_t kLateboundKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Latebound";

// A registry object set to the 32-bit view. On 64-bit Windows the two views of SOFTWARE are
// separate keys, so a test that read or wrote through a plain Win32Registry could miss what the
// store sees. Writes and reads of the same key have to go through the same view.
Win32Registry View32() {
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  return registry;
}

// Sends the messaging type with the payload to the store; the return code is the exit code
// (100 + the send result's magnitude when the send failed).
TOLM_TEST_CHILD(SendToStore) {
  unsigned type = static_cast<unsigned>(std::stoul(args.at(0)));
  // The payload is optional. Without a second argument both iterators are args[0].end(), which is
  // an empty range within one string; with "2", "payload" the seven bytes of the word are sent,
  // without a terminator.
  std::vector<uint8_t> payload(args.size() > 1 ? args[1].begin() : args[0].end(),
                               args.size() > 1 ? args[1].end() : args[0].end());
  int code = host_test::HostTest::Send(zendra::kZendraServiceChannel, type, payload);
  return code < 0 ? 100 : code;
}

// Gives the raw bytes of a record so that tests can damage them. Serialize is called on a local
// copy because the parameter is const, and the bytes go into a vector before that copy is
// destroyed, so the result does not depend on its storage.
std::vector<uint8_t> Serialized(const zendra::IpcMessage& record) {
  zendra::IpcMessage copy = record;
  size_t length = 0;
  const uint8_t* bytes = copy.Serialize(&length);
  return {bytes, bytes + length};
}

class StorePluginTest : public StoreTest {};

// Runs the store twice on the same machine state. The first run shows that the mark appears and
// that requests are answered, the second that the mark is written again, and the simulated restart
// at the end that the key does not outlive the machine's session.
TEST_F(StorePluginTest, HostsTheStoreAndMarksEveryRunInTheVolatileInstanceKey) {
  RegisterStore();
  pid_t pid = StartStore();
  Win32Registry registry = View32();
  uint32_t first = 0;
  // The mark is written by another process, so it is polled for instead of being expected the
  // moment StartStore returns.
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    return registry.ReadDword(std::u16string(kInstanceKey), u"StartTime", &first);
  })) << StoreLog();
  Answer answer = Request(MakeRequest(IpcMessageType::AccessCheck, u"vessa", u"", ""));
  EXPECT_EQ(answer.returnCode, 0);
  ASSERT_TRUE(answer.response);
  EXPECT_EQ(answer.response->messageType, static_cast<uint8_t>(IpcMessageType::Response));
  EXPECT_EQ(answer.result(), 0);
  EXPECT_EQ(StopStore(pid), 0);
  EXPECT_TRUE(LogContains(u"ZendraPlugin", "Binary version: 1.06.175.0"));
  EXPECT_TRUE(LogContains(u"ZendraPlugin", "ZendraPlugin::PluginMain: Stopping..."));

  // Every run writes the mark anew; a restart of the machine removes it.
  ASSERT_TRUE(registry.WriteDword(std::u16string(kInstanceKey), u"StartTime", 0));
  pid = StartStore();
  uint32_t second = 0;
  // The mark was reset to 0 just before this start, so a nonzero value can come only from the
  // second run. Without the reset the value left by the first run would satisfy the wait at once.
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    return registry.ReadDword(std::u16string(kInstanceKey), u"StartTime", &second) && second != 0;
  }));
  EXPECT_EQ(StopStore(pid), 0);
  win32::machine::Restart();
  EXPECT_FALSE(registry.KeyExists(std::u16string(kInstanceKey)));
}

// The third argument of RegisterStore, the data path, is empty here. The plugin begins its
// initialization and logs that, then its start fails, while the host process around it stays up.
TEST_F(StorePluginTest, StoreWithoutDataPathReportsAFailedStart) {
  RegisterStore(u"vessa", {}, u"");
  pid_t pid = StartGarrow({"-app"});
  ASSERT_TRUE(WaitForLog(u"Hoster", "[100\\Zendra] PluginMain << return failed"))
      << ReadLog(u"Hoster");
  // This is checked after the host has logged the failed start, so the short wait does not race
  // with a store that is still coming up.
  EXPECT_FALSE(HostTest::WaitForChannel(zendra::kZendraServiceChannel, 200));
  EXPECT_TRUE(LogContains(u"ZendraPlugin", "ZendraPlugin::PluginInitialize: Starting..."));
  // The host still stops with exit code 0: a plugin that fails to start does not make the host
  // itself fail.
  EXPECT_EQ(StopStore(pid), 0);
}

// Sends damaged records one after another to a single running store, then the undamaged one. The
// final answer shows that none of them stopped the store or left it unable to serve.
TEST_F(StorePluginTest, MalformedRecordsGetNoAnswerAndTheHostGoesOn) {
  RegisterStore();
  pid_t pid = StartStore();
  std::vector<uint8_t> good =
      Serialized(MakeRequest(IpcMessageType::GetValue, u"vessa", u"", "windows"));
  // Overwrites four bytes at the offset in a copy of the good record, little-endian as on the
  // wire. The case then differs from a valid record in that one length alone, so a refusal can be
  // put down to it.
  auto withLength = [&](size_t offset, uint32_t value) {
    std::vector<uint8_t> bytes = good;
    win32::StoreU32LE(bytes.data() + offset, value);
    return bytes;
  };
  // The header: version, message type, value type, result (4), then the five lengths (4 each).
  constexpr size_t kProductLength = 7;
  // The lengths start at offsets 7, 11, 15, 19 and 23, so the payload's is the last of the five
  // and the header is 7 + 5 * 4 = 27 bytes long. That is why the short header case keeps 26 bytes,
  // one too few. A change to the header layout must be carried into these offsets.
  constexpr size_t kPayloadLength = 23;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> versionTwo = good;
  // The version is the first byte of the record; everything after it stays valid.
  versionTwo[0] = 2;
  std::vector<uint8_t> trailing = good;
  // One surplus byte is enough for a refusal: the header and the five fields must account for the
  // whole message, not merely fit into it.
  trailing.push_back(0);
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 26)},
      {"product past the end", withLength(kProductLength, 1000)},
      {"payload past the end", withLength(kPayloadLength, 0x7FFFFFFF)},
      // 0xFFFFFFFF + 11 wraps to 10 in 32 bits: the lengths only seem to add up.
      {"lengths whose sum wraps", withLength(kPayloadLength, 0xFFFFFFFF)},
      {"unknown version", versionTwo},
      {"bytes after the fields", trailing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = RequestBytes(c.bytes);
    // A record that cannot be read is refused by the return code, and no response record comes
    // back. A readable request that fails is different: it has return code 0 and carries its error
    // in the response's result, as the last request of this test does.
    EXPECT_EQ(answer.returnCode, 1);
    EXPECT_FALSE(answer.response);
  }
  // No product: not routed, no answer.
  Answer unrouted = Request(MakeRequest(IpcMessageType::GetValue, u"", u"", "windows"));
  EXPECT_EQ(unrouted.returnCode, 1);
  EXPECT_FALSE(unrouted.response);
  EXPECT_TRUE(WaitForLog(u"ZendraPlugin", "Invalid request, missing product"));
  // Unknown messaging type.
  EXPECT_EQ(RequestBytes(good, 7).returnCode, 1);
  EXPECT_TRUE(WaitForLog(u"ZendraPlugin", "Unknown message type: 7"));
  // The store still answers.
  Answer answer = RequestBytes(good);
  EXPECT_EQ(answer.returnCode, 0);
  ASSERT_TRUE(answer.response);
  EXPECT_EQ(answer.result(), zendra::TolmZendraNotFound);
  EXPECT_EQ(StopStore(pid), 0);
}

// Sends requests of most kinds to one store and checks the result in the response, then reads back
// what the accepted ones left behind. The cases run in table order and build on each other, so
// moving or removing a setting case changes what the later ones and the checks after the loop
// find.
TEST_F(StorePluginTest, RequestAnswersOfThePart) {
  RegisterStore();
  pid_t pid = StartStore();
  struct Case {
    const char* name;
    zendra::IpcMessage request;
    int32_t result;
  };
  // The expected results are 0 for success, 10 for a value that is not there and 2 for a request
  // with an invalid part, such as the path "a..b" or the hive "SYSTEM". The values left for the
  // checks below are windows.test.name, windows.test.b and windows.test.i; the last one also gets
  // the flags 2 from the final case.
  const std::vector<Case> cases = {
      {"access check", MakeRequest(IpcMessageType::AccessCheck, u"vessa", u"", ""), 0},
      {"set string",
       MakeRequest(IpcMessageType::SetValue, u"vessa", u"", "windows.test.name",
                   IpcValueType::String, {'o', 'k'}),
       0},
      {"get it", MakeRequest(IpcMessageType::GetValue, u"vessa", u"", "windows.test.name"), 0},
      {"missing value", MakeRequest(IpcMessageType::GetValue, u"vessa", u"", "windows.nothing"),
       10},
      {"two dots", MakeRequest(IpcMessageType::GetValue, u"vessa", u"", "windows..test"), 2},
      {"delete two dots", MakeRequest(IpcMessageType::DeleteValue, u"vessa", u"", "a..b"), 2},
      {"hive not a SID", MakeRequest(IpcMessageType::GetValue, u"vessa", u"SYSTEM", "windows"), 2},
      {"product not a key", MakeRequest(IpcMessageType::GetValue, u"v/../x", u"", "windows"), 2},
      {"null in JSON",
       MakeRequest(IpcMessageType::SetValue, u"vessa", u"", "windows.test.j", IpcValueType::Json,
                   {'[', 'n', 'u', 'l', 'l', ']'}),
       2},
      {"unknown request type", MakeRequest(static_cast<IpcMessageType>(40), u"vessa", u"", ""), 2},
      {"unsubscribe all, none", MakeRequest(IpcMessageType::UnsubscribeAll, u"vessa", u"", ""), 2},
      {"bool of two bytes",
       MakeRequest(IpcMessageType::SetValue, u"vessa", u"", "windows.test.b", IpcValueType::Bool,
                   {1, 1}),
       0},
      {"integer of four bytes",
       MakeRequest(IpcMessageType::SetValue, u"vessa", u"", "windows.test.i", IpcValueType::Int64,
                   {7, 0, 0, 0}),
       0},
      {"set two dots",
       MakeRequest(IpcMessageType::SetValue, u"vessa", u"", "a..b", IpcValueType::String, {'x'}),
       2},
      {"metadata two dots", MakeRequest(IpcMessageType::GetMetaData, u"vessa", u"", "a..b"), 2},
      {"enumerate two dots", MakeRequest(IpcMessageType::Enumerate, u"vessa", u"", "a..b"), 2},
      {"check connected", MakeRequest(IpcMessageType::CheckConnected, u"vessa", u"", ""), 0},
      {"enumerate", MakeRequest(IpcMessageType::Enumerate, u"vessa", u"", "windows"), 0},
      {"metadata", MakeRequest(IpcMessageType::GetMetaData, u"vessa", u"", "windows.test.name"), 0},
      {"value and constraints two dots",
       MakeRequest(IpcMessageType::GetValueAndConstraints, u"vessa", u"", "a..b"), 2},
      {"missing value and constraints",
       MakeRequest(IpcMessageType::GetValueAndConstraints, u"vessa", u"", "windows.nothing"), 10},
      {"reserve to administrators",
       MakeRequest(IpcMessageType::SetMetaData, u"vessa", u"", "windows.test.i",
                   IpcValueType::MetaData, zendra::EncodeMetaData(0, 2)),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = Request(c.request);
    // The return code is 0 even for the cases that expect an error, because the request was
    // understood and answered; the error is in the result alone.
    EXPECT_EQ(answer.returnCode, 0);
    ASSERT_TRUE(answer.response);
    EXPECT_EQ(answer.result(), c.result);
  }
  Answer value = Request(MakeRequest(IpcMessageType::GetValue, u"vessa", u"", "windows.test.name"));
  ASSERT_TRUE(value.response);
  EXPECT_EQ(value.response->valueType, static_cast<uint8_t>(IpcValueType::String));
  EXPECT_EQ(value.response->payload, (std::vector<uint8_t>{'o', 'k'}));
  // A bool payload of any length but one byte is false; an integer one of any but eight is 0.
  Answer boolean = Request(MakeRequest(IpcMessageType::GetValue, u"vessa", u"", "windows.test.b"));
  ASSERT_TRUE(boolean.response);
  EXPECT_EQ(boolean.response->valueType, static_cast<uint8_t>(IpcValueType::Bool));
  EXPECT_EQ(boolean.response->payload, zendra::EncodeBool(false));
  Answer integer = Request(MakeRequest(IpcMessageType::GetValue, u"vessa", u"", "windows.test.i"));
  ASSERT_TRUE(integer.response);
  EXPECT_EQ(integer.response->valueType, static_cast<uint8_t>(IpcValueType::Int64));
  EXPECT_EQ(integer.response->payload, zendra::EncodeInt64(0));
  Answer connected = Request(MakeRequest(IpcMessageType::CheckConnected, u"vessa", u"", ""));
  ASSERT_TRUE(connected.response);
  EXPECT_EQ(connected.response->valueType, static_cast<uint8_t>(IpcValueType::Bool));
  EXPECT_EQ(connected.response->payload, zendra::EncodeBool(false));
  Answer meta =
      Request(MakeRequest(IpcMessageType::GetMetaData, u"vessa", u"", "windows.test.name"));
  ASSERT_TRUE(meta.response);
  // The flags start at -1, so the 0 expected below must have been written by ReadMetaData and
  // cannot be a leftover initial value.
  int32_t type = 0, flags = -1;
  ASSERT_TRUE(zendra::ReadMetaData(meta.response->payload, &type, &flags));
  EXPECT_EQ(type, zendra::TolmZendraTypeString);
  EXPECT_EQ(flags, 0);
  // The value as GetValue gives it, behind the flags GetMetaData gives: a failed read has neither.
  struct Combined {
    const char* path;
    IpcValueType type;
    std::vector<uint8_t> value;
    int32_t flags;
  };
  // The flags 2 of windows.test.i come from the EncodeMetaData(0, 2) case above. For windows.test,
  // which is an object holding the other values, no bytes are listed: an empty value here means
  // that it is compared with GetValue's answer and not with a fixed text.
  const std::vector<Combined> combined = {
      {"windows.test.name", IpcValueType::String, {'o', 'k'}, 0},
      {"windows.test.i", IpcValueType::Int64, zendra::EncodeInt64(0), 2},
      {"windows.test", IpcValueType::Json, {}, 0},
  };
  for (const Combined& c : combined) {
    SCOPED_TRACE(c.path);
    Answer both =
        Request(MakeRequest(IpcMessageType::GetValueAndConstraints, u"vessa", u"", c.path));
    ASSERT_TRUE(both.response);
    EXPECT_EQ(both.result(), 0);
    EXPECT_EQ(both.response->valueType, static_cast<uint8_t>(c.type));
    int32_t bothFlags = -1;
    std::vector<uint8_t> own;
    ASSERT_TRUE(zendra::ReadValueAndConstraints(both.response->payload, &bothFlags, &own));
    EXPECT_EQ(bothFlags, c.flags);
    Answer plain = Request(MakeRequest(IpcMessageType::GetValue, u"vessa", u"", c.path));
    ASSERT_TRUE(plain.response);
    // No write happens between the two requests, so the combined answer must carry exactly the
    // bytes of the plain one once its flags are taken off.
    EXPECT_EQ(own, plain.response->payload);
    if (!c.value.empty()) {
      EXPECT_EQ(own, c.value);
    }
  }
  Answer missing =
      Request(MakeRequest(IpcMessageType::GetValueAndConstraints, u"vessa", u"", "windows.none"));
  ASSERT_TRUE(missing.response);
  EXPECT_EQ(missing.result(), zendra::TolmZendraNotFound);
  EXPECT_TRUE(missing.response->payload.empty());
  Answer list = Request(MakeRequest(IpcMessageType::Enumerate, u"vessa", u"", "windows.test"));
  ASSERT_TRUE(list.response);
  // The entries are expected as b, i, name although they were set as name, b, i, so the comparison
  // depends on the listing's order. The refused windows.test.j must have left no entry.
  EXPECT_EQ(zendra::ReadList(list.response->payload),
            (std::vector<std::pair<std::string, uint8_t>>{{"b", zendra::TolmZendraTypeBool},
                                                          {"i", zendra::TolmZendraTypeNumber},
                                                          {"name", zendra::TolmZendraTypeString}}));
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(StorePluginTest, LateboundRefreshNeedsAnAdministrator) {
  RegisterStore(u"vessa");
  pid_t pid = StartStore();
  pid_t child = win32::testing::SpawnChild("SendToStore", {"2", "payload"}, {.uid = kUser});
  // Exit code 1 is the store's own return code. A send that failed would give 100, so a store that
  // could not be reached cannot pass for a rejection.
  EXPECT_EQ(win32::testing::WaitChild(child), 1);
  EXPECT_TRUE(WaitForLog(u"ZendraPlugin", "Not admin, rejected"));
  const std::string handled = "ZendraPlugin::HandleUpdateLateboundMessage: ";
  EXPECT_EQ(CountInLog(u"ZendraPlugin", handled), 1u);  // the rejection's line alone
  // An administrator's message is handled (also with a payload, which is ignored).
  EXPECT_EQ(RequestBytes({'x'}, 2).returnCode, 0);
  // Both the rejection and the handled message log a line with this prefix, so the accepted
  // message brings the count from 1 to 2.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return CountInLog(u"ZendraPlugin", handled) == 2; }));
  EXPECT_EQ(StopStore(pid), 0);
}

// Registers a late-bound installation folder before the test body runs. The registry gets the
// folder itself, while tests place their files in its 100/settings subfolder, named after the
// product: vessa.zendra for the product "vessa".
class StoreLateboundTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto folder = win32::ToPosixPath(u"C:\\Program Files\\Norvane\\Latebound");
    ASSERT_TRUE(folder);
    latebound_ = (*folder / "100" / "settings").string();
    Win32Registry registry = View32();
    ASSERT_TRUE(registry.CreateKey(std::u16string(kLateboundKey)));
    ASSERT_TRUE(registry.WriteString(std::u16string(kLateboundKey),
                                     std::u16string(u"LateboundPath"),
                                     std::u16string(u"C:\\Program Files\\Norvane\\Latebound\\")));
  }
  // The settings subfolder as a POSIX path, for direct file access by the tests.
  std::string latebound_;
};

// Covers both sides of the copy at start with two products: "vessa" has no base document yet and
// gets the installed one, while "other" already has one that must stay as it is.
TEST_F(StoreLateboundTest, BaseFileIsCopiedOnlyWhenMissing) {
  const std::string base = R"({"data":{"eff_schema":{},"values":{}},"from":"latebound"})";
  WriteFile(latebound_ + "/vessa.zendra", base);
  // Once running, the store also applies each product's installed file to its machine document,
  // which rewrites the base file. The other product's installed file is one that apply refuses
  // (it has no schema), so only the copy at start could put it in place of the existing base.
  const std::string refused = R"({"data":{"values":{}},"from":"latebound"})";
  WriteFile(latebound_ + "/other.zendra", refused);
  const std::string existing = R"({"data":{"eff_schema":{},"values":{}},"from":"earlier"})";
  WriteFile(DataFile("other.S-1-5-18.base.zendra"), existing);
  // Two commas in a row give an empty product, which is looked up and not found.
  RegisterStore(u"vessa,,other");
  pid_t pid = StartStore();
  // Waiting for this refusal means that the apply has already dealt with the installed file of
  // "other", so the existing document is compared after it had a chance to be replaced.
  EXPECT_TRUE(WaitForLog(u"ZendraPlugin", "Invalid ZENDRA base node rejected"));
  EXPECT_EQ(ReadFile(DataFile("vessa.S-1-5-18.base.zendra")), base);
  EXPECT_EQ(ReadFile(DataFile("other.S-1-5-18.base.zendra")), existing);
  // With an empty product the file name shrinks to ".zendra", which is how the lookup for the gap
  // between the two commas shows in the log.
  EXPECT_TRUE(WaitForLog(u"ZendraPlugin", "\\100\\settings\\.zendra'"));
  EXPECT_EQ(StopStore(pid), 0);
}

// Another account writes a file of its own (args[0], the text args[1]).
TOLM_TEST_CHILD(WriteAsAccount) {
  std::ofstream out(args.at(0), std::ios::binary | std::ios::trunc);
  out << args.at(1);
  // The stream is closed before its state is read, so an error that appears only when the buffered
  // text is written out still gives exit code 1.
  out.close();
  return out ? 0 : 1;
}

// The installed base document becomes the machine's settings, so a file that another account
// could have written or changed (or a folder on its way) is refused with a log line and the
// machine document starts without it.
TEST_F(StoreLateboundTest, AnInstalledBaseFileThatAnotherAccountCouldChangeIsNotCopied) {
  namespace fs = std::filesystem;
  const std::string base = R"({"data":{"eff_schema":{},"values":{}},"from":"latebound"})";
  const fs::path file = fs::path(latebound_) / "vessa.zendra";
  // A folder outside the late-bound tree, owned by the other account, which holds the target of
  // the link case.
  const fs::path planted = root() / "planted";
  // Runs the write in a child process under the other account, so the file really belongs to it.
  // It returns true only for exit code 0; a write that failed makes the case's preparation fail
  // instead of leaving no file and a refusal for the wrong reason.
  auto asAccount = [](const fs::path& path, const std::string& text) {
    return win32::testing::WaitChild(win32::testing::SpawnChild(
               "WriteAsAccount", {path.string(), text}, {.uid = kUser, .gid = kUser})) == 0;
  };
  // Each preparation starts from fresh folders and changes one thing. It returns whether the
  // situation was really set up, and copied says whether the store should then take the file. The
  // text is the same valid base in all cases, so ownership, mode and link decide the outcome, not
  // the content.
  const struct {
    const char* situation;
    std::function<bool()> prepare;
    bool copied;
  } cases[] = {
      {"root's file in root's folders",
       [&] {
         WriteFile(file.string(), base);
         // The mode is set outright, since otherwise the umask of the test process would decide
         // it.
         return ::chmod(file.c_str(), 0644) == 0;
       },
       true},
      {"another account owns the folder and wrote the file",
       [&] { return ::chown(latebound_.c_str(), kUser, kUser) == 0 && asAccount(file, base); },
       false},
      {"every account may change the file",
       [&] {
         WriteFile(file.string(), base);
         return ::chmod(file.c_str(), 0666) == 0;
       },
       false},
      {"every account may change a folder on the way",
       [&] {
         WriteFile(file.string(), base);
         // This is the "100" folder, two levels above the file. The file and the folder it lies in
         // stay as in the accepted case, so the check has to look further up the path.
         return ::chmod(fs::path(latebound_).parent_path().c_str(), 0777) == 0;
       },
       false},
      {"the file is a link to another account's file",
       [&] {
         std::error_code failed;
         // The link is made first and points at nothing until the other account writes the target.
         // The link itself lies in a folder that passes, so it is the target that makes this case
         // unacceptable.
         fs::create_symlink(planted / "vessa.zendra", file, failed);
         return !failed && asAccount(planted / "vessa.zendra", base);
       },
       false},
  };
  RegisterStore(u"vessa");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    std::error_code ignored;
    // Removing the tree from "100" down discards the owners and modes that the previous case set.
    // The data folder goes too, otherwise the base document copied in the first case would still
    // be there and the later comparisons would find it.
    fs::remove_all(fs::path(latebound_).parent_path(), ignored);
    fs::remove_all(*win32::ToPosixPath(kDataPath), ignored);
    fs::remove_all(planted, ignored);
    fs::create_directories(latebound_);
    fs::create_directories(planted);
    ASSERT_EQ(::chown(planted.c_str(), kUser, kUser), 0);
    ASSERT_TRUE(c.prepare());
    // Counted before the start, so a refusal logged in an earlier case is not taken for this
    // one's.
    const size_t refusals = CountInLog(u"ZendraPlugin", "Latebound::GetLateboundBaseFile: ");
    pid_t pid = StartStore();
    // The store's periodic thread takes the file up after the start: wait for what it did.
    if (c.copied) {
      EXPECT_TRUE(win32::testing::WaitFor(
          [&] { return ReadFile(DataFile("vessa.S-1-5-18.base.zendra")) == base; }, 30000))
          << StoreLog();
    } else {
      // The refusal has to be seen before the file is compared. A document that does not exist yet
      // also differs from the base, so the comparison alone would pass before the store had looked
      // at the file.
      EXPECT_TRUE(win32::testing::WaitFor(
          [&] {
            return CountInLog(u"ZendraPlugin", "Latebound::GetLateboundBaseFile: ") > refusals;
          },
          30000))
          << StoreLog();
      EXPECT_NE(ReadFile(DataFile("vessa.S-1-5-18.base.zendra")), base) << StoreLog();
    }
    EXPECT_EQ(StopStore(pid), 0);
  }
}

// Starts every test from the state that is accepted: a registered tool and an import file of mode
// 0644 in a folder of mode 0755, both created by the test's own account. The refusal test then
// spoils one property at a time.
class StoreImportTest : public StoreTest {
 protected:
  // A stand-in for the settings tool: records its command line beside itself.
  void SetUp() override {
    StoreTest::SetUp();
    tool_ = (root() / "tool" / "import-tool").string();
    std::filesystem::create_directories(root() / "tool");
    // For a script started this way $0 is its own path, so the arguments land in import-tool.args
    // next to it. That file exists only once the tool has run, which both import tests rely on.
    WriteFile(tool_, "#!/bin/sh\necho \"$@\" > \"$0.args\"\n");
    ::chmod(tool_.c_str(), 0755);
    Win32Registry registry = View32();
    std::u16string key = u"SOFTWARE\\Norvane\\TOLM\\Zendra";
    ASSERT_TRUE(registry.CreateKey(key));
    ASSERT_TRUE(registry.WriteString(key, std::u16string(u"ToolPath"), WindowsPath(tool_)));
    importFolder_ = root() / "import";
    std::filesystem::create_directories(importFolder_);
    ::chmod(importFolder_.c_str(), 0755);
    WriteFile((importFolder_ / "settings.json").string(), "{}");
    ::chmod((importFolder_ / "settings.json").c_str(), 0644);
  }
  std::u16string ImportPath() const {
    return WindowsPath((importFolder_ / "settings.json").string());
  }
  std::string tool_;
  std::filesystem::path importFolder_;
};

TEST_F(StoreImportTest, TrustedImportFileIsHandedToTheTool) {
  RegisterStore(u"vessa", {{u"ImportPath", ImportPath()}});
  pid_t pid = StartStore();
  // Waits for content and not just for the file, because the shell creates the file for the
  // redirection before echo writes to it.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return !ReadFile(tool_ + ".args").empty(); }))
      << StoreLog();
  std::string args = ReadFile(tool_ + ".args");
  // rfind with position 0 can match only at the start, so this asks whether the command line
  // begins with the import switch.
  EXPECT_EQ(args.rfind("--import ", 0), 0u) << args;
  EXPECT_NE(args.find("settings.json --remove"), std::string::npos) << args;
  EXPECT_TRUE(WaitForLog(u"ZendraPlugin", "Zendra tool finished"));
  EXPECT_EQ(StopStore(pid), 0);
}

// First asks the check itself, in the test process, about each way another account could control
// the file; then starts a store once to see that the refusal keeps the tool from running.
TEST_F(StoreImportTest, ImportFileOthersCouldPlantIsRefused) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const std::filesystem::path file = importFolder_ / "settings.json";
  const std::vector<Case> cases = {
      {"folder writable by others", [&] { ::chmod(importFolder_.c_str(), 0777); }},
      {"file writable by others", [&] { ::chmod(file.c_str(), 0666); }},
      {"file of another account", [&] { ASSERT_EQ(::chown(file.c_str(), kUser, kUser), 0); }},
      {"folder of another account",
       [&] { ASSERT_EQ(::chown(importFolder_.c_str(), kUser, kUser), 0); }},
      {"file is a link",
       [&] {
         std::filesystem::remove(file);
         std::filesystem::create_symlink("/etc/hostname", file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(importFolder_.c_str(), 0755);
    ASSERT_EQ(::chown(importFolder_.c_str(), 0, 0), 0);
    // The file is removed instead of overwritten. Writing to an existing file would keep the owner
    // set by an earlier case, and after the link case it would go through the link to
    // /etc/hostname; that case is last now, but others may be added behind it.
    std::filesystem::remove(file);
    WriteFile(file.string(), "{}");
    ::chmod(file.c_str(), 0644);
    // An ASSERT inside one of these functions returns from that function alone: the failure is
    // recorded and the checks below still run.
    c.prepare();
    std::string reason;
    EXPECT_FALSE(zendra::IsTrustedImportFile(ImportPath(), &reason));
    EXPECT_FALSE(reason.empty());
  }
  // The whole start with a refused file: the tool is never run.
  RegisterStore(u"vessa", {{u"ImportPath", ImportPath()}});
  // The loop leaves the file as its last case made it, so this store starts with an import path
  // that is a link.
  pid_t pid = StartStore();
  EXPECT_TRUE(WaitForLog(u"ZendraPlugin", "refused"));
  EXPECT_EQ(StopStore(pid), 0);
  // Looked at after the store has exited, when it can no longer start the tool.
  EXPECT_FALSE(std::filesystem::exists(tool_ + ".args"));
}

}  // namespace
}  // namespace store_test

namespace store_test {
namespace {

using zendra::IpcMessageType;
using zendra::IpcValueType;

std::vector<uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

// Follows one subscriber through subscribing and unsubscribing, then checks which of two changes
// reaches it. The plain Request calls act as the other client.
TEST_F(StorePluginTest, SubscriptionsBelongToTheSendersOwnChannel) {
  RegisterStore();
  pid_t pid = StartStore();
  CallbackChannel subscriber;
  ASSERT_TRUE(subscriber.running());
  struct Case {
    const char* name;
    IpcMessageType type;
    std::string path;
    int32_t result;
  };
  // The cases depend on their order, because each result reflects the subscriptions left by those
  // before it. Subscribing twice to windows.watch succeeds both times but is not counted: one
  // unsubscribe removes it and the next gives 10. An empty path stands for the whole document. The
  // last case leaves a subscription to "windows", which covers both changes made below.
  const std::vector<Case> cases = {
      {"unsubscribe all with none", IpcMessageType::UnsubscribeAll, "", 10},
      {"subscribe", IpcMessageType::Subscribe, "windows.watch", 0},
      {"subscribe again", IpcMessageType::Subscribe, "windows.watch", 0},
      {"path that does not parse", IpcMessageType::Subscribe, "windows..watch", 2},
      {"unsubscribe", IpcMessageType::Unsubscribe, "windows.watch", 0},
      {"unsubscribe again", IpcMessageType::Unsubscribe, "windows.watch", 10},
      {"subscribe the document", IpcMessageType::Subscribe, "", 0},
      {"unsubscribe all", IpcMessageType::UnsubscribeAll, "", 0},
      {"unsubscribe all again", IpcMessageType::UnsubscribeAll, "", 10},
      {"subscribe for the notifications", IpcMessageType::Subscribe, "windows", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subscriber.Request(MakeRequest(c.type, u"vessa", u"S-1-5-18", c.path)).result(),
              c.result);
  }
  // The subscriber's own change is not sent back to it; another client's is.
  EXPECT_EQ(subscriber
                .Request(MakeRequest(IpcMessageType::SetValue, u"vessa", u"S-1-5-18",
                                     "windows.watch.mine", IpcValueType::String, Text("own")))
                .result(),
            0);
  EXPECT_EQ(Request(MakeRequest(IpcMessageType::SetValue, u"vessa", u"S-1-5-18",
                                "windows.watch.other", IpcValueType::String, Text("theirs")))
                .result(),
            0);
  ASSERT_TRUE(subscriber.WaitForRecords(1)) << StoreLog();
  // The subscriber's own change was made first, so if it were sent back it would be expected at
  // the front. Finding the other client's path there shows that it was left out.
  zendra::IpcMessage first = subscriber.Received().front();
  EXPECT_EQ(first.messageType, static_cast<uint8_t>(IpcMessageType::Notification));
  EXPECT_EQ(first.path, "windows.watch.other");
  EXPECT_EQ(std::string(first.payload.begin(), first.payload.end()), "theirs");
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(StorePluginTest, TheFirstRequestForAHiveLogsWhichClientCreatedIt) {
  RegisterStore();
  pid_t pid = StartStore();
  // The same request three times, so that the count of 1 below shows the line belongs to the
  // hive's creation and not to each request. The hive holds no values, hence the result 10 each
  // time.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(
        Request(MakeRequest(IpcMessageType::GetValue, u"vessa", u"S-1-5-21-9-9-9-1001", "windows"))
            .result(),
        10);
  EXPECT_EQ(StopStore(pid), 0);
  EXPECT_EQ(CountInLog(u"ZendraPlugin", "hive is created by client store-test"), 1u) << StoreLog();
  EXPECT_TRUE(
      LogContains(u"ZendraPlugin", "[vessa, S-1-5-21-9-9-9-1001] -- hive is created by client"));
}

// Builds an installed base file with a schema for windows.late and a value for it. The default
// "none" differs from the values the test uses, so a default cannot be mistaken for an applied
// base.
std::string LateboundBase(const std::string& value) {
  nlohmann::json schema = nlohmann::json::parse(R"({"windows": {"type": "object", "properties": {
      "late": {"type": "string", "default": "none"}}}})");
  // The double braces matter: nlohmann::json reads a list as an object only when every element is
  // a pair that begins with a string. {{"late", value}} is the object with the member late, while
  // {"late", value} would be an array of two strings.
  nlohmann::json base = {
      {"data", {{"eff_schema", schema}, {"values", {{"windows", {{"late", value}}}}}}}};
  return base.dump();
}

TEST_F(StoreLateboundTest, RefreshMessageReappliesTheBaseOfUnconnectedMachineDocuments) {
  WriteFile(latebound_ + "/vessa.zendra", LateboundBase("one"));
  RegisterStore(u"vessa");
  pid_t pid = StartStore();
  // Asks the running store for the current value. A request without a response gives a text of its
  // own, so it matches neither "one" nor "two" and shows up in a failure message.
  auto late = [] {
    Answer answer =
        Request(MakeRequest(IpcMessageType::GetValue, u"vessa", u"S-1-5-18", "windows.late"));
    return answer.response
               ? std::string(answer.response->payload.begin(), answer.response->payload.end())
               : std::string("(no answer)");
  };
  ASSERT_TRUE(win32::testing::WaitFor([&] { return late() == "one"; })) << late() << StoreLog();
  // The periodic loop refreshes the late-bound base too (every 15 s); it logs before it
  // applies, so the value must still be the old one unless a refresh was logged meanwhile.
  auto refreshes = [] {
    const std::string log = StoreLog();
    const std::string line = "SettingsManager::UpdateSystemBaseFile: vessa: '";
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  };
  // The count is taken before the file changes and again after the value is read. If both are
  // equal, no periodic refresh can have applied the new file in between and the value must still
  // be "one"; if they differ, either value is legitimate and nothing is checked.
  const size_t before = refreshes();
  WriteFile(latebound_ + "/vessa.zendra", LateboundBase("two"));
  const std::string unchanged = late();
  if (refreshes() == before) {
    EXPECT_EQ(unchanged, "one");
  }
  EXPECT_EQ(RequestBytes({}, 2).returnCode, 0);
  // Read once, without waiting: the new base has to be in effect by the time the refresh message
  // returns.
  EXPECT_EQ(late(), "two");
  EXPECT_TRUE(LogContains(u"ZendraPlugin", "SettingsManager::UpdateSystemBaseFile: vessa: '"));
  EXPECT_EQ(StopStore(pid), 0);
}

}  // namespace
}  // namespace store_test
