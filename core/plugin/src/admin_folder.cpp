#include "admin_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include "norv/data_folder.h"

namespace corlith {

bool AdministratorOnlyFolder(const std::u16string& path) {
  // Every folder on the way is checked too: one that another account owns or may change could
  // swap this folder for one of its own.
  std::u16string refusal;
  int fd = -1;
  if (NorvDataFolder::Open(path, 07777, false, &refusal, &fd) != ERROR_SUCCESS) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
            (st.st_mode & S_IWOTH) == 0 && ((st.st_mode & S_IWGRP) == 0 || st.st_gid == 0);
  ::close(fd);
  return ok;
}

}  // namespace corlith
