#include "win32/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

namespace win32::machine {
namespace fs = std::filesystem;
namespace {

struct State {
  std::mutex mutex;  // guards root and generation
  std::optional<fs::path> root;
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

// Carries out the renames that were put off until this start, then forgets them.
void ApplyPendingRenames(const fs::path& root) {
  fs::path list = root / "machine/pending-renames";
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    fs::path from = line.substr(0, tab);
    fs::path to = line.substr(tab + 1);
    std::error_code ec;
    if (to.empty())
      fs::remove(from, ec);
    else
      fs::rename(from, to, ec);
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
  MakeFolder(root, 0755);
  MakeFolder(root / "machine", 0755);
  // Anyone may create named objects and endpoints, as any process may on the original platform;
  // the sticky bit keeps one account from removing another's.
  MakeFolder(root / "objects", 01777);
  // Messaging endpoints: made here, by whoever creates the machine (root for a real one), so that
  // no account that comes first owns the folder every server's endpoint lives in.
  MakeFolder(root / "bexlo", 01777);
  MakeFolder(root / "drive_c", 0755);
  for (const char* sub : {"Windows/System32", "Windows/SysWOW64", "Windows/Temp", "ProgramData",
                          "Program Files", "Program Files (x86)", "Users"})
    MakeFolder(root / "drive_c" / sub, 0755);
  ::chmod((root / "drive_c/Windows/Temp").c_str(), 01777);
  ::chmod((root / "drive_c/ProgramData").c_str(), 01777);
}

const fs::path& RootLocked(State& state) {
  if (!state.root) {
    fs::path root = DefaultRoot();
    std::error_code ec;
    root = fs::absolute(root, ec);
    CreateLayout(root);
    state.generation = EnterBoot(root, false);
    state.root = root;
  }
  return *state.root;
}

}  // namespace

const fs::path& Root() {
  auto& state = GetState();
  std::lock_guard lock(state.mutex);
  return RootLocked(state);
}

fs::path StateFolder(const std::string& name) {
  fs::path folder = Root() / name;
  MakeFolder(folder, 0755);
  return folder;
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

uint32_t CurrentSessionId() {
  const char* env = std::getenv("TOLM_SESSION_ID");
  if (env == nullptr || *env == 0) return 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(env, &end, 10);
  return (*end == 0 && value <= 0xFFFFFFFFul) ? static_cast<uint32_t>(value) : 0;
}

void ResetForTesting() {
  auto& state = GetState();
  std::lock_guard lock(state.mutex);
  state.root.reset();
  state.generation = 0;
}

}  // namespace win32::machine
