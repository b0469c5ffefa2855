// The scripted faults' file.
#include "faults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "wire.h"

namespace winfw::faults {
namespace {

using nlohmann::json;

constexpr size_t kMaxFileBytes = 64 * 1024;
constexpr size_t kMaxFaults = 256;

// Owns the file's descriptor and its lock.
class LockedFile {
 public:
  LockedFile(bool write, bool create) {
    std::string path = wire::FaultsPath().string();
    int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (create) {
      // The folder is the service's; the tool makes it the same way when the service never ran.
      ::mkdir(wire::Folder().c_str(), 0755);
      flags |= O_CREAT;
    }
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    struct stat st {};
    // Only root's file counts: another account cannot script faults for the service.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 022) != 0 || ::flock(fd_, write ? LOCK_EX : LOCK_SH) != 0) {
      ::close(fd_);
      fd_ = -1;
      error_ = EACCES;
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }

  std::vector<Fault> Read() const {
    std::vector<Fault> faults;
    std::string text(kMaxFileBytes, '\0');
    ssize_t n = ::pread(fd_, text.data(), text.size(), 0);
    if (n <= 0) return faults;
    text.resize(static_cast<size_t>(n));
    json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_array()) return faults;
    for (const auto& item : parsed) {
      if (!item.is_object() || !item.contains("call") || !item["call"].is_string() ||
          !item.contains("code") || !item["code"].is_number_integer())
        continue;
      Fault fault;
      fault.call = item["call"].get<std::string>();
      fault.code = static_cast<HRESULT>(item["code"].get<long long>());
      fault.times = item.contains("times") && item["times"].is_number_integer()
                        ? item["times"].get<long>()
                        : -1;
      if (fault.times != 0 && faults.size() < kMaxFaults) faults.push_back(fault);
    }
    return faults;
  }

  bool Write(const std::vector<Fault>& faults) const {
    json list = json::array();
    for (const auto& fault : faults)
      list.push_back(
          {{"call", fault.call}, {"code", static_cast<long>(fault.code)}, {"times", fault.times}});
    std::string text = list.dump();
    if (::ftruncate(fd_, 0) != 0) return false;
    return ::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

bool Exists() {
  struct stat st {};
  return ::lstat(wire::FaultsPath().c_str(), &st) == 0;
}

}  // namespace

HRESULT Take(std::string_view call) {
  // The usual case, no faults at all, costs one system call.
  if (!Exists()) return S_OK;
  {
    LockedFile file(true, false);
    if (file.ok()) {
      auto faults = file.Read();
      for (auto& fault : faults) {
        if (fault.call != call) continue;
        HRESULT code = fault.code;
        if (fault.times > 0) {
          --fault.times;
          file.Write(faults);
        }
        return code;
      }
      return S_OK;
    }
  }
  LockedFile file(false, false);
  if (!file.ok()) return S_OK;
  for (const auto& fault : file.Read())
    if (fault.call == call) return fault.code;
  return S_OK;
}

bool Active(std::string_view call) {
  if (!Exists()) return false;
  LockedFile file(false, false);
  if (!file.ok()) return false;
  for (const auto& fault : file.Read())
    if (fault.call == call) return true;
  return false;
}

DWORD Add(const Fault& fault) {
  LockedFile file(true, true);
  if (!file.ok()) return file.error() == EACCES ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE;
  auto faults = file.Read();
  std::erase_if(faults, [&](const Fault& f) { return f.call == fault.call; });
  if (faults.size() >= kMaxFaults) return ERROR_NOT_ENOUGH_MEMORY;
  faults.push_back(fault);
  return file.Write(faults) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

DWORD Clear() {
  // With no file there is nothing to clear, but only an account that could make it (root, as
  // the file must be root's) is told so: any other is refused as its other changes are.
  if (!Exists()) return ::geteuid() == 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  LockedFile file(true, false);
  if (!file.ok()) return file.error() == EACCES ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE;
  return file.Write({}) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

std::vector<Fault> List() {
  if (!Exists()) return {};
  LockedFile file(false, false);
  return file.ok() ? file.Read() : std::vector<Fault>{};
}

}  // namespace winfw::faults
