/*
 * Builds the machine the plug-in tests run on and reads back what happened there. SetUp registers
 * the store and the plug-in, binds the settings client in the test process and starts the engine;
 * a test then calls StartHost, and OpenWriter only after it, since opening a handle needs the
 * running store. Tests change settings through writer_ and judge the outcome by the status value,
 * the engine's call log and the plug-in's log file. TearDown closes the writer before it ends the
 * host.
 */
#include "larkwell_fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "spam_control_configuration.h"
#include "win32/path.h"
#include "win32_testing.h"

namespace larkwell_test {

using nlohmann::json;
namespace keltra = larkwell::keltra;

namespace {

constexpr char16_t kInstanceKey[] = u"SOFTWARE\\Norvane\\TOLM\\ZENDRA\\Instance";

// Empty when the value cannot be read, as before a first start. StartHost compares two of these
// readings to tell a new start from an old mark.
std::optional<uint32_t> StoreStartMark() {
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  uint32_t value = 0;
  if (!registry.ReadDword(std::u16string(kInstanceKey), u"StartTime", &value)) return std::nullopt;
  return value;
}

// A folder of the host's own: the program and the one library it links, nothing else.
std::string HostProgram(const std::filesystem::path& root) {
  std::filesystem::path folder = root / "host-bin";
  std::filesystem::create_directories(folder);
  std::filesystem::path garrow(GARROW_PATH);
  for (const std::filesystem::path& file : {garrow, garrow.parent_path() / "win32.so"}) {
    std::filesystem::path target = folder / file.filename();
    // Files from an earlier start under the same root are kept, so a test can start the host more
    // than once.
    if (std::filesystem::exists(target)) continue;
    std::error_code error;
    std::filesystem::create_hard_link(file, target, error);
    // A hard link fails across file systems, for instance; the copy then takes its place.
    if (error) std::filesystem::copy_file(file, target);
  }
  return (folder / garrow.filename()).string();
}

}  // namespace

void LarkwellTest::SetUp() {
  StoreTest::SetUp();
  RegisterStore();
  // The mapping must be in place before the DelayLoadLibrary call below, which finds the client
  // through it.
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
  host_test::Registration plugin{kPluginName, kPluginName,     WindowsPath(LARKWELL_PATH), 0, {},
                                 {},          {u"100\\Zendra"}};
  if (HostsPlugin()) Register(100, plugin);
  // The test's own handle binds the settings client as the plug-in does.
  DelayLoadErrorInfo error{};
  ASSERT_EQ(DelayLoadLibrary(keltra::kClientFamily, keltra::TolmZendra_DelayLoadInitialize, &error),
            0)
      << error.library;
  ASSERT_TRUE(engine_.Start());
}

void LarkwellTest::TearDown() {
  if (writer_ != nullptr) keltra::TolmZendra_CloseHandle(writer_);
  writer_ = nullptr;
  // StopHost resets host_ to -1, so a host that has already been waited for is not ended a second
  // time.
  if (host_ > 0) win32::testing::EndChild(host_);
  host_ = -1;
  engine_.Kill();
  StoreTest::TearDown();
}

pid_t LarkwellTest::StartHost() {
  // Subscriptions made before the store has marked its start would be taken for ones that
  // outlived a restart.
  std::optional<uint32_t> before = StoreStartMark();
  std::string program = HostProgram(root());
  // argv points into program and app, so both strings must stay alive and unchanged until the
  // exec.
  std::string app = "-app";
  // Made before the fork: the child of a process with threads only calls exec.
  std::vector<char*> argv = {program.data(), app.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  host_ = pid;
  EXPECT_TRUE(WaitForChannel("ZENDRA_SERVICE")) << ReadLog(u"Hoster") << StoreLog();
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        std::optional<uint32_t> now = StoreStartMark();
        // On a first start before is empty and any mark will do. On a restart the old mark may
        // still be in the registry, so the wait goes on until the value differs.
        return now && now != before;
      },
      30000))
      << StoreLog();
  return pid;
}

int LarkwellTest::StopHost() {
  EXPECT_EQ(Send(store_test::kHostChannel, 5, {}), 0);
  int code = win32::testing::WaitChild(host_, 30000);
  // Reset whatever the exit code was, because the child has been waited for and its pid may be
  // reused.
  host_ = -1;
  return code;
}

void LarkwellTest::OpenWriter() {
  int error = -1;
  writer_ =
      keltra::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"SettingsSynchronization", &error);
  ASSERT_NE(writer_, nullptr) << error;
}

int LarkwellTest::SetBool(const std::u16string& path, bool value) {
  return SetBool(writer_, path, value);
}

int LarkwellTest::SetBool(TolmZendraHandle handle, const std::u16string& path, bool value) {
  return keltra::TolmZendra_SetBool(handle, path.c_str(), value);
}

std::optional<bool> LarkwellTest::Status() {
  int error = 0;
  bool value = keltra::TolmZendra_GetBool(writer_, larkwell::kStatusPath, false, &error);
  // The default passed to GetBool is also false, so only the error code separates a stored false
  // from a status that cannot be read.
  if (error != 0) return std::nullopt;
  return value;
}

// The engine's log can hold calls of several processes, hence the pid. Lines without a "call" or
// "pid" field fall back to "" and -1 and so do not match a real process.
std::vector<json> LarkwellTest::Subscriptions(pid_t pid) const {
  std::vector<json> calls;
  for (const json& line : engine_.Log())
    if (line.value("call", "") == "UpdateChannelSubscription" && line.value("pid", -1) == pid)
      calls.push_back(line);
  return calls;
}

// Faults can be queued for successive calls: a status of 0 followed by a refusal lets the first
// subscription through and refuses the second.
void LarkwellTest::ScriptSubscriptionFault(uint32_t status, int times) {
  json answer = engine_.Tool(
      {{"op", "fault"},
       {"fault", {{"call", "UpdateChannelSubscription"}, {"status", status}, {"times", times}}}});
  // A reply without "r" counts as failed, so a malformed answer cannot pass as success.
  ASSERT_EQ(answer.value("r", NORVKAVO_FAILED), NORVKAVO_OK) << answer.dump();
}

std::string LarkwellTest::Log() {
  // Flushing matters when the configuration runs in this process and its lines may still be
  // buffered.
  NorvTolmLog_Flush();
  auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\OBRIK\\EmailScanningPlugin.log");
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string text;
  // Decodes UTF-16 little endian from behind the two-byte mark at the start: bytes 0x34 0x12
  // become 0x1234. The uint8_t casts keep bytes above 0x7F from being sign-extended into the high
  // half. An odd last byte, from a write still under way, is left out.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  return NorvString::WideToUtf8(text);
}

std::vector<std::string> LarkwellTest::LinesWith(const std::string& text) {
  std::vector<std::string> lines;
  std::string log = Log();
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // A last line without a newline is still examined: for "a\nb" the second round takes end as 3,
    // yields "b" and leaves start at 4, which ends the loop.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(text) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Counts lines, not occurrences; a line holding the text twice counts once.
size_t LarkwellTest::CountInLog(const std::string& text) { return LinesWith(text).size(); }

// Each poll reads the whole log again and is satisfied by count or more lines, so earlier matches
// in the same log count too.
bool LarkwellTest::WaitForLog(const std::string& text, size_t count, int timeoutMs) {
  return win32::testing::WaitFor([&] { return CountInLog(text) >= count; }, timeoutMs);
}

size_t LarkwellTest::StatusWrites() { return CountInLog("Zendra::SetBoolValue: "); }

// The text is spelled out here without calling SubscriptionRecord, so a change there in key order,
// spacing or authority shows up as a mismatch.
std::string LarkwellTest::Record(const std::string& module, const std::string& channel) {
  return R"({"sub":{"authority":"norvc services publisher software fennick","channel":")" +
         channel + R"(","module":")" + module + R"("}})";
}

}  // namespace larkwell_test
