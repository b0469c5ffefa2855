// Every program with a command line, run as a user would: --help prints what the program is
// for, its usage and the environment it reads on standard output and exits 0; no arguments or a
// bad argument says what is wrong on standard error with a non-zero exit; failed operations name
// the operation, the object and the system's message with its number.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;

// Tells the test which captured output must carry the expected text: kOut selects standard output,
// and kErr selects standard error.
enum class Stream { kOut, kErr };

// One row of the table, and so one test. GoogleTest wants each name to be unique and made of
// letters, digits and underscores, because it becomes part of the full test name. Only setUp has a
// default, so a row that needs no preparation ends after its mentions.
struct Case {
  const char* name;  // the test's name
  const char* program;
  std::vector<std::string> arguments;
  int exitCode;   // -1: any non-zero code
  Stream stream;  // where the text must be; the other stream stays empty
  std::vector<std::string> mentions;
  std::vector<std::string> setUp = {};  // reg commands run first (a key in one view)
};

// GoogleTest prints the parameter when it lists or fails a test. With this operator it shows the
// row's name instead of the bytes of the struct. It must stay in the same namespace as Case to be
// found.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// Mostly, 2 is expected for a command line the program cannot use and 1 for an operation that
// failed, but reg's bad key name or data and Garrow's bad options also expect 1. Mentions are
// matched as substrings, so a row can stop in the middle of a message, as "(error 1060: " does,
// and leave the rest of the wording open.
const Case kCases[] = {
    // --help
    {"machine_help",
     "machine",
     {"--help"},
     0,
     Stream::kOut,
     {"machine root", "usage:", "TOLM_ROOT"}},
    {"reg_help", "reg", {"--help"}, 0, Stream::kOut, {"registry", "usage:", "TOLM_ROOT"}},
    {"wts_help", "wts", {"--help"}, 0, Stream::kOut, {"session table", "usage:", "TOLM_ROOT"}},
    {"scm_help", "scm", {"--help"}, 0, Stream::kOut, {"service manager", "usage:", "TOLM_ROOT"}},
    {"dumpread_help",
     "dumpread",
     {"--help"},
     0,
     Stream::kOut,
     {"crash dump", "usage:", "environment"}},
    {"stress_help",
     "norv_logging_stress",
     {"--help"},
     0,
     Stream::kOut,
     {"log", "usage:", "TOLM_ROOT"}},
    {"older_stress_help",
     "norv_logging_older_stress",
     {"--help"},
     0,
     Stream::kOut,
     {"older logging generation", "usage:", "TOLM_ROOT"}},
    {"garrow_help", "Garrow", {"--help"}, 0, Stream::kOut, {"plug-in host", "usage:", "TOLM_ROOT"}},
    // No arguments. The stress programs run their default stress without arguments (a valid run
    // of some seconds, which the logging tests cover).
    {"machine_none", "machine", {}, 2, Stream::kErr, {"no command given", "--help"}},
    {"reg_none", "reg", {}, 2, Stream::kErr, {"no command given", "--help"}},
    {"wts_none", "wts", {}, 2, Stream::kErr, {"no command given", "--help"}},
    {"scm_none", "scm", {}, 2, Stream::kErr, {"no command given", "--help"}},
    {"dumpread_none", "dumpread", {}, 2, Stream::kErr, {"no dump file given", "usage:"}},
    {"garrow_none",
     "Garrow",
     {},
     2,
     Stream::kErr,
     {"error 1063: The service process could not connect to the service controller.",
      "scm start hosterservice"}},
    // A bad argument.
    {"machine_bad", "machine", {"reboot"}, 2, Stream::kErr, {"unknown command 'reboot'"}},
    {"machine_extra",
     "machine",
     {"root", "extra"},
     2,
     Stream::kErr,
     {"unexpected argument 'extra'"}},
    {"reg_bad",
     "reg",
     {"query", "HKLM\\SOFTWARE", "/zz"},
     2,
     Stream::kErr,
     {"unknown option '/zz'"}},
    {"reg_bad_command", "reg", {"list"}, 2, Stream::kErr, {"unknown command 'list'"}},
    {"reg_bad_key", "reg", {"query", "HKXX\\Y"}, 1, Stream::kErr, {"'HKXX\\Y' is not a key name"}},
    {"reg_bad_data",
     "reg",
     {"add", "HKLM\\SOFTWARE\\T", "/v", "D", "/t", "REG_DWORD", "/d", "ten"},
     1,
     Stream::kErr,
     {"'ten' is not valid data for REG_DWORD"}},
    {"wts_bad", "wts", {"state", "x", "Active"}, 2, Stream::kErr, {"'x' is not a session id"}},
    {"wts_bad_command", "wts", {"login", "nobody"}, 2, Stream::kErr, {"unknown command 'login'"}},
    {"scm_bad", "scm", {"control", "svc", "abc"}, 2, Stream::kErr, {"'abc' is not a number"}},
    {"scm_bad_count", "scm", {"stop"}, 2, Stream::kErr, {"stop: wrong number of arguments"}},
    {"dumpread_bad",
     "dumpread",
     {"--bogus", "x.dmp"},
     2,
     Stream::kErr,
     {"unknown option '--bogus'"}},
    {"stress_bad",
     "norv_logging_stress",
     {"--lines", "many"},
     2,
     Stream::kErr,
     {"--lines: 'many' is not a number"}},
    {"stress_unknown",
     "norv_logging_stress",
     {"--fast"},
     2,
     Stream::kErr,
     {"unknown argument '--fast'"}},
    {"garrow_bad", "Garrow", {"-bogus"}, 1, Stream::kErr, {"unknown option '-bogus'"}},
    {"garrow_open_quote", "Garrow", {"-start:\"x"}, 1, Stream::kErr, {"double quote"}},
    // Failed operations: the operation, the object, and the system's text with its number.
    {"scm_shutdown_no_manager",
     "scm",
     {"shutdown"},
     1,
     Stream::kErr,
     {"scm: shutdown: the service manager is not running (error 1722: The RPC server is "
      "unavailable.)"}},
    {"scm_stop_no_manager",
     "scm",
     {"stop", "hosterservice"},
     1,
     Stream::kErr,
     {"stop hosterservice", "error 1722"}},
    {"scm_status_unknown_service",
     "scm",
     {"status", "nosuchservice"},
     1,
     Stream::kErr,
     {"status nosuchservice: no such service (error 1060: "}},
    {"wts_logon_root", "wts", {"logon", "root"}, 1, Stream::kErr, {"'root' is root", "session 0"}},
    {"reg_import_missing_file",
     "reg",
     {"import", "/nonexistent.reg"},
     1,
     Stream::kErr,
     {"import /nonexistent.reg: cannot open the file: No such file or directory"}},
    {"reg_import_not_a_file",
     "reg",
     {"import", "/dev/null/x.reg"},
     1,
     Stream::kErr,
     {"import /dev/null/x.reg: cannot open the file"}},
    {"reg_query_missing_key",
     "reg",
     {"query", "HKLM\\SOFTWARE\\Norvane\\Missing"},
     1,
     Stream::kErr,
     {"query HKLM\\SOFTWARE\\Norvane\\Missing (64-bit view): the key does not exist (error 2: "
      "The system cannot find the file specified.)"}},
    {"reg_query_key_of_other_view",
     "reg",
     {"query", "HKLM\\SOFTWARE\\Norvane\\Only32"},
     1,
     Stream::kErr,
     {"query HKLM\\SOFTWARE\\Norvane\\Only32 (64-bit view)", "it exists in the 32-bit view",
      "/reg:32"},
     {"add HKLM\\SOFTWARE\\Norvane\\Only32 /v A /d 1 /reg:32 /f"}},
    {"reg_query_missing_value",
     "reg",
     {"query", "HKLM\\SOFTWARE\\Norvane\\Only32", "/v", "B", "/reg:32"},
     1,
     Stream::kErr,
     {"(32-bit view): the key has no value 'B' (error 2: "},
     {"add HKLM\\SOFTWARE\\Norvane\\Only32 /v A /d 1 /reg:32 /f"}},
    {"dumpread_missing_file",
     "dumpread",
     {"/nonexistent.dmp"},
     1,
     Stream::kErr,
     {"cannot open /nonexistent.dmp: No such file or directory"}},
    {"dumpread_not_a_file",
     "dumpread",
     {"/dev/zero"},
     1,
     Stream::kErr,
     {"/dev/zero is not a regular file"}},
};

// WithParamInterface adds GetParam to a fixture that already takes its base from MachineTest. Each
// row runs as its own test with a fresh fixture object.
class ProgramCommandLine : public win32::testing::MachineTest,
                           public ::testing::WithParamInterface<Case> {
 protected:
  using Result = win32::testing::ProgramRun;

  // The set-up commands and the program under test both start here, so they run under the same
  // conditions. The test reads exitCode, out and err from the result.
  Result Run(const std::string& program, const std::vector<std::string>& arguments) {
    return win32::testing::RunProgram(program, arguments, {}, {}, 60000);
  }

  // Splits a set-up line at blanks (the set-up lines have no quoted arguments).
  static std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t start = 0;
    // Runs of blanks give no empty words. For "add  K" with two blanks, the first pass takes "add"
    // (0 to 3), the second finds a blank at its own start 4 and adds nothing, and the third takes
    // "K".
    while (start < line.size()) {
      size_t end = line.find(' ', start);
      // The last word has no blank after it, so it ends with the line. start then becomes size +
      // 1, which ends the loop.
      if (end == std::string::npos) end = line.size();
      if (end > start) words.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    return words;
  }
};

// Runs the row's set-up, then the program, and checks in turn the exit code, the text on the
// expected stream, the silence of the other one and the prefix of an error line.
TEST_P(ProgramCommandLine, SaysWhatIsWrongOnTheRightStream) {
  const Case& c = GetParam();
  const fs::path program = fs::path(TOLM_BIN_DIR) / c.program;
  // A program that was not built skips its rows instead of failing them. The rows with set-up
  // lines are for reg itself, so this check also covers the tool that the set-up runs.
  if (!fs::exists(program)) {
    GTEST_SKIP() << c.program << " is not part of this build";
  }
  for (const std::string& line : c.setUp) {
    Result setUp = Run((fs::path(TOLM_BIN_DIR) / "reg").string(), Words(line));
    // ASSERT ends the test here, because the row means nothing without its key. If Only32 were not
    // added in the 32-bit view, for example, the 64-bit query could not report that it exists
    // there.
    ASSERT_EQ(setUp.exitCode, 0) << line << ": " << setUp.err;
  }
  Result r = Run(program.string(), c.arguments);
  if (c.exitCode >= 0) {
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  } else {
    // The code must be greater than 0, not just different from it, so a negative result does not
    // count as an error exit.
    EXPECT_GT(r.exitCode, 0) << r.out << r.err;
  }
  const std::string& text = c.stream == Stream::kOut ? r.out : r.err;
  const std::string& other = c.stream == Stream::kOut ? r.err : r.out;
  // EXPECT lets the loop go on, so one run reports every missing mention together with the full
  // text.
  for (const std::string& mention : c.mentions)
    EXPECT_NE(text.find(mention), std::string::npos) << "'" << mention << "' not in:\n" << text;
  // A warning on standard error during --help, or part of a result on standard output before an
  // error, fails here.
  EXPECT_EQ(other, "") << "the other stream";
  // A line a person can read: the program's name leads every error line.
  if (c.stream == Stream::kErr && c.exitCode != 0) {
    // rfind with position 0 can match only at the very start, so this is a test for a prefix. The
    // program was started by its full path but must show its bare name, as in "scm: shutdown:
    // ...".
    EXPECT_EQ(text.rfind(std::string(c.program) + ": ", 0), 0u) << text;
  }
}

// Without the name function the tests would be numbered by their place in the table. With it, a
// single row can be picked by name in a filter, and adding rows does not rename the others.
INSTANTIATE_TEST_SUITE_P(Programs, ProgramCommandLine, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
