// The C runtime's file-status calls of Windows (_waccess, _wstat64) on Windows paths of the
// machine, and the module version resource query, as the start-up header needs them.
// Thread-safe: no state.
#pragma once

#include <cstdint>

#include "win32/base.h"

// _waccess modes.
constexpr int kAccessExists = 0;
constexpr int kAccessWrite = 2;
constexpr int kAccessRead = 4;

struct _stat64 {
  // Named apart from the POSIX fields, whose names the C library defines as macros.
  uint64_t size;
  int64_t creationTime;    // seconds since 1970, as Windows reports st_ctime
  int64_t lastWriteTime;   // st_mtime
  int64_t lastAccessTime;  // st_atime
};

// 0 when the file exists and allows the mode; -1 (errno set) otherwise.
int _waccess(const char16_t* path, int mode);
// 0 and the status; -1 (errno set) when the path cannot be examined. The creation time is the
// file's birth time where the file system records one, else its status-change time.
int _wstat64(const char16_t* path, struct _stat64* status);

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

namespace norv::legacy {
// The root block of a module file's version resource. Modules on this platform are ELF files,
// which carry no version resource, so this reports none (false, ERROR_RESOURCE_TYPE_NOT_FOUND).
bool ReadFixedFileInfo(const char16_t* path, VS_FIXEDFILEINFO* info);
}  // namespace norv::legacy
