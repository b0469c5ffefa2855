/*
 * Passes one path to ShellExecuteExW and returns whether the shell accepted it.
 */
#include "shell_open.h"

#include "win32/shell.h"

bool OpenWithShell(const std::u16string& path) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.lpFile = path.c_str();
  info.lpParameters = u"";
  info.nShow = SW_SHOW;
  return ShellExecuteExW(&info) != FALSE;
}
