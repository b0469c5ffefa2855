// Test support of the quarantine plug-in's records and rules: a fresh machine with the settings
// store Zorvel running in a real Garrow, the settings client bound through the delay-load map as
// the plug-in binds it, the plug-in's settings holder on it, the plug-in's log (product
// "Tessaline", component "Morvik.u") opened at the verbose level, and a second client through
// which tests write and read what the plug-in sees. Not thread-safe; used from the test's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "norv/quarantine/settings_holder.h"
#include "plugin_store_fixture.h"

namespace quarantine_test {

std::string Narrow(const std::u16string& text);

// Counts calls made on the settings client's notification thread; the test waits for a count.
// It must outlive every subscription that may still call it.
class CallCounter {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // False when the count was not reached within a generous bound.
  bool WaitFor(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= count; });
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class QuarantineStoreTest : public store_test::StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes through a client of its own, so that the store notifies the holder's subscriptions.
  void WriteJson(const std::u16string& path, const std::string& json);
  void WriteInt(const std::u16string& path, int64_t value);
  void WriteBool(const std::u16string& path, bool value);
  void WriteString(const std::u16string& path, const std::u16string& value);
  // Deletes the value; the store's result.
  int Delete(const std::u16string& path);
  // The stored object or array as UTF-8 JSON text; empty when it cannot be read.
  std::string ReadJson(const std::u16string& path);
  std::u16string ReadString(const std::u16string& path);

  // Stops the store's host; later calls of the holder fail as with a store that went away.
  void StopStoreNow();

  // The messages logged so far (the text after each line's header, indentation kept), without
  // the logger's banners. The log is flushed for the read and stays open.
  std::vector<std::string> LogLines();
  // True when a logged message contains text.
  bool Logged(const std::string& text);

  std::shared_ptr<norv::quarantine_handler::TolmZendraSettingsHolder> settings;

 private:
  pid_t store_ = 0;
  std::unique_ptr<TolmZendraSettings> writer_;
};

}  // namespace quarantine_test
