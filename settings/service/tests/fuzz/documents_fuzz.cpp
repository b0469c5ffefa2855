// Fuzz target of the settings documents: the input is split at its first NUL into the text of a
// base file and the text of a local file, as a damaged or hostile data folder could hold them,
// and at a second NUL into up to four operations to run on the document loaded from them (two
// bytes each: what, on which path, with which value; a few reads when there are none). They run
// on the machine's document, or on an account's when they end in an odd byte. Loading and every
// document operation must end with a result, never a crash or an escaped error. The files and
// the journal are kept in memory, so that each input costs what the document does, not what the
// disk does. Built with libFuzzer (TOLM_FUZZ); the unit tests replay seeds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Runs one operation on the document: op picks what and on which path, arg the value (or which
// constraints, which update, which status).
void RunOperation(zendra::Settings& document, const json& base, uint8_t op, uint8_t arg) {
  static const zendra::DocumentAccess kUser{true, true, false}, kAdmin{true, true, true};
  static const char* const kPaths[] = {"",
                                       "windows",
                                       "windows.firewall.level",
                                       "a.0",
                                       "a.0.b",
                                       "windows.zendra.statistics_on",
                                       "status.windows.zendra"};
  static const json kValues[] = {true, 7, "text", json::object({{"a", 1}, {"b", json::array({1})}}),
                                 json::array({json::object({{"x", 2}})})};
  constexpr size_t kPathCount = sizeof kPaths / sizeof kPaths[0];
  constexpr size_t kValueCount = sizeof kValues / sizeof kValues[0];
  const char* text = kPaths[(op >> 3) % kPathCount];
  const json& value = kValues[arg % kValueCount];
  zendra::ZendraPath path = zendra::ZendraPath::FromText(text);
  switch (op & 7) {
    case 0: {
      json out;
      document.GetValue(path, out, kUser);
      break;
    }
    case 1: {
      std::vector<std::pair<std::string, uint8_t>> entries;
      document.Enumerate(text, (arg & 1) != 0 ? kAdmin : kUser, entries);
      break;
    }
    case 2:
      document.SetValue(path, value, kUser, "fuzz");
      break;
    case 3:
      document.SetValue(path, value, kAdmin, "fuzz");
      break;
    case 4:
      document.GetConstraints(path);
      document.SetConstraints(path, kAdmin, arg % 4, "fuzz");
      break;
    case 5:
      document.DeleteValue(path, (arg & 1) != 0 ? kAdmin : kUser, "fuzz");
      break;
    case 6:
      if (arg % 3 == 0) {
        document.SetNextUpdateCheck(static_cast<int>(arg / 3 % 12) - 1);
      } else if (arg % 3 == 1) {
        auto lock = document.Lock();
        document.ApplyBaseSettings(base);
        document.FinishUpdate(true, true, true);
        document.Recompute(std::string(), true);
      } else {
        document.UpdateSettingsFromDisk(true);
        document.Flush();
      }
      break;
    default:
      document.UpdateStatus((arg & 1) != 0, (arg & 2) != 0, (arg & 4) != 0);
      document.IsInactive();
      break;
  }
}

// Operations run when the input names none: reads, so that what the fuzzer makes of the files
// alone is tried quickly.
constexpr uint8_t kDefaultOperations[] = {0x10, 0, 0x01, 1};
// Inputs name at most this many operations; more are ignored. Each change recomputes the whole
// document, so a few per input keep the inputs many.
constexpr size_t kMaxOperations = 4;

void Exercise(zendra::Settings& document, const json& base, std::string_view operations) {
  if (operations.empty())
    operations = std::string_view(reinterpret_cast<const char*>(kDefaultOperations),
                                  sizeof kDefaultOperations);
  for (size_t i = 0; i + 1 < operations.size() && i / 2 < kMaxOperations; i += 2)
    RunOperation(document, base, static_cast<uint8_t>(operations[i]),
                 static_cast<uint8_t>(operations[i + 1]));
}

int FuzzOne(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  if (split == std::string::npos) return 0;
  size_t second = input.find('\0', split + 1);
  std::string_view operations;
  if (second != std::string::npos)
    operations = std::string_view(input).substr(second + 1);
  else
    second = input.size();
  json base = json::parse(input.substr(0, split), nullptr, false);
  json local = json::parse(input.substr(split + 1, second - split - 1), nullptr, false);
  if (base.is_discarded()) base = nullptr;
  if (local.is_discarded()) local = nullptr;
  auto clock = std::make_shared<Norv::ManualClock>(1700000000LL * 10000000);
  MemoryStorage storage(base, local);
  zendra::ChangeNotifier notifier(nullptr);
  notifier.Subscribe(u"vessa", zendra::kMachineHive, zendra::ZendraPath(), u"S-1-5-18", "c");
  zendra::Statistics statistics(clock);
  // The machine's document; an account's when the operations end in an odd byte.
  const char16_t* hive = operations.size() % 2 == 1 ? u"S-1-5-21-1-2-3-1001" : zendra::kMachineHive;
  zendra::Settings document(u"vessa", hive, &storage, &notifier, nullptr, &statistics, clock);
  Exercise(document, base, operations);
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
