#include "scan_quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>

#include "win32/no_follow.h"
#include "wire.h"

namespace kavo::scan {

using nlohmann::json;

namespace {

std::mutex gQuarantineMutex;  // serialises additions to the store

struct Descriptor {
  explicit Descriptor(int fd = -1) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

bool WriteAllBytes(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool EnsureStore() {
  std::filesystem::path folder = QuarantineFolder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::filesystem::path QuarantineFolder() { return wire::EngineFolder() / "scan-quarantine"; }

bool QuarantineFile(const std::filesystem::path& path, const std::string& infectionName,
                    const std::string& infectionType) {
  if (!path.is_absolute() || !path.has_filename()) return false;
  std::lock_guard lock(gQuarantineMutex);
  if (!EnsureStore()) return false;
  Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  Descriptor folder(win32::nofollow::WalkFolders(root.fd, "/", path.parent_path().relative_path()));
  if (folder.fd < 0) return false;
  std::string name = path.filename().string();
  Descriptor file(win32::nofollow::OpenEntry(folder.fd, name.c_str(), O_RDONLY));
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;

  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string stored =
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + "-" +
      std::to_string(st.st_ino) + ".q";
  std::filesystem::path storedPath = QuarantineFolder() / stored;
  Descriptor copy(
      ::open(storedPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (copy.fd < 0) return false;
  // Stored neutralised: no run of the original's bytes survives, so the copy neither runs nor
  // matches a signature.
  char buffer[65536];
  uint8_t key = static_cast<uint8_t>(0xA5 ^ (st.st_ino & 0xff));
  bool written = true;
  ssize_t got;
  while (written && (got = ::read(file.fd, buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      written = false;
      break;
    }
    for (ssize_t i = 0; i < got; ++i) buffer[i] = static_cast<char>(buffer[i] ^ key);
    written = WriteAllBytes(copy.fd, buffer, static_cast<size_t>(got));
  }
  written = written && ::fsync(copy.fd) == 0;
  json item = {{"content", path.string()}, {"iname", infectionName}, {"itype", infectionType},
               {"size", st.st_size},       {"stored", stored},       {"key", key}};
  std::string line = item.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  Descriptor index(::open((QuarantineFolder() / "items.jsonl").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  written = written && index.fd >= 0 && WriteAllBytes(index.fd, line.data(), line.size()) &&
            ::fsync(index.fd) == 0;
  if (!written) {
    ::unlink(storedPath.c_str());
    return false;
  }
  // Only the file that was copied goes: an entry replaced meanwhile stays.
  struct stat now_st {};
  if (::fstatat(folder.fd, name.c_str(), &now_st, AT_SYMLINK_NOFOLLOW) != 0 ||
      now_st.st_dev != st.st_dev || now_st.st_ino != st.st_ino)
    return false;
  return ::unlinkat(folder.fd, name.c_str(), 0) == 0;
}

json QuarantinedItems() {
  json items = json::array();
  std::ifstream in(QuarantineFolder() / "items.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    json item = json::parse(line, nullptr, false);
    if (item.is_object()) items.push_back(item);
  }
  return items;
}

}  // namespace kavo::scan
