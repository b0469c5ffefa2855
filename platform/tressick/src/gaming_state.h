// The gaming-mode states: <root>/tressick/<session>.<uid> holds "on" or "off" for the account
// logged on to that session. The folder is root's (mode 1777: any account makes its own files,
// none removes another's, and a logon to a session takes away what other accounts left for it);
// a state counts only when the file is a regular file that the session's user owns, opened
// without following links or waiting. Shared by the library and the
// tool. No state of its own; thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tressick {

// The folder's name below the root and its mode.
inline constexpr const char* kFolder = "tressick";
inline constexpr mode_t kFolderMode = 01777;
// Longest state file read; anything longer is not a state.
inline constexpr size_t kMaxStateBytes = 16;

// The file name of a session's state for its account.
std::string StateFileName(uint32_t session, uid_t uid);
// The state a file's text gives: true for "on", false for "off" (each with an optional newline);
// none for anything else.
std::optional<bool> ParseState(const std::string& text);
// Whether gaming mode is on for the account in the session: false when there is no such file,
// or it is not a regular file the account owns, or its text is no state.
bool IsOn(uint32_t session, uid_t uid);
// True while gaming mode is on in an active user session of the session table.
bool IsOnInAnActiveSession();
// Writes the state of the session for the account (as root, the file is given to the account);
// 0 or an errno value. EEXIST: another account holds the file's name.
int WriteState(uint32_t session, uid_t uid, bool on);

// The process id of the full-screen application in the foreground of a session, kept beside its
// state in "<session>.<uid>.fullscreen" (a decimal pid, or "off"), with the same rules for the
// file. 0 when none is set.
std::string FullScreenFileName(uint32_t session, uid_t uid);
// The pid a file's text gives (1 to 2^31-1, an optional newline); 0 for "off"; none otherwise.
std::optional<uint32_t> ParseFullScreenPid(const std::string& text);
uint32_t FullScreenPid(uint32_t session, uid_t uid);
// The first full-screen pid of an active user session of the session table, else 0.
uint32_t FullScreenPidInAnActiveSession();
// Sets (pid not 0) or clears (0) the session's full-screen application; as WriteState.
int WriteFullScreenPid(uint32_t session, uid_t uid, uint32_t pid);

}  // namespace tressick
