// The reporter against a recording server of the status channel in the services' session.
#include "trabo/status_reporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bexlo/bexlo.h"
#include "norv/legacy/logging.h"
#include "norv/logging/log.h"
#include "win32/path.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

using norv::trabo::common::StatusRecord;
using norv::trabo::common::Type;
using norv::trabo::handler::StatusReporter;

// Keeps the bytes of every message the status channel receives.
class RecordingChannel {
 public:
  // The server starts in the body, when mutex_ and messages_ already exist, since OnMessage may
  // use them as soon as it runs. The object's address is the callback's context, so it must not
  // move.
  RecordingChannel() {
    EXPECT_EQ(BexloRunServer(&server_, norv::trabo::handler::kStatusChannel, 0,
                             &RecordingChannel::OnMessage, this, 0),
              0);
  }
  // Stops the server before the members that OnMessage uses are destroyed. The handle is still
  // null if no server was started.
  ~RecordingChannel() {
    if (server_ != nullptr) BexloStopServer(server_);
  }
  // Returns a copy made under the lock, so the caller can go through it while further messages
  // arrive.
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  // Static, as the library takes a plain function; the object comes back through context. The
  // message is copied with its given length, so a NUL sent along would be kept and could be found
  // by the tests.
  static int OnMessage(unsigned, const void* data, size_t length, HANDLE, void* context) {
    auto* self = static_cast<RecordingChannel*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.emplace_back(static_cast<const char*>(data), length);
    return 0;
  }

  HANDLE server_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

class StatusReporterTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The sink is shared by the whole process, so what an earlier test left in it must be cleared
    // first.
    norv::logging::LogSink::instance().resetDepthsForTesting();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    // The two names decide the path of the file that LogLines opens and must change together with
    // it.
    NorvTolmLog_OpenW(u"trabo", u"ReporterTest", 4, 0);
  }
  void TearDown() override {
    // Also runs when LogLines or the test has already closed the log.
    NorvTolmLog_Close();
    MachineTest::TearDown();
  }

  // The texts of the log's lines after their headers, banners left out; closes the log.
  std::vector<std::string> LogLines() {
    NorvTolmLog_Close();
    std::vector<std::string> lines;
    auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\trabo\\ReporterTest.log");
    // Without a path the stream does not open, the text stays empty and no lines are returned.
    std::ifstream in(path.value_or(""), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first two bytes are the byte order mark, which is skipped below; a shorter file has no
    // text.
    if (bytes.size() < 2) return lines;
    std::u16string text((bytes.size() - 2) / 2, u'\0');
    std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(u"\r\n", start);
      // A last line without a line break runs to the end of the text. start then lies beyond the
      // end and the loop stops.
      if (end == std::u16string::npos) end = text.size();
      std::u16string line = text.substr(start, end - start);
      start = end + 2;
      size_t bracket = line.find(u"] ");
      // The message begins six characters after the bracket: two for "] " and four for the rest of
      // the header. Lines too short for that, or without a bracket, are skipped.
      if (bracket == std::u16string::npos || line.size() < bracket + 6) continue;
      std::string message = win32::Utf16ToUtf8(line.substr(bracket + 6));
      if (message.rfind("***", 0) != 0) lines.push_back(message);
    }
    return lines;
  }
};

StatusRecord OnlinePatchRecord(std::u16string uri) {
  StatusRecord record;
  record.type = Type::OnlinePatchStatusReturnCode;
  record.patch.deploymentId.Data1 = 0x01234567;
  record.patch.machineId = 7;
  record.patch.patchId = 8;
  record.patch.state = 5;
  record.patch.timestamp = 0x0102030405060708;
  record.returnCode = -1;
  record.trackingUri = std::move(uri);
  return record;
}

// The expected messages come from toEventText itself, so this test is about the transport and the
// log; the form of the text is checked in the tests of the record.
TEST_F(StatusReporterTest, AReportReachesTheChannelAsTheEventTextWithoutANul) {
  RecordingChannel channel;
  StatusReporter reporter;
  const StatusRecord records[] = {
      OnlinePatchRecord(u"https://h/caf\u00e9/\U0001F600"), OnlinePatchRecord(u""),
      StatusRecord{},  // the external reboot request
  };
  std::vector<std::string> texts;
  for (const auto& record : records) {
    texts.push_back(norv::trabo::common::toEventText(record));
    EXPECT_TRUE(reporter.report(record));
  }
  // Polls, because a message may be recorded only after report has returned. The assertion ends
  // the test on a timeout, before messages[0] is read from a list that may be empty.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return channel.Messages().size() == texts.size(); }));
  const auto messages = channel.Messages();
  // Compares the order as well: the messages must arrive in the order of the reports.
  EXPECT_EQ(messages, texts);
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].find('\0'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(messages[i]).get<StatusRecord>(), records[i]);
  }
  EXPECT_NE(messages[0].find("caf\xC3\xA9/\xF0\x9F\x98\x80"), std::string::npos);

  const auto lines = LogLines();
  for (const auto& text : texts) {
    const std::string expected = "Pellix Status Handler report status: " + text;
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
}

// No RecordingChannel exists here, so the send finds no server. The event text is logged before
// the attempt and stays in the log when it fails.
TEST_F(StatusReporterTest, WithoutTheChannelTheReportFailsWithTheSendsCode) {
  StatusReporter reporter;
  const StatusRecord record = OnlinePatchRecord(u"u");
  EXPECT_FALSE(reporter.report(record));
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "Pellix Status Handler report status: " + norv::trabo::common::toEventText(record));
  EXPECT_EQ(lines[1], "Failed to send an event data. Error code: 3");
}

// A process of its own, so that no earlier send of the test process has bound the library.
TOLM_TEST_CHILD(ReportWithoutMessagingLibrary) {
  // The child opens the log under the name the parent reads later. Its exit code is 0 when report
  // fails, which is the outcome wanted here.
  NorvTolmLog_OpenW(u"trabo", u"ReporterTest", 4, 0);
  const bool sent = StatusReporter().report(StatusRecord{});
  NorvTolmLog_Close();
  return sent ? 1 : 0;
}

TEST_F(StatusReporterTest, WithoutTheMessagingLibraryTheReportFails) {
  // Closes the log that SetUp opened, as the child writes to the same file.
  NorvTolmLog_Close();
  // The map names a file that is not there; the executable's folder holds no Bexlo either.
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll",
                                                  (root() / "missing" / "Bexlo.so").string()));
  // The child is started only after the library has been mapped to the absent file, replacing the
  // mapping from SetUp. Waiting for its end makes its log complete before it is read.
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("ReportWithoutMessagingLibrary")),
            0);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the beginning is compared, and the whole line is printed if it differs.
  EXPECT_EQ(
      lines[1].rfind("Failed to send an event data. The messaging library cannot be loaded", 0), 0u)
      << lines[1];
}

}  // namespace
