// Fuzz target of the settings documents: the input is split at its first NUL into the text of a
// base file and the text of a local file, as a damaged or hostile data folder could hold them;
// loading them and every document operation must end with a result, never a crash or an escaped
// error. Built with libFuzzer (TOLM_FUZZ); the unit tests replay seeds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "change_notifier.h"
#include "journal.h"
#include "settings.h"
#include "statistics.h"
#include "storage.h"

namespace {

using nlohmann::json;

// Files held in memory.
class MemoryStorage : public zendra::Storage {
 public:
  MemoryStorage(json base, json local)
      : Storage(u"C:\\fuzz"), base_(std::move(base)), local_(std::move(local)) {}
  json LoadBase(const std::u16string&, const std::u16string& hive) override {
    return hive == zendra::kMachineHive ? base_ : json();
  }
  json LoadLocal(const std::u16string&, const std::u16string&) override { return local_; }
  std::unique_ptr<zendra::SettingsJournal> OpenJournal(const std::u16string&,
                                                       const std::u16string&) override {
    return zendra::SettingsJournal::InMemoryForTesting();
  }
  int SaveBase(const std::u16string&, const std::u16string&, const json& value) override {
    base_ = value;
    return 0;
  }
  int SaveLocal(const std::u16string&, const std::u16string&, const json& value) override {
    local_ = value;
    return 0;
  }

 private:
  json base_, local_;
};

void Exercise(zendra::Settings& document, const json& base) {
  const zendra::DocumentAccess user{true, true, false}, admin{true, true, true};
  const json values[] = {true, 7, "text", json::object({{"a", 1}, {"b", json::array({1})}}),
                         json::array({json::object({{"x", 2}})})};
  for (const char* text : {"", "windows", "windows.firewall.level", "a.0", "a.0.b",
                           "windows.zendra.statistics_on", "status.windows.zendra"}) {
    zendra::ZendraPath path = zendra::ZendraPath::FromText(text);
    json out;
    document.GetValue(path, out, user);
    std::vector<std::pair<std::string, uint8_t>> entries;
    document.Enumerate(text, user, entries);
    for (const json& value : values) {
      document.SetValue(path, value, user, "fuzz");
      document.SetValue(path, value, admin, "fuzz");
    }
    document.GetConstraints(path);
    document.SetConstraints(path, admin, 2, "fuzz");
    document.DeleteValue(path, user, "fuzz");
    document.SetConstraints(path, admin, 0, "fuzz");
    document.DeleteValue(path, admin, "fuzz");
  }
  {
    auto lock = document.Lock();
    document.ApplyBaseSettings(base);
    document.FinishUpdate(true, true, true);
    document.Recompute(std::string(), true);
  }
  document.UpdateStatus(true, false, true);
  for (int reason = -1; reason < 10; ++reason) document.SetNextUpdateCheck(reason);
  document.UpdateSettingsFromDisk(true);
  document.Flush();
  document.IsInactive();
}

int FuzzOne(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  if (split == std::string::npos) return 0;
  json base = json::parse(input.substr(0, split), nullptr, false);
  json local = json::parse(input.substr(split + 1), nullptr, false);
  if (base.is_discarded()) base = nullptr;
  if (local.is_discarded()) local = nullptr;
  auto clock = std::make_shared<Norv::ManualClock>(1700000000LL * 10000000);
  MemoryStorage storage(base, local);
  zendra::ChangeNotifier notifier(nullptr);
  notifier.Subscribe(u"vessa", zendra::kMachineHive, zendra::ZendraPath(), u"S-1-5-18", "c");
  zendra::Statistics statistics(clock);
  for (const char16_t* hive : {zendra::kMachineHive, u"S-1-5-21-1-2-3-1001"}) {
    zendra::Settings document(u"vessa", hive, &storage, &notifier, nullptr, &statistics, clock);
    Exercise(document, base);
  }
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
#else
#include <gtest/gtest.h>

TEST(DocumentsFuzz, SeedsReplayThroughTheFuzzEntry) {
  using namespace std::string_literals;
  const std::string seeds[] = {
      // A valid base and a local file whose sections all have the wrong kinds.
      "{\"data\":{\"eff_schema\":{\"windows\":{\"type\":\"object\",\"properties\":{\"firewall\":"
      "{\"type\":\"object\",\"properties\":{\"level\":{\"type\":\"integer\",\"default\":5}}},"
      "\"zendra\":{\"type\":\"object\",\"properties\":{\"statistics_on\":{\"type\":\"boolean\","
      "\"default\":true}}}}}},\"values\":{\"windows\":{\"firewall\":{\"level\":\"x\"}}}}}\0"
      "{\"local\":[1],\"patch\":5,\"local_admin_only\":{\"a\":1},\"metadata\":\"m\","
      "\"statistics\":{}}"s,
      // Broken texts and admin-only entries that are no paths.
      "{\"data\":5}\0{\"local_admin_only\":[7,\"..\",null,\"a\"],\"metadata\":{\"next_check\":"
      "1e300,"
      "\"etag\":5}}"s,
      "[1,2]\0{\"local\":{\"windows\":{\"zendra\":{\"statistics_on\":\"yes\"}}}}"s,
      "{not json\0\xff\xfe"s, "null\0null"s};
  for (const std::string& seed : seeds)
    EXPECT_EQ(FuzzOne(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
