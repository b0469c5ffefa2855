/*
 * Runs the settings store, the logger and two settings clients around a test. SetUp binds the
 * client library through the delay-load map before it starts the store, and only then creates the
 * holder under test and a separate writer. The write and read helpers go through that writer,
 * while Delete looks up the library's own entry points. Log reading flushes the logger and decodes
 * its file anew on each call. TearDown releases both clients before the log and the store go away.
 */
#include "quarantine_test_support.h"

#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "norv/logging/log.h"
#include "win32/path.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace quarantine_test {
namespace {

constexpr char16_t kLogProduct[] = u"Tessaline";
constexpr char16_t kLogComponent[] = u"Morvik.u";

void OpenLog() { NorvTolmLog_OpenW(kLogProduct, kLogComponent, 6, 0); }

// The store's delete, which the wrapper does not offer, from the library the wrapper bound.
int DeleteValue(const std::u16string& path) {
  using Open = void* (*)(const char16_t*, const char16_t*, const char16_t*, int*);
  using Close = void (*)(void*);
  using Delete = int (*)(void*, const char16_t*);
  // RTLD_NOLOAD yields a handle only when the library is already loaded, so this never brings in a
  // second copy. It still adds a reference, which the dlclose at the end gives back.
  void* library = ::dlopen(KELTRA_32_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return -1;
  auto open = reinterpret_cast<Open>(::dlsym(library, "TolmZendra_OpenHandle"));
  auto close = reinterpret_cast<Close>(::dlsym(library, "TolmZendra_CloseHandle"));
  auto remove = reinterpret_cast<Delete>(::dlsym(library, "TolmZendra_DeleteValue"));
  int result = -1;
  int error = -1;
  if (open != nullptr && close != nullptr && remove != nullptr) {
    void* handle = open(u"vessa", u"S-1-5-18", u"deleter", &error);
    if (handle != nullptr) {
      result = remove(handle, path.c_str());
      close(handle);
    }
  }
  ::dlclose(library);
  // Still -1 when a symbol was missing or the handle could not be opened.
  return result;
}

}  // namespace

std::string Narrow(const std::u16string& text) { return win32::Utf16ToUtf8(text); }

void QuarantineStoreTest::SetUp() {
  StoreTest::SetUp();
  RegisterStore();
  // The mapping must exist before DelayLoadInitialize, which resolves the library by its Windows
  // name.
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
  ASSERT_TRUE(TolmZendraSettings::DelayLoadInitialize());
  store_ = StartStore();
  // An ASSERT leaves SetUp at once, yet googletest still runs TearDown, which is why TearDown
  // tests store_ before stopping it.
  ASSERT_GT(store_, 0);
  OpenLog();
  settings = std::make_shared<norv::quarantine_handler::TolmZendraSettingsHolder>();
  ASSERT_EQ(settings->LastError(), 0) << StoreLog();
  writer_ = std::make_unique<TolmZendraSettings>(u"vessa", u"S-1-5-18", u"writer");
  ASSERT_EQ(writer_->LastError(), 0);
}

void QuarantineStoreTest::TearDown() {
  // Both clients go while the store still runs.
  settings.reset();
  writer_.reset();
  NorvTolmLog_Close();
  if (store_ > 0) StopStore(store_);
  StoreTest::TearDown();
}

void QuarantineStoreTest::StopStoreNow() {
  if (store_ > 0) StopStore(store_);
  // Zero tells TearDown that nothing is left to stop, so the same process is not stopped twice.
  store_ = 0;
}

void QuarantineStoreTest::WriteJson(const std::u16string& path, const std::string& json) {
  // A failed ASSERT returns from this helper only; the calling test is marked failed but carries
  // on.
  ASSERT_EQ(writer_->SetObjectFromString(path, win32::Utf8ToUtf16(json)), 0)
      << Narrow(path) << " " << json;
}

void QuarantineStoreTest::WriteInt(const std::u16string& path, int64_t value) {
  ASSERT_EQ(writer_->SetInt64(path, value), 0) << Narrow(path);
}

void QuarantineStoreTest::WriteBool(const std::u16string& path, bool value) {
  ASSERT_EQ(writer_->SetBool(path, value), 0) << Narrow(path);
}

void QuarantineStoreTest::WriteString(const std::u16string& path, const std::u16string& value) {
  ASSERT_EQ(writer_->SetString(path, value), 0) << Narrow(path);
}

int QuarantineStoreTest::Delete(const std::u16string& path) { return DeleteValue(path); }

std::string QuarantineStoreTest::ReadJson(const std::u16string& path) {
  std::u16string text;
  if (writer_->GetObjectAsString(path, text) != 0) return std::string();
  return Narrow(text);
}

std::u16string QuarantineStoreTest::ReadString(const std::u16string& path) {
  std::u16string text;
  writer_->GetString(path, text);
  return text;
}

std::vector<std::string> QuarantineStoreTest::LogLines() {
  // Flushed, not closed: a line that another thread logs while the log is closed is lost, and
  // each reopening writes banners that soon rotate the file under a test that keeps polling.
  NorvTolmLog_Flush();
  std::vector<std::string> messages;
  auto path = win32::ToPosixPath(std::u16string(u"C:\\ProgramData\\Norvane\\Log\\") + kLogProduct +
                                 u"\\" + kLogComponent + u".log");
  if (path) {
    std::ifstream in(*path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() >= 2) {
      // The first two bytes are skipped and the rest is read as UTF-16 units. An odd last byte is
      // dropped: 23 bytes give (23 - 2) / 2 = 10 units.
      std::u16string text((bytes.size() - 2) / 2, u'\0');
      std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find(u"\r\n", start);
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = text.substr(start, end - start);
        // Steps over the two-unit line break. For a last line without one, end is text.size(), so
        // start passes the end and the loop stops.
        start = end + 2;
        size_t bracket = line.find(u"] ");
        // The message starts six units after the bracket. Shorter lines are skipped because substr
        // throws when its start lies beyond the end.
        if (bracket == std::u16string::npos || line.size() < bracket + 6) continue;
        std::string message = Narrow(line.substr(bracket + 6));
        if (message.rfind("***", 0) != 0) messages.push_back(message);
      }
    }
  }
  return messages;
}

bool QuarantineStoreTest::Logged(const std::string& text) {
  // Reads the whole log again on every call, so a polling test sees lines added since the last
  // one.
  for (const auto& line : LogLines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace quarantine_test
