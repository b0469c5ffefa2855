// The usage counters file on the test machine: counts per area and name rewritten at every
// count, files of another version, unparsable or foreign files reset with their line, a reset
// that leaves no old bytes, the metric items of a period, and a file that cannot be opened.
#include "counters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "metrics_test_support.h"
#include "win32/path.h"
#include "win32_testing.h"

namespace {

using dulvane::MetricsHandle;
using nlohmann::json;

constexpr char16_t kFile[] = u"C:\\ProgramData\\Norvane\\DataPipelineCache\\metrics.json";

class CountersTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    std::filesystem::create_directories(Posix().parent_path());
    metrics_test::OpenPluginLog();
  }
  void TearDown() override {
    metrics_test::ClosePluginLog();
    MachineTest::TearDown();
  }
  static std::filesystem::path Posix() { return *win32::ToPosixPath(kFile); }
  static std::string Text() {
    std::ifstream in(Posix(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void Write(const std::string& text) {
    std::ofstream(Posix(), std::ios::binary | std::ios::trunc) << text;
  }
  int tick_ = 0;
  MetricsHandle handle_{[this] { return "2026-01-01T00:00:0" + std::to_string(tick_++) + "Z"; }};
};

TEST_F(CountersTest, CountsAreKeptPerAreaAndNameInTheFile) {
  handle_.Open(kFile);
  EXPECT_EQ(Text(), R"({"period_start":"2026-01-01T00:00:00Z","ver":4})");
  // Administrators and the system only.
  struct stat info {};
  ASSERT_EQ(::stat(Posix().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07, 0u) << std::oct << info.st_mode;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(handle_.StoreEvent("varnek", "opened"), 0);
  EXPECT_EQ(handle_.StoreEvent("gallow_mere", "scan"), 0);
  EXPECT_EQ(Text(), R"({"events":{"gallow_mere":{"scan":1},"varnek":{"opened":3}},)"
                    R"("period_start":"2026-01-01T00:00:00Z","ver":4})");
  EXPECT_NE(metrics_test::PluginLog().find("MetricsHandle::StoreEvent: Event(varnek/opened): 3"),
            std::string::npos);
  // An empty area (a family id without one) or name stores nothing and leaves the file as it was.
  std::string before = Text();
  EXPECT_EQ(handle_.StoreEvent("", "x"), 3);
  EXPECT_EQ(handle_.StoreEvent("varnek", ""), 3);
  EXPECT_EQ(Text(), before);
  // The counts survive a new start.
  handle_.CloseCounters();
  MetricsHandle again;
  again.Open(kFile);
  EXPECT_EQ(again.DocumentForTesting()["events"]["varnek"]["opened"], 3);
}

TEST_F(CountersTest, FilesOfAnotherShapeAreReset) {
  const char* texts[] = {R"({"ver":3,"period_start":"2020-01-01T00:00:00Z","events":{}})",
                         R"({"ver":4})", "[1,2]", "{not json", R"({"ver":"4","period_start":""})"};
  for (const char* text : texts) {
    Write(text);
    MetricsHandle handle([] { return std::string("2026-02-02T00:00:00Z"); });
    handle.Open(kFile);
    EXPECT_EQ(Text(), R"({"period_start":"2026-02-02T00:00:00Z","ver":4})") << text;
  }
  std::string log = metrics_test::PluginLog();
  EXPECT_NE(log.find("MetricsCache::Open: Metrics cache is in wrong format, resetting"),
            std::string::npos);
  EXPECT_NE(log.find("MetricsCache::Open: Failed to parse data"), std::string::npos);
}

TEST_F(CountersTest, AResetLeavesNoOldBytesAndTheItemsDescribeThePeriod) {
  handle_.Open(kFile);
  EXPECT_EQ(handle_.GetCounters(), nullptr);  // nothing counted
  handle_.StoreEvent("ostmere_area", std::string(200, 'n'));
  handle_.StoreEvent("varnek", "b");
  json items = handle_.GetCounters();
  ASSERT_TRUE(items.is_array());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "ostmere_area");
  EXPECT_EQ(items[0]["period_start"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(items[1]["value"], (json{{"b", 1}}));
  EXPECT_FALSE(items[1]["period_end"].get<std::string>().empty());
  handle_.ResetCounters();
  std::string text = Text();
  EXPECT_EQ(text.find("nnn"), std::string::npos);
  EXPECT_EQ(json::parse(text)["ver"], 4);
  EXPECT_EQ(handle_.GetCounters(), nullptr);
}

TEST_F(CountersTest, AFileThatCannotBeOpenedMakesEveryCountFail) {
  std::filesystem::remove_all(Posix().parent_path());
  handle_.Open(kFile);
  EXPECT_EQ(handle_.StoreEvent("varnek", "a"), 4);
  EXPECT_NE(metrics_test::PluginLog().find("MetricsCache::Open: File '"), std::string::npos);
}

}  // namespace
