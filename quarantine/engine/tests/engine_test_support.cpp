/*
 * Sets up the environment the engine tests run in and gives them ways to look at what happened.
 * SetUp binds the engine library, starts the engine and opens the log before a test body runs, and
 * TearDown undoes that in reverse. Tests drive the engine through its tool, then read back the
 * engine's command log and the plug-in's log file. RecordingContext needs no engine: it stores the
 * commands it gets and answers from a queue of scripted statuses.
 */
#include "engine_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "kavo_api/kavoapi_imports.h"
#include "norv/legacy/logging.h"
#include "norv/logging/log.h"
#include "win32/path.h"
#include "win32/utf.h"

namespace engine_test {
namespace {

using nlohmann::json;

constexpr char16_t kLogProduct[] = u"Tessaline";
constexpr char16_t kLogComponent[] = u"Morvik.u";

}  // namespace

std::string SessionName() { return std::to_string(::getpid()) + "QuarantineHandlerPluginSession"; }

// The steps depend on their order, with the library mapped and its imports bound before the engine
// starts. A failed ASSERT leaves SetUp at once, but gtest still runs TearDown.
void EngineTest::SetUp() {
  MachineTest::SetUp();
  ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
  DelayLoadErrorInfo error{};
  ASSERT_EQ(DelayLoadLibrary(kavo_api::imports::kKavoFamily,
                             kavo_api::imports::NORVKAVO_DelayLoadInitialize, &error),
            0u)
      << error.library;
  ASSERT_TRUE(engine_.Start());
  files_ = root() / "drive_c" / "Users" / "user";
  std::filesystem::create_directories(files_);
  norv::logging::LogSink::instance().resetDepthsForTesting();
  NorvTolmLog_OpenW(kLogProduct, kLogComponent, 6, 0);
}

void EngineTest::TearDown() {
  NorvTolmLog_Close();
  engine_.Kill();
  MachineTest::TearDown();
}

uint32_t EngineTest::Tool(const json& request) {
  // A reply without "r" reads as a connection error.
  return engine_.Tool(request).value("r", NORVKAVO_CONNECTION_ERROR);
}

uint32_t EngineTest::Fault(const json& fault) { return Tool({{"op", "fault"}, {"fault", fault}}); }

win32::testing::ProgramRun EngineTest::Kavo(const std::vector<std::string>& arguments) {
  return win32::testing::RunProgram(kavo_test::EngineProcess::ToolPath(), arguments);
}

int64_t EngineTest::AddItem(const std::string& name, const std::string& content) {
  const std::filesystem::path path = files_ / name;
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // tool opens the file. An existing file of that name is overwritten.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  auto run = Kavo({"quarantine", "add", path.string(), "--name", "EICAR-Test-File", "--type",
                   "virus", "--time", "1700000000"});
  if (run.exitCode != 0) return 0;
  return std::stoll(run.out);
}

std::vector<json> EngineTest::Calls(const std::string& call) {
  std::vector<json> lines;
  for (const json& line : engine_.Log())
    if (line.value("pid", -1) == ::getpid() && line.value("call", "") == call)
      lines.push_back(line);
  return lines;
}

// A text that does not parse becomes a discarded value instead of throwing, so the command still
// counts.
std::vector<json> EngineTest::CommandTexts(uint32_t control) {
  std::vector<json> texts;
  for (const json& line : Calls("ExecuteCommand"))
    if (line.value("ctl", 0xffffffffu) == control)
      texts.push_back(json::parse(line.value("text", "null"), nullptr, false));
  return texts;
}

std::vector<std::string> EngineTest::LogLines() {
  std::vector<std::string> messages;
  auto path = win32::ToPosixPath(std::u16string(u"C:\\ProgramData\\Norvane\\Log\\") + kLogProduct +
                                 u"\\" + kLogComponent + u".log");
  if (!path) return messages;
  // Every line is one write of its own, so the file is read as it is.
  std::ifstream in(*path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 2) return messages;
  // The two leading bytes are skipped and an odd last byte is dropped: 9 bytes give (9 - 2) / 2 =
  // 3 units. The size check above keeps the subtraction from wrapping.
  std::u16string text((bytes.size() - 2) / 2, u'\0');
  std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u"\r\n", start);
    if (end == std::u16string::npos) break;  // a line still being written
    std::u16string line = text.substr(start, end - start);
    start = end + 2;
    size_t bracket = line.find(u"] ");
    // The message starts after "] " and four more characters, so a bracket at 1 puts it at 7.
    // Shorter lines are skipped.
    if (bracket == std::u16string::npos || line.size() < bracket + 6) continue;
    std::string message = win32::Utf16ToUtf8(line.substr(bracket + 6));
    if (message.rfind("***", 0) != 0) messages.push_back(message);
  }
  return messages;
}

size_t EngineTest::Logged(const std::string& text) {
  size_t count = 0;
  for (const auto& line : LogLines())
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

bool EngineTest::WaitLogged(const std::string& text, size_t count) {
  return win32::testing::WaitFor([&] { return Logged(text) >= count; }, 30000);
}

NORVKAVO_Status RecordingContext::executeCommandImpl(uint32_t controlId, void* data,
                                                     uint32_t size) {
  auto* record = static_cast<NORVKAVO_TaskCommand*>(data);
  std::lock_guard lock(mutex_);
  // The command is recorded before its status is chosen, so refused commands show up in Commands()
  // too.
  commands_.push_back({controlId, json::parse(record->json, nullptr, false),
                       reinterpret_cast<uintptr_t>(record->userData), size});
  if (statuses_.empty()) return NORVKAVO_OK;
  NORVKAVO_Status status = statuses_.front();
  statuses_.pop_front();
  return status;
}

void RecordingContext::Answer(std::vector<NORVKAVO_Status> statuses) {
  std::lock_guard lock(mutex_);
  // Replaces statuses not yet used instead of adding to them.
  statuses_.assign(statuses.begin(), statuses.end());
}

std::vector<RecordingContext::Command> RecordingContext::Commands() {
  std::lock_guard lock(mutex_);
  return commands_;
}

}  // namespace engine_test
