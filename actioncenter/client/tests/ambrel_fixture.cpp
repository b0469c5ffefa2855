// Test support of the action-center client library and tool.
#include "ambrel_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bexlo/bexlo.h"
#include "keltra/zendra_api.h"
#include "norv/string.h"
#include "win32/identity.h"
#include "win32/path.h"
#include "win32/wts.h"

namespace {

// Writes two lowercase digits per byte, high half first, so a payload holding a newline, a space
// or a zero byte still fits in one field of one record line. Byte 0xE9 becomes "e9", and no bytes
// give an empty text.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  // Read as unsigned: a negative char shifted right would index before the digit table.
  for (unsigned char c : bytes) {
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 15]);
  }
  return text;
}

std::string Unhex(const std::string& text) {
  std::string bytes;
  // Stepping by pairs leaves out an odd last digit, and std::stoi throws on a pair that doesn't
  // start with a hex digit.
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace

// A session's action center: serves the channel (args: name, record file) and appends one line
// "type hex-payload" per request to the file, until it is ended.
TOLM_TEST_CHILD(ActionCenterReceiver) {
  // Static, so the lambda below can use it without a capture.
  static std::string file = args.at(1);
  HANDLE server = nullptr;
  auto record = [](unsigned type, const void* data, size_t length, HANDLE, void*) -> int {
    // A request without data leaves the second field empty: type 3502 is recorded as "3502 ",
    // which ReadInbox turns back into an empty payload.
    std::string line = std::to_string(type) + " " +
                       Hex(std::string(static_cast<const char*>(data), data ? length : 0)) + "\n";
    // Without O_CREAT the open depends on the file the fixture made beforehand; O_APPEND keeps the
    // lines in the order they were written.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return 1;
    bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return written ? 0 : 1;
  };
  if (BexloRunServer(&server, args.at(0).c_str(), 0, record, nullptr, 0) != 0) return 2;
  for (;;) ::pause();
}

namespace ambrel_test {

std::string Utf16Bytes(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

void AmbrelTest::SetUp() {
  StoreTest::SetUp();
  // A failed ASSERT here returns at once and leaves store_ at -1, which TearDown checks for.
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
  // The accounts' SIDs exist before their processes look at them, as on a set-up machine.
  (void)UserSid(kUser);
  (void)UserSid(kOtherUser);
  std::filesystem::path inbox = root() / "inbox";
  // The receivers run under other accounts and must reach their files here. The mode is set by a
  // separate chmod because the umask would cut the one given at creation.
  std::filesystem::create_directories(inbox);
  ::chmod(inbox.c_str(), 0777);
  RegisterStore();
  store_ = StartStore();
}

void AmbrelTest::TearDown() {
  for (pid_t pid : receivers_) win32::testing::EndChild(pid);
  // A test that stops the store itself sets store_ to -1, so it isn't stopped a second time.
  if (store_ > 0) StopStore(store_);
  StoreTest::TearDown();
}

std::optional<json> AmbrelTest::ReadValue(const std::u16string& account,
                                          const std::u16string& path) {
  int error = 1;
  TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", account.c_str(), u"test", &error);
  if (handle == nullptr) {
    ADD_FAILURE() << "open " << error;
    return std::nullopt;
  }
  char* text = TolmZendra_GetObjectAsStringUtf8(handle, path.c_str(), &error);
  std::optional<json> value;
  // Parsed only after a successful read. NotFound gives no value and no test failure, while
  // another error gives no value and is reported as a failure below.
  if (error == 0) value = json::parse(text);
  TolmZendra_FreeString(text);
  TolmZendra_CloseHandle(handle);
  if (error != 0 && error != TolmZendraError_NotFound) ADD_FAILURE() << "read " << error;
  return value;
}

int AmbrelTest::WriteValue(const std::u16string& account, const std::u16string& path,
                           const json& value) {
  int error = 1;
  TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", account.c_str(), u"test", &error);
  // The caller gets the open's error here and the write's result otherwise, so 0 means that both
  // worked.
  if (handle == nullptr) return error;
  int code = TolmZendra_SetObjectFromStringUtf8(handle, path.c_str(), value.dump().c_str());
  TolmZendra_CloseHandle(handle);
  return code;
}

json AmbrelTest::StoredMessages(const std::u16string& account) {
  // A failed read also ends up as an empty array, but ReadValue has by then marked the test as
  // failed.
  return ReadValue(account, kMessagesPath).value_or(json::array());
}

std::u16string AmbrelTest::UserSid(uid_t uid) { return win32::identity::SidStringForUid(uid); }

std::string AmbrelTest::InboxFile(DWORD session) const {
  return InboxFile("session-" + std::to_string(session));
}

std::string AmbrelTest::InboxFile(const std::string& name) const {
  return (root() / "inbox" / name).string();
}

void AmbrelTest::StartSessionReceiver(uid_t uid, DWORD session) {
  DWORD assigned = 0;
  ASSERT_EQ(win32::wts::Logon(uid, session, &assigned), ERROR_SUCCESS);
  // The channel and file names are built from the requested number, so a different assigned
  // session would not match them.
  ASSERT_EQ(assigned, session);
  // The file must exist and belong to the user before the child starts, since the receiver opens
  // it without creating it. Starting a second receiver for the session would empty it.
  std::string file = InboxFile(session);
  { std::ofstream create(file); }
  ::chown(file.c_str(), uid, uid);
  std::string channel = "ActionCenter." + std::to_string(session);
  // The pid is stored before the wait, so TearDown ends the child even when its channel never
  // comes up.
  receivers_.push_back(
      win32::testing::SpawnChild("ActionCenterReceiver", {channel, file}, AsUser(uid, session)));
  ASSERT_TRUE(WaitForChannel(channel, 30000, BEXLO_SCOPE_USER_SESSION)) << channel;
}

void AmbrelTest::StartChannelReceiver(uid_t uid, DWORD session, const std::string& channel) {
  // The prefix keeps this file apart from a session receiver's: "channel-ActionCenter.2" beside
  // "session-2".
  std::string file = InboxFile("channel-" + channel);
  { std::ofstream create(file); }
  ::chown(file.c_str(), uid, uid);
  receivers_.push_back(
      win32::testing::SpawnChild("ActionCenterReceiver", {channel, file}, AsUser(uid, session)));
  // Looked up from the session the server runs in.
  const char* before = std::getenv("TOLM_SESSION_ID");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = before != nullptr ? before : "";
  ::setenv("TOLM_SESSION_ID", std::to_string(session).c_str(), 1);
  // Kept in a variable and asserted only after the environment is restored; a failing ASSERT
  // returns and would leave the test process in the other session.
  const bool running = WaitForChannel(channel, 30000, BEXLO_SCOPE_USER_SESSION);
  if (before != nullptr)
    ::setenv("TOLM_SESSION_ID", saved.c_str(), 1);
  else
    ::unsetenv("TOLM_SESSION_ID");
  ASSERT_TRUE(running) << channel;
}

std::vector<Received> AmbrelTest::ReadInbox(const std::string& file) const {
  std::ifstream in(file);
  std::vector<Received> received;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Received one;
    std::string hex;
    // For a line with only a type, the second extraction fails and hex stays empty.
    fields >> one.type >> hex;
    one.payload = Unhex(hex);
    received.push_back(one);
  }
  return received;
}

std::vector<Received> AmbrelTest::ReceivedBy(DWORD session) {
  return ReadInbox(InboxFile(session));
}

std::vector<Received> AmbrelTest::ReceivedOn(const std::string& channel) {
  return ReadInbox(InboxFile("channel-" + channel));
}

bool AmbrelTest::WaitForReceived(DWORD session, size_t count) {
  // Reads the whole file again at every check. More than `count` requests also satisfy it, so a
  // test that needs an exact number must compare the size itself.
  return win32::testing::WaitFor([&] { return ReceivedBy(session).size() >= count; }, 30000);
}

std::string AmbrelTest::AmbrelLog() {
  auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\tolm\\ActionCenter.log");
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string text;
  // Starts at 2 to skip the first two-byte unit, then joins the bytes low one first: 41 00 gives
  // 0x0041. The uint8_t casts stop bytes from 0x80 up from being sign-extended into the high half.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  return NorvString::WideToUtf8(text);
}

win32::testing::ChildOptions AmbrelTest::AsUser(uid_t uid, std::optional<DWORD> session) {
  win32::testing::ChildOptions options;
  options.uid = uid;
  // The group takes the user's number, matching the owner and group given to the inbox files.
  options.gid = uid;
  if (session) options.extraEnv = {"TOLM_SESSION_ID=" + std::to_string(*session)};
  return options;
}

}  // namespace ambrel_test
