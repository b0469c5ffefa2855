/*
 * Keeps each operator's credentials as one small JSON file in a folder that only root may change.
 * Load, Save and Provision open that folder first and then work relative to its descriptor. Save
 * and Provision also need root and hold the folder's lock while they write a temporary file and
 * rename it into place. Load takes no lock: the rename lets it see either the old file or the new
 * one, whole.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/owners.h"

namespace trellan {
namespace {

using json = nlohmann::json;
using win32::UniqueFd;

constexpr char kFile[] = "credentials";
constexpr char kTemp[] = "credentials.tmp";
constexpr char kLock[] = "credentials.lock";
constexpr size_t kMaxFileBytes = 65536;

// A folder below C:\ProgramData that only administrators may change: root's, writable by no
// other account.
bool Trusted(const struct stat& st) {
  // Group write is tolerated only for group 0: root's folder with mode 0775 passes with group 0
  // and is refused with any other group.
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_IWOTH) == 0 &&
         ((st.st_mode & S_IWGRP) == 0 || st.st_gid == 0);
}

// Opens C:\ProgramData\Norvane\TRELLAN\<id> one component at a time without following links;
// root makes missing folders (0755). -1 when a folder is missing or another account could
// change it.
UniqueFd OpenOperatorFolder(uint32_t operatorId, bool make) {
  UniqueFd fd(::open((win32::machine::DriveFolder('C') / "ProgramData").c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  for (const std::string& name :
       {std::string("Norvane"), std::string("TRELLAN"), std::to_string(operatorId)}) {
    // A component that could not be opened ends the walk here; Load then looks at errno to tell a
    // missing folder from a failure.
    if (!fd) return fd;
    // The result is ignored because the folder usually exists already; the open and the ownership
    // check that follow decide.
    if (make) ::mkdirat(fd.get(), name.c_str(), 0755);
    fd =
        UniqueFd(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || !Trusted(st))) {
      std::fprintf(stderr, "trellan: the folder '%s' can be changed by another account; refused\n",
                   name.c_str());
      return UniqueFd();
    }
  }
  return fd;
}

bool IsAdministrator() { return win32::identity::IsAdministratorUid(::geteuid()); }

// How often a read looks again for a file that a writer replaced while it was being opened.
constexpr int kReplacedLooks = 200;

Result ReadFile(int folder, Credentials& credentials) {
  UniqueFd file;
  struct stat st {};
  // A save replaces the file by a rename: the one opened may have lost its name since (no link
  // left), and is then looked for again; only a file with another name besides is planted.
  for (int attempt = 0;; ++attempt) {
    // O_NOFOLLOW refuses a link under this name, and O_NONBLOCK keeps a FIFO from blocking the
    // open.
    file.Reset(::openat(folder, kFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
      // Kept apart from other errors because Provision makes new credentials only for NotFound.
      if (errno == ENOENT) return Result::NotFound;
      return errno == EACCES || errno == EPERM ? Result::AccessDenied : Result::Failed;
    }
    // Ends with a file that still has a name, or after look 200, having slept at least 198 ms. If
    // fstat fails, st holds zeros or the previous look's link count of 0, so the check below
    // refuses the file.
    if (::fstat(file.get(), &st) != 0 || st.st_nlink != 0 || attempt == kReplacedLooks) break;
    // The name may go on naming the replaced file for as long as the renaming writer is held up
    // between its two steps: after two quick looks, a moment between each.
    if (attempt >= 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Mode 0600 passes, 0640 does not: no bit for group or others is allowed.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0 || st.st_nlink != 1 ||
      static_cast<size_t>(st.st_size) > kMaxFileBytes)
    return Result::Failed;
  // Allocated at full size at once, so the text never moves and leaves no copy behind that Wipe
  // would miss.
  std::string text(kMaxFileBytes, '\0');
  size_t done = 0;
  for (;;) {
    ssize_t n = ::read(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Wipe(text);
      return Result::Failed;
    }
    // Adds to done inside the condition; stops at the end of the file or when the buffer is full.
    if (n == 0 || (done += static_cast<size_t>(n)) == text.size()) break;
  }
  text.resize(done);
  Result result = Result::Ok;
  // Parse throws on malformed JSON, a missing key or a wrong type; credentials then keeps the
  // value it had before.
  try {
    credentials = Parse(text);
  } catch (const std::exception&) {
    result = Result::Failed;
  }
  Wipe(text);
  return result;
}

Result WriteFile(int folder, const Credentials& credentials) {
  // Saving entirely empty credentials means removing the file; one that is already gone counts as
  // success.
  if (credentials.clientId.empty() && credentials.password.empty() && !credentials.cache[0] &&
      !credentials.cache[1])
    return ::unlinkat(folder, kFile, 0) == 0 || errno == ENOENT ? Result::Ok : Result::Failed;
  std::string text = Serialize(credentials);
  ::unlinkat(folder, kTemp, 0);
  // The unlink above clears what an interrupted save left, so O_EXCL creates a fresh file. Mode
  // 0600 is what ReadFile demands. The temporary name is fixed, so callers must hold the folder's
  // lock.
  UniqueFd file(
      ::openat(folder, kTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool ok = static_cast<bool>(file);
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  Wipe(text);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(file.get()) == 0;
  file.Reset();
  if (!ok || ::renameat(folder, kTemp, folder, kFile) != 0) {
    ::unlinkat(folder, kTemp, 0);
    return Result::Failed;
  }
  return Result::Ok;
}

// The exclusive lock of the operator's folder, which serialises changes across processes.
UniqueFd LockFolder(int folder) {
  // A file of its own, because the credentials file is replaced on each save and a lock on it
  // would stay with the old one. The lock lasts as long as the returned descriptor, so callers
  // keep it until they have written.
  UniqueFd lock(
      ::openat(folder, kLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (lock) {
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return lock;
}

bool Random(void* buffer, size_t size) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    // getrandom may be interrupted or give fewer bytes than asked, hence the loop.
    ssize_t n = ::getrandom(bytes + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string NewUuid() {
  uint8_t bytes[16];
  if (!Random(bytes, sizeof bytes)) return {};
  // Sets the UUID's version to 4 and, below, its variant bits to 10: a byte 0xF7 becomes 0x47 here
  // and 0xB7 there.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

std::string NewPassword() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string password;
  while (password.size() < 32) {
    uint8_t byte = 0;
    if (!Random(&byte, 1)) {
      Wipe(password);
      return {};
    }
    // Byte 247 gives index 61, the '9'. Bytes 248 to 255 are drawn again, as they would make the
    // first eight letters more likely.
    if (byte < 248) password += kAlphabet[byte % 62];  // 248 = 4 * 62: no bias
  }
  return password;
}

}  // namespace

Credentials::~Credentials() {
  Wipe(password);
  if (cache[1]) Wipe(*cache[1]);
}

void Wipe(std::string& text) {
  // Through a volatile pointer the compiler may not drop the writes as dead. Clearing comes last
  // because size() bounds the loop.
  volatile char* bytes = text.data();
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

std::string Serialize(const Credentials& credentials) {
  json cache = json::array();
  // An absent item is stored as null, which Parse keeps distinct from an empty text.
  for (const auto& item : credentials.cache) cache.push_back(item ? json(*item) : json(nullptr));
  return json{
      {"client_id", credentials.clientId}, {"password", credentials.password}, {"cache", cache}}
      .dump();
}

Credentials Parse(const std::string& text) {
  json document = json::parse(text);
  Credentials credentials;
  credentials.clientId = document.at("client_id").get<std::string>();
  credentials.password = document.at("password").get<std::string>();
  const json& cache = document.at("cache");
  // Exactly two, matching the fixed array; any other count makes ReadFile report Failed.
  if (!cache.is_array() || cache.size() != 2) throw std::runtime_error("cache: two items");
  for (size_t i = 0; i < 2; ++i)
    if (!cache[i].is_null()) credentials.cache[i] = cache[i].get<std::string>();
  return credentials;
}

Result Load(uint32_t operatorId, Credentials& credentials) {
  // Emptied first, so that a failure does not leave an earlier operator's texts with the caller.
  credentials = Credentials();
  if (operatorId == 0) return Result::NotFound;
  UniqueFd folder = OpenOperatorFolder(operatorId, false);
  if (!folder) return errno == ENOENT ? Result::NotFound : Result::Failed;
  return ReadFile(folder.get(), credentials);
}

Result Save(uint32_t operatorId, const Credentials& credentials) {
  if (operatorId == 0) return Result::NotFound;
  // Root itself is required, since the folder and file checks accept only files owned by uid 0.
  if (!IsAdministrator() || ::geteuid() != 0) return Result::AccessDenied;
  UniqueFd folder = OpenOperatorFolder(operatorId, true);
  if (!folder) return Result::Failed;
  UniqueFd lock = LockFolder(folder.get());
  if (!lock) return Result::Failed;
  return WriteFile(folder.get(), credentials);
}

Result Provision(uint32_t operatorId, Credentials& credentials) {
  credentials = Credentials();
  if (operatorId == 0) return Result::NotFound;
  if (!IsAdministrator() || ::geteuid() != 0) return Result::AccessDenied;
  UniqueFd folder = OpenOperatorFolder(operatorId, true);
  if (!folder) return Result::Failed;
  UniqueFd lock = LockFolder(folder.get());
  if (!lock) return Result::Failed;
  // Read under the lock: of two processes provisioning at once, the second finds the first one's
  // credentials and returns those.
  Result loaded = ReadFile(folder.get(), credentials);
  if (loaded == Result::Ok && !credentials.clientId.empty() && !credentials.password.empty())
    return Result::Ok;
  // A file that exists but cannot be read or parsed is reported, not overwritten with a new
  // identity.
  if (loaded != Result::Ok && loaded != Result::NotFound) return loaded;
  // If just one of the two texts was missing, both are made anew; cached items that were read stay
  // and are written back.
  credentials.clientId = NewUuid();
  credentials.password = NewPassword();
  if (credentials.clientId.empty() || credentials.password.empty()) return Result::Failed;
  return WriteFile(folder.get(), credentials);
}

}  // namespace trellan
