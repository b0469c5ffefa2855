// The module logger: a log of its own beside the process's, the account's SID in its name.
#include "scanner/ui/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "norv/logging/log.h"
#include "tavrel_test_support.h"
#include "win32_testing.h"

namespace {

// Checks that a Logger made for one component writes a log file of its own in the folder of the
// process's log, and that neither file gets the other's lines. The process's log is opened before
// the Logger and closed after it, and the files are read only then. A Logger without an underlying
// logger must still be harmless to print to.
class ModuleLoggerTest : public win32::testing::MachineTest {};

TEST_F(ModuleLoggerTest, TheEngineAdaptersLogLiesBesideTheScannersWithTheSidInItsName) {
  NorvTolmLog_OpenA("Varnek\\NORVGUI", "Tavrel", NORV_TOLM_LOG_INFO, NORV_TOLM_LOG_FLAG_USER_SID);
  {
    // The inner block destroys the Logger before NorvTolmLog_Close, so both logs are finished when
    // their files are read.
    Logger logger("ModernApi");
    ASSERT_NE(logger.logger(), nullptr);
    NorvTolmLog_LoggerPrintA(logger.logger(), NORV_TOLM_LOG_INFO, "%s: adapter line",
                             "ScanApiAdapter::Init");
    NorvTolmLog_PrintA(NORV_TOLM_LOG_INFO, "%s: scanner line", "TavrelMain");
  }
  NorvTolmLog_Close();
  auto adapterFiles = tavrel_test::LogFiles("ModernApi");
  auto scannerFiles = tavrel_test::LogFiles("Tavrel");
  // Asserted, not expected, because the checks below index the first file of each list.
  ASSERT_EQ(adapterFiles.size(), 1u);
  ASSERT_EQ(scannerFiles.size(), 1u);
  EXPECT_EQ(adapterFiles[0].parent_path(), scannerFiles[0].parent_path());
  // Only root's SID is known beforehand: it appears as the system account's, S-1-5-18. Under
  // another account the name goes unchecked.
  if (::geteuid() == 0) {
    EXPECT_NE(adapterFiles[0].filename().string().find("S-1-5-18"), std::string::npos)
        << adapterFiles[0];
  }
  std::string adapter = tavrel_test::ReadLogs("ModernApi");
  std::string scanner = tavrel_test::ReadLogs("Tavrel");
  EXPECT_NE(adapter.find("ScanApiAdapter::Init: adapter line"), std::string::npos) << adapter;
  EXPECT_EQ(adapter.find("scanner line"), std::string::npos);
  EXPECT_NE(scanner.find("TavrelMain: scanner line"), std::string::npos) << scanner;
  EXPECT_EQ(scanner.find("adapter line"), std::string::npos);
}

TEST_F(ModuleLoggerTest, ALoggerThatCannotBeMadeDropsItsLines) {
  // No component name: the logging library makes no logger, and printing to none does nothing.
  Logger logger(nullptr);
  NorvTolmLog_LoggerPrintA(logger.logger(), NORV_TOLM_LOG_INFO, "%s", "dropped");
  SUCCEED();
}

}  // namespace
