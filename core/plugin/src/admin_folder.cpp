#include "admin_folder.h"

#include <sys/stat.h>

#include "win32/file.h"
#include "win32/owners.h"

namespace corlith {

bool AdministratorOnlyFolder(const std::u16string& path) {
  win32::UniqueHandle folder(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  struct stat st {};
  int fd = folder.valid() ? win32::FileDescriptorForHandle(folder.get()) : -1;
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & S_IWOTH) == 0 && ((st.st_mode & S_IWGRP) == 0 || st.st_gid == 0);
}

}  // namespace corlith
