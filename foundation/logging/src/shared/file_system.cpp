// The log files' Win32 calls: one write handle per file and the stateless folder operations.
#include "norv/logging/file_system.h"

#include "win32/file.h"

namespace NorvTolmLogging::FileSystem {

File::~File() { Close(); }

bool File::Open(const std::u16string& name, SECURITY_ATTRIBUTES* security) {
  if (IsOpen()) return true;
  handle_ = CreateFileW(name.c_str(), GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!WriteBomIfEmpty()) {
    Close();
    return false;
  }
  return true;
}

void File::Close() {
  if (!IsOpen()) return;
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

bool File::Write(const void* bytes, unsigned count) {
  if (!IsOpen()) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(handle_, bytes, count, &written, nullptr);
  if (ok && written == count) return true;
  if (written > 0 && written <= count) {
    // A full disk took part of the line: cut it off again, so that the file holds whole lines
    // and stays aligned on UTF-16 units.
    LARGE_INTEGER back{};
    back.QuadPart = -static_cast<LONGLONG>(written);
    if (SetFilePointerEx(handle_, back, nullptr, FILE_CURRENT)) SetEndOfFile(handle_);
  }
  return false;
}

uint64_t File::GetSize() {
  uint64_t size = 0;
  return SeekToEnd(&size) ? size : 0;
}

bool File::SeekToEnd(uint64_t* position) {
  if (!IsOpen()) return false;
  LARGE_INTEGER distance{};
  LARGE_INTEGER end{};
  if (!SetFilePointerEx(handle_, distance, &end, FILE_END)) return false;
  *position = static_cast<uint64_t>(end.QuadPart);
  return true;
}

void File::Flush() {
  if (IsOpen()) FlushFileBuffers(handle_);
}

bool File::IsOpen() { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

bool File::WriteBomIfEmpty() {
  if (!IsOpen()) return false;
  if (GetSize() == 0) {
    static const unsigned char kBom[2] = {0xFF, 0xFE};
    Write(kBom, sizeof(kBom));
  }
  return true;
}

File* Path::NewFile() { return new File(); }

bool Path::FileExists(const std::u16string& name) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(name.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool Path::CreateDirectoryTree(const std::u16string& path, SECURITY_ATTRIBUTES* security) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  size_t slash = path.rfind(u'\\');
  if (slash == std::u16string::npos) return false;
  if (!CreateDirectoryTree(path.substr(0, slash), security)) return false;
  if (CreateDirectoryW(path.c_str(), security)) return true;
  // Another writer may have made it meanwhile.
  attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Path::MoveFile(const std::u16string& from, const std::u16string& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

void Path::DeleteFile(const std::u16string& name) {
  if (DeleteFileW(name.c_str())) return;
  DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
  MoveFileExW(name.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

}  // namespace NorvTolmLogging::FileSystem
