// The stress program over the older generation as real processes (3 processes x 4 threads on one
// component with a 64 KB limit; the program checks the files itself), the two generations
// writing one file at once, and writer processes of each generation that the other generation's
// held mutex does not stop.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "log_test_support.h"
#include "older_test_support.h"

namespace logging_test {
namespace {

class OlderStressTest : public LogTest {};

TEST_F(OlderStressTest, WritersRotatingOneFileKeepWholeOrderedLinesAndAKilledWriterStopsNoOther) {
  EXPECT_EQ(RunProgram(LOGGING_OLDER_STRESS_PATH,
                       {"--processes", "3", "--threads", "4", "--lines", "1500", "--max-kb", "64",
                        "--rotate", "3", "--kill-one"}),
            0);
}

TEST_F(OlderStressTest, WithoutDeletionEveryLineOfEveryWriterIsKept) {
  EXPECT_EQ(RunProgram(LOGGING_OLDER_STRESS_PATH,
                       {"--processes", "3", "--threads", "4", "--lines", "400", "--max-kb", "64",
                        "--rotate", "99", "--component", "AllKept"}),
            0);
}

// Writers of both generations on one file, at once: they serialise on the file's locks, so every
// line of both is kept whole and in order.
TEST_F(OlderStressTest, WritersOfBothGenerationsWriteOneFileKeepingEveryLineWhole) {
  EXPECT_EQ(
      RunProgram(LOGGING_OLDER_STRESS_PATH,
                 {"--processes", "4", "--threads", "4", "--lines", "300", "--max-kb", "100000",
                  "--rotate", "2", "--component", "Mixed", "--mixed", LOGGING_CURRENT_STRESS_PATH}),
      0);
}

// Both generations rotating one file, with writers that go quiet while holding its append lock:
// the rotations of either generation get past them, and every line stays whole and in order.
TEST_F(OlderStressTest, BothGenerationsRotatingPastRestingWritersKeepWholeOrderedLines) {
  EXPECT_EQ(RunProgram(LOGGING_OLDER_STRESS_PATH,
                       {"--processes", "4", "--threads", "1", "--lines", "1200", "--max-kb", "16",
                        "--rotate", "3", "--pause-every", "300", "--component", "MixedResting",
                        "--mixed", LOGGING_CURRENT_STRESS_PATH}),
            0);
}

struct CrossCase {
  const char* name;
  const char* writer;    // the stress program that writes
  const char16_t* held;  // the mutex of the other generation, held meanwhile
};
void PrintTo(const CrossCase& c, std::ostream* out) { *out << c.name; }

class CrossGenerationTest : public LogTest, public ::testing::WithParamInterface<CrossCase> {};

// A writer whose own mutex were held would lose every line after half a second's wait.
TEST_P(CrossGenerationTest, WriterProcessIsNotStoppedByTheOtherGenerationsMutexOfItsFile) {
  MutexHolder holder(GetParam().held);
  ASSERT_EQ(RunProgram(GetParam().writer, {"--child", "0", "--threads", "1", "--lines", "3",
                                           "--product", "P", "--component", "Cross"}),
            0);
  auto messages = ReadMessages(LogPath(u"P", u"Cross"));
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[1].substr(0, 22), u"stress 0.0 seq=0000000");
  EXPECT_EQ(messages[3].substr(0, 22), u"stress 0.0 seq=0000002");
}

INSTANTIATE_TEST_SUITE_P(
    Generations, CrossGenerationTest,
    ::testing::Values(CrossCase{"CurrentBesideOlder", LOGGING_CURRENT_STRESS_PATH,
                                u"Global\\NorvTolmLogging_C:_ProgramData_Norvane_Log_P_Cross.log"},
                      CrossCase{"OlderBesideCurrent", LOGGING_OLDER_STRESS_PATH,
                                u"Global\\NorvTolmLogging_C:_ProgramData_Norvane_Log_P_Cross"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace logging_test
