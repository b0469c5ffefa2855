// kavo: shows the engine service's state, settings and command log, publishes events, sets engine
// status records and settings, scripts faults, quarantines and lists files, and writes the test
// files that the engine's default databases match. Every command needs an administrator.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "arguments.h"
#include "client.h"
#include "kavoapi/kavoapi.h"
#include "samples.h"

namespace {

using nlohmann::json;

// main prints this text with fputs, not as a format string, so a percent sign added here needs no
// doubling. It goes to standard output for kHelp and to standard error for kUsage.
const char kUsage[] =
    "Usage: kavo COMMAND [ARGUMENTS]\n"
    "Shows and steers the scanning engine service of the machine root (TOLM_ROOT).\n"
    "  state                      connections, sessions, topics, tasks and faults (JSON)\n"
    "  log [N]                    the last N calls of the command log, one JSON line each\n"
    "  settings                   every setting (JSON)\n"
    "  publish TOPIC [TEXT] [--count N]\n"
    "                             sends TEXT (or no text) as an event under TOPIC, N times\n"
    "  engine ID STATUS [RECORD]  sets the status (and the members of the JSON RECORD) of an\n"
    "                             engine in kavo.stat.engine\n"
    "  set KEY JSON               sets a setting to a JSON value\n"
    "  fault [OPTIONS]            scripts a fault for the calls it matches:\n"
    "      --call NAME            a library call (ExecuteCommand, CreateScanningSession,\n"
    "                             GetSettingInt, ...)\n"
    "      --ctl N                a control id of ExecuteCommand\n"
    "      --method NAME          launches of a task method\n"
    "      --params JSON          only those of them whose parameters hold these values\n"
    "      --status CODE          answer CODE (decimal or 0x...) instead\n"
    "      --delay MS             answer MS milliseconds late\n"
    "      --drop MS              drop every connection and refuse new ones for MS ms\n"
    "      --event TYPE:JSON      a task event of the scripted task (repeatable)\n"
    "      --event-delay MS       wait before each following event\n"
    "      --complete JSON        the scripted task's completion text\n"
    "      --complete-delay MS    wait before the completion\n"
    "      --hold                 the scripted task runs until it is cancelled\n"
    "      --gate NAME            the scripted task completes once gate NAME is opened\n"
    "      --times N              the fault applies N times (default: always)\n"
    "  clear-faults               removes every scripted fault (and closes the gates)\n"
    "  open-gate NAME             lets the scripted tasks waiting on gate NAME complete\n"
    "  quarantine add PATH [--name NAME] [--type TYPE] [--time SECONDS]\n"
    "                             moves the file into the quarantine as found by NAME (default\n"
    "                             \"test\") of TYPE (virus, spyware or riskware; default virus),\n"
    "                             quarantined at SECONDS since 1970 (default now); prints its id\n"
    "  quarantine list            the quarantined items (JSON)\n"
    "  sample KIND PATH [--zip|--tgz]\n"
    "                             writes a test file that the default databases match: eicar,\n"
    "                             virus, spyware, riskware or archived (matched only inside an\n"
    "                             archive), as it is or inside a zip or tar.gz archive\n";

// Returns 1 so that callers can return the result straight as the exit code. The message goes
// through %s, so percent signs in a path or in the service's words print as they are.
int Fail(const std::string& message) {
  std::fprintf(stderr, "kavo: %s\n", message.c_str());
  return 1;
}

// One command is one exchange: the answer's "r" decides between a message with exit code 1 and the
// printing of the member that belongs to the op. The request must hold a string "op", because it
// is read below through a const reference, where a missing key is not added but breaks the JSON
// library's precondition.
int Send(const json& request) {
  json answer = kavo::client::Exchange("tool", request);
  // An answer without "r" counts as a connection error, so it is reported as a service that does
  // not run.
  uint32_t status = answer.value("r", NORVKAVO_CONNECTION_ERROR);
  if (status != NORVKAVO_OK) {
    std::string words = kavo::client::StatusText(status);
    if (status == NORVKAVO_CONNECTION_ERROR)
      words = "the engine service does not run (" + words + ")";
    // The service's own words follow the status text, as in "status text: detail". A refusal for
    // lack of rights shows the status text alone. "error" must be a string, since get throws for
    // another type.
    if (answer.contains("error") && status != NORVKAVO_ACCESS_DENIED)
      words += ": " + answer["error"].get<std::string>();
    return Fail(words);
  }
  // The op is taken from the request, not from the answer. An op that is not named in the chain
  // below, such as a setting change, prints nothing and still exits with 0.
  std::string op = request["op"];
  if (op == "log") {
    // get gives the bare text of a line, where dump would put quotes around it and escape the
    // quotes inside it.
    for (const json& line : answer["lines"]) std::printf("%s\n", line.get<std::string>().c_str());
  } else if (op == "state") {
    // The status and the id are removed first, so that the printed object holds just the remaining
    // members.
    answer.erase("r");
    answer.erase("id");
    std::printf("%s\n", answer.dump(2).c_str());
  } else if (op == "settings") {
    std::printf("%s\n", answer["settings"].dump(2).c_str());
  } else if (op == "quarantine-add") {
    // Printed on one line without indentation; an id that is a JSON string keeps its quotes.
    std::printf("%s\n", answer["qrid"].dump().c_str());
  } else if (op == "quarantine-list") {
    std::printf("%s\n", answer["quartool"].dump(2).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kavo_tool::Command command;
  std::string error;
  // Parsing comes first and needs no service. The other three results return inside the switch, so
  // the code after it runs only for kRun, when the command is filled in.
  switch (kavo_tool::ParseArguments(argc, argv, &command, &error)) {
    case kavo_tool::Parsed::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case kavo_tool::Parsed::kUsage:
      // The error may be empty here, as when the command line names no command; then the usage
      // stands alone.
      if (!error.empty()) std::fprintf(stderr, "kavo: %s\n", error.c_str());
      std::fputs(kUsage, stderr);
      return 2;
    case kavo_tool::Parsed::kFail:
      return Fail(error);
    case kavo_tool::Parsed::kRun:
      break;
  }
  // A sample is made in this process and sends no request, so it works while the service is down.
  if (command.kind == kavo_tool::Command::Kind::kSample) {
    if (!kavo::samples::Write(command.sampleKind, command.container, command.samplePath, &error))
      return Fail(error);
    return 0;
  }
  return Send(command.request);
}
