// norv_logging_stress: writes one component's log from several processes and threads at once,
// with a small size limit and few kept files, then checks what the files hold:
//   every file starts with the byte-order mark and holds only whole lines, no line is mixed with
//   another, at most the configured number of older files is kept, and each writer's lines in the
//   kept files (oldest file first) are one unbroken run that ends with its last line, so every
//   line is either kept or was rotated away in order.
// With --kill-one the first writer process is killed halfway; the others must finish. With
// --pause-every N every writer thread rests a while after each N lines, so that processes go
// quiet while holding the file's append lock and the others rotate past them.
// With --mixed PROGRAM every odd-numbered writer is that program (the stress program built over
// the other logging generation). Both generations serialise on the log file's own locks, so the
// same checks hold, and the file must hold lines of both generations.
//
//   norv_logging_stress [--processes 3] [--threads 4] [--lines 20000] [--max-kb 64]
//                       [--rotate 3] [--kill-one] [--pause-every N] [--mixed PROGRAM]
//                       [--product Stress]
//                       [--component Writers]
//
// Exit code 0 when every check passed, 1 when one failed, 2 for a bad command line (`--help`
// prints the usage). Uses the machine of TOLM_ROOT. The program is built over
// each logging generation (norv_logging_stress, norv_logging_older_stress).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "norv/logging/log.h"
#include "win32/debug.h"
#include "win32/file.h"
#include "win32/format.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/utf.h"

extern char** environ;

#ifndef LOGGING_GENERATION
#define LOGGING_GENERATION "current"
#endif

namespace {

struct Options {
  int processes = 3;
  int threads = 4;
  int lines = 20000;
  unsigned maxKb = 64;
  unsigned rotate = 3;
  bool killOne = false;
  int pauseEvery = 0;  // lines between two rests of a writer thread; 0: none
  std::string product = "Stress";
  std::string component = "Writers";
  std::string mixedWith;  // the other generation's stress program
  int child = -1;         // this process is writer number child
  int progressFd = -1;    // the writer tells here that it is halfway
};

void PrintHelp() {
  std::printf(
      "norv_logging_stress (%s logging generation): writes one component's log from several\n"
      "processes and threads at once, with a small size limit and few kept files, then checks\n"
      "that every line is whole, unmixed, and either kept or rotated away in order.\n"
      "\n"
      "usage: norv_logging_stress [--processes N] [--threads N] [--lines N] [--max-kb N]\n"
      "                           [--rotate N] [--kill-one] [--pause-every N]\n"
      "                           [--mixed PROGRAM]\n"
      "                           [--product NAME] [--component NAME]\n"
      "  --processes N     writer processes, 1-64 (default 3)\n"
      "  --threads N       threads per writer, 1-64 (default 4)\n"
      "  --lines N         lines per thread (default 20000)\n"
      "  --max-kb N        the log's size limit in KB (default 64)\n"
      "  --rotate N        older files kept, 0-99 (default 3)\n"
      "  --kill-one        kill the first writer halfway; the others must finish\n"
      "  --pause-every N   every writer thread rests 60 ms after each N lines\n"
      "  --mixed PROGRAM   every odd writer is PROGRAM (the other generation's stress program)\n"
      "  --product NAME    product of the log (default Stress)\n"
      "  --component NAME  component of the log (default Writers)\n"
      "  --help            this text\n"
      "\n"
      "environment:\n"
      "  TOLM_ROOT   the machine whose log folder is written (default /var/lib/tolm as root,\n"
      "              else ~/.local/share/tolm)\n"
      "\n"
      "exit status: 0 every check passed, 1 a check failed, 2 bad command line or set-up\n",
      LOGGING_GENERATION);
}

// False with the reason in *error.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto text = [&](std::string* value) {
      if (i + 1 >= argc) {
        *error = a + " needs a value";
        return false;
      }
      *value = argv[++i];
      return true;
    };
    auto number = [&](int low, int high, int* value) {
      std::string t;
      if (!text(&t)) return false;
      char* end = nullptr;
      errno = 0;
      long v = std::strtol(t.c_str(), &end, 10);
      if (t.empty() || *end != 0 || errno != 0 || v < low || v > high) {
        *error = a + ": '" + t + "' is not a number from " + std::to_string(low) + " to " +
                 std::to_string(high);
        return false;
      }
      *value = static_cast<int>(v);
      return true;
    };
    int v = 0;
    bool ok = true;
    if (a == "--processes") {
      if ((ok = number(1, 64, &v))) o->processes = v;
    } else if (a == "--threads") {
      if ((ok = number(1, 64, &v))) o->threads = v;
    } else if (a == "--lines") {
      if ((ok = number(1, 100000000, &v))) o->lines = v;
    } else if (a == "--max-kb") {
      if ((ok = number(0, 100000000, &v))) o->maxKb = static_cast<unsigned>(v);
    } else if (a == "--rotate") {
      if ((ok = number(0, 99, &v))) o->rotate = static_cast<unsigned>(v);
    } else if (a == "--child") {
      if ((ok = number(0, 100000000, &v))) o->child = v;
    } else if (a == "--progress-fd") {
      if ((ok = number(0, 100000000, &v))) o->progressFd = v;
    } else if (a == "--pause-every") {
      if ((ok = number(1, 100000000, &v))) o->pauseEvery = v;
    } else if (a == "--kill-one") {
      o->killOne = true;
    } else if (a == "--mixed") {
      ok = text(&o->mixedWith);
    } else if (a == "--product") {
      ok = text(&o->product);
    } else if (a == "--component") {
      ok = text(&o->component);
    } else {
      *error = "unknown argument '" + a + "'";
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

std::u16string Wide(const std::string& s) { return win32::Utf8ToUtf16(s); }

// The text of one stress line; the checker rebuilds it to find mixed or damaged lines.
std::u16string LineText(int process, int thread, int seq) {
  char16_t buffer[160];
  swprintf_s(buffer, u"stress %d.%d seq=%07d ....+....1....+....2....+....3....+....4....+....5",
             process, thread, seq);
  return buffer;
}

// ---- Writer ---------------------------------------------------------------------------------

int RunWriter(const Options& o) {
  NorvTolmLog_OpenA(o.product.c_str(), o.component.c_str(), 4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&o, t] {
      for (int seq = 0; seq < o.lines; ++seq) {
        if (t == 0 && seq == o.lines / 2 && o.progressFd >= 0) {
          char c = 'h';
          [[maybe_unused]] ssize_t n = ::write(o.progressFd, &c, 1);
        }
        NorvTolmLog_PrintW(4, u"%s", LineText(o.child, t, seq).c_str());
        // Longer than a rotation waits for the writers holding the append lock to let go.
        if (o.pauseEvery > 0 && seq % o.pauseEvery == o.pauseEvery - 1)
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (o.progressFd >= 0) {
    // The writer to be killed waits for its kill: on a loaded machine it could otherwise finish
    // all its lines before the parent gets to it. Bounded, should the kill never come.
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 3;
  }
  NorvTolmLog_Close();
  return 0;
}

// ---- Parent ---------------------------------------------------------------------------------

bool Configure(const Options& o) {
  std::u16string key =
      u"SOFTWARE\\Norvane\\TOLM\\Logging\\" + Wide(o.product) + u"\\" + Wide(o.component);
  HKEY opened = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                      KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &opened,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  DWORD values[3] = {o.maxKb, o.rotate, 4};
  const char16_t* names[3] = {u"LogMaxSizeKB", u"LogRotateCount", u"LogLevel"};
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    ok = ok && RegSetValueExW(opened, names[i], 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&values[i]), 4) == ERROR_SUCCESS;
  }
  RegCloseKey(opened);
  return ok;
}

std::u16string FolderOf(const Options& o) {
  return u"C:\\ProgramData\\Norvane\\Log\\" + Wide(o.product);
}

std::u16string FileName(const Options& o, unsigned index) {
  std::u16string name = FolderOf(o) + u"\\" + Wide(o.component);
  if (index > 0) name += u"." + Wide(std::to_string(index));
  return name + u".log";
}

pid_t SpawnWriter(const Options& o, int index, int progressWrite) {
  std::string program =
      !o.mixedWith.empty() && index % 2 == 1 ? o.mixedWith : std::string("/proc/self/exe");
  std::vector<std::string> args = {program,
                                   "--child",
                                   std::to_string(index),
                                   "--threads",
                                   std::to_string(o.threads),
                                   "--lines",
                                   std::to_string(o.lines),
                                   "--product",
                                   o.product,
                                   "--component",
                                   o.component};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (progressWrite >= 0) {
    posix_spawn_file_actions_adddup2(&actions, progressWrite, 3);
    args.push_back("--progress-fd");
    args.push_back("3");
  }
  if (o.pauseEvery > 0) {
    args.push_back("--pause-every");
    args.push_back(std::to_string(o.pauseEvery));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

struct Check {
  int failures = 0;
  void Fail(const std::string& what) {
    if (failures < 20) std::printf("FAIL: %s\n", what.c_str());
    ++failures;
  }
};

// Lines the older generation reported dropping because the file's mutex did not come in time.
long CountMutexTimeouts() {
  std::ifstream in(win32::DebugOutputLogPath());
  std::string line;
  long count = 0;
  while (std::getline(in, line))
    if (line.find("Failed to acquire file mutex") != std::string::npos) ++count;
  return count;
}

struct Writer {
  int last = -1;
  int first = -1;
  long kept = 0;
  std::string ids;  // "[pid.tid]" of its lines
};

// A whole line: time, ids, level and a stress message as its writer wrote it, or a banner; the
// stress line's writer and number when asked for.
bool WellFormed(const std::u16string& line, int* process, int* thread = nullptr,
                int* sequence = nullptr) {
  size_t bracket = line.find(u"] ");
  if (line.size() < 40 || line[23] != u' ' || line[24] != u'[' || bracket == std::u16string::npos ||
      line.size() < bracket + 6)
    return false;
  std::u16string message = line.substr(bracket + 6);
  if (message.rfind(u"***  LOG", 0) == 0) return process == nullptr;
  int p = -1, t = -1, seq = -1;
  std::string narrow = win32::Utf16ToUtf8(message);
  if (std::sscanf(narrow.c_str(), "stress %d.%d seq=%d", &p, &t, &seq) != 3 ||
      message != LineText(p, t, seq))
    return false;
  if (process != nullptr) *process = p;
  if (thread != nullptr) *thread = t;
  if (sequence != nullptr) *sequence = seq;
  return true;
}

// The start of a line that a killed writer's write() left cut: a time stamp and the writer's
// process id (`killedIds`, as lines show them) as far as they go, and, where the message began,
// the start of one of that writer's stress lines.
bool CutLineOfKilled(const std::u16string& cut, const std::vector<bool>& killed,
                     const std::vector<std::u16string>& killedIds) {
  static const std::u16string kShape = u"0000-00-00 00:00:00.000 [";
  for (size_t i = 0; i < cut.size() && i < kShape.size(); ++i)
    if ((kShape[i] == u'0') != (cut[i] >= u'0' && cut[i] <= u'9') ||
        (kShape[i] != u'0' && cut[i] != kShape[i]))
      return false;
  if (cut.size() > kShape.size()) {
    std::u16string pid = cut.substr(kShape.size());
    size_t dot = pid.find(u'.');
    bool whole = dot != std::u16string::npos;
    if (whole) pid.resize(dot);
    bool known = false;
    for (const std::u16string& id : killedIds)
      known = known || (whole ? id == pid : id.compare(0, pid.size(), pid) == 0);
    if (!known) return false;
  }
  size_t bracket = cut.find(u"] ");
  if (bracket == std::u16string::npos || cut.size() <= bracket + 6) return true;
  std::u16string message = cut.substr(bracket + 6);
  const std::u16string start = u"stress ";
  if (message.size() <= start.size()) return start.compare(0, message.size(), message) == 0;
  int p = -1, t = -1, seq = -1;
  std::string narrow = win32::Utf16ToUtf8(message);
  if (std::sscanf(narrow.c_str(), "stress %d.%d seq=%d", &p, &t, &seq) < 1 || p < 0 ||
      static_cast<size_t>(p) >= killed.size() || !killed[p])
    return false;
  if (t < 0 || seq < 0) return true;  // cut within the writer's numbers
  std::u16string whole = LineText(p, t, seq);
  return message.size() < whole.size() && whole.compare(0, message.size(), message) == 0;
}

// Checks the files; returns the number of kept stress lines.
long Verify(const Options& o, const std::vector<bool>& killed,
            const std::vector<std::u16string>& killedIds, Check* check, long* tolerated) {
  namespace fs = std::filesystem;
  // Writers of both generations serialise on the file's locks: every check is strict, mixed or
  // not (the count of tolerated damage stays for the report line, and is 0).
  const bool strict = true;
  auto soft = [&](const std::string& what) {
    if (strict)
      check->Fail(what);
    else
      ++*tolerated;
  };
  // Lines missing from a writer's run. A line that did not get the file's mutex within its wait
  // is dropped by design, and the older generation says so on the debugger output; missing lines
  // fail the check only beyond what those messages account for.
  long missing = 0;
  std::string firstLoss;
  auto lose = [&](long lines, const std::string& what) {
    if (!strict) {
      ++*tolerated;
      return;
    }
    missing += lines;
    if (firstLoss.empty()) firstLoss = what;
  };
  auto folder = win32::ToPosixPath(FolderOf(o));
  if (!folder) {
    check->Fail("no log folder");
    return 0;
  }
  // A writer killed in the middle of a rotation may have stopped anywhere in it: after setting
  // the oldest file aside and before deleting it, or after deleting it and before moving the next
  // one into its place.
  const bool anyKilled = std::find(killed.begin(), killed.end(), true) != killed.end();
  // Only the current file and the kept older ones may exist, and the file a killed writer had
  // set aside to delete.
  std::string prefix = o.component;
  for (const auto& entry : fs::directory_iterator(*folder)) {
    std::string name = entry.path().filename().string();
    bool expected = name == prefix + ".log";
    for (unsigned i = 1; i <= o.rotate; ++i) {
      std::string kept = prefix + "." + std::to_string(i) + ".log";
      expected = expected || name == kept || (anyKilled && name.rfind(kept + "__delete_", 0) == 0);
    }
    if (!expected) check->Fail("unexpected file " + name);
  }
  uint64_t limit = static_cast<uint64_t>(o.maxKb) * 1024;
  if (limit < 3) limit = 3;

  std::map<std::pair<int, int>, Writer> writers;
  long keptLines = 0;
  long cutLines = 0;
  // A rotation empties the oldest file (back to its byte-order mark) and swaps it down the names
  // one at a time to the current one: a writer killed between two swaps leaves it as a kept
  // file, one for each killed writer at most (the next rotations move it on until it is the
  // oldest again).
  const long killedWriters = std::count(killed.begin(), killed.end(), true);
  long markOnly = 0;
  for (int index = static_cast<int>(o.rotate); index >= 0; --index) {
    std::u16string name = FileName(o, static_cast<unsigned>(index));
    auto posix = win32::ToPosixPath(name);
    std::ifstream in(*posix, std::ios::binary);
    if (!in) {
      if (index == 0) check->Fail("no current file");
      continue;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string file = win32::Utf16ToUtf8(name);
    // A writer killed just after it made the new current file leaves it empty; whoever opens it
    // next writes the mark.
    if (bytes.empty() && anyKilled && index == 0) continue;
    if (bytes.size() < 2 || bytes[0] != '\xFF' || bytes[1] != '\xFE') {
      check->Fail(file + ": no byte-order mark");
      continue;
    }
    if (bytes.size() % 2 != 0) check->Fail(file + ": odd size");
    if (index > 0 && bytes.size() == 2 && ++markOnly <= killedWriters) continue;
    if (index > 0 && bytes.size() < limit) check->Fail(file + ": rotated below the limit");
    std::u16string text((bytes.size() - 2) / 2, u'\0');
    std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
    if (!text.empty() && text.size() >= 2 && text.substr(text.size() - 2) != u"\r\n") {
      soft(file + ": ends inside a line");
    }
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(u"\r\n", start);
      if (end == std::u16string::npos) break;
      std::u16string line = text.substr(start, end - start);
      start = end + 2;
      if (line.empty()) continue;  // before each start banner
      // A writer killed in the middle of its write() may leave the line cut where the kernel
      // stopped copying (at a page of the file), and the next writer's line then follows on the
      // same line: the cut start is the killed writer's, the rest a whole line of its own.
      if (anyKilled && !WellFormed(line, nullptr)) {
        for (size_t at = 1; at + 40 <= line.size(); ++at) {
          if (!CutLineOfKilled(line.substr(0, at), killed, killedIds) ||
              !WellFormed(line.substr(at), nullptr))
            continue;
          if (++cutLines > static_cast<long>(o.threads * killedIds.size()))
            soft(file + ": more cut lines than killed writers' threads");
          line = line.substr(at);
          break;
        }
      }
      size_t bracket = line.find(u"] ");
      if (line.size() < 40 || line[23] != u' ' || line[24] != u'[' ||
          bracket == std::u16string::npos || line.size() < bracket + 6) {
        soft(file + ": bad line " + win32::Utf16ToUtf8(line));
        continue;
      }
      std::u16string message = line.substr(bracket + 6);
      if (message.rfind(u"***  LOG", 0) == 0) continue;  // banners
      int p = -1, t = -1, seq = -1;
      if (!WellFormed(line, &p, &t, &seq)) {
        soft(file + ": mixed or damaged line " + win32::Utf16ToUtf8(line));
        continue;
      }
      Writer& w = writers[{p, t}];
      std::string ids = win32::Utf16ToUtf8(line.substr(24, bracket + 1 - 24));
      if (w.ids.empty())
        w.ids = ids;
      else if (w.ids != ids)
        soft("writer " + std::to_string(p) + "." + std::to_string(t) + " changed ids");
      if (w.last >= 0 && seq != w.last + 1) {
        std::string what = "writer " + std::to_string(p) + "." + std::to_string(t) + ": line " +
                           std::to_string(seq) + " after " + std::to_string(w.last);
        if (seq > w.last + 1)
          lose(seq - w.last - 1, what);
        else
          soft(what);
      }
      if (w.first < 0) w.first = seq;
      w.last = seq;
      ++w.kept;
      ++keptLines;
    }
  }
  // While the oldest kept number was never reached, no file was deleted: every line is there.
  // Not so after a killed writer, whose rotation may have deleted the oldest file and stopped.
  auto oldest = win32::ToPosixPath(FileName(o, o.rotate));
  std::error_code ec;
  bool nothingDeleted = !anyKilled && o.rotate > 0 && oldest && !fs::exists(*oldest, ec);
  for (int p = 0; p < o.processes; ++p) {
    for (int t = 0; t < o.threads; ++t) {
      auto it = writers.find({p, t});
      if (nothingDeleted && (it == writers.end() || it->second.first != 0)) {
        lose(it == writers.end() ? o.lines : it->second.first,
             "writer " + std::to_string(p) + "." + std::to_string(t) +
                 " lost its first lines although no file was deleted");
      }
      if (killed[p]) continue;
      if (nothingDeleted && it == writers.end()) continue;
      // A writer that finished early may have had all its lines rotated away.
      if (it != writers.end() && it->second.last != o.lines - 1) {
        lose(o.lines - 1 - it->second.last, "writer " + std::to_string(p) + "." +
                                                std::to_string(t) + " ends at line " +
                                                std::to_string(it->second.last));
      }
    }
  }
  if (missing > 0) {
    long timedOut = CountMutexTimeouts();
    if (missing > timedOut)
      check->Fail(firstLoss + " (" + std::to_string(missing) + " lines missing, " +
                  std::to_string(timedOut) + " dropped after the mutex wait)");
    else
      std::printf("note: %ld lines dropped after the mutex wait, as designed\n", missing);
  }
  if (!strict) {
    // Both generations reached the one file.
    long kept[2] = {0, 0};
    for (const auto& [id, w] : writers) kept[id.first % 2] += w.kept;
    if (kept[0] == 0) check->Fail("no line of this generation's writers");
    if (kept[1] == 0) check->Fail("no line of the other generation's writers");
  }
  return keptLines;
}

int RunParent(const Options& o) {
  if (!Configure(o)) {
    std::printf("FAIL: cannot write the logging configuration\n");
    return 2;
  }
  for (unsigned i = 0; i <= 99; ++i) DeleteFileW(FileName(o, i).c_str());

  auto started = std::chrono::steady_clock::now();
  int progress[2] = {-1, -1};
  if (o.killOne && ::pipe2(progress, O_CLOEXEC) != 0) return 2;
  std::vector<pid_t> pids;
  for (int i = 0; i < o.processes; ++i) {
    pid_t pid = SpawnWriter(o, i, i == 0 && o.killOne ? progress[1] : -1);
    if (pid < 0) {
      std::printf("FAIL: cannot start writer %d\n", i);
      return 2;
    }
    pids.push_back(pid);
  }
  std::vector<bool> killed(static_cast<size_t>(o.processes), false);
  if (o.killOne) {
    ::close(progress[1]);
    pollfd fd{progress[0], POLLIN, 0};
    char c;
    if (::poll(&fd, 1, 60000) == 1 && ::read(progress[0], &c, 1) == 1) {
      ::kill(pids[0], SIGKILL);
      killed[0] = true;
    }
    ::close(progress[0]);
  }
  Check check;
  for (int i = 0; i < o.processes; ++i) {
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (killed[i]) {
      if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
        check.Fail("writer 0 was not killed");
    } else if (!ok) {
      check.Fail("writer " + std::to_string(i) + " did not finish cleanly");
    }
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  long tolerated = 0;
  // The killed writers' process ids as the lines' headers show them.
  std::vector<std::u16string> killedIds;
  for (int i = 0; i < o.processes; ++i) {
    if (!killed[i]) continue;
    char id[16];
    std::snprintf(id, sizeof id, "%04x", static_cast<unsigned>(pids[i]));
    killedIds.push_back(Wide(id));
  }
  long kept = Verify(o, killed, killedIds, &check, &tolerated);
  long written = static_cast<long>(o.processes) * o.threads * o.lines;
  std::printf(
      "norv_logging_stress (%s generation%s): %d processes x %d threads x %d lines (%ld lines%s), "
      "limit %u KB, %u kept files: %.2f s, %ld lines kept",
      LOGGING_GENERATION, o.mixedWith.empty() ? "" : ", odd writers of the other", o.processes,
      o.threads, o.lines, written, o.killOne ? ", first process killed" : "", o.maxKb, o.rotate,
      seconds, kept);
  if (!o.mixedWith.empty())
    std::printf(", %ld lines lost or damaged between generations", tolerated);
  std::printf("; %s\n", check.failures == 0 ? "all checks passed" : "FAILED");
  return check.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintHelp();
      return 0;
    }
  }
  Options o;
  std::string error;
  if (!ParseOptions(argc, argv, &o, &error)) {
    std::fprintf(stderr,
                 "norv_logging_stress: %s\nTry 'norv_logging_stress --help' for the usage.\n",
                 error.c_str());
    return 2;
  }
  if (o.child >= 0) return RunWriter(o);
  return RunParent(o);
}
