// The target file, written in place, and its size metafile "<target>.dl" (4 bytes, the expected
// full size, little-endian), which exists only while the target is incomplete. The metafile is
// replaced whole (a temporary file flushed and renamed over it) and the target is flushed before
// the metafile goes, so that a crash never leaves an incomplete target that looks complete.
#include "win32/file.h"

#include "internal.h"

namespace TolmDownload {
namespace {

constexpr DWORD kFileTooLarge = 223;  // ERROR_FILE_TOO_LARGE

// Measures by moving the file pointer to the end and leaves it there. WriteData gives WriteFile no
// offset, so a resumed download appends at that point.
DWORD SeekToEnd(HANDLE handle, uint32_t* size) {
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(handle, zero, &position, FILE_END)) {
    DWORD error = GetLastError();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: SetFilePointerEx failed: %s",
                       u"TolmDownload::SeekToEnd", FormatError(error).c_str());
    *size = 0;
    return error;
  }
  // Targets of 4 GiB and more are not this library's: such a file counts as holding nothing
  // known, which makes the download start again.
  *size =
      position.QuadPart >= kUnknownSize ? kUnknownSize : static_cast<uint32_t>(position.QuadPart);
  return 0;
}

// SetEndOfFile cuts at the file pointer, so the seek to the beginning comes first. The pointer
// stays at 0, where the next WriteData writes.
DWORD TruncateFile(HANDLE handle) {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN)) {
    DWORD error = GetLastError();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: SetFilePointerEx failed: %s",
                       u"TolmDownload::TruncateFile", FormatError(error).c_str());
    return error;
  }
  if (!SetEndOfFile(handle)) {
    DWORD error = GetLastError();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: SetEndOfFile failed: %s",
                       u"TolmDownload::TruncateFile", FormatError(error).c_str());
    return error;
  }
  return 0;
}

}  // namespace

// metafile_ is built from the member target_, since the parameter has been moved from by then;
// this relies on target_ being declared first. Only the attributes pointer is kept, and later file
// creations use it, so what it points to must live that long.
File::File(std::u16string target, SECURITY_ATTRIBUTES* attributes)
    : target_(std::move(target)), metafile_(target_ + u".dl"), attributes_(attributes) {}

File::~File() = default;

// Returns 0 without opening when the target is absent or a directory, since EnsureOpen would
// create a missing file. So 0 does not mean an open file; IsOpen tells.
DWORD File::OpenIfExists() {
  DWORD attributes = GetFileAttributesW(target_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return 0;
  return EnsureOpen();
}

DWORD File::EnsureOpen() {
  if (handle_.valid()) return 0;
  DWORD attributes = GetFileAttributesW(target_.c_str());
  // Asked before CreateFileW, because OPEN_ALWAYS creates a missing target and the answer would
  // then be yes either way.
  bool existed = attributes != INVALID_FILE_ATTRIBUTES;
  HANDLE handle = CreateFileW(target_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                              attributes_, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // Callers read 0 as success, so a failed open must return something else.
    if (error == 0) error = ERROR_ACCESS_DENIED;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: CreateFile(%s) failed: %s",
                       u"TolmDownload::File::EnsureOpen", target_.c_str(),
                       FormatError(error).c_str());
    return error;
  }
  handle_.Reset(handle);
  if (existed) {
    CalculateSizes();
  } else {
    currentSize_ = 0;
  }
  return 0;
}

// With no metafile the target counts as complete: 1000 bytes on disk give 1000 of 1000. A metafile
// saying 5000 gives 1000 of 5000, to be resumed; one saying 800 cannot belong to these bytes, and
// the target is emptied.
void File::CalculateSizes() {
  SeekToEnd(handle_.get(), &currentSize_);
  expectedSize_ = currentSize_;
  if (GetFileAttributesW(metafile_.c_str()) != INVALID_FILE_ATTRIBUTES)
    expectedSize_ = GetSizeFromMetafile();
  if (expectedSize_ < currentSize_ || currentSize_ == kUnknownSize) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: File is larger than expected, resetting",
                       u"TolmDownload::File::CalculateSizes");
    // handle_ is already set here, so the EnsureOpen inside Reset returns at once and does not
    // come back to this method.
    Reset(kUnknownSize);
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Current size: %lu, expected full size: %lu",
                     u"TolmDownload::File::CalculateSizes", currentSize_, expectedSize_);
}

DWORD File::Reset(uint32_t expected) {
  if (DWORD error = EnsureOpen(); error != 0) return error;
  // The old bytes go before the metafile is touched, because CalculateSizes would take partial
  // bytes without a metafile for a complete target. If truncating fails, the metafile stays as it
  // was.
  DWORD error = TruncateFile(handle_.get());
  currentSize_ = 0;
  expectedSize_ = expected;
  // The expected size is kept beside the target from the start, so that a process that ends
  // before the download does (killed, crashed) leaves what the next one needs to resume.
  if (error == 0) {
    if (expected != kUnknownSize)
      SetSizeToMetaFile(expected);
    else
      DeleteMetafile();
  }
  return error;
}

DWORD File::WriteData(const void* bytes, DWORD count) {
  if (DWORD error = EnsureOpen(); error != 0) return error;
  // The sum is made in 64 bits so that it cannot wrap. Stopping short of kUnknownSize keeps a
  // counted size from being mistaken for the marker.
  if (static_cast<uint64_t>(currentSize_) + count >= kUnknownSize) return kFileTooLarge;
  DWORD written = 0;
  if (!WriteFile(handle_.get(), bytes, count, &written, nullptr) || written != count) {
    DWORD error = GetLastError();
    if (error == 0) error = ERROR_DISK_FULL;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: WriteFile(%s) failed: %s",
                       u"TolmDownload::File::WriteData", target_.c_str(),
                       FormatError(error).c_str());
    // A partial write has moved the file pointer, so its bytes are counted although the call
    // fails; currentSize_ keeps matching the position of the next write.
    currentSize_ += written;
    bytesThisRun_ += written;
    return error;
  }
  currentSize_ += written;
  bytesThisRun_ += written;
  return 0;
}

bool File::IsComplete() const {
  return expectedSize_ == kUnknownSize ||
         (currentSize_ != kUnknownSize && currentSize_ >= expectedSize_);
}

void File::FinishWriting(bool success) {
  // With no length announced, a successful end defines the full size: 700 bytes received make
  // expectedSize_ 700, and the target counts as complete below.
  if (success && expectedSize_ == kUnknownSize) expectedSize_ = currentSize_;
  // The sizes decide here, not success: a failed run that reached 5000 of 5000 still counts as
  // complete. At 1200 of 5000 the metafile is written with 5000, and the next run can continue at
  // 1200.
  if (currentSize_ == expectedSize_) {
    // The whole target is on disk before the mark of an incomplete one goes.
    if (handle_.valid() && !FlushFileBuffers(handle_.get()))
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: FlushFileBuffers(%s) failed: %s",
                         u"TolmDownload::File::FinishWriting", target_.c_str(),
                         FormatError(GetLastError()).c_str());
    else
      DeleteMetafile();
  } else {
    SetSizeToMetaFile(expectedSize_);
  }
  if (handle_.valid()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Finished with %lu/%lu bytes",
                       u"TolmDownload::File::FinishWriting", currentSize_, expectedSize_);
    handle_.Reset();
  }
}

FILETIME File::GetLastModified() const {
  FILETIME written{};
  if (!handle_.valid()) return written;
  if (!GetFileTime(handle_.get(), nullptr, nullptr, &written)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Getting file time failed: %s",
                       u"TolmDownload::File::GetLastModified", FormatError(GetLastError()).c_str());
    return FILETIME{};
  }
  return written;
}

uint32_t File::GetSizeFromMetafile() const {
  win32::UniqueHandle meta(CreateFileW(metafile_.c_str(), GENERIC_READ, 0, attributes_,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!meta) return kUnknownSize;
  uint8_t bytes[4] = {};
  DWORD read = 0;
  if (!ReadFile(meta.get(), bytes, sizeof bytes, &read, nullptr) || read != sizeof bytes) {
    DWORD error = GetLastError();
    if (error == 0) error = ERROR_HANDLE_EOF;
    NorvTolmLog_PrintW(
        NORV_TOLM_LOG_ERROR, u"%s: Failed to read expected size from metafile '%s': %s",
        u"TolmDownload::File::GetSizeFromMetafile", metafile_.c_str(), FormatError(error).c_str());
    return kUnknownSize;
  }
  // Shifts make the result independent of the machine's byte order: 0x88 0x13 0x00 0x00 gives
  // 0x1388, which is 5000. Widening comes first, as a shifted int could run into its sign bit.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

DWORD File::SetSizeToMetaFile(uint32_t size) const {
  // Lies in the metafile's own directory, so the rename stays on one volume. CREATE_ALWAYS
  // overwrites a leftover from an earlier run.
  const std::u16string temporary = metafile_ + u".tmp";
  win32::UniqueHandle meta(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, attributes_,
                                       CREATE_ALWAYS, FILE_FLAG_WRITE_THROUGH, nullptr));
  if (!meta) {
    DWORD error = GetLastError();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Metafile CreateFile(%s) failed: %s",
                       u"TolmDownload::File::SetSizeToMetaFile", metafile_.c_str(),
                       FormatError(error).c_str());
    return error;
  }
  uint8_t bytes[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                      static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
  DWORD written = 0;
  if (!WriteFile(meta.get(), bytes, sizeof bytes, &written, nullptr) || written != sizeof bytes ||
      !FlushFileBuffers(meta.get())) {
    DWORD error = GetLastError();
    if (error == 0) error = ERROR_DISK_FULL;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Metafile WriteFile(%s) failed: %s",
                       u"TolmDownload::File::SetSizeToMetaFile", metafile_.c_str(),
                       FormatError(error).c_str());
    // The handle was opened without sharing, so it is closed before the file is deleted; the same
    // holds for the rename below.
    meta.Reset();
    DeleteFileW(temporary.c_str());
    return error;
  }
  meta.Reset();
  if (!MoveFileExW(temporary.c_str(), metafile_.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD error = GetLastError();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Metafile MoveFileEx(%s) failed: %s",
                       u"TolmDownload::File::SetSizeToMetaFile", metafile_.c_str(),
                       FormatError(error).c_str());
    DeleteFileW(temporary.c_str());
    return error;
  }
  return 0;
}

// Removing the metafile declares the target complete, so its bytes must be flushed, or truncated
// away, before this is called. A failed deletion is not reported.
void File::DeleteMetafile() const {
  if (GetFileAttributesW(metafile_.c_str()) != INVALID_FILE_ATTRIBUTES)
    DeleteFileW(metafile_.c_str());
}

}  // namespace TolmDownload
