// Drive types: every drive of the machine is a fixed disk, the system drive C: among them.
#include <sys/stat.h>

#include <string>

#include "win32/console.h"
#include "win32/machine.h"
#include "win32/path.h"

namespace {

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

std::u16string CurrentDrive() { return win32::CurrentDirectory().substr(0, 3); }

UINT DriveTypeOf(const std::u16string& root) {
  bool driveRoot =
      root.size() >= 2 && IsDriveLetter(root[0]) && root[1] == u':' &&
      (root.size() == 2 || (root.size() == 3 && (root[2] == u'\\' || root[2] == u'/')));
  if (!driveRoot) return DRIVE_NO_ROOT_DIR;
  char letter = static_cast<char>(root[0] >= u'a' ? root[0] - u'a' + 'A' : root[0]);
  if (letter == 'C') return DRIVE_FIXED;
  struct stat info = {};
  std::string folder = win32::machine::DriveFolder(letter).string();
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return DRIVE_FIXED;
  return DRIVE_NO_ROOT_DIR;
}

}  // namespace

UINT GetDriveTypeW(LPCWSTR rootPathName) {
  return DriveTypeOf(rootPathName == nullptr ? CurrentDrive() : std::u16string(rootPathName));
}

UINT GetDriveTypeA(LPCSTR rootPathName) {
  if (rootPathName == nullptr) return DriveTypeOf(CurrentDrive());
  // A drive root is ASCII; a byte above it (the Latin-1 form of another character) makes no root.
  std::u16string root;
  for (const char* c = rootPathName; *c != 0; ++c)
    root.push_back(static_cast<char16_t>(static_cast<unsigned char>(*c)));
  return DriveTypeOf(root);
}
