/*
 * Runs the crawler against a real store while its events are caught in memory. SetUp maps and
 * binds the client library, opens the log and starts the store; Set then writes values through
 * cached raw handles, and LinesWith and LevelOf read back what the crawl logged. The handles
 * belong to one run of the store: StopStoreNow closes them before the stop, and Handle opens new
 * ones on demand. RecordingSender has its own lock, since sends may come from another thread than
 * the one reading the events.
 */
#include "camberl_fixture.h"

#include <algorithm>
#include <optional>

#include "imports.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32_testing.h"

namespace camberl_test {

using nlohmann::json;
namespace keltra = camberl::keltra;

namespace {

// The mark is StartTime in the 32-bit registry view; nullopt means it could not be read, as before
// a first start.
std::optional<uint32_t> StoreStartMark() {
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  uint32_t value = 0;
  if (!registry.ReadDword(std::u16string(u"SOFTWARE\\Norvane\\TOLM\\ZENDRA\\Instance"),
                          u"StartTime", &value))
    return std::nullopt;
  return value;
}

// Calls only the tests make.
NORV_DELAY_IMPORT(keltra::kLibrary, int(TolmZendraHandle, const char16_t*, const char*),
                  TolmZendra_SetObjectFromStringUtf8);
NORV_DELAY_IMPORT(keltra::kLibrary, int(TolmZendraHandle, const char16_t*, const char*),
                  TolmZendra_SetStringUtf8);
NORV_DELAY_IMPORT(keltra::kLibrary, int(TolmZendraHandle, const char16_t*), TolmZendra_DeleteValue);
NORV_DELAY_IMPORT(keltra::kLibrary, int(TolmZendraHandle, const char16_t*, int64_t),
                  TolmZendra_SetInt64);
NORV_DELAY_IMPORT(keltra::kLibrary, int(TolmZendraHandle, const char16_t*, bool),
                  TolmZendra_SetBool);

}  // namespace

int RecordingSender::SendSystem(const std::u16string& payload) {
  return Record("settings.zendra.system", "", payload);
}

int RecordingSender::SendUser(const std::u16string& payload, const std::u16string& sid) {
  return Record("settings.zendra.user", NorvString::WideToUtf8(sid), payload);
}

// With a hold set, the send blocks here before it is recorded, so the held event is not yet in
// Events. hold_ is cleared first, which makes the hold good for one send only. The wait gives up
// the lock, so WaitHeld, Release and Events can run meanwhile.
int RecordingSender::Record(std::string action, std::string sid, const std::u16string& payload) {
  std::unique_lock<std::mutex> guard(lock_);
  if (hold_) {
    hold_ = false;
    held_ = true;
    changed_.notify_all();
    changed_.wait(guard, [&] { return !held_; });
  }
  SentEvent event;
  event.action = std::move(action);
  event.sid = std::move(sid);
  event.text = NorvString::WideToUtf8(payload);
  // Parsing without exceptions leaves a discarded value for text that is not JSON; event.text
  // still shows what was sent.
  event.payload = json::parse(event.text, nullptr, false);
  event.clockTime = clock_ ? clock_->Now() : 0;
  // Looked up before the event is moved into the list, as event.sid cannot be relied on after the
  // move.
  auto result = results_.find(event.sid);
  events_.push_back(std::move(event));
  changed_.notify_all();
  return result != results_.end() ? result->second : 0;
}

std::vector<SentEvent> RecordingSender::Events() {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

std::vector<SentEvent> RecordingSender::EventsOf(const std::string& action) {
  std::vector<SentEvent> out;
  for (SentEvent& event : Events())
    if (event.action == action) out.push_back(std::move(event));
  return out;
}

void RecordingSender::SetResult(const std::string& sid, int result) {
  std::lock_guard<std::mutex> guard(lock_);
  results_[sid] = result;
}

void RecordingSender::HoldNextSend() {
  std::lock_guard<std::mutex> guard(lock_);
  hold_ = true;
}

bool RecordingSender::WaitHeld() {
  return win32::testing::WaitFor([&] {
    std::lock_guard<std::mutex> guard(lock_);
    return held_;
  });
}

// Also clears a hold that no send has met yet, so that TearDown leaves nothing behind that could
// block a later send.
void RecordingSender::Release() {
  std::lock_guard<std::mutex> guard(lock_);
  held_ = false;
  hold_ = false;
  changed_.notify_all();
}

void CamberlTest::SetUp() {
  StoreTest::SetUp();
  RegisterStore();
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", OSTREL_32_PATH));
  NorvTolmLog_Close();
  NorvTolmLog_OpenW(u"TOLM", u"Camberl", NORV_TOLM_LOG_VERBOSE, 0);
  DelayLoadErrorInfo error{};
  ASSERT_EQ(DelayLoadLibrary(100, keltra::TolmZendra_DelayLoadInitialize, &error), 0)
      << error.library;
  StartStoreAndWait();
}

void CamberlTest::TearDown() {
  // Comes first, or a thread still held in a send would wait for ever.
  sender_.Release();
  for (auto& [hive, handle] : handles_) keltra::TolmZendra_CloseHandle(handle);
  handles_.clear();
  if (store_ > 0) StopStoreNow();
  NorvTolmLog_Close();
  StoreTest::TearDown();
}

void CamberlTest::StartStoreAndWait() {
  // The store answers once it has marked its start.
  std::optional<uint32_t> before = StoreStartMark();
  store_ = StartStore();
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        // A mark from an earlier run stays readable, so only one that differs from it counts; on a
        // first start before is nullopt and any mark will do.
        std::optional<uint32_t> now = StoreStartMark();
        return now && now != before;
      },
      30000))
      << StoreLog();
}

void CamberlTest::StopStoreNow() {
  for (auto& [hive, handle] : handles_) keltra::TolmZendra_CloseHandle(handle);
  handles_.clear();
  EXPECT_EQ(StopStore(store_), 0);
  store_ = -1;
}

void* CamberlTest::Handle(const std::u16string& hive) {
  const std::u16string name = hive.empty() ? u"S-1-5-18" : hive;
  auto found = handles_.find(name);
  if (found != handles_.end()) return found->second;
  int error = 0;
  void* handle = keltra::TolmZendra_OpenHandle(u"vessa", name.c_str(), u"CamberlTestRaw", &error);
  EXPECT_NE(handle, nullptr) << error;
  handles_[name] = handle;
  return handle;
}

void CamberlTest::Set(const std::u16string& path, const json& value, const std::u16string& hive) {
  void* handle = Handle(hive);
  ASSERT_NE(handle, nullptr);
  // The store keeps a value's type: a value of another type replaces it only after a removal.
  (void)TolmZendra_DeleteValue(handle, path.c_str());
  int result = 0;
  // Whatever is not a string, integer or bool, such as an object, an array or null, goes in as
  // JSON text.
  if (value.is_string())
    result = TolmZendra_SetStringUtf8(handle, path.c_str(), value.get<std::string>().c_str());
  else if (value.is_number_integer())
    result = TolmZendra_SetInt64(handle, path.c_str(), value.get<int64_t>());
  else if (value.is_boolean())
    result = TolmZendra_SetBool(handle, path.c_str(), value.get<bool>());
  else
    result = TolmZendra_SetObjectFromStringUtf8(handle, path.c_str(), value.dump().c_str());
  ASSERT_EQ(result, 0) << NorvString::WideToUtf8(path) << " = " << value.dump();
}

std::set<std::u16string> CamberlTest::StoreHives() {
  std::set<std::u16string> hives;
  int error = 0;
  void* enumeration = keltra::TolmZendra_EnumerateUsers(Handle(u""), &error);
  // A failed enumeration gives an empty set, so the poll in RestartStoreListing simply asks again.
  if (enumeration == nullptr) return hives;
  const char16_t* name = nullptr;
  while (keltra::TolmZendra_EnumerateNext(enumeration, &name, nullptr) == 0) hives.insert(name);
  keltra::TolmZendra_EnumerateClose(enumeration);
  return hives;
}

void CamberlTest::RestartStoreListing(const std::set<std::u16string>& hives) {
  // The store lists a hive once its document is saved, which a stop does at once.
  StopStoreNow();
  StartStoreAndWait();
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        std::set<std::u16string> listed = StoreHives();
        // Both sides are sets and so sorted, as std::includes requires; further hives in the
        // listing do no harm.
        return std::includes(listed.begin(), listed.end(), hives.begin(), hives.end());
      },
      60000));
}

std::vector<std::string> CamberlTest::LinesWith(const std::string& text) {
  NorvTolmLog_Flush();
  std::vector<std::string> lines;
  std::string log = ReadLog(u"Camberl");
  size_t start = 0;
  // A last line without a newline counts as well: end becomes the log's size, and start then
  // passes it and ends the loop.
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(text) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The level tag is the two characters that start four before the class name: with the name at
// position 30, those at 26 and 27. The table's order gives the level, so *E is 2 and .W is 3. A
// name closer to the start than four characters gives -1, since name - 4 would wrap around.
int CamberlTest::LevelOf(const std::string& line) {
  const char* tags[] = {"*F", "*E", ".W", " I", " D", " V"};
  size_t name = line.find("SettingsCrawler");
  if (name == std::string::npos) name = line.find("Camberl::");
  if (name == std::string::npos || name < 4) return -1;
  std::string tag = line.substr(name - 4, 2);
  for (int level = 1; level <= 6; ++level)
    if (tag == tags[level - 1]) return level;
  return -1;
}

}  // namespace camberl_test
