/*
 * Answers questions about the machine: two text settings from the 32-bit registry view, where a
 * failed read becomes a null QString, and the roots of the drives that Windows reports as fixed.
 */
#include "scanner/system_lookups.h"

#include <string>

#include "norv/win32_registry.h"
#include "win32/console.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace {

QString ReadMachineText(const std::string& key, const std::string& value) {
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  std::u16string text;
  if (!registry.ReadString(key, value, text)) return QString();
  return QString::fromUtf16(text.data(), static_cast<int>(text.size()));
}

}  // namespace

QString GetInstallPath() { return ReadMachineText("Software\\Norvane\\Halvrin", "InstallPath"); }

QString GetLanguage() { return ReadMachineText("SOFTWARE\\Norvane\\Quorvex", "Language"); }

QStringList GetFixedDrives() {
  QStringList drives;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // The root keeps its trailing backslash in the result: 'C' is queried and returned as "C:\".
    std::string root = std::string(1, letter) + ":\\";
    if (GetDriveTypeA(root.c_str()) == DRIVE_FIXED)
      drives.append(QString::fromLatin1(root.c_str()));
  }
  return drives;
}
