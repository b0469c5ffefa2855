// desktopui: the product's user interface as far as the desktop helpers need one.
//
// `desktopui filecontrol COMMAND [ITEM...]` starts the file-control helper through the shell's
// elevated start with a channel of its own and a fresh key, waits for its status message, sends
// the request and then "end", and prints every reply as it came. The helper looks quarantine ids
// up only among the items of its own last list, and every run starts a fresh helper, so "delete"
// and "restore" go after a "list" of their own, whose reply is checked but not printed. With
// --stdin it sends each line of standard input as one request text, back to back, to one helper.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "reply_check.h"
#include "win32/path.h"
#include "win32/process.h"
#include "win32/security.h"
#include "win32/shell.h"
#include "win32/sync.h"
#include "win32/utf.h"

namespace {

const char kUsage[] =
    "Usage: desktopui filecontrol [options] COMMAND [ITEM...]\n"
    "       desktopui filecontrol [options] --stdin\n"
    "Starts the file-control helper elevated, waits for its status message, sends the request\n"
    "(with --stdin: each line of standard input as one request text, back to back), then \"end\",\n"
    "and prints every reply as it came, one a line. \"delete\" and \"restore\" first send a\n"
    "\"list\" (the helper finds ids only among the items it listed last); its reply is not\n"
    "printed, and a failed one is named on standard error.\n"
    "Options:\n"
    "  --key KEY         the request key, one line of up to 4096 bytes, handed to the helper on\n"
    "                    its standard input (default: a fresh random key)\n"
    "  --channel NAME    the reply channel (default: DesktopUi-<process id>)\n"
    "  --helper PATH     the helper program (default: Gorvath beside desktopui)\n"
    "  --timeout-ms N    how long to wait for the status, the replies and the helper's end\n"
    "                    (default 30000)\n"
    "  --replies N       with --stdin: how many replies to wait for (default: one a line)\n"
    "Exit codes: 0 every reply awaited came and was ok, and the helper ended with 0; 1 an error\n"
    "reply, a reply or the helper's end missing within the time-out, or no helper; 2 a wrong\n"
    "command line.\n";

struct Options {
  std::string key;
  bool keyGiven = false;
  std::string channel;
  std::string helper;
  long timeoutMs = 30000;
  long replies = -1;
  bool fromStdin = false;
  std::string command;
  std::vector<std::string> items;
};

// Messages from the helper, in arrival order.
struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> messages;
};

int OnMessage(unsigned, const void* data, size_t length, HANDLE message, void* context) {
  // Only the helper (elevated) or our own account may speak on our channel.
  if (BexloMessageIsClientAdmin(message) != 1 && BexloMessageIsClientCurrentUser(message) != 1)
    return 0;
  auto* inbox = static_cast<Inbox*>(context);
  std::string text =
      data == nullptr ? std::string() : std::string(static_cast<const char*>(data), length);
  {
    std::lock_guard lock(inbox->mutex);
    inbox->messages.push_back(std::move(text));
  }
  inbox->arrived.notify_all();
  return 0;
}

bool ParseNumber(const char* text, long* value) {
  char* end = nullptr;
  errno = 0;
  long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < 0) return false;
  *value = parsed;
  return true;
}

// false for a wrong command line.
// The longest key the helper reads from its standard input.
constexpr size_t kLongestKey = 4096;

bool ParseArguments(int argc, char** argv, Options* options) {
  if (argc < 2 || std::string(argv[1]) != "filecontrol") return false;
  int i = 2;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string number;
    if (arg == "--key") {
      // One line, of a length the helper reads.
      if (!value(&options->key) || options->key.size() > kLongestKey ||
          options->key.find('\n') != std::string::npos)
        return false;
      options->keyGiven = true;
    } else if (arg == "--channel") {
      if (!value(&options->channel) || options->channel.empty()) return false;
    } else if (arg == "--helper") {
      if (!value(&options->helper) || options->helper.empty()) return false;
    } else if (arg == "--timeout-ms") {
      if (!value(&number) || !ParseNumber(number.c_str(), &options->timeoutMs)) return false;
    } else if (arg == "--replies") {
      if (!value(&number) || !ParseNumber(number.c_str(), &options->replies)) return false;
    } else if (arg == "--stdin") {
      options->fromStdin = true;
    } else if (arg.rfind("--", 0) == 0) {
      return false;
    } else {
      break;
    }
  }
  if (options->fromStdin) {
    if (i != argc) return false;
  } else {
    if (i >= argc || options->replies >= 0) return false;
    options->command = argv[i++];
    for (; i < argc; ++i) options->items.push_back(argv[i]);
  }
  return true;
}

std::string FreshKey() {
  std::random_device random;
  std::string key;
  const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) key += digits[random() % 16];
  return key;
}

// A command-line argument for the helper, quoted so that blanks and emptiness survive.
std::u16string Quoted(const std::string& text) {
  std::u16string quoted = u"\"";
  size_t backslashes = 0;
  for (char16_t c : win32::Utf8ToUtf16(text)) {
    if (c == u'\\') {
      ++backslashes;
    } else {
      if (c == u'"') quoted.append(backslashes + 1, u'\\');
      backslashes = 0;
    }
    quoted += c;
  }
  quoted.append(backslashes, u'\\');
  return quoted + u"\"";
}

int Send(const std::string& text) {
  BexloSendOptions32 options{};
  options.Size = sizeof(options);
  // Posted: a request that waits for the helper's busy worker holds no sender here, and the
  // posts of one sender still arrive in order.
  options.Post = 1;
  return BexloSend("NORVQuarantine", 2, 1, text.c_str(), text.size() + 1, nullptr, &options);
}

// ShellExecuteExW with a pipe that holds the key and a line end as standard input: the started
// program inherits this process's standard input, which is the pipe during the call. The key
// fits in the pipe (kLongestKey), so the write never waits for the reader.
BOOL StartWithKeyAsInput(SHELLEXECUTEINFOW& info, const std::string& key) {
  int pipe[2] = {-1, -1};
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
  }
  const std::string line = key + "\n";
  bool written = ::write(pipe[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(pipe[1]);
  int saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  BOOL started = FALSE;
  if (written && ::dup2(pipe[0], STDIN_FILENO) == STDIN_FILENO) {
    started = ShellExecuteExW(&info);
    DWORD error = GetLastError();
    if (saved >= 0)
      ::dup2(saved, STDIN_FILENO);
    else
      ::close(STDIN_FILENO);
    SetLastError(error);
  } else {
    SetLastError(ERROR_WRITE_FAULT);
  }
  if (saved >= 0) ::close(saved);
  ::close(pipe[0]);
  return started;
}

int Run(const Options& options) {
  Inbox inbox;
  HANDLE server = nullptr;
  int started = BexloRunServer(&server, options.channel.c_str(), 1, &OnMessage, &inbox, 0);
  if (started != 0) {
    std::cerr << "desktopui: cannot serve the channel " << options.channel << " (error " << started
              << ")\n";
    return 1;
  }
  win32::shell::RegisterSystemLibraries();
  std::u16string file = win32::ToWindowsPath(options.helper);
  // The key goes to the helper on its standard input ("-" in its place on the command line),
  // which no other account can read, as every account can read a command line.
  std::u16string parameters = Quoted(options.channel) + u" -";
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = u"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  if (!StartWithKeyAsInput(info, options.key) || info.hProcess == nullptr) {
    std::cerr << "desktopui: cannot start the helper " << options.helper << " (error "
              << GetLastError() << ")\n";
    BexloStopServer(server);
    return 1;
  }
  HANDLE process = info.hProcess;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
  // Waits until `count` messages have come, the helper has ended or the time is up.
  auto waitFor = [&](size_t count) {
    std::unique_lock lock(inbox.mutex);
    while (inbox.messages.size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      lock.unlock();
      bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
      lock.lock();
      if (ended && inbox.messages.size() < count) return false;
      inbox.arrived.wait_for(lock, std::chrono::milliseconds(50),
                             [&] { return inbox.messages.size() >= count; });
    }
    return true;
  };

  bool good = true;
  if (!waitFor(1)) {
    std::cerr << "desktopui: no status message from the helper\n";
    good = false;
  } else {
    std::vector<std::string> requests;
    // Replies to the requests this tool adds before the given one: checked, not printed.
    size_t unshown = 0;
    if (options.fromStdin) {
      std::string line;
      while (std::getline(std::cin, line)) requests.push_back(line);
    } else {
      if (options.command == "delete" || options.command == "restore") {
        requests.push_back(nlohmann::json({{"command", "list"}, {"key", options.key}}).dump());
        unshown = 1;
      }
      nlohmann::json request = {{"command", options.command}, {"key", options.key}};
      if (!options.items.empty()) request["items"] = options.items;
      requests.push_back(request.dump());
    }
    for (const std::string& request : requests) {
      int sent = Send(request);
      if (sent != 0) {
        std::cerr << "desktopui: sending a request failed with " << sent << "\n";
        good = false;
      }
    }
    size_t awaited = options.replies >= 0 ? static_cast<size_t>(options.replies) : requests.size();
    // Each reply is printed and checked as soon as it has come, while the helper works on the
    // next request, rather than all of them after the last.
    size_t shown = 0;
    auto showUpTo = [&](size_t count) {
      for (; shown < count; ++shown) {
        std::string reply;
        {
          std::lock_guard lock(inbox.mutex);
          reply = std::move(inbox.messages[1 + shown]);
        }
        if (shown < unshown) {
          // The helper decides on the ids itself: a list that failed only leaves them unknown.
          if (!desktopui::IsOkReply(reply))
            std::cerr << "desktopui: the list before the " << options.command
                      << " failed: " << reply << "\n";
          continue;
        }
        std::cout << reply << "\n";
        if (!desktopui::IsOkReply(reply)) good = false;
      }
    };
    bool all = true;
    for (size_t count = 1; count <= awaited && all; ++count) {
      all = waitFor(1 + count);
      if (all) showUpTo(count);
    }
    size_t arrived = 0;
    {
      std::lock_guard lock(inbox.mutex);
      arrived = inbox.messages.size() - 1;
    }
    showUpTo(arrived);
    std::cout.flush();
    if (!all) {
      std::cerr << "desktopui: " << (arrived > unshown ? arrived - unshown : 0) << " of "
                << awaited - unshown << " replies came within the time-out\n";
      good = false;
    }
  }
  // "end" goes from a thread of its own: this thread's connection may still be held by a
  // request that waits for the helper's worker.
  nlohmann::json end = {{"command", "end"}, {"key", options.key}};
  int endSent = 1;
  std::thread([&] { endSent = Send(end.dump()); }).join();
  if (endSent != 0) std::cerr << "desktopui: sending \"end\" failed with " << endSent << "\n";
  auto left = deadline - std::chrono::steady_clock::now();
  long leftMs =
      std::max<long>(1000, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  DWORD code = 1;
  if (WaitForSingleObject(process, static_cast<DWORD>(leftMs)) != WAIT_OBJECT_0) {
    std::cerr << "desktopui: the helper did not end; stopping it\n";
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    good = false;
  } else if (!GetExitCodeProcess(process, &code) || code != 0) {
    std::cerr << "desktopui: the helper ended with " << code << "\n";
    good = false;
  }
  CloseHandle(process);
  BexloStopServer(server);
  return good ? 0 : 1;
}

}  // namespace

// `desktopui scans`: the user interface's message channel of its session, which the shell
// extension's scan requests reach; each message is printed, and a scan request's paths are handed
// to the scanner one by one.
const char kScansUsage[] =
    "       desktopui scans [--count N] [--timeout-ms N] [--scanner PATH]\n"
    "Serves \"AntivirusMsgPump_<session>\" for the session this process runs in and prints\n"
    "\"listening CHANNEL\", then every message as \"message TEXT\". For a request whose "
    "\"msgvarid\"\n"
    "is \"scan\", starts the scanner (default Tavrel beside desktopui) with -t for each path and\n"
    "prints \"scan PATH exit CODE\". Ends after N messages (default 1) or the time-out (default\n"
    "30000 ms; exit code 1 then).\n";

int RunScans(int argc, char** argv) {
  long count = 1, timeoutMs = 30000;
  std::string scanner =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "Tavrel").string();
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return 2;
    if (arg == "--count") {
      if (!ParseNumber(argv[++i], &count) || count == 0) return 2;
    } else if (arg == "--timeout-ms") {
      if (!ParseNumber(argv[++i], &timeoutMs)) return 2;
    } else if (arg == "--scanner") {
      scanner = argv[++i];
    } else {
      return 2;
    }
  }
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    std::cerr << "desktopui: the session of this process is not known\n";
    return 1;
  }
  std::string channel = "AntivirusMsgPump_" + std::to_string(session);
  Inbox inbox;
  HANDLE server = nullptr;
  int started = BexloRunServer(&server, channel.c_str(), 0, &OnMessage, &inbox, 0);
  if (started != 0) {
    std::cerr << "desktopui: cannot serve " << channel << " (" << started << ")\n";
    return 1;
  }
  std::printf("listening %s\n", channel.c_str());
  std::fflush(stdout);
  size_t handled = 0;
  int code = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (handled < static_cast<size_t>(count)) {
    std::string text;
    {
      std::unique_lock lock(inbox.mutex);
      if (!inbox.arrived.wait_until(lock, deadline,
                                    [&] { return inbox.messages.size() > handled; })) {
        code = 1;
        break;
      }
      text = inbox.messages[handled++];
    }
    std::printf("message %s\n", text.c_str());
    std::fflush(stdout);
    auto request = nlohmann::json::parse(text, nullptr, false);
    if (!request.is_object() || request.value("msgvarid", "") != "scan" ||
        !request["path"].is_array())
      continue;
    for (const auto& path : request["path"]) {
      if (!path.is_string()) continue;
      std::string target = path.get<std::string>();
      pid_t child = 0;
      std::vector<char*> childArgs = {scanner.data(), const_cast<char*>("-t"), target.data(),
                                      nullptr};
      if (posix_spawn(&child, scanner.c_str(), nullptr, nullptr, childArgs.data(), environ) != 0) {
        std::printf("scan %s exit -1\n", target.c_str());
        continue;
      }
      int status = 0;
      waitpid(child, &status, 0);
      std::printf("scan %s exit %d\n", target.c_str(),
                  WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      std::fflush(stdout);
    }
  }
  BexloStopServer(server);
  return code;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    std::fputs(kScansUsage, stdout);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "scans") {
    int code = RunScans(argc, argv);
    if (code == 2) std::cerr << "desktopui: wrong command line; see desktopui --help\n";
    return code;
  }
  Options options;
  if (!ParseArguments(argc, argv, &options)) {
    std::cerr << "desktopui: wrong command line; see desktopui --help\n";
    return 2;
  }
  if (!options.keyGiven) options.key = FreshKey();
  if (options.channel.empty()) options.channel = "DesktopUi-" + std::to_string(getpid());
  if (options.helper.empty())
    options.helper =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "Gorvath").string();
  return Run(options);
}
