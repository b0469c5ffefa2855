// trabo: the software updater's stand-in. As the system account it watches the start keys of the
// updater's two remote operations (scan for updates, install updates) through the settings client
// and answers every new start value as the updater would: it runs the operation as scripted, writes
// the result text and then acknowledges by writing the start value back to the operation's ack
// key. A script (C:\ProgramData\Norvane\Trabo\<operation>.json of the machine, read per
// operation) may change the result, take time, leave the acknowledgement out, write another value
// or a string, or write the result after the acknowledgement, so that tests can play a faulty
// updater. Without a script it answers "success" at once.
// Threads: the settings client's notification thread only queues start values; one worker runs
// the operations in order; the main thread takes SIGINT and SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "keltra/zendra_api.h"
#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "status_side.h"
#include "win32/path.h"
#include "win32/sync.h"

namespace {

using nlohmann::json;
using norv::logging::LogMessage;

constexpr char16_t kPrefix[] = u"trabo";
// How long a refused connection to the store waits before the next try.
constexpr DWORD kRetryMs = 1000;
// The longest scripted duration: an hour.
constexpr int64_t kLongestDurationMs = 60 * 60 * 1000;
// The longest update list shown in the log.
constexpr size_t kLongestShownText = 4096;

struct Operation {
  const char* name;  // also the script's file name
  const char16_t* startKey;
  const char16_t* ackKey;
  const char16_t* resultKey;
  const char16_t* paramsKey;  // empty when the operation has no params
};

const Operation kOperations[] = {
    {"scan", u"windows.software_updater.remote_operations.scan_for_updates.start",
     u"windows.software_updater.remote_operations.scan_for_updates.ack",
     u"windows.software_updater.remote_operations.scan_for_updates.result", u""},
    {"install", u"windows.software_updater.remote_operations.install_updates.start",
     u"windows.software_updater.remote_operations.install_updates.ack",
     u"windows.software_updater.remote_operations.install_updates.result",
     u"windows.software_updater.remote_operations.install_updates.updates_to_install"},
};

// How one operation is answered.
struct Script {
  std::optional<std::string> result = std::string("success");  // none: no result is written
  int64_t durationMs = 0;
  std::string ack = "start";  // "start", "none", "other" (the start value - 1), "string"
  bool resultAfterAck = false;
  bool reportSteps = false;  // install: report its steps through the status handler
};

// Outside text for one log line: bounded, control characters shown as '?'.
std::u16string Printable(const std::u16string& text) {
  std::u16string shown = text.substr(0, kLongestShownText);
  for (char16_t& c : shown)
    if (c < 0x20 || c == 0x7f) c = u'?';
  return shown;
}

std::u16string Wide(const std::string& text) { return NorvString::Utf8ToWide(text); }

// The script of an operation; the default one when there is none. A script that another account
// could have written or changed, or that does not parse, is refused with an error line and the
// default answer is given.
Script ReadScript(const Operation& operation) {
  Script script;
  const std::u16string windowsPath =
      u"C:\\ProgramData\\Norvane\\Trabo\\" + Wide(operation.name) + u".json";
  auto path = win32::ToPosixPath(windowsPath);
  if (!path) return script;
  struct stat info {};
  if (::lstat(path->c_str(), &info) != 0) return script;
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
        << u"Script " << windowsPath
        << u" refused: not a regular file of this account that only it may change";
    return script;
  }
  std::ifstream in(*path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    const json document = NorvJson::ParseOrThrow(text);
    if (!document.is_object()) throw std::runtime_error("not an object");
    if (document.contains("result")) {
      const json& result = document["result"];
      if (result.is_null())
        script.result.reset();
      else
        script.result = result.get<std::string>();
    }
    script.durationMs = document.value("duration_ms", int64_t{0});
    if (script.durationMs < 0 || script.durationMs > kLongestDurationMs)
      throw std::runtime_error("duration_ms out of range");
    script.ack = document.value("ack", std::string("start"));
    if (script.ack != "start" && script.ack != "none" && script.ack != "other" &&
        script.ack != "string")
      throw std::runtime_error("unknown ack " + script.ack);
    script.resultAfterAck = document.value("result_after_ack", false);
    script.reportSteps = document.value("report_steps", false);
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
        << u"Script " << windowsPath << u" refused: " << error.what();
    return Script{};
  }
  return script;
}

class Updater {
 public:
  explicit Updater(HANDLE stop) : stop_(stop) {}
  ~Updater() {
    if (handle_ != nullptr) TolmZendra_CloseHandle(handle_);  // no callback runs after this
  }

  // Opens the machine's settings and subscribes both start keys, again every second until the
  // store answers or the stop event is set; false when stopped first.
  bool Connect() {
    for (;;) {
      int error = 0;
      if (handle_ == nullptr)
        handle_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"trabo", &error);
      if (handle_ != nullptr) {
        size_t subscribed = 0;
        for (const Operation& operation : kOperations) {
          error = TolmZendra_Subscribe(handle_, operation.startKey, &Updater::OnStart, this);
          if (error != 0) break;
          ++subscribed;
        }
        if (subscribed == std::size(kOperations)) return true;
        TolmZendra_CloseHandle(handle_);
        handle_ = nullptr;
      }
      if (!reported_) {
        LogMessage(NORV_TOLM_LOG_WARNING, kPrefix)
            << u"The settings store does not answer yet (" << TolmZendra_ErrorAsString(error)
            << u"); trying again every second";
        reported_ = true;
      }
      if (WaitForSingleObject(stop_, kRetryMs) != WAIT_TIMEOUT) return false;
    }
  }

  // An operation whose start value was written while no updater watched, and that no
  // acknowledgement as late answers, runs now.
  void TakeUnanswered() {
    for (const Operation& operation : kOperations) {
      int error = 0;
      if (TolmZendra_GetType(handle_, operation.startKey, &error) != TolmZendraType_Integer)
        continue;
      const int64_t start = TolmZendra_GetInt64(handle_, operation.startKey, 0, &error);
      if (error != 0) continue;
      const int64_t ack = TolmZendra_GetInt64(handle_, operation.ackKey, 0, &error);
      if (error == 0 && ack >= start) {
        std::lock_guard<std::mutex> guard(lock_);
        handled_[&operation - kOperations] = start;  // answered before
        continue;
      }
      Queue(operation, start);
    }
  }

  // Runs the queued operations one after another until the stop event.
  void Work() {
    for (;;) {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      auto [index, start] = queue_.front();
      queue_.pop_front();
      if (handled_[index] && *handled_[index] == start) continue;
      handled_[index] = start;
      guard.unlock();
      Run(kOperations[index], start);
    }
  }

  void Stop() {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    changed_.notify_all();
  }

 private:
  static void OnStart(const char16_t* path, int type, const void* value, void* context) {
    auto* self = static_cast<Updater*>(context);
    for (const Operation& operation : kOperations) {
      if (path == nullptr || std::u16string(path) != operation.startKey) continue;
      if (type != TolmZendraType_Integer || value == nullptr) {
        LogMessage(NORV_TOLM_LOG_WARNING, kPrefix)
            << u"Start value of " << operation.name << u" ignored: its type is " << type;
        return;
      }
      int64_t start = 0;
      std::memcpy(&start, value, sizeof start);
      self->Queue(operation, start);
    }
  }

  void Queue(const Operation& operation, int64_t start) {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.emplace_back(&operation - kOperations, start);
    changed_.notify_all();
  }

  void Run(const Operation& operation, int64_t start) {
    const Script script = ReadScript(operation);
    LogMessage(NORV_TOLM_LOG_INFO, kPrefix)
        << u"Operation " << operation.name << u" started, start value " << start;
    std::u16string updates;
    if (operation.paramsKey[0] != u'\0') {
      int error = 0;
      char16_t* list = TolmZendra_GetString(handle_, operation.paramsKey, u"", &error);
      updates = list != nullptr ? list : u"";
      if (list != nullptr) TolmZendra_FreeString(list);
      if (error == 0)
        LogMessage(NORV_TOLM_LOG_INFO, kPrefix)
            << u"Updates to install: \"" << Printable(updates) << u"\"";
      else
        LogMessage(NORV_TOLM_LOG_WARNING, kPrefix)
            << u"Updates to install cannot be read: " << TolmZendra_ErrorAsString(error);
    }
    if (script.durationMs > 0 &&
        WaitForSingleObject(stop_, static_cast<DWORD>(script.durationMs)) != WAIT_TIMEOUT) {
      LogMessage(NORV_TOLM_LOG_INFO, kPrefix)
          << u"Operation " << operation.name << u" stopped unanswered";
      return;
    }
    if (script.reportSteps)
      trabo::ReportInstallSteps(trabo::DefaultHandlerPath(), NorvString::WideToUtf8(updates));
    if (!script.resultAfterAck) WriteResult(operation, script);
    int error = 0;
    if (script.ack == "start") {
      error = Replacing(operation.ackKey,
                        [&] { return TolmZendra_SetInt64(handle_, operation.ackKey, start); });
    } else if (script.ack == "other") {
      error = Replacing(operation.ackKey,
                        [&] { return TolmZendra_SetInt64(handle_, operation.ackKey, start - 1); });
    } else if (script.ack == "string") {
      const std::string text = std::to_string(start);
      error = Replacing(operation.ackKey, [&] {
        return TolmZendra_SetStringUtf8(handle_, operation.ackKey, text.c_str());
      });
    }
    if (error != 0)
      LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
          << u"Cannot write the acknowledgement of " << operation.name << u": "
          << TolmZendra_ErrorAsString(error);
    if (script.resultAfterAck) WriteResult(operation, script);
    LogMessage(NORV_TOLM_LOG_INFO, kPrefix)
        << u"Operation " << operation.name << u" answered: result "
        << (script.result ? Printable(Wide(*script.result)) : std::u16string(u"(none)"))
        << u", ack " << Wide(script.ack) << (script.resultAfterAck ? u", result after ack" : u"");
  }

  // The store keeps a value's type: a value of another type at the path (an administrator's) is
  // removed first.
  template <typename Write>
  int Replacing(const char16_t* path, Write write) {
    int error = write();
    if (error != TolmZendraError_InvalidType) return error;
    error = TolmZendra_DeleteValue(handle_, path);
    if (error != 0 && error != TolmZendraError_NotFound) return error;
    return write();
  }

  void WriteResult(const Operation& operation, const Script& script) {
    if (!script.result) return;
    int error = Replacing(operation.resultKey, [&] {
      return TolmZendra_SetStringUtf8(handle_, operation.resultKey, script.result->c_str());
    });
    if (error != 0)
      LogMessage(NORV_TOLM_LOG_ERROR, kPrefix) << u"Cannot write the result of " << operation.name
                                               << u": " << TolmZendra_ErrorAsString(error);
  }

  HANDLE stop_;
  TolmZendraHandle handle_ = nullptr;
  bool reported_ = false;
  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  std::deque<std::pair<size_t, int64_t>> queue_;
  std::optional<int64_t> handled_[std::size(kOperations)];
  bool stopping_ = false;
};

int Help() {
  std::printf(
      "trabo: the software updater's stand-in.\n"
      "\n"
      "usage: trabo          watch and answer the updater's remote operations until SIGINT or\n"
      "                      SIGTERM\n"
      "       trabo --help   this text\n"
      "\n"
      "It runs as the system account (root) on the machine of TOLM_ROOT and watches, in the\n"
      "machine's settings of product vessa,\n"
      "  windows.software_updater.remote_operations.scan_for_updates.start and\n"
      "  windows.software_updater.remote_operations.install_updates.start.\n"
      "For every new start value it writes the operation's .result text, then the start value\n"
      "to its .ack key (an unanswered start value found at its start is answered too).\n"
      "A script C:\\ProgramData\\Norvane\\Trabo\\scan.json or install.json (root's, not\n"
      "writable by others), read per operation, changes the answer:\n"
      "  {\"result\": \"success\" | \"failed\" | \"partial_failed\" | \"reboot_needed\" | any "
      "text\n"
      "             | null (none written),\n"
      "   \"duration_ms\": 0..3600000, \"ack\": \"start\" | \"none\" | \"other\" | \"string\",\n"
      "   \"result_after_ack\": false, \"report_steps\": false}\n"
      "report_steps (install) reports the install's steps through the status handler Drovik.so\n"
      "beside trabo: the machine installing, each update executing and finished, the machine\n"
      "finished (its results in the log).\n"
      "\n"
      "       trabo status LIBRARY SCRIPT\n"
      "                      load the status handler LIBRARY (a path) and run the calls of the\n"
      "                      JSON file SCRIPT, printing one line per call and result:\n"
      "  {\"iid\": \"IDeployStatus92\" | \"IUnknown\" | \"{GUID}\", \"null_out\": false,\n"
      "   \"calls\": [{\"call\": \"OnlinePatchStatus\" (any status call) | \"AddRef\" |\n"
      "              \"Release\" | \"QueryInterface\", \"iid\": ..., \"uri\": text | null,\n"
      "              \"deployment_id\": \"{GUID}\", \"machine_id\", \"patch_id\", \"state\",\n"
      "              \"failure\", \"terminal\", \"timestamp\", \"return_code\",\n"
      "              \"threads\": 1..64, \"repeat\": 1..1000000}]}\n"
      "  Each thread adds its index to machine_id, each repetition its index to timestamp.\n"
      "       trabo status-server FILE\n"
      "                      the status channel's outside receiver: one line per event in FILE\n"
      "                      (made, never replaced, once the channel is served) until SIGINT or\n"
      "                      SIGTERM; it takes events of administrators and of its own account,\n"
      "                      each up to 64 KiB, and FILE up to 16 MiB; what it refuses is\n"
      "                      answered with an error code and logged\n"
      "It logs what it was given (the update list included) to\n"
      "C:\\ProgramData\\Norvane\\Log\\TOLM\\Trabo.log of the machine.\n"
      "exit status: 0 stopped by a signal (status: the script ran); 1 bad command line, script,\n"
      "library or channel\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "status") == 0) {
    if (argc != 4) {
      std::fprintf(stderr, "trabo: status takes LIBRARY and SCRIPT (trabo --help)\n");
      return 1;
    }
    return trabo::RunStatusScript(argv[2], argv[3]);
  }
  if (argc > 1 && std::strcmp(argv[1], "status-server") == 0) {
    if (argc != 3) {
      std::fprintf(stderr, "trabo: status-server takes FILE (trabo --help)\n");
      return 1;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    NorvTolmLog_OpenW(u"TOLM", u"TraboStatus", NORV_TOLM_LOG_INFO, 0);
    const int code = trabo::RunStatusServer(argv[2], stopSignals);
    NorvTolmLog_Close();
    return code;
  }
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) return Help();
    std::fprintf(stderr, "trabo: unknown argument %s (trabo --help shows the usage)\n", argv[1]);
    return 1;
  }
  // SIGINT and SIGTERM end it; blocked before any thread starts, taken by sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  NorvTolmLog_OpenW(u"TOLM", u"Trabo", NORV_TOLM_LOG_INFO, 0);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) {
    std::fprintf(stderr, "trabo: cannot create its stop event\n");
    return 2;
  }
  std::thread signals([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    SetEvent(stop);
  });
  {
    Updater updater(stop);
    if (updater.Connect()) {
      std::thread worker([&] { updater.Work(); });
      updater.TakeUnanswered();
      LogMessage(NORV_TOLM_LOG_INFO, kPrefix) << u"Watching the software updater's operations";
      WaitForSingleObject(stop, INFINITE);
      updater.Stop();
      worker.join();
    }
  }
  signals.join();
  LogMessage(NORV_TOLM_LOG_INFO, kPrefix) << u"Stopped";
  NorvTolmLog_Close();
  CloseHandle(stop);
  return 0;
}
