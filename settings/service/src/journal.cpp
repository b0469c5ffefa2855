#include "journal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "norv/logging/log.h"
#include "win32/file_for_testing.h"
#include "win32/machine.h"
#include "win32/no_follow.h"
#include "win32/owners.h"
#include "win32/path.h"

namespace zendra {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr size_t kMaxOperationDepth = 512;

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint32_t GetU32(const char* bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

std::string Header() {
  std::string header(kJournalMagic, sizeof kJournalMagic);
  PutU32(header, kJournalVersion);
  return header;
}

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    default:
      return ERROR_WRITE_FAULT;
  }
}

bool WriteAllAt(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Reads the first `limit` bytes of the file (less when it is shorter).
bool ReadPrefix(int fd, uint64_t limit, std::string& out) {
  out.clear();
  char buffer[65536];
  uint64_t offset = 0;
  while (offset < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit - offset));
    ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The member names of one operation's "p", or nothing when it is not a list of texts.
std::optional<std::vector<std::string>> OperationPath(const json& operation) {
  if (!operation.is_object()) return std::nullopt;
  auto p = operation.find("p");
  if (p == operation.end() || !p->is_array() || p->size() > kMaxOperationDepth) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(p->size());
  for (const json& name : *p) {
    if (!name.is_string()) return std::nullopt;
    names.push_back(name.get<std::string>());
  }
  for (auto it = operation.begin(); it != operation.end(); ++it)
    if (it.key() != "p" && it.key() != "v") return std::nullopt;
  return names;
}

void ApplyOperation(json& document, const std::vector<std::string>& names, const json* value) {
  if (names.empty()) {
    // The whole document: only ever an object.
    document = value != nullptr && value->is_object() ? *value : json::object();
    return;
  }
  if (!document.is_object()) document = json::object();
  json* node = &document;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    auto found = node->find(names[i]);
    if (found == node->end() || !found->is_object()) {
      if (value == nullptr) return;  // nothing there to remove
      (*node)[names[i]] = json::object();
      found = node->find(names[i]);
    }
    node = &*found;
  }
  if (value != nullptr)
    (*node)[names.back()] = *value;
  else
    node->erase(names.back());
}

}  // namespace

size_t JsonNestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

uint32_t JournalChecksum(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = kCrcTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string EncodeJournalRecord(std::string_view payload) {
  std::string record;
  record.reserve(kJournalRecordHeaderSize + payload.size());
  PutU32(record, static_cast<uint32_t>(payload.size()));
  PutU32(record, JournalChecksum(payload.data(), payload.size()));
  record.append(payload);
  return record;
}

JournalContents ReadJournalBytes(std::string_view bytes) {
  JournalContents contents;
  if (bytes.size() < kJournalHeaderSize) {
    // A header cut short: the file was created and nothing was acknowledged through it yet.
    contents.torn = !bytes.empty();
    return contents;
  }
  if (std::memcmp(bytes.data(), kJournalMagic, sizeof kJournalMagic) != 0 ||
      GetU32(bytes.data() + 4) != kJournalVersion) {
    contents.badHeader = true;
    return contents;
  }
  uint64_t offset = kJournalHeaderSize;
  contents.validEnd = offset;
  while (offset < bytes.size()) {
    if (bytes.size() - offset < kJournalRecordHeaderSize) break;
    const uint32_t length = GetU32(bytes.data() + offset);
    const uint32_t checksum = GetU32(bytes.data() + offset + 4);
    // No record is empty: zeros (a file extended but not yet written when power went) end it.
    if (length == 0 || length > kMaxJournalPayload) break;
    if (bytes.size() - offset - kJournalRecordHeaderSize < length) break;
    std::string_view payload = bytes.substr(offset + kJournalRecordHeaderSize, length);
    if (JournalChecksum(payload.data(), payload.size()) != checksum) break;
    contents.payloads.emplace_back(payload);
    offset += kJournalRecordHeaderSize + length;
    contents.validEnd = offset;
  }
  const std::string_view rest = bytes.substr(contents.validEnd);
  contents.torn = std::any_of(rest.begin(), rest.end(), [](char c) { return c != '\0'; });
  return contents;
}

bool ApplyJournalRecord(json& document, std::string_view payload) {
  if (JsonNestingDepth(payload) > kMaxJournalNesting) return false;
  json operations = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (operations.is_discarded() || !operations.is_array()) return false;
  std::vector<std::vector<std::string>> paths;
  paths.reserve(operations.size());
  for (const json& operation : operations) {
    std::optional<std::vector<std::string>> names = OperationPath(operation);
    if (!names) return false;
    paths.push_back(std::move(*names));
  }
  for (size_t i = 0; i < operations.size(); ++i) {
    auto value = operations[i].find("v");
    ApplyOperation(document, paths[i], value != operations[i].end() ? &*value : nullptr);
  }
  return true;
}

void DiffForJournal(const json* before, const json* after, std::vector<std::string>& location,
                    json& operations) {
  auto pathJson = [&location] { return json(location); };
  if (after == nullptr) {
    if (before != nullptr) operations.push_back(json{{"p", pathJson()}});
    return;
  }
  if (before != nullptr && before->is_object() && after->is_object() &&
      location.size() < kMaxOperationDepth) {
    for (auto it = after->begin(); it != after->end(); ++it) {
      auto old = before->find(it.key());
      location.push_back(it.key());
      DiffForJournal(old != before->end() ? &*old : nullptr, &*it, location, operations);
      location.pop_back();
    }
    for (auto it = before->begin(); it != before->end(); ++it) {
      if (after->contains(it.key())) continue;
      location.push_back(it.key());
      operations.push_back(json{{"p", pathJson()}});
      location.pop_back();
    }
    return;
  }
  if (before == nullptr || *before != *after)
    operations.push_back(json{{"p", pathJson()}, {"v", *after}});
}

// ---- The journal file --------------------------------------------------------------------

SettingsJournal::SettingsJournal(std::u16string windowsPath) : path_(std::move(windowsPath)) {}

std::unique_ptr<SettingsJournal> SettingsJournal::InMemoryForTesting() {
  auto journal = std::make_unique<SettingsJournal>(u"");
  journal->fd_ = ::memfd_create("settings-journal", MFD_CLOEXEC);
  const std::string header = Header();
  if (journal->fd_ < 0 || !WriteAllAt(journal->fd_, header.data(), header.size(), 0))
    return journal;  // every append fails
  journal->end_ = journal->appendedEnd_ = journal->durableEnd_ = kJournalHeaderSize;
  journal->writtenEnd_ = journal->reservedEnd_ = kJournalHeaderSize;
  return journal;
}

SettingsJournal::~SettingsJournal() {
  if (fd_ >= 0) ::close(fd_);
}

DWORD SettingsJournal::InjectedFailure(int operation) const {
  return win32::testing_hooks::InjectedFileFailureForTesting(
      path_, static_cast<win32::testing_hooks::FileOperation>(operation));
}

bool SettingsJournal::CheckTrusted(int fd) {
  struct stat st {};
  const char* reason = nullptr;
  if (::fstat(fd, &st) != 0)
    reason = "it cannot be read";
  else if (!S_ISREG(st.st_mode))
    reason = "it is not a regular file";
  else if (st.st_uid != ::geteuid())
    reason = "it belongs to another account";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    reason = "other accounts may write it";
  // It holds the changes of the documents beside it, which are the service's alone: an older
  // journal that others could read is narrowed as those documents are.
  if (reason == nullptr && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
    reason = "it cannot be made the service's alone";
  if (reason == nullptr) return true;
  NorvTolmLog_PrintW(kLevelError, u"%s: Journal '%s' refused: %hs", u"SettingsJournal::Open",
                     path_.c_str(), reason);
  refused_ = true;
  return false;
}

bool SettingsJournal::OpenLocked(bool create) {
  if (fd_ >= 0) return true;
  if (refused_ || path_.empty()) {
    errno = EACCES;
    return false;
  }
  std::optional<fs::path> posix = win32::ToPosixPath(path_);
  if (!posix) {
    errno = ENOENT;
    return false;
  }
  // The folder is walked from the machine's root without following a link, and the file opened
  // in it the same way: another account cannot redirect the journal through a link.
  const fs::path& root = win32::machine::Root();
  fs::path relative = posix->parent_path().lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    errno = EXDEV;
    return false;
  }
  win32::UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return false;
  win32::UniqueFd folder(win32::nofollow::WalkFolders(rootFd.get(), root, relative));
  if (!folder) return false;
  const std::string name = posix->filename().string();
  int flags = O_RDWR | O_NONBLOCK;
  win32::UniqueFd fd(win32::nofollow::OpenEntry(folder.get(), name.c_str(), flags));
  bool created = false;
  if (!fd && errno == ENOENT && create) {
    // Like the documents beside it: this account's alone.
    fd = win32::UniqueFd(
        win32::nofollow::OpenEntry(folder.get(), name.c_str(), flags | O_CREAT | O_EXCL, 0600));
    created = fd.valid();
  }
  if (!fd) {
    if (errno == ELOOP) {
      int error = errno;
      NorvTolmLog_PrintW(kLevelError, u"%s: Journal '%s' refused: %hs", u"SettingsJournal::Open",
                         path_.c_str(), "a link stands in its place");
      errno = error;
    }
    return false;
  }
  if (!CheckTrusted(fd.get())) {
    errno = EACCES;
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  end_ = reservedEnd_ = static_cast<uint64_t>(st.st_size);
  if (create && end_ > kJournalHeaderSize) {
    // A journal that was not replayed (it could not be opened then): the next record follows
    // its last whole one when only the room after it follows, else all it holds.
    std::string bytes;
    if (!ReadPrefix(fd.get(), std::min(end_, kMaxJournalFileSize), bytes)) return false;
    JournalContents contents = ReadJournalBytes(bytes);
    if (!contents.badHeader && !contents.torn && end_ <= kMaxJournalFileSize)
      end_ = contents.validEnd;
  }
  if (end_ < kJournalHeaderSize) {
    std::string header = Header();
    if (!WriteAllAt(fd.get(), header.data(), header.size(), 0) || ::fdatasync(fd.get()) != 0) {
      int error = errno;
      if (created) ::unlinkat(folder.get(), name.c_str(), 0);
      errno = error;
      return false;
    }
    end_ = kJournalHeaderSize;
    reservedEnd_ = std::max(reservedEnd_, end_);
  }
  // The new name must be on disk before anything acknowledged relies on it.
  if (created) {
    win32::UniqueFd readable(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable) ::fsync(readable.get());
  }
  fd_ = fd.Release();
  std::lock_guard<std::mutex> guard(mutex_);
  appendedEnd_ = durableEnd_ = writtenEnd_ = end_;
  return true;
}

size_t SettingsJournal::Replay(json& document) {
  if (!OpenLocked(false)) return 0;  // no journal yet (or refused, logged)
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  std::string bytes;
  if (!ReadPrefix(fd_, std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kMaxJournalFileSize),
                  bytes)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to read journal '%s': %hs",
                       u"SettingsJournal::Replay", path_.c_str(), std::strerror(errno));
    refused_ = true;
    ::close(fd_);
    fd_ = -1;
    return 0;
  }
  JournalContents contents = ReadJournalBytes(bytes);
  if (contents.badHeader) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Journal '%s' refused: %hs", u"SettingsJournal::Open",
                       path_.c_str(), "it is no journal");
    refused_ = true;
    ::close(fd_);
    fd_ = -1;
    return 0;
  }
  size_t applied = 0;
  uint64_t end = kJournalHeaderSize;
  for (const std::string& payload : contents.payloads) {
    // A record that passed its checksum but does not apply was never written by this store:
    // it and what follows are dropped as a torn tail is.
    if (!ApplyJournalRecord(document, payload)) {
      contents.torn = true;
      break;
    }
    ++applied;
    end += kJournalRecordHeaderSize + payload.size();
  }
  // Zeros after the last record are the file's room for the next ones: they stay.
  const bool tail = contents.torn || static_cast<uint64_t>(st.st_size) > bytes.size();
  reservedEnd_ = static_cast<uint64_t>(st.st_size);
  if (tail || end != contents.validEnd) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Journal '%s': dropped %I64u bytes of a torn record",
                       u"SettingsJournal::Replay", path_.c_str(),
                       static_cast<unsigned long long>(static_cast<uint64_t>(st.st_size) - end));
    if (::ftruncate(fd_, static_cast<off_t>(end)) != 0 || ::fdatasync(fd_) != 0) {
      std::lock_guard<std::mutex> guard(mutex_);
      failed_ = true;
    }
    reservedEnd_ = end;
  }
  end_ = end;
  std::lock_guard<std::mutex> guard(mutex_);
  appendedEnd_ = durableEnd_ = writtenEnd_ = end_;
  return applied;
}

DWORD SettingsJournal::Append(std::string_view payload, uint64_t* ticket) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (failed_) return ERROR_WRITE_FAULT;
  }
  // What the reader would refuse is never written: it would end the journal there.
  if (payload.size() > kMaxJournalPayload || JsonNestingDepth(payload) > kMaxJournalNesting)
    return ERROR_NOT_ENOUGH_MEMORY;
  if (!OpenLocked(true)) return ErrorFromErrno(errno);
  if (DWORD injected =
          InjectedFailure(static_cast<int>(win32::testing_hooks::FileOperation::kWrite)))
    return injected;
  const std::string record = EncodeJournalRecord(payload);
  // A load reads this much of a journal: a record past it would be lost there. (The local file
  // takes the journal over long before, unless its saves keep failing.)
  if (end_ + record.size() > kMaxJournalFileSize) return ERROR_DISK_FULL;
  std::lock_guard<std::mutex> guard(mutex_);
  // A write or sync that failed meanwhile gave up every record after the last sync.
  if (failed_) return ERROR_WRITE_FAULT;
  unwritten_ += record;
  lastEnd_ = end_;
  end_ += record.size();
  appendedEnd_ = end_;
  *ticket = ++appended_;
  if (gathering_ && appended_ - durable_ >= writersAtWork_) gathered_.notify_one();
  return 0;
}

bool SettingsJournal::Retract(uint64_t ticket) {
  std::unique_lock<std::mutex> guard(mutex_);
  synced_.wait(guard, [this] { return !syncing_; });
  if (ticket != appended_ || fd_ < 0) return false;
  const uint64_t size = end_ - lastEnd_;
  if (lastEnd_ >= writtenEnd_ && unwritten_.size() >= size) {
    // Not handed to the file yet: it never reaches it.
    unwritten_.resize(unwritten_.size() - size);
  } else {
    const bool cut = ::ftruncate(fd_, static_cast<off_t>(lastEnd_)) == 0 && ::fdatasync(fd_) == 0;
    if (!cut) {
      failed_ = true;
      return false;
    }
    writtenEnd_ = reservedEnd_ = lastEnd_;
  }
  end_ = appendedEnd_ = lastEnd_;
  if (durableEnd_ > end_) durableEnd_ = end_;
  return true;
}

namespace {
std::function<void()>& BeforeSync() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

void SetBeforeSyncForTesting(std::function<void()> hook) { BeforeSync() = std::move(hook); }

bool SettingsJournal::Sync() {
  if (BeforeSync()) BeforeSync()();
  if (InjectedFailure(static_cast<int>(win32::testing_hooks::FileOperation::kFlush)) != 0)
    return false;
  return ::fdatasync(fd_) == 0;
}

void SettingsJournal::ReserveFor(uint64_t from, uint64_t to) {
  if (to <= reservedEnd_ || !reserve_) return;
  uint64_t target =
      std::min(to + std::clamp(to, kMinJournalReserve, kMaxJournalReserve), kMaxJournalFileSize);
  // Growing the file past the process's file-size limit would end the process.
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    target = std::min<uint64_t>(target, limit.rlim_cur);
  if (target <= to) return;
  // The room is allocated (read as zeros) and the size set in the same call; what is allocated
  // already is left as it is.
  if (::fallocate(fd_, 0, static_cast<off_t>(from), static_cast<off_t>(target - from)) == 0) {
    reservedEnd_ = target;
  } else if (errno == EOPNOTSUPP || errno == ENOSYS) {
    reserve_ = false;
  }
}

bool SettingsJournal::IsLost(uint64_t ticket) const {
  for (const auto& [after, upTo] : lost_)
    if (ticket > after && ticket <= upTo) return true;
  return false;
}

void SettingsJournal::GatherLocked(std::unique_lock<std::mutex>& guard) {
  // With several writers at work, the ones the last sync answered are on their way back with
  // their next records while the others already wait: a sync started at once would carry only
  // these, and the next one the rest, each writer waiting for two. So the next sync waits for
  // them to come, up to about the time of a sync (a writer that went away costs that once).
  if (writersAtWork_ < 2 || appended_ - durable_ >= writersAtWork_) return;
  const auto wait = std::min<std::chrono::steady_clock::duration>(lastSyncTime_, kMaxGatherTime);
  gathering_ = true;
  gathered_.wait_for(guard, wait,
                     [this] { return failed_ || appended_ - durable_ >= writersAtWork_; });
  gathering_ = false;
}

void SettingsJournal::SyncLocked(std::unique_lock<std::mutex>& guard,
                                 std::vector<std::pair<std::function<void(bool)>, bool>>& decided) {
  // This writer writes and syncs every record appended so far: the writers who appended while
  // the last sync ran share this one.
  syncing_ = true;
  syncTarget_ = UINT64_MAX;  // a writer that appends while it gathers is carried
  GatherLocked(guard);
  const auto started = std::chrono::steady_clock::now();
  const uint64_t carried = appended_ - durable_;
  const uint64_t target = appended_;
  const uint64_t targetEnd = appendedEnd_;
  syncTarget_ = target;
  const std::string batch = std::move(unwritten_);
  unwritten_.clear();
  const uint64_t offset = writtenEnd_;
  guard.unlock();
  if (!batch.empty()) ReserveFor(offset, offset + batch.size());
  bool ok = batch.empty() || WriteAllAt(fd_, batch.data(), batch.size(), offset);
  // A part of the records may have reached the file: cut it off, so that the next record
  // follows the last whole one (a failed cut is left to Recover, which keeps the synced ones).
  [[maybe_unused]] const int cut = ok ? 0 : ::ftruncate(fd_, static_cast<off_t>(offset));
  if (!ok) reservedEnd_ = std::min(reservedEnd_, offset);
  ok = ok && Sync();
  guard.lock();
  ++syncs_;
  syncing_ = false;
  // Every writer answered now comes back with its next change, and the ones that appended
  // meanwhile wait for the next sync: so many writers are at work.
  writersAtWork_ = carried + (appended_ - target);
  lastSyncTime_ = std::chrono::steady_clock::now() - started;
  if (ok) writtenEnd_ = offset + batch.size();
  if (ok) {
    durable_ = std::max(durable_, target);
    durableEnd_ = std::max(durableEnd_, targetEnd);
  } else if (durable_ < target) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to write or sync journal '%s'",
                       u"SettingsJournal::WaitDurable", path_.c_str());
    // Nothing after the last sync counts as written: those writers are told so, and the
    // document goes back to what is on disk (Recover).
    failed_ = true;
    recoveryPending_ = true;
    lost_.emplace_back(durable_, appended_);
  }
  // The writers this sync carried learn their outcome from this thread.
  auto known = carried_.begin();
  for (auto it = carried_.begin(); it != carried_.end(); ++it) {
    if (IsLost(it->first))
      decided.emplace_back(std::move(it->second), false);
    else if (durable_ >= it->first)
      decided.emplace_back(std::move(it->second), true);
    else if (failed_)
      decided.emplace_back(std::move(it->second), false);
    else
      *known++ = std::move(*it);  // not decided (never so): the next sync carries it
  }
  carried_.erase(known, carried_.end());
  // Told with the lock released: the writers woken take it at once, and would wait for it.
  guard.unlock();
  synced_.notify_all();
  guard.lock();
}

void SettingsJournal::RunDecided(std::unique_lock<std::mutex>& guard,
                                 std::vector<std::pair<std::function<void(bool)>, bool>>& decided) {
  std::vector<std::pair<std::function<void(bool)>, bool>> run;
  run.swap(decided);
  guard.unlock();
  for (auto& [done, ok] : run) {
    // Every writer is told, whatever one answer's way out meets (memory running out).
    try {
      done(ok);
    } catch (const std::exception& error) {
      NorvTolmLog_PrintW(kLevelError, u"%s: %hs", u"SettingsJournal::WhenDurable", error.what());
    }
  }
  run.clear();
  guard.lock();
}

bool SettingsJournal::WaitDurable(uint64_t ticket) {
  std::unique_lock<std::mutex> guard(mutex_);
  std::vector<std::pair<std::function<void(bool)>, bool>> decided;
  while (true) {
    if (!decided.empty()) {
      RunDecided(guard, decided);
      continue;
    }
    // Writers left for a sync that never came (none are): this thread carries them.
    if (!syncing_ && !carried_.empty()) {
      SyncLocked(guard, decided);
      continue;
    }
    if (IsLost(ticket)) return false;
    if (durable_ >= ticket) return true;
    if (failed_) return false;
    if (syncing_) {
      synced_.wait(guard);
      continue;
    }
    SyncLocked(guard, decided);
  }
}

void SettingsJournal::WhenDurable(uint64_t ticket, std::function<void(bool)> done) {
  std::unique_lock<std::mutex> guard(mutex_);
  std::vector<std::pair<std::function<void(bool)>, bool>> decided;
  bool handedOver = false;
  while (true) {
    if (!decided.empty()) {
      RunDecided(guard, decided);
      continue;
    }
    if (!syncing_ && !carried_.empty()) {
      SyncLocked(guard, decided);
      continue;
    }
    if (handedOver) return;
    if (IsLost(ticket) || durable_ >= ticket || failed_) {
      decided.emplace_back(std::move(done), !IsLost(ticket) && durable_ >= ticket);
      handedOver = true;
      continue;
    }
    if (syncing_ && ticket <= syncTarget_) {
      // The sync under way carries the record: its thread gives the answer.
      carried_.emplace_back(ticket, std::move(done));
      handedOver = true;
      continue;
    }
    if (syncing_) {
      synced_.wait(guard);
      continue;
    }
    SyncLocked(guard, decided);
  }
}

void SettingsJournal::Reset() {
  std::unique_lock<std::mutex> guard(mutex_);
  synced_.wait(guard, [this] { return !syncing_; });
  // Whatever was appended is in the saved local file now.
  durable_ = appended_;
  unwritten_.clear();
  synced_.notify_all();
  if (fd_ < 0) return;
  // A cut that does not reach the disk only replays records the local file already holds.
  // (The file's room goes with the records: a document that is no longer written to keeps none.)
  if (end_ > kJournalHeaderSize) {
    if (::ftruncate(fd_, static_cast<off_t>(kJournalHeaderSize)) != 0) {
      failed_ = true;
      end_ = lastEnd_ = appendedEnd_ = writtenEnd_;
      return;
    }
    reservedEnd_ = kJournalHeaderSize;
  }
  end_ = lastEnd_ = appendedEnd_ = durableEnd_ = writtenEnd_ = kJournalHeaderSize;
  failed_ = false;
}

bool SettingsJournal::Recover(json& document) {
  std::unique_lock<std::mutex> guard(mutex_);
  synced_.wait(guard, [this] { return !syncing_; });
  unwritten_.clear();  // given up with the rest after the last sync
  if (fd_ < 0) return false;
  std::string bytes;
  if (!ReadPrefix(fd_, durableEnd_, bytes)) return false;
  JournalContents contents = ReadJournalBytes(bytes);
  for (const std::string& payload : contents.payloads) ApplyJournalRecord(document, payload);
  // The records after the last sync are given up: their writers were told so.
  if (durable_ < appended_) lost_.emplace_back(durable_, appended_);
  durable_ = appended_;
  recoveryPending_ = false;
  const uint64_t end = std::max<uint64_t>(contents.validEnd, kJournalHeaderSize);
  if (::ftruncate(fd_, static_cast<off_t>(end)) != 0) return true;  // still failed
  reservedEnd_ = end;
  if (!Sync()) return true;
  end_ = lastEnd_ = appendedEnd_ = durableEnd_ = writtenEnd_ = end;
  failed_ = false;
  return true;
}

bool SettingsJournal::needsRecovery() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return recoveryPending_;
}

uint64_t SettingsJournal::LastTicket() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return appended_;
}

bool SettingsJournal::failed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return failed_ || refused_;
}

uint64_t SettingsJournal::SyncsForTesting() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return syncs_;
}

uint64_t SettingsJournal::size() const { return end_; }

}  // namespace zendra
