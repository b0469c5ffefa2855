// Hidden top-level windows and per-thread message queues: enough of the window manager for a
// process to learn that its session ends (WM_QUERYENDSESSION, WM_ENDSESSION) and that the power
// state changes (WM_POWERBROADCAST). Each process with a window listens for broadcasts that other
// processes send with win32::window::BroadcastEndSession / BroadcastPowerEvent.
// Every call may be made from any thread; a window's procedure runs on the thread that created it
// (messages reach it through that thread's queue) or on the caller of
// CreateWindowExW/DestroyWindow.
#pragma once

#include "win32/base.h"
#include "win32/service.h"  // PBT_ event codes
#include "win32/wts.h"      // ERROR_NOT_ENOUGH_QUOTA

struct HWND__;
using HWND = HWND__*;
struct HMENU__;
using HMENU = HMENU__*;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using HICON = HANDLE;
using HCURSOR = HANDLE;
using HBRUSH = HANDLE;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_TLW_WITH_WSCHILD = 1406;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_INVALID_INDEX_VALUE = 1413;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_POWERBROADCAST = 0x0218;
constexpr UINT WM_USER = 0x0400;

constexpr LPARAM ENDSESSION_LOGOFF = static_cast<LPARAM>(0x80000000u);

constexpr UINT PM_NOREMOVE = 0;
constexpr UINT PM_REMOVE = 1;

constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
constexpr DWORD WS_OVERLAPPED = 0;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr int GWLP_USERDATA = -21;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};

struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};

// Classes are per process, keyed by name (case-insensitive for ASCII). A class with windows cannot
// be unregistered (ERROR_CLASS_HAS_WINDOWS).
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);

// Top-level windows only (a parent or WS_CHILD is refused with ERROR_TLW_WITH_WSCHILD). The window
// belongs to the calling thread; WM_NCCREATE and WM_CREATE reach its procedure before this returns.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);

// Messages. GetMessageW returns 0 for WM_QUIT, -1 (ERROR_INVALID_WINDOW_HANDLE) for a bad filter
// window. A thread's queue holds at most 4096 posted messages (then ERROR_NOT_ENOUGH_QUOTA).
BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
BOOL IsDialogMessageW(HWND dialog, MSG* msg);
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

namespace win32::window {

// Makes the folder in which the processes of a session announce their windows, as root does for
// a session it adds (session 0's for administrators only, a user session's for every account);
// false when the caller cannot (not root) or the folder is another account's.
bool PrepareSessionFolder(DWORD sessionId);

// Delivers WM_QUERYENDSESSION then WM_ENDSESSION (TRUE, ENDSESSION_LOGOFF) to every top-level
// window of the processes in the session. Returns the number of processes reached.
int BroadcastEndSession(DWORD sessionId);
// Records that the logon of a user session has ended (ended true; before the broadcast) or that a
// new one began (false). A process of that session that announces its first window after the
// broadcast went out hears the end of its session at once, as the broadcast would have told it:
// on Windows no process outlives the logoff of its session. Root only (the record counts only
// when root's or the process's own account's); false when it could not be changed.
bool MarkSessionEnded(DWORD sessionId, bool ended);
// Delivers WM_POWERBROADCAST (event, data) to every top-level window of every process.
int BroadcastPowerEvent(DWORD pbtEvent, LPARAM data = 0);

}  // namespace win32::window
