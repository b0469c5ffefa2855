#include "win32/machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "file_internal.h"
#include "win32/thread_object.h"
#include "win32/trusted_folder.h"

namespace win32::machine {
namespace fs = std::filesystem;
namespace {

struct State {
  std::mutex mutex;  // guards roots, files and generation, and every change of root
  // Read without the lock once set: every message a process sends asks for the root, from all
  // its threads at once. What it points to is in `roots`, which only grows.
  std::atomic<const fs::path*> root{nullptr};
  // Every root this process has used, kept so that a reference Root() gave out stays valid on a
  // thread that still holds it when a test moves the machine elsewhere.
  std::deque<fs::path> roots;
  // The paths FileBelowRoot made, by root and the caller's name, kept as the roots are.
  std::map<std::pair<const fs::path*, const char*>, std::string> files;
  uint64_t generation = 0;
};

State& GetState() {
  static auto* state = new State;  // never destroyed: used by code that runs during exit
  return *state;
}

fs::path DefaultRoot() {
  if (const char* env = std::getenv("TOLM_ROOT"); env != nullptr && *env != 0) return env;
  if (geteuid() == 0) return "/var/lib/tolm";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/tmp") / ".local/share/tolm";
}

std::string KernelBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

void MakeFolder(const fs::path& path, mode_t mode) {
  std::error_code ec;
  if (fs::create_directories(path, ec)) ::chmod(path.c_str(), mode);
}

// The folders below the root that the stand-in owns, made by root with these modes (owner root)
// before any other account can act. Others' folders (registry, messaging, the product's own)
// are made by their owners.
struct OwnedFolder {
  const char* path;  // below the root
  mode_t mode;
};
constexpr OwnedFolder kOwnedFolders[] = {
    {"machine", 0755},
    // Named objects: every account creates its own objects here, and the sticky bit keeps one
    // account from removing another's; which account may create which names is checked when an
    // object is made, and every open here follows no link and takes only regular files.
    {"objects", 01777},
    // The broadcast markers of windows, a folder per session: session 0's only administrators
    // write, a user session's any account (markers are read without following links or waiting).
    {"objects/windows", 0755},
    {"objects/windows/0", 0755},
    {"objects/windows/1", 01777},
    // Gaming-mode states, a file per session and account: any account may make its own files
    // (the sticky bit keeps it from removing another's), and the reader takes only a file that
    // the session's own user owns, without following links.
    {"tressick", 01777},
    {"drive_c", 0755},
    {"drive_c/Windows", 0755},
    {"drive_c/Windows/System32", 0755},
    {"drive_c/Windows/SysWOW64", 0755},
    // Like their namesakes, any account may make files and folders here; no privileged part of
    // the stand-in follows a link below them.
    {"drive_c/Windows/Temp", 01777},
    {"drive_c/ProgramData", 01777},
    {"drive_c/Program Files", 0755},
    {"drive_c/Program Files (x86)", 0755},
    {"drive_c/Users", 0755},
};

// The folders where names are made per session, and how a session's names begin there (the
// prefix, then the session's number and a dot): what other accounts left there for a session
// goes at its logon (TakeBackSessionNames).
struct SessionNameFolder {
  const char* path;
  mode_t mode;
  const char* prefix;
};
constexpr SessionNameFolder kSessionNameFolders[] = {
    {"objects", 01777, "Session"},  // Session<N>.<name>, with its descriptor file
    {"tressick", 01777, ""},        // <N>.<uid>, <N>.<uid>.fullscreen
};

void LogLine(const std::string& text) { std::fprintf(stderr, "machine: %s\n", text.c_str()); }

std::string Octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Opens the folder `relative` below the open folder `base`, one component at a time and following
// no link. With `make` (the machine's owner), a missing component is created (the last with
// `mode`), a component that is a link, a file or another account's folder is moved aside whole and
// made anew in one step (trusted::ReplaceFolder: nothing another account put in it is kept in the
// machine's place), and the last one of the owner with another mode gets its mode back. -1 when it
// is missing, not the owner's, or cannot be made (logged).
int OpenOwnedFolderAt(int base, const fs::path& display, const fs::path& relative, mode_t mode,
                      uid_t owner, bool make) {
  int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
  fs::path shown = display;
  auto parts = std::vector<fs::path>(relative.begin(), relative.end());
  for (size_t i = 0; i < parts.size() && fd >= 0; ++i) {
    const std::string name = parts[i].string();
    if (name.empty() || name == ".") continue;
    shown /= name;
    const bool last = i + 1 == parts.size();
    const mode_t wanted = last ? mode : 0755;
    if (make && ::mkdirat(fd, name.c_str(), 0700) == 0) ::fchmodat(fd, name.c_str(), wanted, 0);
    struct stat entry {};
    int next = -1;
    if (::fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      // Missing (and not to be made).
    } else if (S_ISDIR(entry.st_mode) && (entry.st_uid == owner || entry.st_uid == 0)) {
      next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat opened {};
      if (next >= 0 && (::fstat(next, &opened) != 0 || opened.st_dev != entry.st_dev ||
                        opened.st_ino != entry.st_ino)) {
        LogLine(shown.string() + ": replaced while it was opened; refused");
        ::close(next);
        next = -1;
      }
    } else {
      std::string found =
          S_ISLNK(entry.st_mode) ? std::string("a link")
          : !S_ISDIR(entry.st_mode)
              ? std::string("not a folder")
              : "owned by uid " + std::to_string(entry.st_uid) + ", mode " + Octal(entry.st_mode);
      std::string aside;
      if (make) next = trusted::ReplaceFolder(fd, name, wanted, owner, &aside);
      if (next >= 0)
        LogLine(shown.string() + ": " + found + "; moved aside" +
                (aside.empty() ? std::string() : " as " + aside) + ", made anew");
      else
        LogLine(shown.string() + ": " + found + " (wanted uid " + std::to_string(owner) +
                "); refused");
    }
    ::close(fd);
    fd = next;
    if (fd < 0) return -1;
    if (!last) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return -1;
    }
    if (st.st_uid == owner && (st.st_mode & 07777) == mode) return fd;
    std::string found = "owned by uid " + std::to_string(st.st_uid) + ", mode " +
                        Octal(st.st_mode) + " (wanted uid " + std::to_string(owner) + ", " +
                        Octal(mode) + ")";
    // The owner's own folder (or root's, on a machine of another account) with another mode:
    // the mode is the machine's to set.
    if (make && ::fchown(fd, owner, static_cast<gid_t>(-1)) == 0 && ::fchmod(fd, mode) == 0) {
      LogLine(shown.string() + ": " + found + "; mode taken back");
      return fd;
    }
    LogLine(shown.string() + ": " + found + "; refused");
    ::close(fd);
    return -1;
  }
  return fd;
}

// An exclusive lock on the boot record, held while a boot is started or read.
class BootLock {
 public:
  explicit BootLock(const fs::path& root) {
    fd_ = ::open((root / "machine/boot.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~BootLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  BootLock(const BootLock&) = delete;
  BootLock& operator=(const BootLock&) = delete;

 private:
  int fd_ = -1;
};

struct BootRecord {
  std::string kernelBootId;
  uint64_t generation = 0;
};

BootRecord ReadBootRecord(const fs::path& root) {
  BootRecord record;
  std::ifstream in(root / "machine/boot");
  in >> record.kernelBootId >> record.generation;
  return record;
}

void WriteBootRecord(const fs::path& root, const BootRecord& record) {
  fs::path tmp = root / "machine/boot.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << record.kernelBootId << ' ' << record.generation << '\n';
  }
  ::chmod(tmp.c_str(), 0644);
  std::error_code ec;
  fs::rename(tmp, root / "machine/boot", ec);
}

// Carries out the renames that were put off until this start, then forgets them. Both names are
// taken in their folders, opened without following links below the root (a folder that another
// account can write may hold one by now); names outside the machine are taken as they are.
void ApplyPendingRenames(const fs::path& root) {
  fs::path list = root / "machine/pending-renames";
  std::ifstream in(list);
  std::string line;
  auto folderOf = [&](const fs::path& path) {
    return detail::OpenFolderBeneath(root, path.parent_path());
  };
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    fs::path from = line.substr(0, tab);
    fs::path to = line.substr(tab + 1);
    int fromFolder = folderOf(from);
    if (fromFolder < 0 && errno == EXDEV) {
      std::error_code ec;
      if (to.empty())
        fs::remove(from, ec);
      else
        fs::rename(from, to, ec);
      continue;
    }
    if (fromFolder < 0) continue;
    std::string fromName = from.filename().string();
    if (to.empty()) {
      struct stat st {};
      if (::fstatat(fromFolder, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        ::unlinkat(fromFolder, fromName.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    } else if (int toFolder = folderOf(to); toFolder >= 0) {
      ::renameat(fromFolder, fromName.c_str(), toFolder, to.filename().c_str());
      ::close(toFolder);
    }
    ::close(fromFolder);
  }
  in.close();
  std::error_code ec;
  fs::remove(list, ec);
}

// Starts a new boot when the kernel restarted since the root last recorded one.
uint64_t EnterBoot(const fs::path& root, bool forceRestart) {
  BootLock lock(root);
  BootRecord record = ReadBootRecord(root);
  std::string kernel = KernelBootId();
  if (record.generation != 0 && record.kernelBootId == kernel && !forceRestart)
    return record.generation;
  ApplyPendingRenames(root);
  record.kernelBootId = kernel;
  record.generation += 1;
  WriteBootRecord(root, record);
  return record.generation;
}

void CreateLayout(const fs::path& root) {
  if (::geteuid() != 0) {
    // A machine of an ordinary account (below its home): it makes its own layout. A machine that
    // root made is left as root made it.
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0 && st.st_uid != ::geteuid()) return;
    for (const auto& folder : kOwnedFolders) MakeFolder(root / folder.path, folder.mode);
    MakeFolder(root / "bexlo", 01777);
    return;
  }
  MakeFolder(root, 0755);
  // Messaging endpoints: made here, by whoever creates the machine (root for a real one), so
  // that no account that comes first owns the folder every server's endpoint lives in.
  MakeFolder(root / "bexlo", 01777);
  int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return;
  // The root itself is the administrator's choice: named, never changed.
  struct stat st {};
  if (::fstat(rootFd, &st) == 0 && (st.st_uid != 0 || (st.st_mode & 022) != 0))
    LogLine(root.string() + ": owned by uid " + std::to_string(st.st_uid) + ", mode " +
            Octal(st.st_mode) + ": other accounts can replace the machine's folders");
  for (const auto& folder : kOwnedFolders) {
    int fd = OpenOwnedFolderAt(rootFd, root, folder.path, folder.mode, 0, true);
    if (fd >= 0) ::close(fd);
  }
  ::close(rootFd);
}

const fs::path& RootLocked(State& state) {
  if (state.root.load(std::memory_order_relaxed) == nullptr) {
    fs::path root = DefaultRoot();
    std::error_code ec;
    root = fs::absolute(root, ec);
    CreateLayout(root);
    state.generation = EnterBoot(root, false);
    auto known = std::find(state.roots.begin(), state.roots.end(), root);
    state.root.store(known != state.roots.end() ? &*known : &state.roots.emplace_back(root),
                     std::memory_order_release);
  }
  return *state.root.load(std::memory_order_relaxed);
}

}  // namespace

const fs::path& Root() {
  auto& state = GetState();
  if (const fs::path* root = state.root.load(std::memory_order_acquire); root != nullptr)
    return *root;
  std::lock_guard lock(state.mutex);
  return RootLocked(state);
}

const std::string& FileBelowRoot(const char* relative) {
  auto& state = GetState();
  std::lock_guard lock(state.mutex);
  const fs::path* root = &RootLocked(state);
  auto found = state.files.find({root, relative});
  if (found == state.files.end())
    found = state.files.emplace(std::make_pair(root, relative), (*root / relative).string()).first;
  return found->second;
}

fs::path StateFolder(const std::string& name) {
  fs::path folder = Root() / name;
  MakeFolder(folder, 0755);
  return folder;
}

int OpenOwnedFolder(const fs::path& relative, mode_t mode) {
  const fs::path& root = Root();
  int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return -1;
  // The machine's owner: root for a machine root made, anyone else for a machine of its own.
  struct stat st {};
  if (::fstat(rootFd, &st) != 0) {
    ::close(rootFd);
    return -1;
  }
  int fd = OpenOwnedFolderAt(rootFd, root, relative, mode, st.st_uid, ::geteuid() == st.st_uid);
  int err = errno;
  ::close(rootFd);
  errno = err;
  return fd;
}

bool TakeBackEntry(int folder, const std::string& name, const std::string& shown,
                   const std::string& why) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) {
      LogLine(shown + ": " + why + "; removed");
      return true;
    }
  } else {
    // A folder may hold anything of its owner's: it is kept, under a name nobody looks for.
    static std::atomic<unsigned> counter{0};
    std::string aside = ".refused-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
                        "-" + std::to_string(st.st_ino);
    if (::renameat(folder, name.c_str(), folder, aside.c_str()) == 0) {
      LogLine(shown + ": " + why + "; moved aside as " + aside);
      return true;
    }
  }
  LogLine(shown + ": " + why + "; cannot take it back (" + std::strerror(errno) + ")");
  return false;
}

int TakeBackSessionNames(uint32_t session, const std::function<bool(uid_t owner)>& mayHold) {
  if (::geteuid() != 0) return 0;
  int taken = 0;
  for (const auto& names : kSessionNameFolders) {
    int folder = OpenOwnedFolder(names.path, names.mode);
    if (folder < 0) continue;
    const std::string prefix = names.prefix + std::to_string(session) + ".";
    std::vector<std::string> foreign;
    int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (dir == nullptr && copy >= 0) ::close(copy);
    if (dir != nullptr) {
      while (dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        struct stat st {};
        if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !mayHold(st.st_uid))
          foreign.emplace_back(entry->d_name);
      }
      ::closedir(dir);
    }
    for (const std::string& name : foreign) {
      struct stat st {};
      // Looked at again: only what is still another account's goes.
      if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || mayHold(st.st_uid))
        continue;
      std::string why = "left for session " + std::to_string(session) + " by uid " +
                        std::to_string(st.st_uid) + ", not the session's user";
      if (TakeBackEntry(folder, name, (Root() / names.path / name).string(), why)) ++taken;
    }
    ::close(folder);
  }
  return taken;
}

fs::path DriveFolder(char letter) {
  char lower = static_cast<char>(letter >= 'A' && letter <= 'Z' ? letter - 'A' + 'a' : letter);
  return Root() / (std::string("drive_") + lower);
}

uint64_t BootGeneration() {
  auto& state = GetState();
  std::lock_guard lock(state.mutex);
  const fs::path& root = RootLocked(state);
  // Another process may have restarted the machine since this one looked.
  BootLock bootLock(root);
  state.generation = ReadBootRecord(root).generation;
  return state.generation;
}

void Restart() {
  auto& state = GetState();
  std::lock_guard lock(state.mutex);
  const fs::path& root = RootLocked(state);
  state.generation = EnterBoot(root, true);
}

bool AddPendingRename(const fs::path& from, const fs::path& to) {
  const fs::path& root = Root();
  BootLock lock(root);
  std::ofstream out(root / "machine/pending-renames", std::ios::app);
  out << from.string() << '\t' << to.string() << '\n';
  return static_cast<bool>(out);
}

namespace {

uint32_t SessionFromText(const char* env) {
  if (env == nullptr || *env == 0) return 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(env, &end, 10);
  return (*end == 0 && value <= 0xFFFFFFFFul) ? static_cast<uint32_t>(value) : 0;
}

constexpr char kSessionVariable[] = "TOLM_SESSION_ID=";
constexpr size_t kSessionVariableLength = sizeof kSessionVariable - 1;
// The longest entry whose text a thread keeps (longer ones are looked up every time).
constexpr size_t kKeptEntryText = 48;

// Copies `entry` into `to`; false when it is too long to keep.
bool KeepText(char (&to)[kKeptEntryText], const char* entry) {
  const size_t n = std::strlen(entry);
  if (n >= kKeptEntryText) return false;
  std::memcpy(to, entry, n + 1);
  return true;
}

// What a thread saw of the environment when it last read its session. Every message a process
// sends asks for its session, and a scan of the whole environment costs more than the rest of a
// short message's own work. The environment functions change what is kept here whenever they
// could change the variable: setenv and putenv replace the entry of a name with another one, or
// add one after the last (moving the array, or its end); unsetenv moves every entry after the
// one it removes down by one, so that the last place empties; clearenv drops the array. An entry
// handed to putenv and then written to keeps its place: the texts of the variable's entry and
// of the last one are compared as well.
struct SessionSeen {
  char** environment = nullptr;
  size_t count = 0;             // entries
  const char* last = nullptr;   // environment[count - 1]
  size_t index = SIZE_MAX;      // of the variable's entry; SIZE_MAX when there is none
  const char* entry = nullptr;  // environment[index]
  char lastText[kKeptEntryText] = {};
  char entryText[kKeptEntryText] = {};
  uint32_t session = 0;
  bool valid = false;
};

bool StillAsSeen(const SessionSeen& seen) {
  char** env = environ;
  if (!seen.valid || env != seen.environment || env == nullptr || env[seen.count] != nullptr)
    return false;
  if (seen.count != 0 &&
      (env[seen.count - 1] != seen.last || std::strcmp(seen.last, seen.lastText) != 0))
    return false;
  return seen.index == SIZE_MAX ||
         (env[seen.index] == seen.entry && std::strcmp(seen.entry, seen.entryText) == 0);
}

SessionSeen& Seen() { return ThreadObject<SessionSeen>::Get(); }

}  // namespace

uint32_t CurrentSessionId() {
  SessionSeen& seen = Seen();
  if (StillAsSeen(seen)) return seen.session;
  seen.valid = false;
  char** env = environ;
  if (env == nullptr) return 0;
  // The first entry of the name is the one getenv finds.
  size_t count = 0, index = SIZE_MAX;
  for (; env[count] != nullptr; ++count) {
    if (index == SIZE_MAX &&
        std::strncmp(env[count], kSessionVariable, kSessionVariableLength) == 0)
      index = count;
  }
  const char* value = index == SIZE_MAX ? nullptr : env[index] + kSessionVariableLength;
  const uint32_t session = SessionFromText(value);
  if ((count != 0 && !KeepText(seen.lastText, env[count - 1])) ||
      (index != SIZE_MAX && !KeepText(seen.entryText, env[index])))
    return session;
  seen.environment = env;
  seen.count = count;
  seen.last = count != 0 ? env[count - 1] : nullptr;
  seen.index = index;
  seen.entry = index != SIZE_MAX ? env[index] : nullptr;
  seen.session = session;
  seen.valid = true;
  return session;
}

void ResetForTesting() {
  auto& state = GetState();
  std::lock_guard lock(state.mutex);
  state.root.store(nullptr, std::memory_order_release);
  state.generation = 0;
}

}  // namespace win32::machine
