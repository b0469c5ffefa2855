// Fuzz target of the machine tools' argument handling (reg, eventlog, scm, wts, flyer, trellan,
// jelko, dumpread, machine, Telvis): the first byte picks the tool, the rest is its arguments
// separated by NUL bytes. Every command line is read as a command or refused with a message, never
// a crash; what the tools then derive from the arguments (keys, value bytes, filters, numbers,
// paths) reads the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dumpread/arguments.h"
#include "jelkoapi/tools/jelko/arguments.h"
#include "marrick/tool/arguments.h"
#include "telvis/src/arguments.h"
#include "trellan/tools/trellan/arguments.h"
#include "win32/tools/eventlog/arguments.h"
#include "win32/tools/machine/arguments.h"
#include "win32/tools/reg/arguments.h"
#include "win32/tools/scm/arguments.h"
#include "win32/tools/wts/arguments.h"

namespace {

// Aborts instead of using assert, so a broken expectation stops the fuzzer in builds with NDEBUG
// too.
void Check(bool condition) {
  if (!condition) std::abort();
}

// Follows reg's own path: parse the line, split the first positional as a key, then, for an add,
// turn the type name and data into value bytes. A refusal at any step ends the run quietly, but a
// refused command line must come with a message.
void Reg(std::vector<char*>& argv) {
  if (argv.size() < 2) return;
  reg_tool::Command command;
  reg_tool::Options options;
  std::string error;
  if (!reg_tool::ParseArguments(static_cast<int>(argv.size()), argv.data(), &command, &options,
                                &error)) {
    Check(!error.empty());
    return;
  }
  if (!options.positional.empty()) {
    HKEY root = nullptr;
    std::u16string subKey;
    // The result is ignored: a key that doesn't parse is as acceptable as one that does, as long
    // as the call returns.
    reg_tool::ParseKey(options.positional[0], &root, &subKey);
  }
  if (command != reg_tool::Command::kAdd) return;
  std::optional<DWORD> type = reg_tool::TypeFromName(options.type);
  if (!type) return;
  std::vector<BYTE> bytes;
  if (!reg_tool::EncodeData(*type, options.data.value_or(""), options.separator, &bytes)) return;
  // Numeric types have a fixed width whatever the text was, so "1" and "4294967295" must both give
  // 4 bytes if they are accepted as a DWORD.
  if (*type == REG_DWORD || *type == REG_DWORD_BIG_ENDIAN) Check(bytes.size() == 4);
  if (*type == REG_QWORD) Check(bytes.size() == 8);
}

void Eventlog(const std::vector<std::string>& args) {
  win32::eventlog::Filter filter;
  bool asJson = false;
  std::string error;
  if (!eventlog_tool::ParseQueryOptions(args, &filter, &asJson, &error)) Check(!error.empty());
}

// The number, event and hex readers run on each argument even when the command line was refused,
// so they also see text the parser would have stopped.
void Scm(std::vector<char*>& argv, const std::vector<std::string>& args) {
  if (argv.size() >= 2) {
    scm_tool::Command command;
    std::string error;
    if (!scm_tool::ParseArguments(static_cast<int>(argv.size()), argv.data(), &command, &error))
      Check(!error.empty());
  }
  for (const std::string& arg : args) {
    scm_tool::ParseNumber(arg.c_str());
    scm_tool::SessionEvent(arg.c_str());
    // Two digits make one byte: "0aff" gives 2 bytes and 2 * 2 == 4. Accepting "abc" would fail
    // here, since no byte count doubles to 3.
    if (auto bytes = scm_tool::ParseHex(arg.c_str())) Check(bytes->size() * 2 == arg.size());
  }
}

void Wts(std::vector<char*>& argv) {
  if (argv.size() < 2) return;
  wts_tool::Command command;
  std::string error;
  if (!wts_tool::ParseArguments(static_cast<int>(argv.size()), argv.data(), &command, &error)) {
    Check(!error.empty());
    return;
  }
  using Verb = wts_tool::Command::Verb;
  // These three verbs may leave the session unset; an accepted command with another verb must
  // carry one.
  if (command.verb != Verb::kList && command.verb != Verb::kReset && command.verb != Verb::kLogon)
    Check(command.session.has_value());
}

void Flyer(std::vector<char*>& argv) {
  if (argv.size() < 2) return;
  flyer_tool::Command command;
  std::string error;
  if (!flyer_tool::ParseArguments(static_cast<int>(argv.size()), argv.data(), &command, &error)) {
    Check(!error.empty());
    return;
  }
  Check(command.button >= 0 && command.button <= 4);
}

void Trellan(std::vector<char*>& argv) {
  trellan_tool::Command command;
  std::string error;
  if (!trellan_tool::ParseArguments(static_cast<int>(argv.size()), argv.data(), &command, &error)) {
    Check(!error.empty());
    return;
  }
  if (command.verb != trellan_tool::Command::Verb::kHelp) Check(command.id != 0);
}

void Numbers(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // 0xFFFFFFFF must never come back as a parsed id, so "4294967295" has to yield no value.
    if (auto id = wts_tool::ParseId(arg.c_str())) Check(*id != 0xFFFFFFFFu);
    if (auto n = flyer_tool::Number(arg, -1, 1000)) Check(*n >= -1 && *n <= 1000);
    uint32_t op = 0;
    // op starts at 0, so a parser that returns true without setting it is caught too.
    if (trellan_tool::ParseOperator(arg, op)) Check(op != 0);
  }
}

// Needs two arguments; a missing third is passed as nullptr, which differs from a third that is
// present but empty. Further ones are ignored.
void Jelko(const std::vector<std::string>& args) {
  if (args.size() < 2) return;
  uint32_t version = 0;
  std::optional<std::filesystem::path> source;
  std::string error;
  if (!jelko_tool::ParseAddArguments(args[0], args[1], args.size() > 2 ? args[2].c_str() : nullptr,
                                     &version, &source, &error))
    Check(!error.empty());
}

// No Request is passed, so the parser checks mode, paths and line but skips copying them out.
void Machine(std::vector<char*>& argv) {
  std::string error;
  if (machine_tool::ParseArguments(static_cast<int>(argv.size()), argv.data(), &error) ==
      machine_tool::Command::kBad)
    Check(!error.empty());
  telvis::AsksForHelp(static_cast<int>(argv.size()), argv.data());
}

// Only a kRun result is checked: it must name a path. Other results may leave both path and error
// empty.
void Dumpread(std::vector<char*>& argv) {
  norv::crashdump::PrintOptions options;
  std::string path;
  std::string error;
  if (dumpread::ParseArguments(static_cast<int>(argv.size()), argv.data(), &options, &path,
                               &error) == dumpread::Parsed::kRun)
    Check(!path.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The arguments as the program gets them: NUL-terminated strings after the program's name.
  std::vector<std::string> args(1);
  // Each NUL starts a new argument, so after the first byte "a\0\0b" gives "a", "" and "b", and a
  // trailing NUL adds an empty last one. A one-byte input still gives a single empty argument.
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<std::string> line{"tool"};
  line.insert(line.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in `line`, which must not be changed or resized from here
  // on.
  for (std::string& arg : line) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Keeps the null out of argv.size(), which the functions above pass as argc.
  argv.pop_back();
  // Byte 13 picks case 3, and only remainder 9 reaches the default. Changing the divisor or the
  // case order gives saved corpus inputs a different tool.
  switch (data[0] % 10) {
    case 0:
      Reg(argv);
      break;
    case 1:
      Eventlog(args);
      break;
    case 2:
      Scm(argv, args);
      break;
    case 3:
      Jelko(args);
      break;
    case 4:
      Dumpread(argv);
      break;
    case 5:
      Machine(argv);
      break;
    case 6:
      Wts(argv);
      break;
    case 7:
      Flyer(argv);
      break;
    case 8:
      Trellan(argv);
      break;
    default:
      Numbers(args);
      break;
  }
  return 0;
}
