// Checked access to the log folders and files, for processes that may write where other accounts
// can write too (the machine-wide data folder is open to every account). Folders are walked one
// component at a time from the machine root without following links, and each must be a real
// folder of this account or of root; a privileged process also refuses a folder that every
// account may change without the sticky bit. Missing folders are created by the walk itself, with
// their final access list, so no other account gets in between; the folder a privileged writer
// makes, found to be another account's (or a link or a file), is moved aside whole and made anew.
// The log file is opened below the checked folder without following a link, never blocking (a
// planted FIFO is refused, not waited on), and must be a regular file of this account or root with
// no second name. What is refused is reported once per path on the debugger output and on stderr,
// since the log itself cannot be used. Thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include "win32/base.h"

namespace NorvTolmLogging::detail {

// The folder (a Windows path), created with the security attributes when missing and create is
// set; an O_PATH descriptor of it (the caller closes it), or -1 with the last error set.
// *posix, when given, receives its POSIX path.
int OpenCheckedFolder(const std::u16string& windowsFolder, bool create,
                      SECURITY_ATTRIBUTES* security, std::filesystem::path* posix = nullptr);

// The log file `leaf` in a checked folder, opened for appending (read and write when allowed)
// or created with the security attributes; -1 with the last error set when it cannot be opened
// or is refused. *created tells whether it was made now.
int OpenCheckedLogFile(int folderFd, const std::filesystem::path& posixFile,
                       const std::u16string& windowsFile, SECURITY_ATTRIBUTES* security,
                       bool* created);

// "norv_tolm_log: <what> '<path>' is not used: <why>" on the debugger output and stderr, once per
// path and process.
void ReportRefused(const char* what, const std::u16string& windowsPath, const char* why);

// "norv_tolm_log: the log folder '<path>' was made anew: <why>; moved aside as <aside>" on the
// debugger output and stderr.
void ReportSetAside(const std::u16string& windowsFolder, const char* why, const std::string& aside);

}  // namespace NorvTolmLogging::detail
