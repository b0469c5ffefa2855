// The program Tavrel run as its callers run it, on fresh machine roots: command lines that ask for
// nothing or are wrong, and a missing client library. Scans themselves, which need the engine,
// are run by scan_run_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tavrel_test_support.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using tavrel_test::Count;
using tavrel_test::ReadLogs;

constexpr char kNothingToDo[] = "Nothing to do.";
constexpr char kHelpLine[] = "Runs a scan optimized for scheduled scanning.";

class TavrelProgramTest : public win32::testing::MachineTest {
 protected:
  // Runs the program with the loader's record of the files it loads kept in the root.
  win32::testing::ProgramRun Run(const std::vector<std::string>& arguments,
                                 const std::string& program = TAVREL_PATH,
                                 std::vector<std::string> env = {}) {
    fs::path trace = root() / "loader";
    fs::create_directories(trace);
    loaderTrace_ = trace / "files";
    program_ = program;
    env.push_back("LD_DEBUG=files");
    env.push_back("LD_DEBUG_OUTPUT=" + loaderTrace_.string());
    win32::testing::ChildOptions options;
    options.extraEnv = env;
    return win32::testing::RunProgram(program, arguments, options);
  }

  // The loader's record of the last run's program: every library it loaded, with its path. The
  // runs of a test each leave a file; what a starter loaded before it became the program is left
  // out.
  std::string LoadedFiles() {
    std::string all;
    for (const auto& entry : fs::directory_iterator(loaderTrace_.parent_path())) {
      std::ifstream in(entry.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size_t start = text.find("needed by " + program_);
      if (start != std::string::npos) all += text.substr(start);
    }
    return all;
  }

  static bool Loaded(const std::string& files, const std::string& library) {
    return files.find("/" + library + ".so") != std::string::npos;
  }

  fs::path loaderTrace_;
  std::string program_;
};

TEST_F(TavrelProgramTest, ACommandLineThatAsksForNoScanPrintsTheHelpAndLoadsNoLibrary) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-d"}, {"-c"}, {"-f"}, {"-r", "out.txt"}, {"C:\\Scan\\here"}, {"-d", "-c", "-f"},
  };
  for (const auto& arguments : cases) {
    std::string shown = arguments.empty() ? "(none)" : arguments.front();
    auto run = Run(arguments);
    EXPECT_EQ(run.exitCode, 0) << shown << run.err;
    EXPECT_EQ(run.out.rfind(std::string(kNothingToDo) + "\n", 0), 0u) << shown << run.out;
    EXPECT_NE(run.out.find(kHelpLine), std::string::npos) << shown << run.out;
    std::string files = LoadedFiles();
    EXPECT_TRUE(Loaded(files, "win32")) << shown << files;
    for (const char* library : {"Bexlo", "Ostrel_32", "Keltra_32"})
      EXPECT_FALSE(Loaded(files, library)) << shown << " loaded " << library;
  }
  // What the console showed is in the log, line by line.
  EXPECT_NE(ReadLogs("Tavrel").find(kNothingToDo), std::string::npos);
}

TEST_F(TavrelProgramTest, TheHelpOptionPrintsTheUsageAloneAndScansNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--help"}, {"-?"}, {"-t", "C:\\Scan", "--help"}, {"-s", "-h"}};
  for (const auto& arguments : cases) {
    std::string shown = arguments.back();
    auto run = Run(arguments);
    EXPECT_EQ(run.exitCode, 0) << shown << run.err;
    EXPECT_EQ(run.out.rfind("Usage: ", 0), 0u) << shown << run.out;
    EXPECT_NE(run.out.find(kHelpLine), std::string::npos) << shown << run.out;
    EXPECT_NE(run.out.find("Displays this help."), std::string::npos) << shown << run.out;
    EXPECT_EQ(run.out.find(kNothingToDo), std::string::npos) << shown << run.out;
    EXPECT_EQ(run.err, "") << shown;
    for (const char* library : {"Bexlo", "Ostrel_32", "Keltra_32"})
      EXPECT_FALSE(Loaded(LoadedFiles(), library)) << shown << " loaded " << library;
  }
}

TEST_F(TavrelProgramTest, AnEmptyValueOrABadOptionIsAnInvalidArgument) {
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{"-t", ""}, "Please set a value for target.\n"},
      {{"-s", "--target="}, "Please set a value for target.\n"},
      {{"-c", "-r", ""}, "Please set a value for report.\n"},
      {{"--bogus"}, "Unknown option 'bogus'.\n"},
      {{"-s", "-x"}, "Unknown option 'x'.\n"},
      {{"-t"}, "Missing value after '-t'.\n"},
      {{"--sched=yes"}, "Unexpected value after '--sched'.\n"},
  };
  for (const auto& c : cases) {
    auto run = Run(c.arguments);
    EXPECT_EQ(run.exitCode, 1) << c.arguments.front() << run.out << run.err;
    EXPECT_EQ(run.out.rfind(c.message, 0), 0u) << run.out;
    EXPECT_NE(run.out.find(kHelpLine), std::string::npos) << run.out;
  }
}

TEST_F(TavrelProgramTest, AMissingDataPipelineClientEndsTheRunBeforeTheSettingsClient) {
  // A copy of the program in a folder of its own, so that the libraries beside the build's program
  // are not found there; the map has the messaging library and the settings client only.
  fs::path folder = root() / "drive_c/Program Files/Norvane/Scanner";
  fs::create_directories(folder);
  fs::copy_file(TAVREL_PATH, folder / "Tavrel");
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
  std::string libraries = fs::path(TAVREL_PATH).parent_path().string();

  auto run = Run({"-s", "-f"}, (folder / "Tavrel").string(), {"LD_LIBRARY_PATH=" + libraries});
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_EQ(run.out, "");
  std::string log = ReadLogs("Tavrel");
  EXPECT_EQ(Count(log, "DelayLoads"), 1u) << log;
  EXPECT_NE(log.find("DelayLoads: Failed to delay load api Ostrel_32.dll. Error: 1"),
            std::string::npos)
      << log;
  std::string files = LoadedFiles();
  EXPECT_TRUE(Loaded(files, "Bexlo")) << files;
  EXPECT_FALSE(Loaded(files, "Keltra_32"));
}

}  // namespace
