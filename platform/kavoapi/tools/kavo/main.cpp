// kavo: shows the engine service's state, settings and command log, publishes events, sets engine
// status records and settings, scripts faults, quarantines and lists files, and writes the test
// files that the engine's default databases match. Every command needs an administrator.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client.h"
#include "kavoapi/kavoapi.h"
#include "samples.h"

namespace {

using nlohmann::json;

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

int Fail(const std::string& message) {
  std::fprintf(stderr, "kavo: %s\n", message.c_str());
  return 1;
}

json ParseJson(const std::string& text, bool* ok) {
  json value = json::parse(text, nullptr, false);
  *ok = !value.is_discarded();
  return value;
}

bool ParseNumber(const std::string& text, long long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtoll(text.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

int Send(const json& request) {
  json answer = kavo::client::Exchange("tool", request);
  uint32_t status = answer.value("r", NORVKAVO_CONNECTION_ERROR);
  if (status != NORVKAVO_OK) {
    std::string words = kavo::client::StatusText(status);
    if (status == NORVKAVO_CONNECTION_ERROR)
      words = "the engine service does not run (" + words + ")";
    if (answer.contains("error") && status != NORVKAVO_ACCESS_DENIED)
      words += ": " + answer["error"].get<std::string>();
    return Fail(words);
  }
  std::string op = request["op"];
  if (op == "log") {
    for (const json& line : answer["lines"]) std::printf("%s\n", line.get<std::string>().c_str());
  } else if (op == "state") {
    answer.erase("r");
    answer.erase("id");
    std::printf("%s\n", answer.dump(2).c_str());
  } else if (op == "settings") {
    std::printf("%s\n", answer["settings"].dump(2).c_str());
  } else if (op == "quarantine-add") {
    std::printf("%s\n", answer["qrid"].dump().c_str());
  } else if (op == "quarantine-list") {
    std::printf("%s\n", answer["quartool"].dump(2).c_str());
  }
  return 0;
}

int Fault(const std::vector<std::string>& args) {
  json fault = json::object();
  json events = json::array();
  long long eventDelay = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string text;
    long long number = 0;
    bool ok = true;
    if (option == "--hold") {
      fault["hold"] = true;
      continue;
    }
    if (!value(&text)) return Fail(option + " needs a value");
    if (option == "--call") {
      fault["call"] = text;
    } else if (option == "--method") {
      fault["method"] = text;
    } else if (option == "--params") {
      json params = ParseJson(text, &ok);
      if (!ok || !params.is_object()) return Fail("--params needs a JSON object");
      fault["params"] = params;
    } else if (option == "--complete") {
      json completion = ParseJson(text, &ok);
      if (!ok || !completion.is_object()) return Fail("--complete needs a JSON object");
      fault["complete"] = completion;
    } else if (option == "--gate") {
      fault["gate"] = text;
    } else if (option == "--event") {
      size_t colon = text.find(':');
      if (colon == std::string::npos || !ParseNumber(text.substr(0, colon), &number) || number < 0)
        return Fail("--event needs TYPE:JSON");
      json event = {{"type", number}, {"text", text.substr(colon + 1)}};
      if (eventDelay > 0) event["delay"] = eventDelay;
      events.push_back(event);
    } else if (ParseNumber(text, &number) && number >= 0) {
      if (option == "--ctl")
        fault["ctl"] = number;
      else if (option == "--status")
        fault["status"] = number;
      else if (option == "--delay")
        fault["delay"] = number;
      else if (option == "--drop")
        fault["drop"] = number;
      else if (option == "--event-delay")
        eventDelay = number;
      else if (option == "--complete-delay")
        fault["complete_delay"] = number;
      else if (option == "--times" && number > 0)
        fault["times"] = number;
      else
        return Fail("unknown option " + option);
    } else {
      return Fail("unknown option or bad number: " + option + " " + text);
    }
  }
  if (!events.empty()) fault["events"] = events;
  return Send({{"op", "fault"}, {"fault", fault}});
}

int Quarantine(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "list") return Send({{"op", "quarantine-list"}});
  if (args.size() < 2 || args[0] != "add") return Fail("quarantine needs add PATH ... or list");
  std::error_code error;
  // Made absolute by words only: the engine walks the folders itself and follows no link.
  std::filesystem::path path = std::filesystem::absolute(args[1], error);
  if (error) return Fail("cannot make " + args[1] + " absolute");
  json request = {{"op", "quarantine-add"},
                  {"path", path.lexically_normal().string()},
                  {"iname", "test"},
                  {"itype", "virus"}};
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (i + 1 >= args.size()) return Fail(option + " needs a value");
    const std::string& value = args[++i];
    long long number = 0;
    if (option == "--name")
      request["iname"] = value;
    else if (option == "--type")
      request["itype"] = value;
    else if (option == "--time" && ParseNumber(value, &number) && number >= 0)
      request["time"] = number;
    else if (option == "--hold")
      request["hold"] = value;  // for tests: "copied" or "committed"
    else
      return Fail("unknown option or bad value: " + option + " " + value);
  }
  return Send(request);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "state" || command == "settings" || command == "clear-faults") {
    if (args.size() != 1) return Fail(command + " takes no arguments");
    return Send({{"op", command}});
  }
  if (command == "open-gate") {
    if (args.size() != 2) return Fail("open-gate takes a gate name");
    return Send({{"op", "open-gate"}, {"gate", args[1]}});
  }
  if (command == "log") {
    long long count = 1000;
    if (args.size() > 2 || (args.size() == 2 && (!ParseNumber(args[1], &count) || count <= 0)))
      return Fail("log takes a positive count");
    return Send({{"op", "log"}, {"n", count}});
  }
  if (command == "publish") {
    long long count = 1;
    if (args.size() >= 4 && args[args.size() - 2] == "--count") {
      if (!ParseNumber(args.back(), &count) || count <= 0)
        return Fail("--count needs a positive number");
      args.resize(args.size() - 2);
    }
    if (args.size() < 2 || args.size() > 3) return Fail("publish needs TOPIC [TEXT] [--count N]");
    json request = {{"op", "publish"}, {"topic", args[1]}, {"count", count}};
    if (args.size() == 3) request["text"] = args[2];
    return Send(request);
  }
  if (command == "engine") {
    long long id = 0;
    long long status = 0;
    if (args.size() < 3 || args.size() > 4 || !ParseNumber(args[1], &id) ||
        !ParseNumber(args[2], &status))
      return Fail("engine needs ID STATUS [RECORD]");
    json request = {{"op", "engine"}, {"engine", id}, {"status", status}};
    if (args.size() == 4) {
      bool ok = true;
      json record = ParseJson(args[3], &ok);
      if (!ok || !record.is_object()) return Fail("the record must be a JSON object");
      request["record"] = record;
    }
    return Send(request);
  }
  if (command == "set") {
    bool ok = true;
    if (args.size() != 3) return Fail("set needs KEY JSON");
    json value = ParseJson(args[2], &ok);
    if (!ok) return Fail("the value is not JSON");
    return Send({{"op", "setting"}, {"key", args[1]}, {"value", value}});
  }
  if (command == "sample") {
    if (args.size() < 3 || args.size() > 4) return Fail("sample needs KIND PATH [--zip|--tgz]");
    kavo::samples::Container container = kavo::samples::Container::kNone;
    if (args.size() == 4) {
      if (args[3] == "--zip")
        container = kavo::samples::Container::kZip;
      else if (args[3] == "--tgz")
        container = kavo::samples::Container::kTarGz;
      else
        return Fail("unknown option " + args[3]);
    }
    std::string error;
    if (!kavo::samples::Write(args[1], container, args[2], &error)) return Fail(error);
    return 0;
  }
  if (command == "fault") return Fault(std::vector<std::string>(args.begin() + 1, args.end()));
  if (command == "quarantine")
    return Quarantine(std::vector<std::string>(args.begin() + 1, args.end()));
  std::fprintf(stderr, "kavo: unknown command %s\n%s", command.c_str(), kUsage);
  return 2;
}
