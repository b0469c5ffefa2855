// The README's run command (scripts/run) on a fresh machine root of this test, with the build the
// test belongs to: every road that has landed shows its evidence while the run serves (the
// simulator's request log, the event log, the events list, the per-user host of a logged-on
// account, the settings tool's three commands), and an ordinary account on the machine that root's
// run serves gets its per-user host and uses the settings tool. Each wait has a deadline; nothing
// waits for a fixed time.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend_process.h"
#include "hollin_api.h"
#include "msiexec/stored_password.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/service.h"
#include "win32/sync.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using backend::testing::BackendProcess;
using nlohmann::json;

constexpr uid_t kUser = 65534;  // nobody: an ordinary account that exists on every machine
constexpr char kUserName[] = "nobody";
// How long one road may take to show its evidence on a busy machine of two cores.
constexpr int kRoadMs = 120000;

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The UTF-16 log of a program of the machine as UTF-8 (its ASCII text is all the checks need).
std::string ReadLog(const fs::path& path) {
  std::string bytes = ReadWhole(path);
  std::string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    if (bytes[i + 1] == 0 && bytes[i] != 0) text += bytes[i];
  return text;
}

std::string Bin(const std::string& program) {
  return std::string(TOLM_BUILD_FOLDER) + "/bin/" + program;
}

// The indented code blocks of a documentation page, in order, each without its four spaces of
// indent: those of the section under the heading line `heading` (up to the next heading of its
// level or above), or of the whole page when `heading` is empty. A block begins after a blank
// line; its blank lines are kept, those at its end dropped.
std::vector<std::string> CodeBlocks(const fs::path& page, const std::string& heading) {
  std::vector<std::string> blocks;
  std::istringstream lines(ReadWhole(page));
  const size_t level = heading.find_first_not_of('#');
  bool inside = heading.empty(), blankBefore = true, inBlock = false;
  std::string block, line;
  auto finish = [&] {
    if (inBlock) {
      while (!block.empty() && block.back() == '\n' && block.size() > 1 &&
             block[block.size() - 2] == '\n')
        block.pop_back();
      blocks.push_back(block);
    }
    block.clear();
    inBlock = false;
  };
  while (std::getline(lines, line)) {
    if (!heading.empty() && !line.empty() && line[0] == '#') {
      const size_t depth = line.find_first_not_of('#');
      if (line == heading) {
        finish();
        inside = true;
        continue;
      }
      if (inside && depth <= level) {
        finish();
        inside = false;
      }
    }
    const bool blank = line.find_first_not_of(' ') == std::string::npos;
    if (inside && line.rfind("    ", 0) == 0 && !blank && (inBlock || blankBefore)) {
      inBlock = true;
      block += line.substr(4) + "\n";
    } else if (inside && blank && inBlock) {
      block += "\n";
    } else {
      finish();
    }
    blankBefore = blank;
  }
  finish();
  return blocks;
}

// Whether a block of a page is commands of the shell to run, by its first word: the page's other
// blocks are grammar and code.
bool IsShellExample(const std::string& block) {
  size_t end = 0;
  while (end < block.size() &&
         (std::isalnum(static_cast<unsigned char>(block[end])) != 0 || block[end] == '_'))
    ++end;
  static const std::set<std::string> kFirstWords = {"key", "sim", "base",       "port",
                                                    "doc", "pns", "norvclient", "jelko"};
  return kFirstWords.count(block.substr(0, end)) != 0;
}

// The process id of a Garrow of `uid` that runs the per-user host (host id 1) on this test's
// machine root, or 0.
pid_t PerUserHost(uid_t uid, const fs::path& root) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != uid) continue;
    if (win32::testing::ReadProcFile("/proc/" + pid + "/comm") != "Garrow\n") continue;
    std::string command = win32::testing::ReadProcFile("/proc/" + pid + "/cmdline");
    std::string environment = win32::testing::ReadProcFile("/proc/" + pid + "/environ");
    if (command.find("-hosterid:1") != std::string::npos &&
        environment.find("TOLM_ROOT=" + root.string() + '\0') != std::string::npos)
      return static_cast<pid_t>(std::stol(pid));
  }
  return 0;
}

bool PerUserHostRuns(uid_t uid, const fs::path& root) { return PerUserHost(uid, root) != 0; }

std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// Every file below `root` with its size, owner, mode and the hash of its bytes, one line each,
// leaving out the folders whose names `skipped` lists (relative to `root`).
std::string HashedListing(const fs::path& root, const std::vector<std::string>& skipped) {
  std::vector<std::string> lines;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string relative = it->path().lexically_relative(root).string();
    if (std::find(skipped.begin(), skipped.end(), relative) != skipped.end()) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string line =
        relative + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " ";
    if (S_ISREG(st.st_mode))
      line += std::to_string(st.st_size) + " " + Sha256(ReadWhole(it->path()));
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The lines of `after` that `before` does not have.
std::string NewLines(const std::string& before, const std::string& after) {
  std::istringstream old(before), now(after);
  std::vector<std::string> had;
  for (std::string line; std::getline(old, line);) had.push_back(line);
  std::sort(had.begin(), had.end());
  std::string out;
  for (std::string line; std::getline(now, line);)
    if (!std::binary_search(had.begin(), had.end(), line)) out += line + "\n";
  return out;
}

// The entries of a zip archive held in memory by name, or nothing when it is not one.
std::map<std::string, std::string> ZipEntries(const std::string& bytes) {
  std::map<std::string, std::string> entries;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source != nullptr
                       ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error)
                       : nullptr;
  if (archive == nullptr) {
    if (source != nullptr) zip_source_free(source);
    zip_error_fini(&error);
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, i, 0, &st) != 0) continue;
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (file == nullptr) continue;
    std::string content(st.size, '\0');
    zip_int64_t n = zip_fread(file, content.data(), st.size);
    zip_fclose(file);
    entries[st.name] = n == static_cast<zip_int64_t>(st.size) ? content : "<short>";
  }
  zip_discard(archive);
  zip_error_fini(&error);
  return entries;
}

// Whether process `pid` has announced its top-level windows in `session`: from then on the
// session's logoff reaches them (the per-user host's hidden window appears a while after the
// process starts, and a logoff before that finds nobody to tell).
bool WindowsAnnounced(pid_t pid, int session, const fs::path& root) {
  std::error_code error;
  return fs::exists(root / "objects/windows" / std::to_string(session) / std::to_string(pid),
                    error);
}

// The processes named `comm` (as /proc shows it) that run on this test's machine root.
std::set<pid_t> ProcessesOf(const std::string& comm, const fs::path& root) {
  std::set<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (win32::testing::ReadProcFile("/proc/" + pid + "/comm") != comm + "\n") continue;
    if (win32::testing::ReadProcFile("/proc/" + pid + "/environ")
            .find("TOLM_ROOT=" + root.string() + '\0') != std::string::npos)
      found.insert(static_cast<pid_t>(std::stol(pid)));
  }
  return found;
}

// What one start of the remote-action plug-in did with the actions it executed, from its log. A
// worker announces a run ("Executing: ACTION, command_id: N") before it stores the record's
// executing state, and starts the action (its next line) only once the store holds that state:
// a run announced and cut short before its next line was not begun.
struct PluginRun {
  std::string action;
  int64_t commandId = 0;
  bool begun = false;  // the worker went on past the announcement
  bool done = false;   // "Done executing"
  std::string text;    // the worker's lines of the run
};
struct PluginLife {
  std::vector<PluginRun> runs;
  const PluginRun* find(int64_t commandId) const {
    for (const PluginRun& run : runs)
      if (run.commandId == commandId) return &run;
    return nullptr;
  }
};

// The plug-in's lives in its log (the host's process appends to it at every start), oldest first.
std::vector<PluginLife> PluginLives(const std::string& log) {
  std::vector<PluginLife> lives;
  std::map<std::string, size_t> current;  // a worker's thread -> its run of the life being read
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.find("RemoteActionHandlerPlugin::PluginMain: Starting: ") != std::string::npos) {
      lives.emplace_back();
      current.clear();
    }
    if (lives.empty()) continue;
    // "DATE TIME [PROCESS.THREAD]  LEVEL: TEXT"
    const size_t open = line.find('['), close = line.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string thread = line.substr(open + 1, close - open - 1);
    std::vector<PluginRun>& runs = lives.back().runs;
    const std::string announce = "executeRemoteAction: Executing: ", id = ", command_id: ";
    if (size_t at = line.find(announce); at != std::string::npos) {
      const size_t name = at + announce.size();
      const size_t comma = line.find(id, name);
      if (comma == std::string::npos) continue;
      PluginRun run;
      run.action = line.substr(name, comma - name);
      run.commandId = std::strtoll(line.c_str() + comma + id.size(), nullptr, 10);
      run.text = line + "\n";
      current[thread] = runs.size();
      runs.push_back(run);
      continue;
    }
    auto it = current.find(thread);
    if (it == current.end()) continue;
    PluginRun& run = runs[it->second];
    run.text += line + "\n";
    if (line.find("executeRemoteAction: Params: ") != std::string::npos) continue;
    if (line.find("as executing; not started") != std::string::npos) {
      current.erase(it);
      continue;
    }
    run.begun = true;
    if (line.find("executeRemoteAction: Done executing: " + run.action) != std::string::npos) {
      run.done = true;
      current.erase(it);
    }
  }
  return lives;
}

}  // namespace

// The run command as the child of a test: its output into a file (args: the account's run
// output file); the run's settings come from the environment.
TOLM_TEST_CHILD(RunCommand) {
  std::string out = args.at(0);
  FILE* file = std::freopen(out.c_str(), "w", stdout);
  if (file == nullptr || ::dup2(::fileno(stdout), 2) < 0) return 120;
  std::string script = std::string(TOLM_SOURCE_FOLDER) + "/scripts/run";
  ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
  return 121;
}

// A page's commands typed into a shell in the background (args: the commands, the file their
// output goes to, the folder of the run's tools to put on the PATH).
TOLM_TEST_CHILD(TypedInBackground) {
  FILE* file = std::freopen(args.at(1).c_str(), "w", stdout);
  if (file == nullptr || ::dup2(::fileno(stdout), 2) < 0) return 120;
  const std::string path = args.at(2) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  ::execl("/bin/bash", "bash", "-e", "-o", "pipefail", "-c", args.at(0).c_str(),
          static_cast<char*>(nullptr));
  return 121;
}

// The uninstaller as an administrator starts it from the shell (args: none); the account and its
// session come from the child's options.
TOLM_TEST_CHILD(RunUninstaller) {
  const std::string program = std::string(TOLM_BUILD_FOLDER) + "/bin/Ravost";
  ::execl(program.c_str(), "Ravost", static_cast<char*>(nullptr));
  return 121;
}

// An Amberlin program: queues one alert (args: type, data) and exits with the result.
TOLM_TEST_CHILD(RunAlert) {
  void* module = ::dlopen(AMBERLIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return 101;
  using Send = int (*)(const char*, const char*);
  auto send = reinterpret_cast<Send>(::dlsym(module, "NorvAlertApi_SendAlert"));
  return send != nullptr ? send(args.at(0).c_str(), args.at(1).c_str()) : 102;
}

// A program that links the 32-bit settings client library: an elevated handle (through the admin
// relay) writes args[0] = args[1] into the machine's settings. Exit code: the open's error, or 100
// + the write's result.
TOLM_TEST_CHILD(RunElevated) {
  void* module = ::dlopen(KELTRA_32_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return 101;
  using Open = void* (*)(const char16_t*, const char16_t*, const char16_t*, int*);
  using Set = int (*)(void*, const char16_t*, const char16_t*);
  using Close = void (*)(void*);
  auto open = reinterpret_cast<Open>(::dlsym(module, "TolmZendra_OpenElevatedHandle"));
  auto set = reinterpret_cast<Set>(::dlsym(module, "TolmZendra_SetString"));
  auto close = reinterpret_cast<Close>(::dlsym(module, "TolmZendra_CloseHandle"));
  if (open == nullptr || set == nullptr || close == nullptr) return 102;
  int error = -1;
  void* handle = open(u"vessa", u"S-1-5-18", u"run-test", &error);
  if (handle == nullptr) return error;
  std::u16string path(args.at(0).begin(), args.at(0).end());
  std::u16string value(args.at(1).begin(), args.at(1).end());
  int result = set(handle, path.c_str(), value.c_str());
  close(handle);
  return result == 0 ? 0 : 100 + result;
}

// A program of the client core's callers: asks the client core (through Istrel_32) to
// synchronise now, which checks the update service. Exit code: the call's result.
TOLM_TEST_CHILD(RunSynchronize) {
  void* module = ::dlopen(ISTREL_32_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return 101;
  using Synchronize = int (*)();
  auto synchronize = reinterpret_cast<Synchronize>(::dlsym(module, "NorvHalvrin_Synchronize"));
  return synchronize != nullptr ? synchronize() : 102;
}

// A caller of the on-demand scanner: starts the installation's "Tavrel.exe" (the folder of
// InstallPath) with the arguments args[0] and exits with its exit code.
TOLM_TEST_CHILD(RunScanner) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Halvrin", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return 101;
  char16_t folder[1024] = {};
  DWORD size = sizeof folder - sizeof(char16_t);
  DWORD type = 0;
  LSTATUS read = RegQueryValueExW(key, u"InstallPath", nullptr, &type,
                                  reinterpret_cast<LPBYTE>(folder), &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || type != REG_SZ) return 102;
  std::u16string program = std::u16string(folder) + u"\\Tavrel.exe";
  std::u16string commandLine =
      u"\"" + program + u"\" " + std::u16string(args.at(0).begin(), args.at(0).end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process))
    return 103;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 104;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return static_cast<int>(exitCode);
}

// Another account seeds the product folder of a machine root (args: "race" or "once", the file its
// links point at): it makes C:\ProgramData\Norvane (open to all) when it can, and in it folders of
// the product's names with links where the preparation writes files. "once" makes them once;
// "race" goes on until root's check has made the product folder root's (120 s at most).
TOLM_TEST_CHILD(ProductFolderSeeder) {
  const fs::path norvane = win32::machine::DriveFolder('C') / "ProgramData" / "Norvane";
  const bool race = args.at(0) == "race";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  do {
    if (::mkdir(norvane.c_str(), 0777) == 0) ::chmod(norvane.c_str(), 0777);
    for (const char* name : {"Zendra", "WENDLO", "Push", "Latebound", "Latebound/100", "Log",
                             "Log/TOLM", "Events", "DataPipelineCache", "ClientAuth", "Installer",
                             "Halvrin", "CrashDumps", "TRELLAN", "Trabo"})
      if (::mkdir((norvane / name).c_str(), 0777) == 0) ::chmod((norvane / name).c_str(), 0777);
    ::symlink(args.at(1).c_str(), (norvane / "WENDLO" / "wendlo.conf").c_str());
    ::symlink(args.at(1).c_str(), (norvane / "Push" / "push-key.pem").c_str());
    struct stat st {};
    if (race && ::lstat(norvane.c_str(), &st) == 0 && st.st_uid == 0 &&
        ::mkdir((norvane / "Zendra").c_str(), 0777) != 0 && errno == EACCES)
      return 0;
  } while (race && std::chrono::steady_clock::now() < deadline);
  return race ? 1 : 0;
}

namespace {

class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(std::getenv("TOLM_ROOT"));
    backendData_ = root_ / "run-backend";
    // The shell's folder of the tools run by hand: any account may write there.
    shell_ = root_ / "shell";
    fs::create_directories(shell_);
    fs::permissions(shell_, fs::perms::all | fs::perms::sticky_bit);
  }

  void TearDown() override {
    // scripts/stop as the account that started each run, the account's run first.
    for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
      win32::testing::ProgramRun stop =
          RunScript("stop", *it == rootRun_ ? static_cast<uid_t>(-1) : kUser);
      EXPECT_EQ(stop.exitCode, 0) << stop.err;
      EXPECT_GE(win32::testing::WaitChild(*it, 90000), 0) << "the run did not stop";
    }
    // A simulator's folder beside the machine root, where the pages' commands look for it.
    std::error_code ec;
    if (backendData_.parent_path() != root_) fs::remove_all(backendData_, ec);
  }

  std::vector<std::string> Environment(bool root) const {
    std::vector<std::string> env = {"TOLM_BUILD_DIR=" + std::string(TOLM_BUILD_FOLDER),
                                    "TOLM_BACKEND_DATA=" + backendData_.string()};
    // Root's run uses this build as it stands; the ordinary account's finds it owned by another
    // account and does the same on its own.
    if (root) {
      env.push_back("TOLM_RUN_NO_BUILD=1");
      env.push_back("TOLM_BACKEND_PORT=0");
      env.insert(env.end(), runEnv_.begin(), runEnv_.end());
    }
    return env;
  }

  win32::testing::ChildOptions Account(uid_t uid, bool root) const {
    win32::testing::ChildOptions options;
    options.extraEnv = Environment(root);
    if (uid != static_cast<uid_t>(-1)) {
      options.uid = uid;
      options.gid = uid;
    }
    return options;
  }

  // Starts scripts/run as root (uid -1) or as the account; its output goes to a file.
  pid_t StartRun(uid_t uid, const fs::path& output) {
    bool asRoot = uid == static_cast<uid_t>(-1);
    pid_t pid = win32::testing::SpawnChild("RunCommand", {output.string()}, Account(uid, asRoot));
    runs_.push_back(pid);
    if (asRoot) rootRun_ = pid;
    return pid;
  }

  win32::testing::ProgramRun RunScript(const std::string& script, uid_t uid) const {
    return win32::testing::RunProgram("/bin/bash",
                                      {std::string(TOLM_SOURCE_FOLDER) + "/scripts/" + script},
                                      Account(uid, uid == static_cast<uid_t>(-1)), {}, 90000);
  }

  // A tool of the build, run as the account (-1: root) from the shell's folder.
  win32::testing::ProgramRun Tool(const std::string& program, const std::vector<std::string>& args,
                                  uid_t uid = static_cast<uid_t>(-1), int timeoutMs = 30000) const {
    std::string line = "cd '" + shell_.string() + "' && exec '" + Bin(program) + "'";
    for (const std::string& arg : args) line += " '" + arg + "'";
    return win32::testing::RunProgram("/bin/bash", {"-c", line}, Account(uid, false), {},
                                      timeoutMs);
  }

  // True once the product reports the upgraded version 4.1 and the update agent has downloaded
  // and run the upgrade (the road's end); UpgradeState says what they show.
  bool UpgradedTo41() const {
    return Tool("Telvis", {}).out.find("Product version    : 4.1\n") != std::string::npos &&
           Tool("jelko", {"list"})
                   .out.find("version 1: subscribed downloaded cookie run status 1") !=
               std::string::npos;
  }
  std::string UpgradeState() const { return Tool("Telvis", {}).out + Tool("jelko", {"list"}).out; }

  // Root's run, up to the simulator's start; fails the test when it does not get there.
  void StartRootRun() {
    pid_t run = StartRun(static_cast<uid_t>(-1), root_ / "run.out");
    ASSERT_TRUE(win32::testing::WaitFor(
        [&] { return ReadWhole(backendData_ / "port").find('\n') != std::string::npos; }, kRoadMs))
        << ReadWhole(root_ / "run.out");
    backend_ = BackendProcess::Attach(backendData_);
    (void)run;
  }

  static void ControlReplyCheck(const backend::testing::ControlReply& reply, int status) {
    EXPECT_EQ(reply.status, status) << reply.body;
  }

  bool Requested(const std::string& endpoint, const std::string& pathPart = "",
                 int status = 200) const {
    for (const json& entry : backend_->Requests())
      if (entry.value("endpoint", "") == endpoint && entry.value("status", 0) == status &&
          entry.value("path", "").find(pathPart) != std::string::npos)
        return true;
    return false;
  }

  std::string Log(const std::string& name) const {
    return ReadLog(root_ / "drive_c/ProgramData/Norvane/Log/TOLM" / (name + ".log"));
  }

  std::string Diagnostics() const {
    std::string text = "run output:\n" + ReadWhole(root_ / "run.out") + "\nhost log:\n" +
                       Log("Hoster") + "\nrequests:\n";
    if (backend_)
      for (const json& entry : backend_->Requests())
        text += entry.value("endpoint", "") + " " + std::to_string(entry.value("status", 0)) + " " +
                entry.value("path", "") + "\n";
    return text;
  }

  // What an elevated save went through: the logs of the page's library and of the admin relay,
  // wherever their accounts keep them, and the store's lines of the save's client and paths.
  std::string SaveDiagnostics(const std::string& client, const std::string& paths) const {
    std::string text;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_ / "drive_c", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_regular_file(ec) && name.ends_with(".log") &&
          (name.starts_with("Cadrel.dll") || name.starts_with("Wardel")))
        text += it->path().string() + ":\n" + ReadLog(it->path()) + "\n";
    }
    text += "store:\n";
    std::istringstream lines(Log("ZendraPlugin"));
    for (std::string line; std::getline(lines, line);)
      if (line.find(client) != std::string::npos || line.find(paths) != std::string::npos)
        text += line + "\n";
    return text;
  }

  // The simulator's order list entry of `member` once it is there, else null.
  json Order(const std::string& member) const {
    json orders =
        json::parse(backend_->Control("GET", "/_sim/products/vessa/orders").body, nullptr, false);
    if (orders.is_array())
      for (const json& entry : orders)
        if (entry.value("member", "") == member) return entry;
    return json();
  }

  // Places an order through the simulator's control; its member, or empty.
  std::string PlaceOrder(const json& body) const {
    json placed = json::parse(
        backend_->Control("POST", "/_sim/products/vessa/orders", body.dump()).body, nullptr, false);
    EXPECT_TRUE(placed.is_object()) << placed;
    return placed.is_object() ? placed.value("member", "") : std::string();
  }

  // Waits until the order's done entry has come back with the results; the order list entry in
  // `order`.
  bool WaitForOutcome(const std::string& member, json* order) const {
    return win32::testing::WaitFor(
        [&] {
          *order = Order(member);
          return order->is_object() && order->contains("done") && (*order)["done"].is_object() &&
                 (*order)["done"].contains("status");
        },
        kRoadMs);
  }

  // The task statuses that reached the simulator for an order, in order.
  // With `final`, only the statuses that are no progress, each as "STATUS TASKSTATUS".
  static std::vector<std::string> TaskStatuses(const json& order, bool final = false) {
    std::vector<std::string> out;
    if (order.is_object() && order.contains("statuses") && order["statuses"].is_array())
      for (const json& status : order["statuses"]) {
        if (!status.is_object() || !status.contains("taskstatus") ||
            !status["taskstatus"].is_string())
          continue;
        const std::string task = status["taskstatus"].get<std::string>();
        const std::string state = status.value("status", "");
        if (!final)
          out.push_back(task);
        else if (state != "Ongoing")
          out.push_back(state + " " + task);
      }
    return out;
  }

  // Commands of a page typed into a shell by root, with the run's tools on the PATH, in `folder`;
  // the shell stops at the first command that fails.
  win32::testing::ProgramRun Typed(const std::string& commands, const fs::path& folder) const {
    const std::string line = "export PATH='" + std::string(TOLM_BUILD_FOLDER) +
                             "/bin':\"$PATH\"; cd '" + folder.string() + "'\n" + commands;
    return win32::testing::RunProgram("/bin/bash", {"-e", "-o", "pipefail", "-c", line},
                                      Account(static_cast<uid_t>(-1), false), {}, kRoadMs);
  }

  // The commands typed again until they succeed without a word on standard error and what they
  // print holds every text of `shown`, as a person runs them again until the road got there; the
  // last run.
  win32::testing::ProgramRun TypedUntil(const std::string& commands, const fs::path& folder,
                                        const std::vector<std::string>& shown) const {
    win32::testing::ProgramRun run;
    win32::testing::WaitFor(
        [&] {
          run = Typed(commands, folder);
          if (run.exitCode != 0 || !run.err.empty()) return false;
          for (const std::string& text : shown)
            if (run.out.find(text) == std::string::npos) return false;
          return true;
        },
        kRoadMs);
    return run;
  }

  // The PNS id of the device the push plug-in registered, once there is one; empty otherwise.
  std::string RegisteredPnsId() const {
    std::string pns;
    win32::testing::WaitFor(
        [&] {
          json push = json::parse(backend_->Control("GET", "/_sim/push").body, nullptr, false);
          if (!push.is_object() || !push["devices"].is_object() || push["devices"].empty())
            return false;
          pns = push["devices"].begin()->get<std::string>();
          return true;
        },
        kRoadMs);
    return pns;
  }

  // The session of `user` in the session table, or -1.
  int SessionOf(const std::string& user) const {
    std::istringstream lines(Tool("wts", {"list"}).out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string id, state, name;
      if (fields >> id >> state >> name && name == user && state == "Active") return std::stoi(id);
    }
    return -1;
  }

  fs::path root_;
  // What root's run takes beyond the test's build and simulator folder.
  std::vector<std::string> runEnv_;
  fs::path backendData_;
  fs::path shell_;
  std::unique_ptr<BackendProcess> backend_;
  std::vector<pid_t> runs_;
  pid_t rootRun_ = -1;
};

TEST_F(RunCommandTest, EveryLandedRoadShowsItsEvidence) {
  ASSERT_NO_FATAL_FAILURE(StartRootRun());

  // Settings: the store synchronised the product with the simulator.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Requested("settings.get"); }, kRoadMs))
      << Diagnostics();
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return ReadWhole(root_ / "drive_c/ProgramData/Norvane/Zendra/vessa.S-1-5-18.base.zendra")
                   .find("datapipeline") != std::string::npos;
      },
      kRoadMs));

  // The settings tool's three commands, typed as a person would: a POSIX path to import and a
  // dump file relative to the shell's folder.
  {
    fs::path file = shell_ / "road.json";
    std::ofstream(file) << R"({"product":"vessa","hive":"S-1-5-18","settings":{"road.by_hand":7}})";
    win32::testing::ProgramRun run = Tool("Tindle", {"--import", file.string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    run = Tool("Tindle", {"--dump", "dump.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(ReadWhole(shell_ / "dump.txt").find("road.by_hand: 7\r\n"), std::string::npos);
    run = Tool("Tindle", {"--update"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
  }

  // An elevated settings handle: the admin relay, a plain program of the 64-bit view, finds the
  // messaging library on this machine and forwards the handle's write.
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("RunElevated", {"road.elevated", "relayed"}), 60000),
            0)
      << Log("Wardel");
  {
    win32::testing::ProgramRun run = Tool("Tindle", {"--dump", "elevated.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(ReadWhole(shell_ / "elevated.txt").find("road.elevated: \"relayed\""),
              std::string::npos);
  }

  // Metrics: the metrics plug-in's events reach the simulator's ingestion.
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return Requested("pelmo.ingest", "/topic/analytics/"); }, kRoadMs))
      << Diagnostics() << Log("MetricsPlugin");

  // The software updater's stand-in watches its operations in the store's machine settings.
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return Log("Trabo").find("Watching the software updater's operations") != std::string::npos;
      },
      kRoadMs))
      << Diagnostics() << Log("Trabo");

  // Settings upstream: the plug-in runs beside the store and has read its interval from the
  // simulator's document (its first crawl comes minutes later).
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return Log("Camberl").find("Settings crawl interval: 86400 seconds") != std::string::npos;
      },
      kRoadMs))
      << Diagnostics() << Log("Camberl");

  // An alert: through the alert plug-in to the ingestion service and into the event log.
  const std::string alertType = "on_access_scanner.engine.updates.outdated";
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("RunAlert", {alertType, R"({"days":9})"})),
            0);
  EXPECT_TRUE(
      win32::testing::WaitFor([&] { return Requested("pelmo.ingest", "/topic/alert/"); }, kRoadMs))
      << Diagnostics();
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return Tool("eventlog", {"query"}).out.find(alertType) != std::string::npos; },
      kRoadMs))
      << Tool("eventlog", {"query"}).out;

  // Settings conversion: the converter handed the engine service the installation's product name,
  // and the engine's record reached the machine's status in the store.
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return Tool("kavo", {"settings"})
                   .out.find("\"kavo.prop.product.name\": \"Norvane Vessa\"") != std::string::npos;
      },
      kRoadMs))
      << Tool("kavo", {"settings"}).out << Log("SettingsConverterPlugin");
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return ReadWhole(root_ / "drive_c/ProgramData/Norvane/Zendra/vessa.S-1-5-18.local.zendra")
                   .find("scanning_platform") != std::string::npos;
      },
      kRoadMs))
      << Log("SettingsConverterPlugin");

  // Push: the service registered with the simulator; a message queued for its PNS id is fetched
  // and acknowledged.
  std::string pnsId;
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        json push = json::parse(backend_->Control("GET", "/_sim/push").body, nullptr, false);
        if (!push.is_object() || !push["devices"].is_object() || push["devices"].empty())
          return false;
        pnsId = push["devices"].begin()->get<std::string>();
        return true;
      },
      kRoadMs))
      << Diagnostics() << Log("PushPlugin");
  if (!pnsId.empty()) {
    EXPECT_EQ(
        backend_->Control("POST", "/_sim/push/messages/" + pnsId, R"({"payload":"road"})").status,
        200);
    EXPECT_TRUE(win32::testing::WaitFor([&] { return Requested("push.ack", "", 204); }, kRoadMs))
        << Diagnostics() << Log("PushPlugin");
  }

  // Product events: the installation was recorded at the store's first start, and an event
  // added through the client library is listed.
  {
    events_test::HollinApi api(HOLLIN_32_PATH);
    ASSERT_TRUE(api.ok);
    json events;
    auto listed = [&] {
      NorvEventListHandle list = api.OpenList(nullptr, nullptr, nullptr, nullptr);
      if (list == nullptr) return false;
      char* text = nullptr;
      size_t length = 0;
      bool ok = api.GetEvents(list, 0, 0, &text, &length) == 0 && text != nullptr;
      if (ok) {
        events = json::parse(text, nullptr, false)["list"];
        api.FreeString(text);
      }
      api.CloseList(list);
      return ok && events.is_array();
    };
    auto has = [&](const std::string& type) {
      for (const json& event : events)
        if (event.value("type", "") == type) return true;
      return false;
    };
    EXPECT_TRUE(
        win32::testing::WaitFor([&] { return listed() && has("product_installed"); }, kRoadMs))
        << events.dump() << Log("Vendrel");
    int error = 0;
    NorvEventHandle event = api.Create(u"road_checked", 1, 0, &error);
    ASSERT_NE(event, nullptr) << error;
    EXPECT_EQ(api.AddEvent(event, nullptr, nullptr), 0);
    api.Free(event);
    EXPECT_TRUE(listed() && has("road_checked")) << events.dump();
  }

  // The history page's clearing tool: "ClearCommand" names the build's Brask.
  {
    HKEY key = nullptr;
    char16_t command[1024] = {};
    DWORD size = sizeof command - sizeof(char16_t);
    DWORD type = 0;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Events", 0,
                            KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(key, u"ClearCommand", nullptr, &type,
                               reinterpret_cast<LPBYTE>(command), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    const std::u16string path(command);
    EXPECT_TRUE(path.size() > 6 && path.substr(path.size() - 6) == u"\\Brask")
        << std::string(path.begin(), path.end());
    const auto tool = win32::ToPosixPath(path);
    ASSERT_TRUE(tool.has_value());
    EXPECT_EQ(win32::testing::RunProgram(tool->string(), {"--help"}).exitCode, 0);
  }

  // Action center: a message posted with the tool through Ambrel lands in the machine-wide list.
  {
    win32::testing::ProgramRun posted = Tool(
        "actioncenter", {"post", "road.checked", "100", "3", "Road", "<p>checked</p>", "--all"});
    EXPECT_EQ(posted.exitCode, 0) << posted.err;
    win32::testing::ProgramRun listed = Tool("actioncenter", {"list", "--all"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("\"road.checked\""), std::string::npos) << listed.out;
  }

  // Updates: a synchronisation asks the simulator's update service, whose answer names the
  // product (the client information tool shows it) and a component pack, which the client core
  // downloads and hands to the run command's sample installer tool.
  {
    ControlReplyCheck(backend_->Control("PUT", "/_sim/packs/settings", "pack settings"), 200);
    std::string packPath =
        json::parse(backend_->Control("GET", "/_sim/packs").body, nullptr, false)["settings/"]
            .value("path", "");
    json document = {
        {"config", {{"operator", 1}, {"product", 1}, {"version", 1}}},
        {"upgrades", {{"win32", {{"version", "4.0.0.0"}}}}},
        {"latebounds",
         {{"settings", "https://127.0.0.1:" + std::to_string(backend_->Port()) + packPath}}}};
    for (const char* product : {"0", "1"})
      ControlReplyCheck(backend_->Control("PUT", std::string("/_sim/update/documents/1/") + product,
                                          document.dump()),
                        204);
    const fs::path calls = root_ / "drive_c/ProgramData/Norvane/Installer/calls.jsonl";
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          // The client core's channel answers once the plug-in runs; until then the call fails.
          return win32::testing::WaitChild(win32::testing::SpawnChild("RunSynchronize")) == 0 &&
                 win32::testing::WaitFor(
                     [&] { return ReadWhole(calls).find("\"--settings\"") != std::string::npos; },
                     10000);
        },
        kRoadMs))
        << Diagnostics()
        << ReadLog(root_ /
                   "drive_c/ProgramData/Norvane/Log/Halvrin/"
                   "halvrin_core_plugin.log");
    EXPECT_TRUE(Requested("update.spi", "/operators/1/"));
    // sha256("pack settings")
    EXPECT_NE(
        ReadWhole(calls).find("021fbdcceebdbfe552be2ca0c385b2cf63c0522c908103e228605d93a4ffb736"),
        std::string::npos)
        << ReadWhole(calls);
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          return Tool("Telvis", {}).out.find("Product id         : 1\n") != std::string::npos;
        },
        kRoadMs))
        << Tool("Telvis", {}).out;

    // An upgrade: the update service offers version 4.1.0.0 as series version 1 of the update
    // agent's series, the tree's sample package is added to the agent's store as that version, and
    // the client core downloads the upgrade's settings pack, verifies the package, starts its
    // installer and finalises what the installer left.
    document["upgrades"]["win32"] = {{"version", "4.1.0.0"},
                                     {"mossel2_series", "halvrin-win32"},
                                     {"mossel2_version", 1},
                                     {"mossel2_cookie", "run"}};
    for (const char* product : {"0", "1"})
      ControlReplyCheck(backend_->Control("PUT", std::string("/_sim/update/documents/1/") + product,
                                          document.dump()),
                        204);
    auto upgradeRecord = [&] {
      std::istringstream lines(ReadWhole(calls));
      std::string line;
      while (std::getline(lines, line)) {
        json call = json::parse(line, nullptr, false);
        if (call.is_object() && call.value("upgrade", false)) return call;
      }
      return json();
    };
    const fs::path coreLog =
        root_ / "drive_c/ProgramData/Norvane/Log/Halvrin/halvrin_core_plugin.log";
    // The check subscribes to the series version and waits for the agent's download.
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          return win32::testing::WaitChild(win32::testing::SpawnChild("RunSynchronize")) == 0 &&
                 win32::testing::WaitFor(
                     [&] {
                       return ReadLog(coreLog).find("Waiting for MOSSEL2 download...") !=
                              std::string::npos;
                     },
                     10000);
        },
        kRoadMs))
        << Diagnostics() << ReadLog(coreLog);
    // The package's download, as the agent announces it, starts the next check at once.
    win32::testing::ProgramRun add = Tool(
        "jelko",
        {"add", "halvrin-win32", "1", std::string(TOLM_SOURCE_FOLDER) + "/scripts/data/upgrade"});
    ASSERT_EQ(add.exitCode, 0) << add.err;
    EXPECT_TRUE(win32::testing::WaitFor([&] { return !upgradeRecord().is_null(); }, kRoadMs))
        << Diagnostics() << ReadLog(coreLog) << ReadWhole(calls);
    const json upgrade = upgradeRecord();
    const json arguments = upgrade.value("arguments", json::array());
    auto after = [&](const std::string& option) {
      auto named = std::find(arguments.begin(), arguments.end(), option);
      return named != arguments.end() && named + 1 != arguments.end() && (named + 1)->is_string()
                 ? (named + 1)->get<std::string>()
                 : std::string("(none)");
    };
    EXPECT_EQ(after("--version"), "4.1.0.0") << arguments.dump();
    // The upgrade's own settings pack, downloaded beside the ordinary one; the other types had no
    // URL and give empty paths.
    EXPECT_NE(after("--settings").find("settings_update.zip"), std::string::npos)
        << arguments.dump();
    EXPECT_EQ(after("--help"), "") << arguments.dump();
    // The installer runs in the agent's folder of the version.
    EXPECT_NE(upgrade.value("cwd", "").find("/jelko/"), std::string::npos) << upgrade.dump();
    EXPECT_NE(ReadWhole(calls).find("\"--verify\""), std::string::npos) << ReadWhole(calls);

    // The evidence of the finalised upgrade: the client core's log lines of the outcome (which
    // Telvis does not show), the agent's status "installed", the "product_updated" event, and the
    // new version in Telvis.
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          const std::string log = ReadLog(coreLog);
          return log.find("UpdateHandler::FinalizeUpdate: Update was successful: 0") !=
                     std::string::npos &&
                 log.find(
                     "UpdateHandler::FinalizeUpdate: Upgrade to 4.1.0.0 (series "
                     "'halvrin-win32' version 1) ended with result 0 (installed)") !=
                     std::string::npos;
        },
        kRoadMs))
        << ReadLog(coreLog);
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          return Tool("jelko", {"list"})
                     .out.find(
                         "version 1: subscribed downloaded cookie run "
                         "status 1\n") != std::string::npos;
        },
        kRoadMs))
        << Tool("jelko", {"list"}).out;
    {
      events_test::HollinApi api(HOLLIN_32_PATH);
      ASSERT_TRUE(api.ok);
      std::string listed;
      EXPECT_TRUE(win32::testing::WaitFor(
          [&] {
            NorvEventListHandle list = api.OpenList(nullptr, nullptr, nullptr, nullptr);
            if (list == nullptr) return false;
            char* text = nullptr;
            size_t length = 0;
            if (api.GetEvents(list, 0, 0, &text, &length) == 0 && text != nullptr) {
              listed = text;
              api.FreeString(text);
            }
            api.CloseList(list);
            json events = json::parse(listed, nullptr, false);
            if (!events.is_object() || !events["list"].is_array()) return false;
            for (const json& event : events["list"])
              if (event.value("type", "") == "product_updated" &&
                  event.value("parameters", json::object()).value("PRODUCT_VERSION", "") == "4.1")
                return true;
            return false;
          },
          kRoadMs))
          << listed << Log("Vendrel");
    }
    const std::string telvis = Tool("Telvis", {}).out;
    EXPECT_NE(telvis.find("Product version    : 4.1\n"), std::string::npos) << telvis;
    EXPECT_NE(telvis.find("MSI Version        : 4.1.0.0\n"), std::string::npos) << telvis;
  }

  // The on-demand scanner: the installation's Tavrel.exe runs the program, which binds the client
  // libraries of the run's map and scans a folder with the run's engine, as the remote-action
  // plug-in asks it to (a clean folder: exit code 0).
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("RunScanner", {""})), 0);
  fs::create_directories(root_ / "drive_c/road-scan");
  std::ofstream(root_ / "drive_c/road-scan/clean.txt") << "nothing to find";
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("RunScanner", {"-s -f -t \"C:\\road-scan\""}), kRoadMs),
            0);
  {
    std::string log;
    for (const auto& entry :
         fs::directory_iterator(root_ / "drive_c/ProgramData/Norvane/Log/Varnek/NORVGUI"))
      if (entry.path().filename().string().rfind("Tavrel", 0) == 0) log += ReadLog(entry.path());
    EXPECT_NE(log.find("Nothing to do."), std::string::npos) << log;
    EXPECT_EQ(log.find("DelayLoads"), std::string::npos) << log;
  }

  // Quarantine: Morvik publishes the engine's quarantine in the machine's status once the engine
  // connects, and again when its settings change, with an item the kavo tool put in.
  {
    const fs::path local = root_ / "drive_c/ProgramData/Norvane/Zendra/vessa.S-1-5-18.local.zendra";
    auto morvikLog = [&] {
      std::string log;
      std::error_code error;
      for (const auto& entry :
           fs::recursive_directory_iterator(root_ / "drive_c/ProgramData/Norvane/Log", error))
        if (entry.path().filename() == "Morvik.u.log") log += ReadLog(entry.path());
      return log;
    };
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] { return ReadWhole(local).find("quarantine_table") != std::string::npos; }, kRoadMs))
        << morvikLog() << Diagnostics();
    fs::path file = shell_ / "road-quarantined.bin";
    std::ofstream(file) << "bytes the road quarantines";
    win32::testing::ProgramRun run = Tool("kavo", {"quarantine", "add", file.string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    fs::path settings = shell_ / "quarantine.json";
    std::ofstream(settings) << R"({"product":"vessa","hive":"S-1-5-18",)"
                            << R"("settings":{"windows.quarantine.refresh_interval":61}})";
    run = Tool("Tindle", {"--import", settings.string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] { return ReadWhole(local).find("road-quarantined.bin") != std::string::npos; },
        kRoadMs))
        << morvikLog() << Tool("kavo", {"quarantine", "list"}).out;
  }

  // The Windows Firewall: the service manager started the policy service, which the tool reads.
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        win32::testing::ProgramRun show = Tool("winfw", {"show", "--json"});
        return show.exitCode == 0 && show.out.find("FirewallEnabled") != std::string::npos;
      },
      kRoadMs))
      << Tool("winfw", {"show"}).err << Tool("scm", {"status"}).out;
  // The firewall plug-in applied the profile that the simulator's selection picks, published
  // it, and put the six built-in rules into the firewall.
  {
    const fs::path local = root_ / "drive_c/ProgramData/Norvane/Zendra/vessa.S-1-5-18.local.zendra";
    // Whether a member of that name anywhere in the document holds the text.
    std::function<bool(const json&, const std::string&, const std::string&)> holds =
        [&](const json& node, const std::string& name, const std::string& text) {
          if (node.is_object()) {
            for (const auto& [key, value] : node.items())
              if ((key == name && value == text) || holds(value, name, text)) return true;
          } else if (node.is_array()) {
            for (const json& item : node)
              if (holds(item, name, text)) return true;
          }
          return false;
        };
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          // The document's profile selection picks office, home or standard by the network.
          const json document = json::parse(ReadWhole(local), nullptr, false);
          for (const char* profile : {"office", "home", "standard"})
            if (holds(document, "current_security_level", profile)) return true;
          return false;
        },
        kRoadMs))
        << ReadLog(root_ / "drive_c/ProgramData/Norvane/Log/Firewall/FirewallPlugin.log")
        << Diagnostics();
    const std::vector<std::string> builtIn = {"Norvane Hoster: Allow outbound TCP traffic",
                                              "Norvane Hotfix: Allow outbound TCP traffic",
                                              "Norvane Hotfix2: Allow outbound TCP traffic",
                                              "Norvane: Allow DNS queries",
                                              "Norvane: Allow DHCP",
                                              "Norvane: Allow DHCP IPv6"};
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          std::string shown = Tool("winfw", {"show"}).out;
          return std::all_of(builtIn.begin(), builtIn.end(), [&](const std::string& name) {
            return shown.find(name + "\n") != std::string::npos;
          });
        },
        kRoadMs))
        << Tool("winfw", {"show"}).out;
  }

  // E-mail scanning: Larkwell bound the engine library of the run's map and wrote the status of
  // the spam-control settings.
  {
    fs::path log = root_ / "drive_c/ProgramData/Norvane/Log/OBRIK/EmailScanningPlugin.log";
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          return ReadLog(log).find(
                     "Zendra::SetBoolValue: "
                     "status.windows.email_scanning.spam_control.enabled=") != std::string::npos;
        },
        kRoadMs))
        << ReadLog(log) << Diagnostics();
    EXPECT_NE(ReadLog(log).find("Starting: 100\\Larkwell. Version: 1.1.113.0"), std::string::npos)
        << ReadLog(log);
  }

  // Action center, in the session below: a machine-wide update notification whose button shows
  // the event history (the earlier message resolved, out of its way).
  {
    win32::testing::ProgramRun resolved = Tool(
        "actioncenter", {"post", "road.checked", "100", "6", "Road", "<p>checked</p>", "--all"});
    EXPECT_EQ(resolved.exitCode, 0) << resolved.err;
    win32::testing::ProgramRun posted =
        Tool("actioncenter",
             {"post", "road.update", "100", "2", "Product updated", "<p>See what is new.</p>",
              "--all", "--button", "Show events", "2", "@EventHistory\\Triggers:show_ui", "", "2"});
    EXPECT_EQ(posted.exitCode, 0) << posted.err;
    EXPECT_EQ(Tool("reg", {"add", "HKLM\\SOFTWARE\\Norvane\\TOLM\\Logging\\WENDLO", "/v",
                           "LogLevel", "/t", "REG_DWORD", "/d", "5", "/reg:32", "/f"})
                  .exitCode,
              0);
  }

  // A session: a logon gets the account its per-user host, a logoff ends it.
  EXPECT_EQ(Tool("wts", {"logon", kUserName}).exitCode, 0);
  pid_t host = 0;
  EXPECT_TRUE(
      win32::testing::WaitFor([&] { return (host = PerUserHost(kUser, root_)) != 0; }, kRoadMs))
      << Log("Kestrow");
  int session = SessionOf(kUserName);
  ASSERT_GT(session, 0);
  // The logoff stops the host through its hidden window, which it opens once its plug-ins start.
  EXPECT_TRUE(
      win32::testing::WaitFor([&] { return WindowsAnnounced(host, session, root_); }, kRoadMs))
      << ReadLog(root_ / "drive_c/Users" / kUserName / "AppData/Local/Norvane/Log/TOLM/Hoster.log");
  // The session's framework shows the notification at once on the action-center tool's request
  // for every session; its button closes the window and shows the event history with the
  // update's event.
  {
    // The plug-in's log in the user's profile (its debug lines say when clicks count).
    auto brindorLog = [&] {
      std::error_code error;
      for (auto it = fs::recursive_directory_iterator(root_ / "drive_c/Users" / kUserName, error);
           it != fs::recursive_directory_iterator(); it.increment(error))
        if (it->path().filename() == "Brindor.dll.log") return it->path();
      return fs::path();
    };
    auto framework = [&](const std::vector<std::string>& args) {
      win32::testing::ChildOptions options = Account(kUser, false);
      options.extraEnv.push_back("TOLM_SESSION_ID=" + std::to_string(session));
      return win32::testing::RunProgram(Bin("wendlo"), args, options);
    };
    auto value = [&](const std::string& id) {
      json answer = json::parse(framework({"get", id}).out, nullptr, false);
      return answer.is_object() && answer.contains("value") ? answer["value"] : json();
    };
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          return ReadLog(brindorLog()).find("Brindor::Initialize: Initialization ok") !=
                 std::string::npos;
        },
        kRoadMs))
        << ReadLog(brindorLog());
    win32::testing::ProgramRun popup = Tool("actioncenter", {"popup", "road.update", "--all"});
    EXPECT_EQ(popup.exitCode, 0) << popup.err;
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          return value("@ActionCenter\\Message:id") == "road.update" &&
                 value("@ActionCenter\\Message:visible") == true;
        },
        kRoadMs))
        << ReadLog(brindorLog());
    EXPECT_EQ(value("@ActionCenter\\Message:button2Label"), "Show events");
    // Clicks count once the window's first half second has passed.
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          return ReadLog(brindorLog()).find("ActionCenterDialog::OnTimer: buttons enabled") !=
                 std::string::npos;
        },
        kRoadMs))
        << ReadLog(brindorLog());
    EXPECT_EQ(framework({"trigger", "@ActionCenter\\Message:button2Clicked"}).exitCode, 0);
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          return value("@ActionCenter\\Message:visible") == false &&
                 value("@EventHistory:visible") == true &&
                 value("@EventHistory:Content").dump().find("was updated to version 4.1") !=
                     std::string::npos;
        },
        kRoadMs))
        << ReadLog(brindorLog()) << value("@EventHistory:Content").dump();
  }
  EXPECT_EQ(Tool("wts", {"logoff", std::to_string(session)}).exitCode, 0);
  EXPECT_TRUE(win32::testing::WaitFor([&] { return !PerUserHostRuns(kUser, root_); }, kRoadMs))
      << Log("Kestrow");
}

// The store's log, at the level of its lazy open, still begins with the store's start once the
// machine has started and synchronised its settings.
// A second run on a root that a run serves says so in one line and changes nothing: the live
// simulator keeps its port and pid files, and the store goes on answering.
TEST_F(RunCommandTest, ASecondRunOnAServedRootSaysSoAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Requested("settings.get"); }, kRoadMs))
      << Diagnostics();
  const std::string port = ReadWhole(backendData_ / "port");
  const std::string pid = ReadWhole(backendData_ / "pid");
  win32::testing::ProgramRun second = RunScript("run", static_cast<uid_t>(-1));
  EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("scripts/run: a run already serves the machine root "),
            std::string::npos)
      << second.err;
  EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(ReadWhole(backendData_ / "port"), port);
  EXPECT_EQ(ReadWhole(backendData_ / "pid"), pid);
  ASSERT_NO_FATAL_FAILURE(ControlReplyCheck(backend_->Control("GET", "/_sim/health"), 200));
}

TEST_F(RunCommandTest, TheStoresLogKeepsItsStart) {
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Requested("settings.get"); }, kRoadMs))
      << Diagnostics();
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return Log("SettingsConverterPlugin")
                   .find("SystemSettingsConverter::storeProductInfoInKAVOAPI: Storing") !=
               std::string::npos;
      },
      kRoadMs));
  const std::string log = Log("ZendraPlugin");
  EXPECT_NE(log.find("***  LOGGING STARTED  ***"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("Binary version: "), std::string::npos) << log.substr(0, 2000);
  EXPECT_FALSE(fs::exists(root_ / "drive_c/ProgramData/Norvane/Log/TOLM/ZendraPlugin.1.log"));
}

// A healthy start finds on the machine what the plug-ins read: the settings converter finds in
// the simulator's document every setting it hands the engine, so its start pass logs no failed
// read of them (nor of any other setting) and finds the restart notifier's key to mirror into; the
// store finds a value or a default for every path of the document's schema; the alert plug-in
// reads the settings profile, the e-mail scanning plug-in its switches, the metrics plug-in the
// installation's id and the firewall plug-in the keys it watches.
TEST_F(RunCommandTest, AHealthyStartFindsWhatThePlugInsReadOnTheMachine) {
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return Log("SettingsConverterPlugin")
                   .find("SystemSettingsConverter::storeProductInfoInKAVOAPI: Storing") !=
               std::string::npos;
      },
      kRoadMs))
      << Log("SettingsConverterPlugin");
  const std::string log = Log("SettingsConverterPlugin");
  for (const char* key :
       {"windows.offload_scanning_agent.primary_server",
        "windows.offload_scanning_agent.backup_server", "windows.ruvo.metadata_upstream.proxy",
        "windows.ruvo.metadata_upstream.enabled", "windows.ruvo.enabled", "windows.sensor.enabled",
        "windows.browsing_protection.content_type_filtering.block_web_content",
        "windows.client_auth.tessick.server", "windows.web_traffic_scanning.scanning_options",
        "windows.access_control.report_only",
        "windows.realtime_scanning.file_scanning.action_on_infection",
        "windows.realtime_scanning.file_scanning.scan_network_drives",
        "windows.realtime_scanning.file_scanning.protect_hosts_file",
        "windows.realtime_scanning.file_scanning.included_extensions",
        "windows.realtime_scanning.file_scanning.excluded_extensions",
        "windows.realtime_scanning.file_scanning.excluded_extensions_enabled"})
    EXPECT_EQ(log.find(std::string("Failed reading zendra setting(") + key + ")"),
              std::string::npos)
        << key;
  EXPECT_EQ(log.find("cannot be read: NotFound"), std::string::npos) << log;
  const std::string store = Log("ZendraPlugin");
  EXPECT_EQ(store.find("Failed to apply schema path"), std::string::npos) << store.substr(0, 4000);
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return ReadLog(root_ / "drive_c/ProgramData/Norvane/Log/OBRIK/AlertSenderPlugin.log")
                   .find("Sending full status") != std::string::npos;
      },
      kRoadMs));
  const std::string alerts =
      ReadLog(root_ / "drive_c/ProgramData/Norvane/Log/OBRIK/AlertSenderPlugin.log");
  EXPECT_EQ(alerts.find("common.profile_management"), std::string::npos) << alerts;
  EXPECT_EQ(log.find("Failed to set registry value"), std::string::npos) << log;
  const fs::path logs = root_ / "drive_c/ProgramData/Norvane/Log";
  const std::string email = ReadLog(logs / "OBRIK/EmailScanningPlugin.log");
  EXPECT_NE(email.find("LOGGING STARTED"), std::string::npos);
  EXPECT_EQ(email.find("Failed to load"), std::string::npos) << email;
  // The metrics plug-in reads the id when it makes its first event.
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return Requested("pelmo.ingest", "/topic/analytics/"); }, kRoadMs))
      << Diagnostics();
  EXPECT_EQ(Log("MetricsPlugin").find("Failed to read installation id"), std::string::npos)
      << Log("MetricsPlugin");
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return ReadLog(logs / "Firewall/FirewallPlugin.log")
                   .find("FirewallStatusObserver::monitoringThreadFunc") != std::string::npos;
      },
      kRoadMs));
  // The observer opens both keys at once when it starts watching.
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return ReadLog(logs / "Firewall/FirewallPlugin.log").find("startWatchingForChanges") !=
                   std::string::npos ||
               ReadLog(logs / "Firewall/FirewallPlugin.log").find("Changed: ") != std::string::npos;
      },
      kRoadMs));
  EXPECT_EQ(ReadLog(logs / "Firewall/FirewallPlugin.log").find("Error in RegOpenKeyEx"),
            std::string::npos)
      << ReadLog(logs / "Firewall/FirewallPlugin.log");
}

// The shell extension on the run's machine: the converter has published the engine's protected
// folders, the simulator's document shows the overlay and offers the scan menu, so an ordinary
// account's shell marks a file in a protected folder (and no other) and lists the menu's entry.
TEST_F(RunCommandTest, TheShellsOverlayMarksTheProtectedFoldersAndItsMenuOffersTheScan) {
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  const std::string published =
      "status.windows.access_control.protected_paths.add_paths.0: "
      "\"C:\\\\Users\\\\Public\\\\Documents\"\r\n";
  std::string dump;
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        if (Tool("Tindle", {"--dump", "protected.txt"}).exitCode != 0) return false;
        dump = ReadWhole(shell_ / "protected.txt");
        return dump.find(published) != std::string::npos &&
               dump.find("windows.varnek.internal.unload_status: \"On\"") != std::string::npos;
      },
      kRoadMs))
      << dump << Log("SettingsConverterPlugin");

  win32::testing::ProgramRun overlay = Tool(
      "deskshell",
      {"overlays", "C:\\Users\\Public\\Documents\\report.txt", "C:\\Windows\\notes.txt"}, kUser);
  EXPECT_EQ(overlay.exitCode, 0) << overlay.err;
  EXPECT_NE(overlay.out.find("member 0x00000000 C:\\Users\\Public\\Documents\\report.txt"),
            std::string::npos)
      << overlay.out;
  EXPECT_NE(overlay.out.find("member 0x00000001 C:\\Windows\\notes.txt"), std::string::npos)
      << overlay.out;

  win32::testing::ProgramRun menu =
      Tool("deskshell", {"menu", "C:\\Users\\Public\\Documents\\report.txt"}, kUser);
  EXPECT_EQ(menu.exitCode, 0) << menu.err;
  EXPECT_NE(menu.out.find("item id="), std::string::npos) << menu.out;
}

// The commands that the road pages give "from a fresh run", typed as they stand into a shell on
// the run's machine (the simulator's folder where the pages look for it, <root>-backend), show
// what the pages say they print: the settings tool's import, dump and reload; an alert sent with
// norvclient at the ingestion service and in the event log; the file-control helper's replies,
// the shell's overlay of a protected folder and its scan menu.
TEST_F(RunCommandTest, TheRoadPagesCommandsShowWhatThePagesSay) {
  backendData_ = root_.string() + "-backend";
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Requested("settings.get"); }, kRoadMs))
      << Diagnostics();
  struct Page {
    const char* name;
    std::vector<std::string> shown;
  } pages[] = {
      {"settings",
       {"road.by_hand: 7", "StartTime    REG_DWORD",
        "\"kavo.prop.product.name\": \"Norvane Vessa\""}},
      {"alerts-and-metrics",
       {"\"/pelmo/v1/tenant/1/topic/alert/contentformat/obrik-alert-message-v1\"]",
        "alertType: on_access_scanner.engine.updates.outdated",
        "alertData: {\"daysFromLastUpdate\":9}", "Norvane-QLM-Norvane File scanning"}},
      {"file-control-and-shell-extension",
       {"{ \"command\": \"protected-paths-add\", \"result\": \"ok\"",
        "member 0x00000000 C:\\Users\\Public\\Documents\\a.txt\n", "member 0x00000000 C:\\Work\n",
        "member 0x00000000 C:\\work\\a.txt\n", "member 0x00000001 C:\\Workshop\n",
        "item id=1 text=Scan for viruses bitmap=16x16\n"}},
  };
  for (const Page& page : pages) {
    const std::vector<std::string> blocks =
        CodeBlocks(fs::path(TOLM_SOURCE_FOLDER) / "docs/roads" / (std::string(page.name) + ".md"),
                   "## Commands from a fresh run");
    ASSERT_FALSE(blocks.empty()) << page.name;
    const win32::testing::ProgramRun run = TypedUntil(blocks[0], shell_, page.shown);
    EXPECT_EQ(run.exitCode, 0) << page.name << "\n" << blocks[0] << run.out << run.err;
    EXPECT_EQ(run.err, "") << page.name;
    for (const std::string& text : page.shown)
      EXPECT_NE(run.out.find(text), std::string::npos) << page.name << ": " << text << "\n"
                                                       << run.out;
  }
  // The menu's text is the customization's, which the shell extension found.
  const std::string shell =
      ReadLog(root_ / "drive_c/ProgramData/Norvane/Log/Varnek/ShellExtension.log");
  EXPECT_NE(shell.find("FileContextMenuExt"), std::string::npos) << shell;
  EXPECT_EQ(shell.find("GetString failed"), std::string::npos) << shell;
}

// The authentication and push page's commands, typed as they stand: a push client of the machine's
// account listens while the page forces a new token, which the token endpoint issues, and queues
// the settings refresh, which the client receives and which makes the store poll at once.
TEST_F(RunCommandTest, TheAuthenticationPagesCommandsRefreshTheTokenAndAClientGetsTheirPush) {
  backendData_ = root_.string() + "-backend";
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  ASSERT_FALSE(RegisteredPnsId().empty()) << Diagnostics() << Log("PushPlugin");
  const std::vector<std::string> blocks =
      CodeBlocks(fs::path(TOLM_SOURCE_FOLDER) / "docs/roads/authentication-and-push.md",
                 "## Commands from a fresh run");
  ASSERT_EQ(blocks.size(), 2u);
  // The second shell, before the POST.
  const fs::path heard = shell_ / "push.out";
  pid_t listener = win32::testing::SpawnChild(
      "TypedInBackground", {blocks[1], heard.string(), std::string(TOLM_BUILD_FOLDER) + "/bin"});
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return ReadWhole(heard).find("\npns_id pns-") != std::string::npos; }, kRoadMs))
      << ReadWhole(heard);
  const auto tokensBefore = [&] {
    size_t count = 0;
    for (const json& entry : backend_->Requests())
      count += entry.value("endpoint", "") == "dumra.token" ? 1 : 0;
    return count;
  };
  const size_t loginsBefore = tokensBefore();
  const win32::testing::ProgramRun run =
      TypedUntil(blocks[0], shell_,
                 {"[\"dumra.token\",200,\"/dumra-login/token\"]", "refresh forced: TokenPending\n",
                  "bearer token: set (", ", a new one\n", "{\"message_id\":\"m-",
                  "Product name       : Norvane Vessa"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(", a new one\n"), std::string::npos) << run.out;
  EXPECT_GT(tokensBefore(), loginsBefore);
  // The tool says that there is a token, never what it is (the simulator's are "sim-...").
  const size_t said = run.out.find("bearer token: ");
  ASSERT_NE(said, std::string::npos) << run.out;
  const std::string line = run.out.substr(said, run.out.find('\n', said) - said);
  EXPECT_EQ(line.find("sim-"), std::string::npos) << line;
  EXPECT_EQ(win32::testing::WaitChild(listener, kRoadMs), 0) << ReadWhole(heard);
  EXPECT_NE(ReadWhole(heard).find("message {\"data\":{\"pns_message_type_id\":\"zendra.settings."
                                  "refresh\"}}\n"),
            std::string::npos)
      << ReadWhole(heard);
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return Log("ZendraPlugin")
                   .find(
                       "Settings::HandlePushNotification: Push: check now - product 'vessa', "
                       "hive 'S-1-5-18'") != std::string::npos;
      },
      kRoadMs))
      << Log("PushPlugin");
}

// The examples of docs/backend.md, taken from the page and typed as they stand against the run's
// simulator: the request log, a push message that is fetched and acknowledged, the uploads, a
// remote order, and the worked example's pack, check and upgrade, each with the evidence the page
// names.
TEST_F(RunCommandTest, TheBackendPagesExamplesRunAsTypedAgainstTheRunsSimulator) {
  backendData_ = root_.string() + "-backend";
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  ASSERT_FALSE(RegisteredPnsId().empty()) << Diagnostics() << Log("PushPlugin");
  std::vector<std::string> examples;
  for (const std::string& block : CodeBlocks(fs::path(TOLM_SOURCE_FOLDER) / "docs/backend.md", ""))
    if (IsShellExample(block)) examples.push_back(block);
  // The request log and the push message, the uploads, the orders; the worked example's pack and
  // check, the upgrade's document and the package's download.
  ASSERT_EQ(examples.size(), 6u) << [&] {
    std::string all;
    for (const std::string& e : examples) all += e + "----\n";
    return all;
  }();
  const fs::path top(TOLM_SOURCE_FOLDER);
  win32::testing::ProgramRun run =
      TypedUntil(examples[0] + examples[1] + examples[2], top,
                 {"[\"settings.get\",200,", "\"devices\":{", "{\"message_id\":\"m-",
                  "\"action\":\"isolate_from_network\"", "[\"id_1\","});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Requested("push.ack", "", 204); }, kRoadMs))
      << Diagnostics();

  // The pack and the check: the installer tool's call and the product id the service named.
  const fs::path calls = root_ / "drive_c/ProgramData/Norvane/Installer/calls.jsonl";
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        run = Typed(examples[0] + examples[3], top);
        return run.exitCode == 0 &&
               win32::testing::WaitFor(
                   [&] {
                     return ReadWhole(calls).find("Halvrin\\\\Download\\\\settings.zip") !=
                                std::string::npos &&
                            Tool("Telvis", {}).out.find("Product id         : 1\n") !=
                                std::string::npos;
                   },
                   20000);
      },
      kRoadMs))
      << run.out << run.err << ReadWhole(calls) << Diagnostics();
  EXPECT_TRUE(Requested("update.spi"));
  EXPECT_TRUE(Requested("downloads.get"));

  // The upgrade: the check waits for the agent's download, which the package's addition is.
  const fs::path coreLog =
      root_ / "drive_c/ProgramData/Norvane/Log/Halvrin/halvrin_core_plugin.log";
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        run = Typed(examples[0] + examples[3] + examples[4], top);
        return run.exitCode == 0 &&
               win32::testing::WaitFor(
                   [&] {
                     return ReadLog(coreLog).find("Waiting for MOSSEL2 download...") !=
                            std::string::npos;
                   },
                   20000);
      },
      kRoadMs))
      << run.out << run.err << ReadLog(coreLog);
  run = Typed(examples[5], top);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(win32::testing::WaitFor([&] { return UpgradedTo41(); }, kRoadMs))
      << UpgradeState() << ReadLog(coreLog);
  EXPECT_NE(ReadWhole(calls).find("\"upgrade\":true"), std::string::npos) << ReadWhole(calls);
}

// The firewall page's commands in the test network, typed as they stand (with this test's name
// of the network pair): the run inside namespace A filters A's packets, the automatic selection
// picks "office" behind the gateway 198.18.0.1, the isolation cuts port 9 while the isolation
// record's port 7 answers, lifting it lets both through again, and a new gateway makes it "home".
TEST_F(RunCommandTest, TheFirewallPagesCommandsIsolateTheMachineInTheTestNetwork) {
  const std::string net = "trun" + std::to_string(::getpid() % 1000000);
  runEnv_ = {"TOLM_RUN_NETNS=1", "TOLM_RUN_NETNS_NAME=" + net};
  const std::vector<std::string> blocks =
      CodeBlocks(fs::path(TOLM_SOURCE_FOLDER) / "docs/roads/firewall-and-isolation.md",
                 "## Commands from a fresh run");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], "TOLM_RUN_NETNS=1 scripts/run\n");
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  const auto dump = [&] {
    Tool("Tindle", {"--dump", "firewall.txt"});
    return ReadWhole(shell_ / "firewall.txt");
  };
  const auto answers = [&](int port) {
    return Typed("ip netns exec " + net + "-a timeout 5 bash -c 'exec 3<>/dev/tcp/198.18.0.1/" +
                     std::to_string(port) + "' && echo open",
                 shell_)
               .out == "open\n";
  };
  // Before the isolation both ports answer, once the listeners in B are up.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return answers(9) && answers(7); }, kRoadMs));

  std::string commands = blocks[1];
  for (size_t at = 0; (at = commands.find("tolmrun", at)) != std::string::npos; at += net.size())
    commands.replace(at, 7, net);
  std::istringstream lines(commands);
  int checked = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    win32::testing::ProgramRun run;
    auto ends = [&](const std::string& tail) {
      return line.size() >= tail.size() &&
             line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (line == "winfw show") {
      run = TypedUntil(line, shell_, {"Enforcement: on in the network namespace " + net + "-a"});
      ++checked;
    } else if (line.find("grep -E") != std::string::npos) {
      run = TypedUntil(line, shell_,
                       {"windows.firewall.current_autoselected_profile_name: \"office\"",
                        "status.windows.firewall.current_security_level: \"office\"",
                        "status.windows.firewall.network_isolation.enabled: false"});
      ++checked;
    } else if (ends("# cut")) {
      // The isolation applies within seconds of the import.
      EXPECT_TRUE(win32::testing::WaitFor(
          [&] {
            run = Typed(line, shell_);
            return run.exitCode != 0 && run.out.find("open") == std::string::npos;
          },
          kRoadMs))
          << line << "\n"
          << run.out << run.err;
      EXPECT_NE(dump().find("status.windows.firewall.network_isolation.enabled: true"),
                std::string::npos);
      ++checked;
      continue;
    } else if (ends("# answers")) {
      run = Typed(line, shell_);
      EXPECT_EQ(run.out, "open\n") << line << "\n" << run.err;
      ++checked;
      continue;
    } else {
      run = Typed(line, shell_);
    }
    EXPECT_EQ(run.exitCode, 0) << line << "\n" << run.out << run.err;
    EXPECT_EQ(run.err, "") << line;
    if (line.find("off.json") != std::string::npos) {
      // Lifted: both ports answer again and the status says so.
      EXPECT_TRUE(win32::testing::WaitFor(
          [&] {
            return answers(9) && answers(7) &&
                   dump().find("status.windows.firewall.network_isolation.enabled: false") !=
                       std::string::npos;
          },
          kRoadMs))
          << dump();
      ++checked;
    } else if (line.find("route replace") != std::string::npos) {
      EXPECT_TRUE(win32::testing::WaitFor(
          [&] {
            return dump().find("windows.firewall.current_autoselected_profile_name: \"home\"") !=
                   std::string::npos;
          },
          kRoadMs))
          << dump();
      ++checked;
    }
  }
  EXPECT_EQ(checked, 6) << commands;
}

// The session and event-history pages' commands, typed as they stand with USER an ordinary
// account: the logon gets the account a session whose framework answers, the action center takes
// a message for every user, the event-history page and the common settings show in the user's
// framework, the events tool adds and lists the account's events beside the installation's, and
// the logoff ends the account's per-user host.
TEST_F(RunCommandTest, TheSessionAndEventPagesCommandsShowTheUsersFrameworkAndTheEvents) {
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Requested("settings.get"); }, kRoadMs))
      << Diagnostics();
  auto typedFor = [&](std::string block) {
    for (size_t at = 0; (at = block.find("USER", at)) != std::string::npos; at += 6)
      block.replace(at, 4, kUserName);
    return block;
  };
  const std::string sessions =
      typedFor(CodeBlocks(fs::path(TOLM_SOURCE_FOLDER) / "docs/roads/sessions-and-interface.md",
                          "## Commands from a fresh run")
                   .at(0));
  const std::string events =
      typedFor(CodeBlocks(fs::path(TOLM_SOURCE_FOLDER) / "docs/roads/product-events-and-history.md",
                          "## Commands from a fresh run")
                   .at(0));
  // The logon once (the page's first line); the lines after it again until the session's
  // framework, which its per-user host starts, answers; the logoff last.
  const size_t firstEnd = sessions.find('\n');
  const size_t lastStart = sessions.rfind('\n', sessions.size() - 2) + 1;
  ASSERT_EQ(sessions.substr(0, 13), "s=$(wts logon");
  ASSERT_EQ(sessions.substr(lastStart), "wts logoff $s\n");
  win32::testing::ProgramRun logon =
      Typed(sessions.substr(0, firstEnd + 1) + "echo \"session $s\"\n", shell_);
  ASSERT_EQ(logon.exitCode, 0) << logon.err;
  const size_t said = logon.out.find("session ");
  ASSERT_NE(said, std::string::npos) << logon.out;
  const std::string session = logon.out.substr(said + 8, logon.out.find('\n', said) - said - 8);
  EXPECT_EQ(std::to_string(SessionOf(kUserName)), session) << logon.out;
  EXPECT_NE(logon.out.find(session + "      Active        " + kUserName), std::string::npos)
      << logon.out;

  win32::testing::ProgramRun run = TypedUntil(
      "s=" + session + "\n" + sessions.substr(firstEnd + 1, lastStart - firstEnd - 1), shell_,
      {"{\"names\":[", "\"@EventHistory\\\\Triggers:show_ui\"", "\"id\": \"road.checked\""});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\"id\": \"road.checked\""), std::string::npos) << run.out;

  run = TypedUntil(events, shell_,
                   {"\"type\":\"road_checked\"", "\"type\":\"product_installed\"",
                    "\"object\":\"EventHistoryPage\",\"title\":\"Event history\",\"visible\":true",
                    "\"object\":\"CommonSettingsWindow\",\"title\":\"Settings\",\"visible\":true",
                    "ClearCommand    REG_SZ    ", "\\Brask\n"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  for (const char* text : {"\"type\":\"road_checked\"", "\"object\":\"EventHistoryPage\""})
    EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;

  run = Typed("s=" + session + "\n" + sessions.substr(lastStart), shell_);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(win32::testing::WaitFor([&] { return PerUserHost(kUser, root_) == 0; }, kRoadMs));
}

// The scan page's commands, typed one line after another as they stand from the top of the tree:
// each line ends as its comment says (the scheduled scan of the samples with 3, infections found,
// the scan of the cleaned folder with 0), the engine lists the quarantined sample, and the dump
// shows the scan's outcome and, once the quarantine plug-in has read the engine's list again, the
// quarantined item.
TEST_F(RunCommandTest, TheScanPagesCommandsQuarantineTheSamplesAndEndAsTheirCommentsSay) {
  backendData_ = root_.string() + "-backend";
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  // The quarantine plug-in has met the engine, as the page's commands assume of a running product:
  // its table is in the machine's status.
  const fs::path local = root_ / "drive_c/ProgramData/Norvane/Zendra/vessa.S-1-5-18.local.zendra";
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return ReadWhole(local).find("quarantine_table") != std::string::npos; }, kRoadMs))
      << Diagnostics();
  const fs::path top(TOLM_SOURCE_FOLDER);
  std::istringstream lines(
      CodeBlocks(top / "docs/roads/scan-and-quarantine.md", "## Commands from a fresh run").at(0));
  int ran = 0;
  for (std::string line; std::getline(lines, line); ++ran) {
    win32::testing::ProgramRun run;
    const size_t comment = line.find("# exit code ");
    if (comment != std::string::npos) {
      const int expected = std::stoi(line.substr(comment + 12));
      run = Typed(line, shell_);
      EXPECT_EQ(run.exitCode, expected) << line << "\n" << run.out << run.err;
      if (expected == 3) {
        EXPECT_NE(run.out.find("Tavrel finished. Infections found: 2"), std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("All malware cleaned."), std::string::npos) << run.out;
      }
      continue;
    }
    if (line.find("last_scan") != std::string::npos) {
      run =
          TypedUntil(line, shell_,
                     {"status.windows.scheduled_scanning.last_scan.result: \"infections_found\""});
    } else if (line.find("quarantine_table") != std::string::npos) {
      run = TypedUntil(line, shell_, {"quarantine_table.0.infected_file_name: ", "eicar.com"});
    } else if (line.find("kavo quarantine list") != std::string::npos) {
      run = TypedUntil(line, shell_, {"EICAR-Test-File"});
    } else {
      run = Typed(line, shell_);
      if (line == "Tavrel --help") {
        EXPECT_NE(run.out.find("--sched"), std::string::npos) << run.out;
      }
    }
    EXPECT_EQ(run.exitCode, 0) << line << "\n" << run.out << run.err;
    EXPECT_EQ(run.err, "") << line;
  }
  EXPECT_EQ(ran, 9);
}

// The updates page's commands, typed as they stand from the top of the tree: the settings pack
// that the check hands the installer tool and the product id it names, then the upgrade's
// document, to which the check subscribes, and the sample package, which the client core installs.
TEST_F(RunCommandTest, TheUpdatesPagesCommandsInstallThePackAndUpgradeTheProduct) {
  backendData_ = root_.string() + "-backend";
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  const fs::path top(TOLM_SOURCE_FOLDER);
  const std::vector<std::string> blocks =
      CodeBlocks(top / "docs/roads/updates.md", "## Commands from a fresh run");
  ASSERT_GE(blocks.size(), 3u);
  win32::testing::ProgramRun run = TypedUntil(
      blocks[0], top,
      {"\"--install\"", "Halvrin\\\\Download\\\\settings.zip", "Product id         : 1\n"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Product id         : 1\n"), std::string::npos) << run.out;
  run = TypedUntil(blocks[0] + blocks[1], top, {"version 1: subscribed cookie run status 0"});
  EXPECT_NE(run.out.find("version 1: subscribed cookie run status 0"), std::string::npos)
      << run.out << run.err;
  run = Typed(blocks[2], top);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(win32::testing::WaitFor([&] { return UpgradedTo41(); }, kRoadMs)) << UpgradeState();
}

// The remote orders page's commands, typed as they stand with an ordinary account logged on (as
// the page says a diagnostics order needs) and ID the object id that the dump lists once the scan
// order quarantined the sample: every order is placed with the next member, and the order list
// shows each with the statuses and the done entry the page names.
TEST_F(RunCommandTest, TheRemoteOrdersPagesCommandsRunEachOrderToItsEnd) {
  backendData_ = root_.string() + "-backend";
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  ASSERT_FALSE(RegisteredPnsId().empty()) << Diagnostics() << Log("PushPlugin");
  win32::testing::ProgramRun logon = Tool("wts", {"logon", kUserName});
  ASSERT_EQ(logon.exitCode, 0) << logon.err;
  std::vector<std::string> lines;
  {
    std::istringstream block(
        CodeBlocks(fs::path(TOLM_SOURCE_FOLDER) / "docs/roads/remote-orders.md",
                   "## Commands from a fresh run")
            .at(0));
    for (std::string line; std::getline(block, line);) lines.push_back(line + "\n");
  }
  ASSERT_EQ(lines.size(), 9u);
  const std::string preamble = lines[0] + lines[1];
  ASSERT_NE(lines[6].find("\"object_id\":ID"), std::string::npos) << lines[6];
  win32::testing::ProgramRun run =
      Typed(preamble + lines[2] + lines[3] + lines[4] + lines[5], shell_);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\"member\":\"id_1\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"member\":\"id_2\""), std::string::npos) << run.out;
  // The scan order's item, once the quarantine plug-in has read the engine's list again.
  std::string id;
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        Tool("Tindle", {"--dump", "orders.txt"});
        const std::string dump = ReadWhole(shell_ / "orders.txt");
        const std::string key = "status.windows.quarantine.quarantine_table.0.object_id: ";
        const size_t at = dump.find(key);
        if (at == std::string::npos) return false;
        id = dump.substr(at + key.size(), dump.find_first_of("\r\n", at) - at - key.size());
        return !id.empty();
      },
      kRoadMs))
      << ReadWhole(shell_ / "orders.txt");
  std::string restore = lines[6];
  restore.replace(restore.find("\"object_id\":ID") + 12, 2, id);
  run = Typed(preamble + restore + lines[7], shell_);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\"member\":\"id_3\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"member\":\"id_4\""), std::string::npos) << run.out;
  run = TypedUntil(
      preamble + lines[8], shell_,
      {"[\"id_1\",\"scan_for_malware\",[\"VirusScanInProgress\",\"SuccessInfectionsDetected\"],"
       "\"Finished\"]\n",
       "[\"id_2\",\"collect_norvdiag\",[\"NorvDiagWaitingUserDecision\",",
       "\"NorvDiagUploading\",\"Success\"],\"Finished\"]\n",
       "[\"id_3\",\"quarantine_action\",[\"Success\"],\"Finished\"]\n",
       "[\"id_4\",\"isolate_from_network\",[\"Success\"],\"Finished\"]\n"});
  EXPECT_NE(run.out.find("[\"id_4\",\"isolate_from_network\",[\"Success\"],\"Finished\"]"),
            std::string::npos)
      << run.out << run.err;
  // The restore brought the sample back where the scan found it.
  EXPECT_TRUE(fs::exists(root_ / "drive_c/ProgramData/Norvane/RemoteScan/eicar.com"));
}

// scripts/restart-backend restarts the run's simulator alone: the new one listens on the same
// port with the state and request log of the old, the product's next synchronisation reaches it,
// and scripts/stop ends it with the run. Its help goes to standard output, a wrong argument is
// named on standard error.
TEST_F(RunCommandTest, TheSimulatorRestartsAloneOnItsPortAndTheRunsStopEndsIt) {
  const std::string script = std::string(TOLM_SOURCE_FOLDER) + "/scripts/restart-backend";
  const auto account = Account(static_cast<uid_t>(-1), false);
  win32::testing::ProgramRun help =
      win32::testing::RunProgram("/bin/bash", {script, "--help"}, account);
  EXPECT_EQ(help.exitCode, 0) << help.err;
  EXPECT_NE(help.out.find("Usage: scripts/restart-backend"), std::string::npos) << help.out;
  win32::testing::ProgramRun wrong =
      win32::testing::RunProgram("/bin/bash", {script, "--now"}, account);
  EXPECT_EQ(wrong.exitCode, 2);
  EXPECT_NE(wrong.err.find("unknown argument '--now'"), std::string::npos) << wrong.err;
  win32::testing::ProgramRun none = win32::testing::RunProgram("/bin/bash", {script}, account);
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("no simulator of "), std::string::npos) << none.err;

  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Requested("settings.get"); }, kRoadMs))
      << Diagnostics();
  const std::string port = ReadWhole(backendData_ / "port");
  const std::string pid = ReadWhole(backendData_ / "pid");
  const std::string pns = RegisteredPnsId();
  ASSERT_FALSE(pns.empty()) << Diagnostics();
  win32::testing::ProgramRun restart =
      win32::testing::RunProgram("/bin/bash", {script}, account, {}, kRoadMs);
  ASSERT_EQ(restart.exitCode, 0) << restart.out << restart.err;
  EXPECT_NE(restart.out.find("Back-end simulator restarted on https://127.0.0.1:" +
                             port.substr(0, port.size() - 1) + " (process "),
            std::string::npos)
      << restart.out;
  EXPECT_EQ(ReadWhole(backendData_ / "port"), port);
  const std::string newPid = ReadWhole(backendData_ / "pid");
  EXPECT_NE(newPid, pid);
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));
  backend_ = BackendProcess::Attach(backendData_);
  // Its state: the device the push plug-in registered before.
  EXPECT_EQ(RegisteredPnsId(), pns);
  // The product reaches the new simulator: the push plug-in polls it again, fetches a refresh
  // queued there and acknowledges it, and the store synchronises with it (a patch that brings
  // the document back, or a fetch).
  EXPECT_EQ(
      backend_
          ->Control("POST", "/_sim/push/messages/" + pns,
                    R"({"payload":{"data":{"pns_message_type_id":"zendra.settings.refresh"}}})")
          .status,
      200);
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Requested("push.ack", "", 204); }, kRoadMs))
      << Diagnostics() << Log("PushPlugin");
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return Requested("settings.get") || Requested("settings.get", "", 304) ||
               Requested("settings.patch");
      },
      kRoadMs))
      << Diagnostics();
  // scripts/stop ends the restarted simulator, which is no child of the run.
  win32::testing::ProgramRun stop = RunScript("stop", static_cast<uid_t>(-1));
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  const std::string proc = "/proc/" + newPid.substr(0, newPid.find('\n'));
  EXPECT_TRUE(win32::testing::WaitFor([&] { return !fs::exists(proc); }, kRoadMs));
}

// norvclient on a machine that no run serves: its help on standard output, a wrong command line
// named with exit 2, and every call the product's services cannot answer named in words with the
// library's code and exit 1.
TEST_F(RunCommandTest, TheClientToolNamesWhatFailedInWordsWhereNoRunServes) {
  ASSERT_EQ(Tool("machine", {"check"}).exitCode, 0);
  win32::testing::ProgramRun help = Tool("norvclient", {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("Usage: norvclient COMMAND"), std::string::npos) << help.out;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string said;
  } cases[] = {
      {{}, 2, "norvclient: no command given (norvclient --help shows the commands)\n"},
      {{"events", "add", "--all"}, 2, "norvclient: events add takes an event type"},
      {{"push", "listen", "--count", "0"}, 2, "--count takes a number from 1 to 86400"},
      {{"token", "--sid", "root"}, 2, "--sid takes an account's SID"},
      {{"alert", "a.b", "{}"}, 1, "norvclient: queueing the alert failed: 3 (ServerUnreachable)\n"},
      {{"events", "list"}, 1, "norvclient: listing the events failed: 3 (ServiceUnavailable)\n"},
      {{"synchronize"},
       1,
       "norvclient: asking the client core to synchronise failed: 3 (ServiceUnavailable)\n"},
      {{"token"}, 1, "norvclient: reading the account's uuid failed: 3 (ServiceUnavailable)\n"},
      {{"push", "listen", "--seconds", "1"},
       1,
       "norvclient: registering the push client failed: 2 (ServiceUnavailable)\n"},
  };
  for (const Case& c : cases) {
    win32::testing::ProgramRun run = Tool("norvclient", c.args);
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    EXPECT_EQ(run.exitCode, c.exitCode) << line << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << line << run.err;
    EXPECT_EQ(run.out, "") << line;
  }
}

TEST_F(RunCommandTest, AnOrdinaryAccountGetsItsPerUserHostOnTheMachineRootRunServes) {
  // Before root's run serves the machine, and before the account has a session, the account's
  // run says in one line what is missing and which command provides it.
  fs::path userOut = shell_ / "user-run.out";
  win32::testing::ProgramRun early = RunScript("run", kUser);
  EXPECT_NE(early.exitCode, 0);
  EXPECT_NE(early.err.find("no root run serves the machine root"), std::string::npos) << early.err;
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Requested("settings.get"); }, kRoadMs))
      << Diagnostics();
  win32::testing::ProgramRun noSession = RunScript("run", kUser);
  EXPECT_NE(noSession.exitCode, 0);
  EXPECT_NE(noSession.err.find("wts logon nobody"), std::string::npos) << noSession.err;
  EXPECT_EQ(std::count(noSession.err.begin(), noSession.err.end(), '\n'), 1) << noSession.err;

  EXPECT_EQ(Tool("wts", {"logon", kUserName}).exitCode, 0);
  int session = SessionOf(kUserName);
  ASSERT_GT(session, 0);
  StartRun(kUser, userOut);
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return ReadWhole(userOut).find("in session " + std::to_string(session)) !=
               std::string::npos;
      },
      kRoadMs))
      << ReadWhole(userOut);
  EXPECT_TRUE(win32::testing::WaitFor([&] { return PerUserHostRuns(kUser, root_); }, kRoadMs))
      << ReadWhole(userOut) << Log("Hoster");
  // The log it names is the one the account's host writes.
  const fs::path hostLog =
      root_ / "drive_c/Users" / kUserName / "AppData/Local/Norvane/Log/TOLM/Hoster.log";
  EXPECT_NE(ReadWhole(userOut).find(hostLog.string() + ")"), std::string::npos)
      << ReadWhole(userOut);
  EXPECT_TRUE(win32::testing::WaitFor([&] { return fs::exists(hostLog); }, kRoadMs));

  // The settings tool as the account: its own settings imported from a POSIX path, the
  // machine's dumped into a file relative to the shell's folder.
  fs::path file = shell_ / "mine.json";
  std::ofstream(file) << R"({"product":"vessa","settings":{"road.mine":"yes"}})";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  win32::testing::ProgramRun run = Tool("Tindle", {"--import", file.string()}, kUser);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  run = Tool("Tindle", {"--dump", "user-dump.txt"}, kUser);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The store leaves the reload to administrators, and the tool says so.
  run = Tool("Tindle", {"--update"}, kUser);
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.err.find("refused the update request"), std::string::npos) << run.err;
  EXPECT_NE(ReadWhole(shell_ / "user-dump.txt").find("windows.zendra.server"), std::string::npos);
}

// The common settings in an administrator's session: the framework that the session's per-user
// host runs shows them, a proxy changed there and saved with OK reaches the machine's store, and
// Check now asks the client core, whose synchronisation shows in the simulator's request log.
TEST_F(RunCommandTest, AnAdministratorsCommonSettingsSaveTheProxyAndCheckForUpdates) {
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Requested("settings.get"); }, kRoadMs))
      << Diagnostics();
  // The account is an administrator through its group.
  std::ofstream(root_ / "machine/accounts", std::ios::app) << "admin_group=nogroup\n";
  std::ofstream(root_ / "machine/system", std::ios::app) << "ui_control=1\n";
  EXPECT_EQ(Tool("wts", {"logon", kUserName}).exitCode, 0);
  const int session = SessionOf(kUserName);
  ASSERT_GT(session, 0);
  auto wendlo = [&](const std::vector<std::string>& args) {
    std::string line = "cd '" + shell_.string() +
                       "' && TOLM_SESSION_ID=" + std::to_string(session) + " exec '" +
                       Bin("wendlo") + "'";
    for (const std::string& arg : args) line += " '" + arg + "'";
    return win32::testing::RunProgram("/bin/bash", {"-c", line}, Account(-1, false));
  };
  const fs::path frameworkLog =
      root_ / "drive_c/Users" / kUserName / "AppData/Local/Norvane/Log/TOLM/Hoster.log";
  // The framework's channel answers once the session's host started it.
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return wendlo({"trigger", "@CommonSettings\\Triggers:show_connectionpage"}).exitCode == 0;
      },
      kRoadMs))
      << ReadLog(frameworkLog) << Diagnostics();
  // The variable's value, null when the framework did not answer.
  auto get = [&](const std::string& id) {
    const json reply = json::parse(wendlo({"get", id}).out, nullptr, false);
    return reply.is_object() && reply.contains("value") ? reply["value"] : json();
  };
  EXPECT_TRUE(win32::testing::WaitFor([&] { return get("@CommonSettings:visible") == json(true); },
                                      kRoadMs))
      << get("@CommonSettings:visible");
  const std::string prefix = "@TOLMSettings:CommonSettings_Connection_";
  EXPECT_EQ(wendlo({"set", prefix + "HTTP_optionNoHttpProxy", "false"}).exitCode, 0);
  EXPECT_EQ(wendlo({"set", prefix + "HTTP_optionBrowserHttpProxy", "false"}).exitCode, 0);
  EXPECT_EQ(wendlo({"set", prefix + "HTTP_optionCustomHttpProxy", "true"}).exitCode, 0);
  EXPECT_EQ(
      wendlo({"set", prefix + "Configuration_Proxy_Address", "\"proxy.road.example\""}).exitCode,
      0);
  EXPECT_EQ(wendlo({"set", prefix + "Configuration_Proxy_Port", "3128"}).exitCode, 0);
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return get("@CommonSettings\\Ui:okButtonEnabled") == json(true) &&
               get("@CommonSettings:SaveButtonEnabled") != json(false);
      },
      kRoadMs));
  win32::testing::ProgramRun ok = wendlo({"click", "CommonSettingsOk"});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_TRUE(win32::testing::WaitFor([&] { return get("@CommonSettings:visible") == json(false); },
                                      kRoadMs))
      << get("@TOLMSettings:saveResult") << get("@TOLMSettings:saveResultReceiver")
      << SaveDiagnostics("CommonSettingsSave", "windows.mossel2.");
  EXPECT_EQ(get("@TOLMSettings:saveResult"), json(0));
  EXPECT_EQ(get("@TOLMSettings:saveResultReceiver"), json("CommonSettingsPageHost"));
  // The administrator's interface wrote its log, below its own profile: the machine's log folder
  // was made before its group was the administrators'.
  EXPECT_TRUE(fs::exists(root_ / "drive_c/Users" / kUserName /
                         "AppData/Local/Norvane/Log/wendlo/Cadrel.dll.log"))
      << ReadLog(frameworkLog);
  EXPECT_EQ(Tool("Tindle", {"--dump", "proxy-dump.txt"}).exitCode, 0);
  const std::string dump = ReadWhole(shell_ / "proxy-dump.txt");
  EXPECT_NE(dump.find("proxy.road.example:3128"), std::string::npos) << dump;
  EXPECT_NE(dump.find("user_defined"), std::string::npos) << dump;

  // Check now: the client core's synchronisation asks the simulator's update service.
  auto updateRequests = [&] {
    int count = 0;
    for (const json& entry : backend_->Requests())
      if (entry.value("endpoint", "") == "update.spi") ++count;
    return count;
  };
  const int before = updateRequests();
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        // Until the client core's channel answers, a check asks it in vain; ask again.
        if (wendlo({"trigger", "@CommonSettings\\Triggers:force_check_now"}).exitCode != 0)
          return false;
        return win32::testing::WaitFor([&] { return updateRequests() > before; }, 10000);
      },
      kRoadMs))
      << Diagnostics();
  // The agent saw Check now's request as the session's account's, beside the client core's.
  auto checkNowSeen = [&] {
    std::istringstream lines(Tool("jelko", {"list"}).out);
    for (std::string line; std::getline(lines, line);)
      if (line.find(" by commonsettings (process ") != std::string::npos &&
          line.ends_with(", uid 65534)"))
        return true;
    return false;
  };
  EXPECT_TRUE(win32::testing::WaitFor(checkNowSeen, kRoadMs)) << Tool("jelko", {"list"}).out;
  // Checking, or done again when the agent already reported the end of the check.
  const json status = get("@TOLMSettings:CommonSettings_Jelko_ProgressStatus");
  EXPECT_TRUE(status == json("checking") || status == json("showNextCheckTime")) << status;
}

// A pending restart outlives a restart of the service host: the restart plug-in starts the
// notifier again in session 0, the logged-on account's dialog appears (and the account's
// launcher opens the main window meanwhile), and its restart button restarts the machine
// (through the service manager, which ends the run).
TEST_F(RunCommandTest, APendingRestartSurvivesAHostRestartAndTheUsersDialogRestartsTheMachine) {
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Requested("settings.get"); }, kRoadMs))
      << Diagnostics();
  std::ofstream(root_ / "machine/system", std::ios::app) << "ui_control=1\n";
  // The notifier as a component starts it, before anybody is logged on: it records the restart.
  win32::testing::ProgramRun announced = Tool("Peldrin", {"--type", "update"});
  EXPECT_EQ(announced.exitCode, 0) << announced.err;
  const fs::path notifierLog = root_ / "drive_c/ProgramData/Norvane/Log/Halvrin/Peldrin.log";
  EXPECT_NE(ReadLog(notifierLog).find("Launched for 0 users"), std::string::npos)
      << ReadLog(notifierLog);
  EXPECT_EQ(Tool("wts", {"logon", kUserName}).exitCode, 0);
  const int session = SessionOf(kUserName);
  ASSERT_GT(session, 0);
  // The manager waits as long as the host takes to stop its plug-ins, which on a loaded machine
  // under the sanitizers can be more than the tools' usual half minute.
  EXPECT_EQ(Tool("scm", {"stop", "hosterservice"}, static_cast<uid_t>(-1), kRoadMs).exitCode, 0);
  EXPECT_EQ(Tool("scm", {"start", "hosterservice"}, static_cast<uid_t>(-1), kRoadMs).exitCode, 0);
  const fs::path pluginLog = root_ / "drive_c/ProgramData/Norvane/Log/Halvrin/Rostrel.log";
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return ReadLog(pluginLog).find("Launched notification for type 'update'") !=
               std::string::npos;
      },
      kRoadMs))
      << ReadLog(pluginLog) << Diagnostics();
  // The account's notifier, and its dialog's channel in the account's session.
  pid_t dialog = 0;
  auto norvui = [&](const std::vector<std::string>& args) {
    std::string line = "TOLM_SESSION_ID=" + std::to_string(session) + " exec '" + Bin("norvui") +
                       "' --pid " + std::to_string(dialog) + " --template 103";
    for (const std::string& arg : args) line += " '" + arg + "'";
    return win32::testing::RunProgram("/bin/bash", {"-c", line}, Account(-1, false));
  };
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
          const std::string pid = entry.path().filename().string();
          if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
          struct stat info {};
          if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != kUser) continue;
          if (win32::testing::ReadProcFile("/proc/" + pid + "/comm") != "Peldrin\n") continue;
          if (win32::testing::ReadProcFile("/proc/" + pid + "/environ")
                  .find("TOLM_ROOT=" + root_.string() + '\0') == std::string::npos)
            continue;
          dialog = static_cast<pid_t>(std::stol(pid));
        }
        return dialog != 0 && norvui({"list"}).out.find("Restart now") != std::string::npos;
      },
      kRoadMs))
      << ReadLog(notifierLog) << Diagnostics();
  // The launcher that "OpenCommand" names opens the main window through the framework of the
  // account's session, once that session's per-user host (which the service host's restart
  // starts again) has announced its windows: before, starting the framework there fails.
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        pid_t host = PerUserHost(kUser, root_);
        return host != 0 && WindowsAnnounced(host, session, root_);
      },
      kRoadMs))
      << Diagnostics();
  {
    win32::testing::ChildOptions options = Account(kUser, false);
    options.extraEnv.push_back("TOLM_SESSION_ID=" + std::to_string(session));
    std::string launcher;
    HKEY halvrin = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Halvrin", 0,
                      KEY_READ | KEY_WOW64_32KEY, &halvrin) == ERROR_SUCCESS) {
      char16_t text[1024] = {};
      DWORD size = sizeof text;
      if (RegGetValueW(halvrin, nullptr, u"OpenCommand", RRF_RT_REG_SZ, nullptr, text, &size) ==
          ERROR_SUCCESS)
        launcher = win32::Utf16ToUtf8(text);
      RegCloseKey(halvrin);
    }
    EXPECT_EQ(launcher.find("Lanth_32"), launcher.size() - 8) << launcher;
    // The host gives a start request in a session two seconds; on a slow machine the first
    // start of the framework there can take longer, and the launcher fails as a user would
    // see it: asked again, as a user would, it opens the window once the framework runs.
    win32::testing::ProgramRun opened;
    win32::testing::WaitFor(
        [&] {
          opened = win32::testing::RunProgram(Bin("Lanth_32"), {}, options, {}, kRoadMs);
          return opened.exitCode == 0;
        },
        kRoadMs);
    const fs::path userLogs = root_ / "drive_c/Users" / kUserName / "AppData/Local/Norvane/Log";
    EXPECT_EQ(opened.exitCode, 0) << ReadLog(userLogs / "Halvrin/Lanth.log")
                                  << ReadLog(userLogs / "TOLM/Garvel.log")
                                  << ReadLog(userLogs / "TOLM/Hoster.log") << Diagnostics();
  }
  EXPECT_EQ(norvui({"click", "1"}).exitCode, 0);
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return Tool("machine", {"restarts"})
                   .out.find("nobody\t" + std::to_string(session) + "\t0x80040002\t") !=
               std::string::npos;
      },
      kRoadMs))
      << Tool("machine", {"restarts"}).out << Diagnostics();
  // The service manager shut the services down and ended; the run ends with it.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return !win32::scm::IsManagerRunning(); }, kRoadMs));
}

TEST_F(RunCommandTest, AScheduledScanOfSamplesQuarantinesReportsAndUploadsThem) {
  StartRootRun();
  const fs::path local = root_ / "drive_c/ProgramData/Norvane/Zendra/vessa.S-1-5-18.local.zendra";
  // The quarantine plug-in has met the engine: its table is in the machine's status.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return ReadWhole(local).find("quarantine_table") != std::string::npos; }, kRoadMs))
      << Diagnostics();
  // The engine's test files, as they are and inside archives, in a folder of drive C:.
  const fs::path folder = root_ / "drive_c/road-samples";
  fs::create_directories(folder);
  const std::vector<std::vector<std::string>> samples = {
      {"eicar", (folder / "eicar.com").string()},
      {"archived", (folder / "archived.zip").string(), "--zip"},
      {"archived", (folder / "archived.tar.gz").string(), "--tgz"}};
  for (const auto& sample : samples) {
    std::vector<std::string> args = {"sample"};
    args.insert(args.end(), sample.begin(), sample.end());
    win32::testing::ProgramRun run = Tool("kavo", args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  // Started as the remote-action plug-in starts it: the installation's Tavrel.exe with -s -f -t.
  const std::string arguments = "-s -f -t \"C:\\road-samples\"";
  EXPECT_EQ(
      win32::testing::WaitChild(win32::testing::SpawnChild("RunScanner", {arguments}), kRoadMs), 3);
  for (const char* name : {"eicar.com", "archived.zip", "archived.tar.gz"})
    EXPECT_FALSE(fs::exists(folder / name)) << name;
  const std::string quarantined = Tool("kavo", {"quarantine", "list"}).out;
  for (const char* name : {"eicar.com", "archived.zip", "archived.tar.gz"})
    EXPECT_NE(quarantined.find(name), std::string::npos) << name << "\n" << quarantined;

  // The scheduled report, in the machine's common application data.
  const fs::path reports = root_ / "drive_c/ProgramData/Norvane/Antivirus/ScheduledScanReports";
  EXPECT_TRUE(fs::exists(reports / "scheduled_scan_report.html"));
  size_t stamped = 0;
  if (fs::exists(reports))
    for (const auto& entry : fs::directory_iterator(reports))
      if (entry.path().filename().string().rfind("scheduled_scan_report_", 0) == 0) ++stamped;
  EXPECT_EQ(stamped, 1u);

  // The summary reached the ingestion service; no scheduled task started this scan.
  std::vector<json> summaries;
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        summaries = backend_->Ingested("av-scan-report", "av-scan-report-v1");
        return !summaries.empty();
      },
      kRoadMs))
      << Diagnostics();
  ASSERT_EQ(summaries.size(), 1u) << json(summaries).dump();
  const std::string summary = json(summaries).dump();
  for (const char* part : {"eicar.com", "archived.zip", "scheduled_task", "road-samples"})
    EXPECT_NE(summary.find(part), std::string::npos) << part << "\n" << summary;

  // The scan's outcome in the machine's status, and the quarantined items in the quarantine
  // plug-in's table once its settings change makes it read the engine's list again.
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return ReadWhole(local).find("infections_found") != std::string::npos; }, kRoadMs));
  fs::path settings = shell_ / "quarantine.json";
  std::ofstream(settings) << R"({"product":"vessa","hive":"S-1-5-18",)"
                          << R"("settings":{"windows.quarantine.refresh_interval":61}})";
  win32::testing::ProgramRun run = Tool("Tindle", {"--import", settings.string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        const std::string text = ReadWhole(local);
        return text.find("eicar.com") != std::string::npos &&
               text.find("archived.tar.gz") != std::string::npos;
      },
      kRoadMs))
      << quarantined;

  // A second scan over the cleaned folder finds nothing.
  EXPECT_EQ(
      win32::testing::WaitChild(win32::testing::SpawnChild("RunScanner", {arguments}), kRoadMs), 0);
}

TEST_F(RunCommandTest, RemoteScanOrdersScanTheOverrideFolderOnceAndARestoreOrderBringsAnItemBack) {
  StartRootRun();
  const fs::path local = root_ / "drive_c/ProgramData/Norvane/Zendra/vessa.S-1-5-18.local.zendra";
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return ReadWhole(local).find("quarantine_table") != std::string::npos; }, kRoadMs))
      << Diagnostics();
  // The folder the run's preparation names for remote scans, and another one an order's params
  // name: only the first is scanned.
  const fs::path folder = root_ / "drive_c/ProgramData/Norvane/RemoteScan";
  ASSERT_TRUE(fs::is_directory(folder));
  const fs::path other = root_ / "drive_c/other-folder";
  fs::create_directories(other);
  for (const auto& sample : std::vector<std::vector<std::string>>{
           {"sample", "eicar", (folder / "eicar.com").string()},
           {"sample", "archived", (folder / "archived.zip").string(), "--zip"},
           {"sample", "virus", (other / "left.exe").string()}}) {
    win32::testing::ProgramRun run = Tool("kavo", sample);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  struct stat sampled {};
  ASSERT_EQ(::stat((folder / "eicar.com").c_str(), &sampled), 0);
  // The order's text as the order list has it once its outcome is there.
  auto order = [&](const std::string& member) {
    json orders =
        json::parse(backend_->Control("GET", "/_sim/products/vessa/orders").body, nullptr, false);
    if (orders.is_array())
      for (const json& entry : orders)
        if (entry.value("member", "") == member) return entry;
    return json();
  };
  auto place = [&](const json& body) {
    json placed = json::parse(
        backend_->Control("POST", "/_sim/products/vessa/orders", body.dump()).body, nullptr, false);
    EXPECT_TRUE(placed.is_object()) << placed;
    return placed.is_object() ? placed.value("member", "") : std::string();
  };
  auto finalStatus = [&](const std::string& member, std::string* text) {
    return win32::testing::WaitFor(
        [&] {
          *text = order(member).dump();
          return text->find("\"Finished\"") != std::string::npos &&
                 text->find("Success") != std::string::npos;
        },
        kRoadMs);
  };
  const std::string first =
      place({{"action", "scan_for_malware"}, {"params", {{"folder", "C:\\other-folder"}}}});
  std::string text;
  ASSERT_TRUE(finalStatus(first, &text)) << text << Diagnostics();
  EXPECT_NE(text.find("VirusScanInProgress"), std::string::npos) << text;
  EXPECT_NE(text.find("SuccessInfectionsDetected"), std::string::npos) << text;
  EXPECT_LT(text.find("VirusScanInProgress"), text.find("SuccessInfectionsDetected")) << text;
  for (const char* name : {"eicar.com", "archived.zip"})
    EXPECT_FALSE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::exists(other / "left.exe"));
  const std::string quarantined = Tool("kavo", {"quarantine", "list"}).out;
  EXPECT_NE(quarantined.find("eicar.com"), std::string::npos) << quarantined;
  EXPECT_EQ(quarantined.find("left.exe"), std::string::npos) << quarantined;
  // One scan task of the scanner for the order in the engine's command log.
  size_t scans = 0;
  std::istringstream log(Tool("kavo", {"log", "100000"}).out);
  std::string launches;
  for (std::string line; std::getline(log, line);) {
    json call = json::parse(line, nullptr, false);
    if (!call.is_object() || call.value("ctl", -1) != 0) continue;
    const std::string command = call.value("text", "");
    launches += command + "\n";
    if (command.find("RemoteScan") != std::string::npos &&
        command.find("\"methd\":\"scan\"") != std::string::npos)
      ++scans;
  }
  EXPECT_EQ(scans, 1u) << launches;

  // A second order over the cleaned folder.
  const std::string second = place({{"action", "scan_for_malware"}});
  ASSERT_TRUE(finalStatus(second, &text)) << text;
  EXPECT_NE(text.find("SuccessNoInfections"), std::string::npos) << text;

  // The quarantine's table lists the scan's items once a settings change makes the plug-in read
  // the engine's list again; one of them is restored by its "object_id", with owner and mode.
  fs::path settings = shell_ / "quarantine.json";
  std::ofstream(settings) << R"({"product":"vessa","hive":"S-1-5-18",)"
                          << R"("settings":{"windows.quarantine.refresh_interval":61}})";
  ASSERT_EQ(Tool("Tindle", {"--import", settings.string()}).exitCode, 0);
  int64_t objectId = -1;
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        if (Tool("Tindle", {"--dump", "restore-dump.txt"}).exitCode != 0) return false;
        const std::string dump = ReadWhole(shell_ / "restore-dump.txt");
        // The dump has a line per member ("...quarantine_table.N.infected_file_name: ..."): the
        // object id of the entry whose file is the plain sample (named by its Windows path),
        // whatever its place in the table (the scan's workers quarantine in any order).
        const std::string table = "status.windows.quarantine.quarantine_table.";
        std::istringstream lines(dump);
        std::string entry;
        for (std::string line; std::getline(lines, line);) {
          if (line.rfind(table, 0) != 0) continue;
          const size_t dot = line.find('.', table.size());
          if (dot == std::string::npos) continue;
          if (line.compare(dot, 21, ".infected_file_name: ") == 0 &&
              line.find("\\eicar.com\"") != std::string::npos)
            entry = line.substr(0, dot);
        }
        if (entry.empty()) return false;
        const std::string key = entry + ".object_id: ";
        const size_t id = dump.find(key);
        if (id == std::string::npos) return false;
        const size_t digits = id + key.size();
        if (digits >= dump.size() || !std::isdigit(static_cast<unsigned char>(dump[digits])))
          return false;
        objectId = std::stoll(dump.substr(digits, 18));
        return true;
      },
      kRoadMs))
      << ReadWhole(shell_ / "restore-dump.txt");
  const std::string restore =
      place({{"action", "quarantine_action"},
             {"params", {{"task_list", {{{"action_type", "restore"}, {"object_id", objectId}}}}}}});
  ASSERT_TRUE(finalStatus(restore, &text)) << text;
  EXPECT_TRUE(win32::testing::WaitFor([&] { return fs::exists(folder / "eicar.com"); }, kRoadMs))
      << text;
  struct stat st {};
  ASSERT_EQ(::stat((folder / "eicar.com").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, sampled.st_uid);
  EXPECT_EQ(st.st_mode, sampled.st_mode);
}

TEST_F(RunCommandTest, ADiagnosticsOrderWithTheUsersConsentUploadsTheArchiveToTheSimulator) {
  StartRootRun();
  const fs::path local = root_ / "drive_c/ProgramData/Norvane/Zendra/vessa.S-1-5-18.local.zendra";
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return ReadWhole(local).find("quarantine_table") != std::string::npos; }, kRoadMs))
      << Diagnostics();
  // A user is logged on and agrees when the consent application asks.
  ASSERT_EQ(Tool("wts", {"logon", kUserName}).exitCode, 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return SessionOf(kUserName) >= 0; }, kRoadMs));
  std::ofstream(root_ / "machine/remotenorvdiag.script") << "exit=0\n";

  const std::string member = PlaceOrder({{"action", "collect_norvdiag"}});
  json order;
  ASSERT_TRUE(WaitForOutcome(member, &order)) << order.dump() << Diagnostics();
  const std::string text = order.dump();
  EXPECT_EQ(order["done"].value("status", ""), "Finished") << text;
  EXPECT_EQ(order["done"].value("task_status", ""), "Success")
      << text
      << ReadLog(root_ / "drive_c/ProgramData/Norvane/Log/OBRIK/RemoteActionHandlerPlugin.log");
  const std::vector<std::string> expected = {"NorvDiagWaitingUserDecision", "NorvDiagCollecting",
                                             "NorvDiagUploading", "Success"};
  EXPECT_EQ(TaskStatuses(order), expected) << text;

  // One archive in the upload area, through the bearer-checked endpoint with a token the
  // simulator issued (it accepts no other in this run).
  size_t uploads = 0;
  for (const json& entry : backend_->Requests())
    if (entry.value("endpoint", "") == "diagnostics.upload") {
      ++uploads;
      EXPECT_EQ(entry.value("status", 0), 200) << entry.dump();
      EXPECT_EQ(entry.value("auth", ""), "ok") << entry.dump();
    }
  EXPECT_EQ(uploads, 1u);
  EXPECT_TRUE(Requested("dumra.token"));
  json kept = json::parse(backend_->Control("GET", "/_sim/uploads").body, nullptr, false);
  ASSERT_TRUE(kept.is_array() && kept.size() == 1u) << kept;
  const std::string bytes =
      backend_->Control("GET", "/_sim/uploads/" + kept[0].value("id", "")).body;
  EXPECT_EQ(Sha256(bytes), kept[0].value("sha256", ""));
  const std::map<std::string, std::string> entries = ZipEntries(bytes);
  ASSERT_TRUE(entries.count("manifest.json")) << bytes.size();
  json manifest = json::parse(entries.at("manifest.json"), nullptr, false);
  ASSERT_TRUE(manifest.is_array() && !manifest.empty()) << entries.at("manifest.json");
  for (const json& entry : manifest) {
    const std::string name = entry.value("name", "");
    ASSERT_TRUE(entries.count(name)) << name;
    EXPECT_EQ(entries.at(name).size(), entry.value("size", size_t{0})) << name;
    EXPECT_EQ(Sha256(entries.at(name)), entry.value("sha256", "")) << name;
  }
  EXPECT_EQ(entries.size(), manifest.size() + 1);
  // Nothing is left in the machine's Upload folder.
  const fs::path upload = root_ / "drive_c/ProgramData/Norvane/Upload";
  EXPECT_TRUE(fs::is_directory(upload));
  EXPECT_TRUE(fs::is_empty(upload));
}

TEST_F(RunCommandTest, HostileRemoteOrdersChangeNothingOnTheMachine) {
  StartRootRun();
  const fs::path local = root_ / "drive_c/ProgramData/Norvane/Zendra/vessa.S-1-5-18.local.zendra";
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return ReadWhole(local).find("quarantine_table") != std::string::npos; }, kRoadMs))
      << Diagnostics();
  ASSERT_EQ(Tool("wts", {"logon", kUserName}).exitCode, 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return SessionOf(kUserName) >= 0; }, kRoadMs));
  // The session's start is over once its per-user host has announced its windows.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        pid_t host = PerUserHost(kUser, root_);
        return host != 0 && WindowsAnnounced(host, SessionOf(kUserName), root_);
      },
      kRoadMs));
  std::ofstream(root_ / "machine/remotenorvdiag.script") << "exit=0\n";
  // A file in another folder than the one remote scans scan.
  const fs::path other = root_ / "drive_c/other-folder";
  fs::create_directories(other);
  ASSERT_EQ(Tool("kavo", {"sample", "virus", (other / "left.exe").string()}).exitCode, 0);

  // What the orders must leave as it is: the machine's drive but for what changes while the
  // machine runs (logs, the store, the data pipeline's spool, what the logged-on user's per-user
  // host keeps), the collections' own Upload folder and the report of the override folder's scan,
  // which a scan order runs whatever it names.
  const fs::path drive = root_ / "drive_c";
  const std::vector<std::string> skipped = {
      "ProgramData/Norvane/Log",
      "ProgramData/Norvane/Zendra",
      "ProgramData/Norvane/DataPipelineCache",
      "ProgramData/Norvane/Upload",
      "ProgramData/Norvane/Antivirus",
      std::string("Users/") + kUserName + "/AppData/Local/Norvane"};
  // A dump is a read of the whole document: on a loaded machine one can run out of the client's
  // time for an answer, and is asked again.
  auto settingsDump = [&](const std::string& name) {
    win32::testing::ProgramRun run;
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          return (run = Tool("Tindle", {"--dump", name})).exitCode == 0;
        },
        kRoadMs))
        << run.err << ReadLog(root_ / "drive_c/ProgramData/Norvane/Log/TOLM/ZendraTool.log");
    return ReadWhole(shell_ / name);
  };
  const std::string listing = HashedListing(drive, skipped);
  const std::string dump = settingsDump("before.txt");
  const std::string engineLog = Tool("kavo", {"log", "100000"}).out;

  // Orders that the plug-in reads, each with what its done entry must say.
  struct Placed {
    json body;
    std::string status, taskStatus;
  };
  const std::string longName(65, 'n');
  std::vector<Placed> orders = {
      {{{"action", "format_all_drives"}}, "UnknownError", "InternalError"},
      {{{"action", "scan_for_malware"}, {"params", {{"folder", "C:\\other-folder"}}}},
       "Finished",
       "SuccessNoInfections"},
      {{{"action", "quarantine_action"},
        {"params", {{"task_list", {{{"action_type", "restore"}, {"object_id", 987654321}}}}}}},
       "Finished",
       "Success"}};
  for (const char* url : {"https://example.test/a\"b.exe", "https://example.test/a b.exe",
                          "https://example.test/$(touch /tmp/x).exe",
                          "http://example.test/hotfix.exe", "file:///etc/passwd"})
    orders.push_back(
        {{{"action", "install_hotfix"}, {"params", {{"url", url}}}}, "Failed", "WrongHotfixUrl"});
  for (const json& url : {json{{"host", "user@127.0.0.1"}, {"path", "/custom/upload"}, {"port", 1}},
                          json{{"host", "127.0.0.1"}, {"path", "/custom/a b"}, {"port", 1}},
                          json{{"host", "127.0.0.1"}, {"path", "/custom/upload"}, {"port", 0}}})
    orders.push_back(
        {{{"action", "collect_norvdiag"}, {"params", {{"url", url}}}}, "Finished", "Success"});
  // Members the plug-in must leave alone: names that are no settings name, a trigger as text.
  const std::vector<std::pair<std::string, json>> raw = {
      {"a.b", {{"scan_for_malware", {{"trigger", 901}, {"command_id", 1901}}}}},
      {"5", {{"scan_for_malware", {{"trigger", 902}, {"command_id", 1902}}}}},
      {longName, {{"scan_for_malware", {{"trigger", 903}, {"command_id", 1903}}}}},
      {"id_904", {{"scan_for_malware", {{"trigger", "904"}, {"command_id", 1904}}}}}};
  // All at once; the outcomes are waited for together.
  for (const auto& [member, value] : raw)
    ControlReplyCheck(
        backend_->Control("PUT", "/_sim/products/vessa/orders/raw/" + member, value.dump()), 200);
  std::vector<std::string> members;
  for (const Placed& placed : orders) members.push_back(PlaceOrder(placed.body));
  // Each order's final status, once every order has one.
  std::vector<json> outcomes(members.size());
  json list;
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        list = json::parse(backend_->Control("GET", "/_sim/products/vessa/orders").body, nullptr,
                           false);
        if (!list.is_array()) return false;
        for (size_t i = 0; i < members.size(); ++i)
          for (const json& entry : list)
            if (entry.value("member", "") == members[i])
              for (const std::string& status : TaskStatuses(entry, true)) outcomes[i] = status;
        return std::none_of(outcomes.begin(), outcomes.end(),
                            [](const json& outcome) { return outcome.is_null(); });
      },
      kRoadMs * 2))
      << list.dump() << Diagnostics();
  for (size_t i = 0; i < orders.size(); ++i)
    EXPECT_EQ(outcomes[i], orders[i].status + " " + orders[i].taskStatus) << orders[i].body;
  // One error line for each member it left; they stay in the table.
  const std::string log =
      ReadLog(root_ / "drive_c/ProgramData/Norvane/Log/OBRIK/RemoteActionHandlerPlugin.log");
  for (const std::string& name : {std::string("a.b"), std::string("5"), longName})
    EXPECT_NE(log.find("not a settings name: \"" + name + "\""), std::string::npos) << name;
  EXPECT_NE(log.find("Error processing pending remote action from table"), std::string::npos);

  // Nothing was started: no hotfix program, no scan of the other folder, nothing restored, and
  // the archives reached the simulator's own upload alone.
  EXPECT_FALSE(fs::exists(root_ / "machine/hotfix.log")) << ReadWhole(root_ / "machine/hotfix.log");
  EXPECT_FALSE(fs::exists("/tmp/x"));
  EXPECT_TRUE(fs::exists(other / "left.exe"));
  size_t uploads = 0;
  for (const json& entry : backend_->Requests()) {
    EXPECT_NE(entry.value("endpoint", ""), "diagnostics.custom") << entry.dump();
    if (entry.value("endpoint", "") == "diagnostics.upload" && entry.value("status", 0) == 200)
      ++uploads;
  }
  EXPECT_EQ(uploads, 3u);
  const std::string newCommands = NewLines(engineLog, Tool("kavo", {"log", "100000"}).out);
  EXPECT_EQ(newCommands.find("other-folder"), std::string::npos) << newCommands;

  const std::string after = settingsDump("after.txt");
  std::string changed;
  for (std::istringstream lines(NewLines(dump, after)); !lines.eof();) {
    std::string line;
    std::getline(lines, line);
    // The scan that a scan order runs notes its time.
    if (!line.empty() && line.find("remote_actions") == std::string::npos &&
        line.rfind("status.", 0) != 0 &&
        line.rfind("windows.varnek.internal.scheduled_scanning.last_exec_time:", 0) != 0)
      changed += line + "\n";
  }
  EXPECT_EQ(changed, "") << NewLines(dump, after);
  for (const std::string& name : {std::string("a.b"), std::string("5"), longName})
    EXPECT_NE(after.find(name), std::string::npos) << name;
  EXPECT_EQ(NewLines(listing, HashedListing(drive, skipped)), "");
}

// An administrator (not the system account) with an uninstallation password set starts the
// uninstaller in its session, types the password into its dialog, and the installer service that
// the administrator's msiexec asks removes the product as the system account: its files and key
// are gone from the machine root and the uninstaller's closing step ran.
TEST_F(RunCommandTest, AnAdministratorsUninstallWithThePasswordRemovesTheProduct) {
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  const fs::path product = root_ / "drive_c/Program Files/Norvane/Halvrin/product.txt";
  const fs::path record =
      root_ / "drive_c/Windows/Installer/Products/{6F1D3A52-0C4B-4E8A-9B7E-2D5C8A41F0B3}.json";
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return ReadWhole(root_ / "run.out").find("Uninstaller: ") != std::string::npos; },
      kRoadMs))
      << Diagnostics();
  ASSERT_TRUE(fs::exists(product));
  ASSERT_TRUE(fs::exists(record));
  // The run starts the service manager last, after the simulator and its stand-ins: the removal
  // needs the manager to start the installer service, as it runs on a machine that users log on.
  ASSERT_TRUE(win32::testing::WaitFor([] { return win32::scm::IsManagerRunning(); }, kRoadMs))
      << Diagnostics();
  constexpr uid_t kAdmin = 1;  // daemon, made an administrator of this machine
  std::ofstream(root_ / "machine/accounts", std::ios::app) << "admin_group=daemon\n";
  std::ofstream(root_ / "machine/system", std::ios::app) << "ui_control=1\n";
  const std::string password = "an \"admin\" secret";
  win32::testing::ProgramRun set =
      Tool("reg", {"add", "HKLM\\SOFTWARE\\Norvane\\Halvrin", "/v", "UninstallationPassword", "/t",
                   "REG_SZ", "/d", stored_password::MakeSlowForm(password, 1000), "/reg:32", "/f"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  ASSERT_EQ(Tool("wts", {"logon", "daemon"}).exitCode, 0);
  const int session = SessionOf("daemon");
  ASSERT_GT(session, 0);
  win32::testing::ChildOptions options = Account(kAdmin, false);
  options.extraEnv.insert(
      options.extraEnv.end(),
      {"TOLM_SESSION_ID=" + std::to_string(session), "QT_QPA_PLATFORM=offscreen",
       "QT_QPA_PLATFORMTHEME=none", "DBUS_SESSION_BUS_ADDRESS=disabled:"});
  const pid_t uninstaller = win32::testing::SpawnChild("RunUninstaller", {}, options);
  // The password dialog's channel in the account's session.
  auto norvui = [&](const std::vector<std::string>& args) {
    std::string line = "TOLM_SESSION_ID=" + std::to_string(session) + " exec '" + Bin("norvui") +
                       "' --pid " + std::to_string(uninstaller) + " --template 102";
    for (const std::string& arg : args) line += " '" + arg + "'";
    return win32::testing::RunProgram("/bin/bash", {"-c", line}, Account(-1, false));
  };
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return norvui({"list"}).out.find("\"id\":1003") != std::string::npos; }, kRoadMs))
      << norvui({"list"}).err << Diagnostics();
  EXPECT_EQ(norvui({"type", "1003", password}).exitCode, 0);
  EXPECT_EQ(norvui({"click", "1"}).exitCode, 0);
  EXPECT_EQ(win32::testing::WaitChild(uninstaller, kRoadMs), 0);
  const fs::path installerLog = root_ / "drive_c/ProgramData/Norvane/Log/Halvrin/halvrin_msi.log";
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return ReadWhole(installerLog).find("-- Removal completed successfully.") !=
               std::string::npos;
      },
      kRoadMs))
      << ReadWhole(installerLog) << ReadWhole(root_ / "drive_c/Windows/Installer/calls.jsonl")
      << ReadLog(root_ / "drive_c/ProgramData/Norvane/Log/Halvrin/Ravost.log") << "\nservices:\n"
      << Tool("scm", {"status"}).out << Diagnostics();
  EXPECT_FALSE(fs::exists(product));
  EXPECT_NE(
      Tool("reg", {"query", "HKLM\\SOFTWARE\\Norvane\\Halvrin\\Installation", "/reg:32"}).exitCode,
      0);
  EXPECT_NE(ReadWhole(installerLog).find("started by the installer service for uid 1"),
            std::string::npos)
      << ReadWhole(installerLog);
  // The closing step, the uninstaller's "/finalize" that the installation record names, ran as
  // the system account.
  EXPECT_NE(ReadWhole(installerLog).find("Closing command ended with 0"), std::string::npos)
      << ReadWhole(installerLog);
  // The uninstaller's log (the administrator's run writes it) names no password either.
  EXPECT_EQ(ReadLog(root_ / "drive_c/ProgramData/Norvane/Log/Halvrin/Ravost.log").find("secret"),
            std::string::npos);
  // The installer service records the call right after its log's last line (the uninstaller
  // started the installer detached and did not wait for it).
  const fs::path callsFile = root_ / "drive_c/Windows/Installer/calls.jsonl";
  std::string calls;
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        calls = ReadWhole(callsFile);
        return calls.find("\"outcome\":\"removed\"") != std::string::npos;
      },
      kRoadMs))
      << calls;
  EXPECT_EQ(calls.find("secret"), std::string::npos) << calls;
  EXPECT_EQ(ReadWhole(installerLog).find("secret"), std::string::npos);
  EXPECT_NE(Tool("scm", {"status"}).out.find("msiserver"), std::string::npos);
}

// The service host is killed (SIGKILL) at moments of a seeded schedule over the lives of scan,
// diagnostics and restore orders and isolations, and the service manager starts it again, until
// every order has its outcome: no order is begun twice, each scan order makes at most one scan
// task in the engine and each collection at most one archive in the upload area, the restore
// happens once, every order ends with one outcome, a success only where the action ran to its
// end, and a scan whose host died under it is reported failed. TOLM_RUN_KILL_SEED=N replays the
// schedule of seed N (the moments it picks still depend on how far each order has got).
TEST_F(RunCommandTest, RemoteOrdersRunAtMostOnceAcrossKillsOfTheServiceHost) {
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    char text[32];
    std::snprintf(
        text, sizeof text, "%.1f s",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return std::string(text);
  };
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  // The service manager starts a failed host again after 1 s, however often it fails.
  {
    HKEY service = nullptr;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\hosterservice", 0,
                      KEY_SET_VALUE, &service),
        ERROR_SUCCESS);
    const std::vector<uint8_t> actions =
        win32::scm::EncodeFailureActions(86400, {{SC_ACTION_RESTART, 1000}});
    EXPECT_EQ(RegSetValueExW(service, u"FailureActions", 0, REG_BINARY, actions.data(),
                             static_cast<DWORD>(actions.size())),
              ERROR_SUCCESS);
    RegCloseKey(service);
  }
  // The plug-in's log tells what each life of it began and ended: it keeps them all. The store's
  // keeps the lines (with their error codes) of every save that a kill cut short or that failed.
  for (const char* key :
       {"HKLM\\SOFTWARE\\Norvane\\TOLM\\Logging\\OBRIK\\RemoteActionHandlerPlugin",
        "HKLM\\SOFTWARE\\Norvane\\TOLM\\Logging\\TOLM\\ZendraPlugin"})
    for (const char* view : {"/reg:32", "/reg:64"}) {
      win32::testing::ProgramRun logging = Tool(
          "reg", {"add", key, "/v", "LogMaxSizeKB", "/t", "REG_DWORD", "/d", "65536", view, "/f"});
      ASSERT_EQ(logging.exitCode, 0) << logging.err;
    }
  // A user is logged on and agrees. The consent, the collection and the engine's answer to a
  // scan launch take a while, as on a machine in use, so that a kill can find them running.
  ASSERT_EQ(Tool("wts", {"logon", kUserName}).exitCode, 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return SessionOf(kUserName) >= 0; }, kRoadMs));
  std::ofstream(root_ / "machine/remotenorvdiag.script") << "exit=0\ndelay_ms=1000\n";
  std::ofstream(root_ / "machine/norvdiag.script") << "delay_ms=1500\n";
  // The scans find the engine's test files in the override folder; the restore brings back a
  // file of another folder, an ordinary account's, that the engine's quarantine holds.
  const fs::path folder = root_ / "drive_c/ProgramData/Norvane/RemoteScan";
  const fs::path kept = root_ / "drive_c/restore-samples";
  fs::create_directories(kept);
  for (const auto& sample : std::vector<std::vector<std::string>>{
           {"sample", "eicar", (folder / "eicar.com").string()},
           {"sample", "archived", (folder / "archived.zip").string(), "--zip"},
           {"sample", "eicar", (kept / "kept.com").string()}}) {
    win32::testing::ProgramRun run = Tool("kavo", sample);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  ASSERT_EQ(::chown((kept / "kept.com").c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod((kept / "kept.com").c_str(), 0640), 0);
  struct stat sampled {};
  ASSERT_EQ(::stat((kept / "kept.com").c_str(), &sampled), 0);
  // The engine's service comes up beside the host; its tool prints the item's id, which the
  // quarantine's table gives as the item's "object_id".
  win32::testing::ProgramRun added;
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        added = Tool("kavo", {"quarantine", "add", (kept / "kept.com").string()});
        return added.exitCode == 0;
      },
      kRoadMs))
      << added.err;
  ASSERT_TRUE(!added.out.empty() && std::isdigit(static_cast<unsigned char>(added.out[0])))
      << added.out;
  const int64_t objectId = std::stoll(added.out);
  ASSERT_FALSE(fs::exists(kept / "kept.com"));
  win32::testing::ProgramRun slow =
      Tool("kavo", {"fault", "--method", "scan", "--delay", "1500", "--times", "100"});
  ASSERT_EQ(slow.exitCode, 0) << slow.err;

  const fs::path engineLog = root_ / "kavo/data/commands.jsonl";
  const std::string engineBefore = ReadWhole(engineLog);
  const fs::path pluginLog =
      root_ / "drive_c/ProgramData/Norvane/Log/OBRIK/RemoteActionHandlerPlugin.log";
  json uploads = json::parse(backend_->Control("GET", "/_sim/uploads").body, nullptr, false);
  ASSERT_TRUE(uploads.is_array()) << uploads;
  const size_t uploadsBefore = uploads.size();

  const char* replay = std::getenv("TOLM_RUN_KILL_SEED");
  const unsigned seed = replay != nullptr && *replay != 0
                            ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10))
                            : std::random_device{}();
  std::mt19937 random(seed);
  std::cout << "kill schedule seed " << seed << " (TOLM_RUN_KILL_SEED=" << seed
            << " replays it); orders placed at " << elapsed() << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));

  // The mix, placed at once: every queue of the plug-in and the quarantine plug-in get work.
  struct Placed {
    std::string action, member;
    int64_t commandId = 0;
  };
  std::vector<Placed> orders;
  const json restore = {
      {"action", "quarantine_action"},
      {"params", {{"task_list", {{{"action_type", "restore"}, {"object_id", objectId}}}}}}};
  for (const json& body :
       {json{{"action", "scan_for_malware"}}, json{{"action", "collect_norvdiag"}},
        json{{"action", "isolate_from_network"}}, restore, json{{"action", "scan_for_malware"}},
        json{{"action", "collect_norvdiag"}}, json{{"action", "release_from_network_isolation"}},
        json{{"action", "scan_for_malware"}}}) {
    json placed = json::parse(
        backend_->Control("POST", "/_sim/products/vessa/orders", body.dump()).body, nullptr, false);
    ASSERT_TRUE(placed.is_object()) << placed;
    orders.push_back({body.value("action", ""), placed.value("member", ""),
                      placed.value("command_id", int64_t{0})});
  }

  // What came back for the orders: the simulator's order list.
  json list;
  auto refreshList = [&] {
    list =
        json::parse(backend_->Control("GET", "/_sim/products/vessa/orders").body, nullptr, false);
  };
  auto entryOf = [&](const Placed& order) {
    if (list.is_array())
      for (const json& entry : list)
        if (entry.value("member", "") == order.member) return entry;
    return json();
  };
  // An order has its outcome once a final status message came back for it and its member has
  // left the base (the store's patches carry results as states, which a later state may replace
  // before a patch; the status messages are each sent).
  auto hasOutcome = [&](const Placed& order) {
    const json entry = entryOf(order);
    return entry.is_object() && !entry.value("pending", true) && !TaskStatuses(entry, true).empty();
  };
  auto allHaveOutcomes = [&] {
    refreshList();
    return std::all_of(orders.begin(), orders.end(), hasOutcome);
  };
  // What the plug-in has begun and ended, life by life.
  auto lives = [&] { return PluginLives(ReadLog(pluginLog)); };
  // The order's run in the host's present life while it runs, else null.
  auto runNow = [&](const Placed& order, std::vector<PluginLife>& all) -> const PluginRun* {
    all = lives();
    const PluginRun* run = all.empty() ? nullptr : all.back().find(order.commandId);
    return run != nullptr && run->begun && !run->done ? run : nullptr;
  };
  auto runningNow = [&](const Placed& order) {
    std::vector<PluginLife> all;
    return runNow(order, all) != nullptr;
  };
  auto everBegun = [&](const Placed& order) {
    for (const PluginLife& life : lives())
      if (const PluginRun* run = life.find(order.commandId); run != nullptr && run->begun)
        return true;
    return false;
  };
  // The task launches that reached the engine since the orders were placed: the caller's process
  // and the command's text.
  auto engineLaunches = [&] {
    std::vector<std::pair<int64_t, std::string>> launches;
    std::istringstream lines(NewLines(engineBefore, ReadWhole(engineLog)));
    for (std::string line; std::getline(lines, line);) {
      json call = json::parse(line, nullptr, false);
      if (call.is_object() && call.value("ctl", -1) == 0)
        launches.emplace_back(call.value("pid", int64_t{0}), call.value("text", ""));
    }
    return launches;
  };
  auto scanning = [](const std::string& text) {
    return text.find("RemoteScan") != std::string::npos &&
           text.find("\"methd\":\"scan\"") != std::string::npos;
  };
  const std::string restoreOf = "\"qrid\":" + std::to_string(objectId);
  auto restoring = [&](const std::string& text) {
    return text.find("unquar") != std::string::npos &&
           (text.find(restoreOf + ",") != std::string::npos ||
            text.find(restoreOf + "}") != std::string::npos);
  };
  // The programs that orders of the host's present life run (not those a killed host left).
  std::set<pid_t> orphans;
  auto running = [&](const std::string& comm) {
    std::set<pid_t> now = ProcessesOf(comm, root_);
    for (pid_t orphan : orphans) now.erase(orphan);
    return now;
  };

  // The moments a kill may come at: the stages of each order's life that the machine shows. A
  // moment that its order has passed, or can no longer reach, is left out.
  struct Moment {
    std::string name;
    std::function<bool()> reached;
    std::function<bool()> passed;
  };
  std::vector<Moment> moments;
  for (const Placed& order : orders) {
    const std::string who = order.action + " " + std::to_string(order.commandId);
    auto outcome = [&, order] {
      refreshList();
      return hasOutcome(order);
    };
    // Begun and no longer running: the stages of its run are over.
    auto over = [&, order, outcome] {
      return (everBegun(order) && !runningNow(order)) || outcome();
    };
    if (order.action == "quarantine_action") {
      moments.push_back({who + " restoring in the engine",
                         [&] {
                           for (const auto& launch : engineLaunches())
                             if (restoring(launch.second)) return true;
                           return false;
                         },
                         outcome});
      moments.push_back(
          {who + " restored", [&] { return fs::exists(kept / "kept.com"); }, outcome});
      continue;
    }
    moments.push_back({who + " begun", [&, order] { return runningNow(order); }, over});
    if (order.action == "scan_for_malware") {
      moments.push_back({who + " scanner running",
                         [&, order] { return runningNow(order) && !running("Tavrel").empty(); },
                         over});
      moments.push_back({who + " scanning in the engine",
                         [&, order] {
                           if (!runningNow(order)) return false;
                           const std::set<pid_t> scanners = running("Tavrel");
                           for (const auto& [pid, text] : engineLaunches())
                             if (scanners.count(static_cast<pid_t>(pid)) && scanning(text))
                               return true;
                           return false;
                         },
                         over});
    }
    if (order.action == "collect_norvdiag") {
      moments.push_back(
          {who + " asking the user",
           [&, order] { return runningNow(order) && !running("RemoteNorvDiag").empty(); }, over});
      moments.push_back({who + " collecting",
                         [&, order] { return runningNow(order) && !running("norvdiag").empty(); },
                         over});
      moments.push_back({who + " uploading",
                         [&, order] {
                           std::vector<PluginLife> all;
                           const PluginRun* run = runNow(order, all);
                           return run != nullptr &&
                                  run->text.find("File upload started") != std::string::npos;
                         },
                         over});
    }
    // Carried out, its result not yet reported.
    moments.push_back({who + " done",
                       [&, order] {
                         for (const PluginLife& life : lives())
                           if (const PluginRun* run = life.find(order.commandId);
                               run != nullptr && run->done)
                             return true;
                         return false;
                       },
                       outcome});
  }

  auto hostPid = [] {
    for (const win32::scm::ServiceEntry& entry : win32::scm::ListServices())
      if (entry.name == u"hosterservice" && entry.status.dwCurrentState == SERVICE_RUNNING)
        return static_cast<pid_t>(entry.status.dwProcessId);
    return pid_t{0};
  };
  const int planned = std::uniform_int_distribution<int>(3, 5)(random);
  std::vector<std::string> schedule;
  while (static_cast<int>(schedule.size()) < planned && !allHaveOutcomes()) {
    std::vector<size_t> ahead;
    for (size_t i = 0; i < moments.size(); ++i)
      if (!moments[i].reached() && !moments[i].passed()) ahead.push_back(i);
    // One more choice than the moments ahead: now, early in a host's life (the previous kill's
    // restart has just brought the plug-in up again, or the orders have just been placed).
    const size_t pick = std::uniform_int_distribution<size_t>(0, ahead.size())(random);
    const Moment now = {"the start of a host's life", [] { return true; }, [] { return false; }};
    const Moment& moment = pick < ahead.size() ? moments[ahead[pick]] : now;
    bool reached = false;
    ASSERT_TRUE(win32::testing::WaitFor(
        [&] {
          reached = moment.reached();
          return reached || moment.passed();
        },
        kRoadMs))
        << moment.name << "\n"
        << list.dump() << Diagnostics();
    if (!reached) continue;
    const pid_t host = hostPid();
    ASSERT_NE(host, 0);
    const size_t before = lives().size();
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    for (const char* program : {"Tavrel", "norvdiag", "RemoteNorvDiag"})
      for (pid_t pid : ProcessesOf(program, root_)) orphans.insert(pid);
    schedule.push_back(moment.name + " at " + elapsed());
    std::cout << "killed the host: " << schedule.back() << std::endl;
    // The manager starts it again, and the plug-in's next life begins.
    ASSERT_TRUE(win32::testing::WaitFor(
        [&] {
          const pid_t now = hostPid();
          return now != 0 && now != host && lives().size() > before;
        },
        kRoadMs))
        << Tool("scm", {"status"}).out << Diagnostics();
  }
  ASSERT_TRUE(win32::testing::WaitFor(allHaveOutcomes, kRoadMs * 2))
      << list.dump() << Diagnostics();
  std::string replayed = "seed " + std::to_string(seed) + ", kills:";
  for (const std::string& kill : schedule) replayed += "\n  " + kill;
  SCOPED_TRACE(replayed);
  std::cout << schedule.size() << " kills; every order had its outcome at " << elapsed()
            << std::endl;
  // Every record is idle with its last request: nothing is left to report.
  std::map<std::string, int64_t> lastTrigger;
  for (const json& entry : list) lastTrigger[entry.value("action", "")] = entry.value("trigger", 0);
  std::string dump;
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        if (Tool("Tindle", {"--dump", "kills-dump.txt"}).exitCode != 0) return false;
        dump = ReadWhole(shell_ / "kills-dump.txt");
        dump.erase(std::remove(dump.begin(), dump.end(), '\r'), dump.end());
        for (const auto& [action, trigger] : lastTrigger) {
          const std::string record = "\nwindows.remote_actions." + action;
          if (dump.find(record + ".state: 3\n") == std::string::npos ||
              dump.find(record + ".trigger: " + std::to_string(trigger) + "\n") ==
                  std::string::npos)
            return false;
        }
        return true;
      },
      kRoadMs))
      << dump;
  refreshList();

  const std::vector<PluginLife> all = lives();
  const std::vector<std::pair<int64_t, std::string>> launches = engineLaunches();
  std::string calls;
  for (const auto& [pid, text] : launches) calls += std::to_string(pid) + " " + text + "\n";
  size_t collections = 0, collected = 0, scansBegun = 0, scansToTheEnd = 0;
  for (const Placed& order : orders) {
    const json entry = entryOf(order);
    const std::string text = entry.dump();
    // One outcome: every final status message, the done entry and the record's result of the
    // order's request, where a patch brought them, agree.
    std::set<std::string> outcomes;
    for (const std::string& status : TaskStatuses(entry, true)) outcomes.insert(status);
    if (entry.contains("done") && entry["done"].is_object())
      outcomes.insert(entry["done"].value("status", "") + " " +
                      entry["done"].value("task_status", ""));
    if (entry.contains("record") && entry["record"].is_object()) {
      const json& record = entry["record"];
      const int state = record.value("state", -1);
      if ((state == 2 || state == 3) && record.contains("result") &&
          record["result"].contains("task_status"))
        outcomes.insert(record["result"].value("status", "") + " " +
                        record["result"].value("task_status", ""));
    }
    ASSERT_FALSE(outcomes.empty()) << text;
    EXPECT_EQ(outcomes.size(), 1u) << text;
    const std::string outcome = *outcomes.begin();
    if (order.action == "quarantine_action") {
      // The quarantine plug-in's: done once the engine was asked for the restore.
      EXPECT_EQ(outcome, "Finished Success") << text;
      continue;
    }
    // Begun at most once (announced again only after a kill that came before the record's
    // executing state was stored); carried to its "Done executing" in the life that began it, or
    // cut short by the kill of that life's host.
    int begun = 0;
    bool toTheEnd = false, cutShort = false;
    std::string run;
    for (size_t i = 0; i < all.size(); ++i)
      for (const PluginRun& each : all[i].runs)
        if (each.commandId == order.commandId) {
          EXPECT_FALSE(toTheEnd || cutShort) << "begun again after a run:\n" << run << each.text;
          begun += each.begun;
          toTheEnd = each.done;
          cutShort = each.begun && !each.done && i + 1 < all.size();
          run += each.text;
        }
    std::cout << "  " << order.action << " " << order.commandId << ": " << outcome << " (begun "
              << begun << (cutShort ? ", its host killed under it" : "") << ")" << std::endl;
    EXPECT_LE(begun, 1) << text;
    if (cutShort) {
      EXPECT_EQ(outcome, "Failed InternalError") << text << "\n" << run;
    }
    const bool success = outcome.rfind("Finished Success", 0) == 0;
    if (success) {
      EXPECT_TRUE(toTheEnd) << text << "\n" << run;
    }
    if (order.action == "scan_for_malware") {
      scansBegun += begun;
      if (success) {
        ++scansToTheEnd;
        EXPECT_NE(run.find("finished with exit code"), std::string::npos) << run;
      }
    } else if (order.action == "collect_norvdiag") {
      collections += begun;
      if (success) {
        ++collected;
        EXPECT_NE(run.find("Collect NORVDiag finished successfully"), std::string::npos) << run;
      }
    } else if (success) {
      EXPECT_NE(run.find("RemoteActionExecutor::doIsolateFromNetwork"), std::string::npos) << run;
    }
  }

  // A scanner for each scan order begun (a scanner the killed host left runs on); each scanner
  // made one scan task, and each scan carried to its end had one.
  std::map<int64_t, int> scansByProcess;
  size_t restores = 0;
  for (const auto& [pid, text] : launches) {
    if (scanning(text)) ++scansByProcess[pid];
    if (restoring(text)) ++restores;
  }
  EXPECT_LE(scansByProcess.size(), scansBegun) << calls;
  EXPECT_GE(scansByProcess.size(), scansToTheEnd) << calls;
  for (const auto& [pid, count] : scansByProcess) EXPECT_EQ(count, 1) << pid << "\n" << calls;

  // At most one archive per collection begun and one for each that succeeded, each whole and
  // matching its manifest.
  uploads = json::parse(backend_->Control("GET", "/_sim/uploads").body, nullptr, false);
  ASSERT_TRUE(uploads.is_array()) << uploads;
  const size_t archives = uploads.size() - uploadsBefore;
  EXPECT_LE(archives, collections) << uploads;
  EXPECT_GE(archives, collected) << uploads;
  for (size_t i = uploadsBefore; i < uploads.size(); ++i) {
    const std::string bytes =
        backend_->Control("GET", "/_sim/uploads/" + uploads[i].value("id", "")).body;
    EXPECT_EQ(Sha256(bytes), uploads[i].value("sha256", ""));
    const std::map<std::string, std::string> entries = ZipEntries(bytes);
    ASSERT_TRUE(entries.count("manifest.json")) << bytes.size();
    json manifest = json::parse(entries.at("manifest.json"), nullptr, false);
    ASSERT_TRUE(manifest.is_array()) << entries.at("manifest.json");
    for (const json& item : manifest) {
      const std::string name = item.value("name", "");
      ASSERT_TRUE(entries.count(name)) << name;
      EXPECT_EQ(Sha256(entries.at(name)), item.value("sha256", "")) << name;
    }
  }

  // One restore: the engine was asked once, and the file is back with its owner and mode.
  EXPECT_EQ(restores, 1u) << calls;
  EXPECT_TRUE(win32::testing::WaitFor([&] { return fs::exists(kept / "kept.com"); }, kRoadMs));
  struct stat st {};
  ASSERT_EQ(::stat((kept / "kept.com").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, sampled.st_uid);
  EXPECT_EQ(st.st_mode, sampled.st_mode);
}

// Another account made the product folder and folders of the product's names in it before root's
// run, and goes on making them while the run's preparation checks the machine; or the product
// folder is root's but holds such folders from a time it was open to every account. The run
// moves what the other account made aside whole, writes nothing through its links, every folder
// of the product is root's, and every service starts.
class SeededRootTest : public RunCommandTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SeededRootTest, TheRunMovesTheOtherAccountsFoldersAsideAndEveryServiceStarts) {
  const std::string how = GetParam();
  win32::machine::Root();
  ::chmod(root_.c_str(), 0755);
  const fs::path norvane = root_ / "drive_c/ProgramData/Norvane";
  // A file of root's that the other account's links name.
  const fs::path secret = root_ / "machine/seeded-target";
  std::ofstream(secret) << "root's own";
  ::chmod(secret.c_str(), 0600);
  if (how == "left over") {
    ASSERT_EQ(::mkdir(norvane.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(norvane.c_str(), 01777), 0);
  }
  win32::testing::ChildOptions other;
  other.uid = other.gid = kUser;
  pid_t seeder = win32::testing::SpawnChild(
      "ProductFolderSeeder", {how == "raced" ? "race" : "once", secret.string()}, other);
  if (how == "left over") {
    ASSERT_EQ(win32::testing::WaitChild(seeder, 20000), 0);
    ASSERT_EQ(::chmod(norvane.c_str(), 0755), 0);
  } else {
    // The product folder is the other account's before the run starts.
    ASSERT_TRUE(win32::testing::WaitFor([&] {
      struct stat st {};
      return ::lstat((norvane / "Push/push-key.pem").c_str(), &st) == 0;
    }));
  }
  ASSERT_NO_FATAL_FAILURE(StartRootRun());
  if (how == "raced") {
    EXPECT_EQ(win32::testing::WaitChild(seeder, 150000), 0);
  }

  // Every service starts: the store synchronises, client authentication logs in (the store's
  // request carries its token), metrics reach the ingestion, push registers, the events store
  // recorded the installation, and the host logs in its folder.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Requested("settings.get"); }, kRoadMs))
      << Diagnostics() << Log("ZendraPlugin");
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return Requested("pelmo.ingest", "/topic/analytics/"); }, kRoadMs))
      << Diagnostics() << Log("MetricsPlugin");
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        json push = json::parse(backend_->Control("GET", "/_sim/push").body, nullptr, false);
        return push.is_object() && push["devices"].is_object() && !push["devices"].empty();
      },
      kRoadMs))
      << Diagnostics() << Log("PushPlugin");
  {
    events_test::HollinApi api(HOLLIN_32_PATH);
    ASSERT_TRUE(api.ok);
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          NorvEventListHandle list = api.OpenList(nullptr, nullptr, nullptr, nullptr);
          if (list == nullptr) return false;
          char* text = nullptr;
          size_t length = 0;
          bool found = api.GetEvents(list, 0, 0, &text, &length) == 0 && text != nullptr &&
                       std::string(text, length).find("product_installed") != std::string::npos;
          if (text != nullptr) api.FreeString(text);
          api.CloseList(list);
          return found;
        },
        kRoadMs))
        << Log("Vendrel");
  }
  EXPECT_NE(Log("Hoster").find("[100\\Zendra] Started"), std::string::npos) << Log("Hoster");
  EXPECT_EQ(Log("Hoster").find("return failed"), std::string::npos) << Log("Hoster");

  // Nothing was written through the other account's links, and every folder of the product (what
  // the other account left is kept aside, under .refused-NAME-...) is root's.
  EXPECT_EQ(ReadWhole(secret), "root's own");
  struct stat st {};
  ASSERT_EQ(::lstat(norvane.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(norvane, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".refused-")) {
      it.disable_recursion_pending();
      continue;
    }
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    EXPECT_FALSE(S_ISLNK(st.st_mode)) << it->path();
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_uid, 0u) << it->path();
    }
  }
  EXPECT_TRUE(fs::is_regular_file(norvane / "WENDLO/wendlo.conf"));
  EXPECT_NE(ReadWhole(norvane / "Push/push-key.pem").find("PUBLIC KEY"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Seedings, SeededRootTest, ::testing::Values("raced", "left over"),
                         [](const auto& info) {
                           return std::string(info.param) == "raced" ? "Raced" : "LeftOver";
                         });

}  // namespace
