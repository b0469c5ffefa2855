// The scanner's entry: logging, crash dumps and the console mirror, the command line, the client
// libraries, and the exit code that callers read. Runs on the main thread, once per process.
#pragma once

// The exit codes of the scanner.
namespace TavrelExitCode {
constexpr int Success = 0;
constexpr int InvalidArgument = 1;
constexpr int Failed = 2;
constexpr int InfectionsFound = 3;
constexpr int Skipped = 4;
constexpr int Aborted = 5;
}  // namespace TavrelExitCode

int TavrelMain(int argc, char** argv);
