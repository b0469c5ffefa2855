/*
 * Drives a store, a back-end process and a plug-in host from a test, and polls until their effects
 * show. Settings go through one handle that is opened on demand, shared by the reads and writes
 * here and closed in teardown before the processes behind it go. Host 1 is started after its
 * registrations and must have its channel up before a stop request is sent. Log checks reread the
 * whole file on each poll.
 */
#include "brastow_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "keltra/zendra_api.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/path.h"

namespace brastow_test {

Recorder::Recorder(void* handle, const std::u16string& path) : handle_(handle), path_(path) {
  // The subscription holds this object's address as its context, so the object must stay where it
  // is until the destructor unsubscribes with the same four arguments. The handle must still be
  // open then.
  EXPECT_EQ(TolmZendra_Subscribe(handle_, path_.c_str(), &Recorder::OnChange, this), 0);
}

Recorder::~Recorder() { TolmZendra_Unsubscribe(handle_, path_.c_str(), &Recorder::OnChange, this); }

void Recorder::OnChange(const char16_t* path, int, const void*, void* context) {
  auto* self = static_cast<Recorder*>(context);
  std::lock_guard<std::mutex> guard(self->lock_);
  // A null path is recorded as an empty string, so that the notification still counts.
  self->paths_.push_back(NorvString::WideToUtf8(path != nullptr ? path : u""));
}

std::vector<std::string> Recorder::Paths() {
  std::lock_guard<std::mutex> guard(lock_);
  return paths_;
}

bool Recorder::WaitForCount(size_t count, int timeoutMs) {
  return win32::testing::WaitFor([&] { return Paths().size() >= count; }, timeoutMs);
}

void FirewallTest::SetUp() {
  StoreTest::SetUp();
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
  RegisterStore();
}

void FirewallTest::TearDown() {
  if (handle_ != nullptr) TolmZendra_CloseHandle(handle_);
  handle_ = nullptr;
  backend_.reset();
  StoreTest::TearDown();
}

void FirewallTest::StartBackend() {
  backend_ = std::make_unique<backend::testing::BackendProcess>(
      root() / "backend",
      std::vector<std::string>{"--token", "machine-token", "--install", "--client-auth"});
}

void FirewallTest::WaitForSynchronisedStore() {
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        // The read falls back to 0 while no timestamp is there, so any other value means a
        // synchronisation. The error code is not looked at.
        int error = 0;
        return TolmZendra_GetInt64(Handle(),
                                   u"status.windows.zendra.last_successful_update_timestamp", 0,
                                   &error) != 0;
      },
      60000))
      << StoreLog();
}

void FirewallTest::RegisterFirewall(const std::u16string& name, const std::string& path) {
  host_test::Registration registration;
  registration.key = name;
  registration.name = name;
  registration.dllName = WindowsPath(path);
  registration.hosterId = 1;
  Register(100, registration);
}

pid_t FirewallTest::StartFirewallHost() {
  pid_t pid = StartGarrow({"-app", "-hosterid:1"});
  // The channel name carries family 100 and host 1, matching the registration. The pid is returned
  // even when the wait fails, so the caller can still end the process.
  EXPECT_TRUE(WaitForChannel("TOLMHoster_100_1_0")) << ReadLog(u"Hoster");
  return pid;
}

int FirewallTest::StopFirewall(const std::u16string& name) {
  return Send("TOLMHoster_100_1_0", 3, NamePayload(name));
}

void* FirewallTest::Handle() {
  if (handle_ == nullptr) {
    int error = 0;
    // A failed open leaves the handle null, and the next call tries again.
    handle_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"brastow-test", &error);
    EXPECT_NE(handle_, nullptr) << error;
  }
  return handle_;
}

void FirewallTest::SetJson(const std::u16string& path, const std::string& json) {
  // A document of a megabyte can take the store longer to save on a loaded machine than the
  // messaging library waits for an answer (GenericFailure), and still land: it counts as written
  // once the store holds it. The store is looked at before each further try, so that a write
  // whose answer came late is not queued again behind itself. A refusal fails at once.
  const nlohmann::json wanted = nlohmann::json::parse(json, nullptr, false);
  auto stored = [&] {
    int error = 0;
    char* text = TolmZendra_GetObjectAsStringUtf8(Handle(), path.c_str(), &error);
    std::string copy = text != nullptr ? text : "";
    TolmZendra_FreeString(text);
    // Parsed values are compared, so spacing and key order in the stored text do not matter.
    return error == 0 && nlohmann::json::parse(copy, nullptr, false) == wanted;
  };
  int result = -1;
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        if (result == TolmZendraError_GenericFailure && stored()) return true;
        result = TolmZendra_SetObjectFromStringUtf8(Handle(), path.c_str(), json.c_str());
        return result != TolmZendraError_GenericFailure;
      },
      180000))
      << json;
  // When the wait ended because the store held the document, the result is still GenericFailure
  // and counts as success. Any other result must be 0.
  if (result != TolmZendraError_GenericFailure) {
    ASSERT_EQ(result, 0) << json;
  }
}

std::string FirewallTest::FirewallLog(const std::u16string& component) {
  NorvTolmLog_Flush();
  auto path =
      win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\Firewall\\" + component + u".log");
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string text;
  // Skips the first two bytes, then joins pairs low byte first: 41 00 gives 0x0041, "A". A missing
  // or empty file gives empty text, and an odd last byte is dropped.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  return NorvString::WideToUtf8(text);
}

size_t FirewallTest::CountInFirewallLog(const std::string& text, const std::u16string& component) {
  std::string log = FirewallLog(component);
  size_t count = 0;
  // Advancing by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

bool FirewallTest::WaitForFirewallLog(const std::string& text, size_t count,
                                      const std::u16string& component, int timeoutMs) {
  return win32::testing::WaitFor([&] { return CountInFirewallLog(text, component) >= count; },
                                 timeoutMs);
}

}  // namespace brastow_test
