// The open log file of the older generation, over the shared file handle class.
#include "norv/logging/older/file_access.h"

namespace NorvTolmLogging {

FileLowLevel::~FileLowLevel() { Close(); }

bool FileLowLevel::Open(const char16_t* name, SECURITY_ATTRIBUTES* security) {
  if (IsOpen() || name == nullptr) return false;
  // The shared file class opens the file as this layer does (for writing, shared for read,
  // write and delete, open always; through the checked folder) and writes the mark into an
  // empty file.
  if (!file_.Open(name, security) || !SeekToEnd()) {
    Close();
    return false;
  }
  return true;
}

void FileLowLevel::Close() {
  file_.Close();
  size_ = 0;
  locked_ = false;
}

bool FileLowLevel::Lock(FileSystem::File::LockKind kind, DWORD waitMs) {
  locked_ = file_.Lock(kind, waitMs) || locked_;
  return locked_;
}

void FileLowLevel::Unlock() {
  file_.Unlock();
  locked_ = false;
}

bool FileLowLevel::IsCurrent() {
  uint64_t size = 0;
  if (!file_.IsCurrent(&size)) return false;
  size_ = size;
  return true;
}

bool FileLowLevel::Write(const void* bytes, DWORD count) {
  if (!IsOpen()) return false;
  if (!file_.Write(bytes, count)) return false;
  size_ += count;
  return true;
}

FileSystem::File::AppendResult FileLowLevel::Append(const void* bytes, DWORD count,
                                                    uint64_t limit) {
  if (!IsOpen()) return FileSystem::File::AppendResult::kNotCurrent;
  auto result = file_.Append(bytes, count, limit);
  size_ = file_.known_size();
  return result;
}

uint64_t FileLowLevel::GetSize() { return size_; }

bool FileLowLevel::SeekToEnd() {
  uint64_t end = 0;
  if (!file_.SeekToEnd(&end)) return false;
  size_ = end;
  return true;
}

void FileLowLevel::Flush() { file_.Flush(); }

bool FileLowLevel::IsOpen() { return file_.IsOpen(); }

bool FileLowLevel::WriteBomIfEmpty() {
  if (!SeekToEnd()) return false;
  if (size_ == 0) {
    static const unsigned char kBom[2] = {0xFF, 0xFE};
    Write(kBom, sizeof(kBom));
  }
  return true;
}

}  // namespace NorvTolmLogging
