// The console of a console program: the standard handles, the screen buffer's width, wide output
// to the console and the control handlers (Ctrl+C, Ctrl+Break, close, shutdown), and the type of
// a drive root. The console is the process's terminal: a standard handle whose descriptor is not
// a terminal (a file or a pipe) is no console, so the width and wide output fail on it.
// Control events come from signals: SIGINT is CTRL_C_EVENT, SIGQUIT CTRL_BREAK_EVENT, SIGHUP
// CTRL_CLOSE_EVENT and SIGTERM CTRL_SHUTDOWN_EVENT. They run on a control thread of their own,
// through the registered handlers from the newest to the oldest until one returns TRUE; when none
// does, the process ends as interrupted (SIGINT), and after a close or shutdown event always, by
// that event's signal. A signal the process was started with ignored stays ignored.
// Thread-safe: every function may be called from any thread.
#pragma once

#include "win32/base.h"

constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

struct COORD {
  SHORT X;
  SHORT Y;
};
struct SMALL_RECT {
  SHORT Left;
  SHORT Top;
  SHORT Right;
  SHORT Bottom;
};
struct CONSOLE_SCREEN_BUFFER_INFO {
  COORD dwSize;
  COORD dwCursorPosition;
  WORD wAttributes;
  SMALL_RECT srWindow;
  COORD dwMaximumWindowSize;
};
using PCONSOLE_SCREEN_BUFFER_INFO = CONSOLE_SCREEN_BUFFER_INFO*;

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// The same handle on every call for one standard stream; INVALID_HANDLE_VALUE with
// ERROR_INVALID_PARAMETER for another number.
HANDLE GetStdHandle(DWORD stdHandle);

// The terminal's size (columns in dwSize.X and srWindow, rows in dwSize.Y); FALSE with
// ERROR_INVALID_HANDLE when the handle's stream is no terminal.
BOOL GetConsoleScreenBufferInfo(HANDLE console, PCONSOLE_SCREEN_BUFFER_INFO info);

// Writes UTF-16 text to the terminal as UTF-8 (an unpaired surrogate as U+FFFD); `written`
// counts the UTF-16 units. FALSE with ERROR_INVALID_HANDLE, and nothing written, when the
// handle's stream is no terminal.
BOOL WriteConsoleW(HANDLE console, const void* buffer, DWORD length, LPDWORD written,
                   LPVOID reserved);

// Adds (add TRUE) or removes (FALSE) a handler; a null handler with TRUE makes Ctrl+C ignored,
// with FALSE heeded again. Removing a handler that is not registered fails with
// ERROR_INVALID_PARAMETER.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// DRIVE_FIXED for "C:\" and for every drive whose folder the machine root holds (drive_<letter>);
// DRIVE_NO_ROOT_DIR for another drive and for a path that is no drive root ("X:\" or "X:"). A
// null root is the current directory's drive.
UINT GetDriveTypeA(LPCSTR rootPathName);
UINT GetDriveTypeW(LPCWSTR rootPathName);
