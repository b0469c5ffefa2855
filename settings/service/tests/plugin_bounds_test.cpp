// The store's bounds against an ordinary account over the real channel: nested values it refuses
// without harm to itself, and the quota of documents and bytes on the account's own hive, kept
// across a restart, while administrators write beyond it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norv/string.h"
#include "plugin_store_fixture.h"
#include "win32/identity.h"

namespace store_test {
namespace {

using zendra::IpcMessageType;
using zendra::IpcValueType;

constexpr uid_t kBoundsUser = 65534;
constexpr uid_t kBoundsAdmin = 0;

// One request built in the child, whose value is `prefix`, `count` times `fill`, then `suffix`
// (so that values far larger than a command line can go). Exit code: the answer's result; 100
// when no response came, 101 when the send failed. Arguments: type, product, hive, path, value
// type, prefix, fill, count, suffix, and optionally how many times (the result is the last
// one's) and the length of a client name of 'n's.
TOLM_TEST_CHILD(StoreBoundCall) {
  std::string value = args.at(5);
  value.append(std::stoul(args.at(7)) * args.at(6).size(), '\0');
  for (size_t i = args.at(5).size(), j = 0; i < value.size(); ++i, ++j)
    value[i] = args.at(6)[j % args.at(6).size()];
  value += args.at(8);
  std::vector<uint8_t> payload(value.begin(), value.end());
  zendra::IpcMessage request =
      MakeRequest(static_cast<IpcMessageType>(std::stoi(args.at(0))),
                  NorvString::Utf8ToWide(args.at(1)), NorvString::Utf8ToWide(args.at(2)),
                  args.at(3), static_cast<IpcValueType>(std::stoi(args.at(4))), payload);
  int times = args.size() > 9 ? std::stoi(args.at(9)) : 1;
  if (args.size() > 10) request.client = std::u16string(std::stoul(args.at(10)), u'n');
  int result = 100;
  for (int i = 0; i < times; ++i) {
    Answer answer = Request(request);
    if (answer.returnCode <= -1000) return 101;
    result = answer.response ? answer.result() : 100;
  }
  return result;
}

struct BoundsCall {
  const char* name;
  uid_t caller;
  std::string product;
  std::string path;
  IpcValueType valueType;
  std::string prefix;
  std::string fill;
  size_t count;
  std::string suffix;
  int expected;
  IpcMessageType type = IpcMessageType::SetValue;
};

int Run(const BoundsCall& call) {
  win32::testing::ChildOptions options;
  if (call.caller != kBoundsAdmin) options.uid = options.gid = call.caller;
  std::vector<std::string> args = {
      std::to_string(static_cast<int>(call.type)),
      call.product,
      call.caller == kBoundsAdmin
          ? NorvString::WideToUtf8(win32::identity::SidStringForUid(kBoundsUser))
          : std::string(),
      call.path,
      std::to_string(static_cast<int>(call.valueType)),
      call.prefix,
      call.fill,
      std::to_string(call.count),
      call.suffix};
  return win32::testing::WaitChild(win32::testing::SpawnChild("StoreBoundCall", args, options));
}

void RunAll(const std::vector<BoundsCall>& calls) {
  for (const BoundsCall& call : calls) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(Run(call), call.expected);
  }
}

class StoreBoundsTest : public StoreTest {};

std::string Repeat(const std::string& text, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += text;
  return out;
}

TEST_F(StoreBoundsTest, NestedValuesAndPathsBeyondTheBoundAreRefusedAndTheStoreLivesOn) {
  RegisterStore();
  pid_t pid = StartStore();
  const auto J = IpcValueType::Json;
  const auto S = IpcValueType::String;
  const std::string deepPath = "windows" + Repeat(".a", 200);
  RunAll({
      {"30,000 open brackets", kBoundsUser, "vessa", "windows.deep", J, "", "[", 30000, "", 2},
      {"100,000 open brackets, closed", kBoundsUser, "vessa", "windows.deep", J, "", "[", 100000,
       std::string(100000, ']'), 2},
      {"deep objects", kBoundsUser, "vessa", "windows.deep", J, "", "{\"a\":", 5000, "1", 2},
      {"brackets inside a string do not count", kBoundsUser, "vessa", "windows.text", J, "\"", "[",
       30000, "\"", 0},
      {"a value as deep as a request may nest", kBoundsUser, "vessa", "windows.fine", J,
       std::string(126, '['), "1", 1, std::string(126, ']'), 0},
      {"one level more with its path", kBoundsUser, "vessa", "windows.fine", J,
       std::string(127, '['), "1", 1, std::string(127, ']'), 2},
      {"a path of 201 segments", kBoundsUser, "vessa", deepPath, S, "", "x", 1, "", 2},
  });
  // The store still answers, and what it accepted is there.
  RunAll({{"the string is kept", kBoundsUser, "vessa", "windows.text", IpcValueType::None, "", "",
           0, "", 0, IpcMessageType::GetValue},
          {"the refused value is not", kBoundsUser, "vessa", "windows.deep", IpcValueType::None, "",
           "", 0, "", 10, IpcMessageType::GetValue}});
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(StoreBoundsTest, AnAccountsDocumentsAndBytesStayWithinItsQuotaAcrossARestart) {
  RegisterStore(u"vessa", {}, kDataPath,
                {{u"MaxDocumentsPerAccount", 3}, {u"MaxMegabytesPerAccount", 1}});
  pid_t pid = StartStore();
  const auto S = IpcValueType::String;
  RunAll({
      {"first product", kBoundsUser, "one", "windows.v", S, "", "x", 1, "", 0},
      {"second product", kBoundsUser, "two", "windows.v", S, "", "x", 1, "", 0},
      {"third product", kBoundsUser, "three", "windows.v", S, "", "x", 1, "", 0},
      {"a fourth is one document too many", kBoundsUser, "four", "windows.v", S, "", "x", 1, "",
       13},
      {"more in a product it has", kBoundsUser, "one", "windows.w", S, "", "x", 1, "", 0},
      {"600 KB", kBoundsUser, "one", "windows.big", S, "", "x", 600 * 1024, "", 0},
      {"600 KB more in another product", kBoundsUser, "two", "windows.big", S, "", "x", 600 * 1024,
       "", 13},
      {"300 KB more still fit", kBoundsUser, "one", "windows.small", S, "", "x", 300 * 1024, "", 0},
  });
  EXPECT_TRUE(LogContains(u"ZendraPlugin", "quota exceeded")) << StoreLog();
  EXPECT_EQ(StopStore(pid), 0);

  // The files count after a restart, before any of the documents is loaded.
  pid = StartStore();
  RunAll({
      {"still a document too many", kBoundsUser, "five", "windows.v", S, "", "x", 1, "", 13},
      {"still too many bytes", kBoundsUser, "three", "windows.big", S, "", "x", 600 * 1024, "", 13},
      {"a small value fits", kBoundsUser, "three", "windows.w", S, "", "x", 10, "", 0},
      {"an administrator writes beyond the quota", kBoundsAdmin, "four", "windows.big", S, "", "x",
       2 * 1024 * 1024, "", 0},
      {"in a document of the account's own", kBoundsAdmin, "one", "windows.big", S, "", "x",
       2 * 1024 * 1024, "", 0},
  });
  EXPECT_EQ(StopStore(pid), 0);
}

// The quota bounds what an account's documents hold in memory, not only their text: arrays of
// small numbers, which cost many times their text in memory, are refused once the store's
// estimate of the account's documents would pass twice its bytes, long before their text does;
// the estimate follows deletions, and a restart, which loads the document anew, keeps it.
TEST_F(StoreBoundsTest, AnAccountsDocumentsStayWithinTheMemoryItsQuotaAllows) {
  RegisterStore(u"vessa", {}, kDataPath, {{u"MaxMegabytesPerAccount", 1}});
  pid_t pid = StartStore();
  const auto J = IpcValueType::Json;
  // 15,001 numbers (30 KB of text) cost 16 bytes each, twice: about 480 KB; 10,001 about 320 KB.
  // The account's memory is 2 MiB.
  RunAll({
      {"an array of 15,001 numbers", kBoundsUser, "nums", "windows.a1", J, "[", "7,", 15000, "7]",
       0},
      {"a second", kBoundsUser, "nums", "windows.a2", J, "[", "7,", 15000, "7]", 0},
      {"a third", kBoundsUser, "nums", "windows.a3", J, "[", "7,", 15000, "7]", 0},
      {"a smaller one still fits", kBoundsUser, "nums", "windows.a4", J, "[", "7,", 10000, "7]", 0},
      {"a fourth is past the memory", kBoundsUser, "nums", "windows.a5", J, "[", "7,", 15000, "7]",
       13},
      {"in another document too", kBoundsUser, "other", "windows.a5", J, "[", "7,", 15000, "7]",
       13},
  });
  EXPECT_TRUE(LogContains(u"ZendraPlugin", "bytes in memory")) << StoreLog();
  EXPECT_EQ(StopStore(pid), 0);

  pid = StartStore();
  RunAll({
      {"still past the memory after a restart", kBoundsUser, "nums", "windows.a5", J, "[", "7,",
       15000, "7]", 13},
      {"a deletion", kBoundsUser, "nums", "windows.a1", IpcValueType::None, "", "", 0, "", 0,
       IpcMessageType::DeleteValue},
      {"makes room for one", kBoundsUser, "nums", "windows.a5", J, "[", "7,", 15000, "7]", 0},
  });
  EXPECT_EQ(StopStore(pid), 0);
}

// 200 requests of an account with a client name of 20,000 characters and a value that does not
// parse: the name is logged cut, and the account's lines are held to its share of a minute.
TEST_F(StoreBoundsTest, AnAccountsTextsAreLoggedCutAndItsLinesLimited) {
  RegisterStore();
  pid_t pid = StartStore();
  win32::testing::ChildOptions options;
  options.uid = options.gid = kBoundsUser;
  EXPECT_EQ(
      win32::testing::WaitChild(win32::testing::SpawnChild(
          "StoreBoundCall",
          {std::to_string(static_cast<int>(IpcMessageType::SetValue)), "vessa", "", "windows.bad",
           std::to_string(static_cast<int>(IpcValueType::Json)), "{", "x", "1", "", "200", "20000"},
          options)),
      2);
  EXPECT_EQ(StopStore(pid), 0);
  const std::string log = StoreLog();
  EXPECT_NE(log.find("hive is created by client " + std::string(256, 'n') + "...[cut]"),
            std::string::npos)
      << log.substr(0, 2000);
  EXPECT_EQ(log.find(std::string(257, 'n')), std::string::npos);
  size_t parseErrors = 0;
  for (size_t at = log.find("Parse error"); at != std::string::npos;
       at = log.find("Parse error", at + 1))
    ++parseErrors;
  // At most two minutes' shares (the requests may straddle a minute's end), far below 200.
  EXPECT_GE(parseErrors, 1u);
  EXPECT_LE(parseErrors, 2u * 60u);
  if (parseErrors > 60) {
    EXPECT_NE(log.find("were left out"), std::string::npos);
  }
}

}  // namespace
}  // namespace store_test
