// NorvProcess: starting other programs: with the caller's identity, as the user of a Terminal
// Services session (that user's token, profile and environment), in every user session, through
// the product's user-interface launcher (Lanth, found through the registry), from the system
// folder, and through the shell (optionally elevated). Returned handles belong to the caller. No
// state and no log lines: failures are null handles or false. Thread-safe; the session functions
// are meant for a service running as SYSTEM.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "win32/base.h"

namespace NorvProcess {

constexpr DWORD kNoSession = 0xFFFFFFFF;

// Owned process handles in session order; closed when the list is destroyed or overwritten
// (null and INVALID_HANDLE_VALUE elements are never closed).
class HandleList {
 public:
  HandleList() = default;
  ~HandleList();
  HandleList(HandleList&& other) noexcept;
  HandleList& operator=(HandleList&& other) noexcept;
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;

  void push_back(HANDLE handle) { handles_.push_back(handle); }
  size_t size() const { return handles_.size(); }
  bool empty() const { return handles_.empty(); }
  HANDLE operator[](size_t index) const { return handles_[index]; }
  std::vector<HANDLE>::const_iterator begin() const { return handles_.begin(); }
  std::vector<HANDLE>::const_iterator end() const { return handles_.end(); }
  void clear();

 private:
  std::vector<HANDLE> handles_;
};

// {arguments text, launcher path}; both empty when the launcher is not configured.
using UiAppCommand = std::pair<std::u16string, std::u16string>;

// "\"application\" arguments" (or "\"application\"" without arguments) in a new[] buffer the
// caller deletes with delete[]; null for a null application.
char16_t* BuildCommandLine(const char16_t* application, const char16_t* arguments);
// CreateProcessW of the program (its path, not searched) with the flags, folder and environment
// block; the process handle, or null.
HANDLE Start(const char16_t* application, const char16_t* arguments, DWORD flags,
             const char16_t* directory, void* environment);
// CreateProcessAsUserW with the token, flags CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS.
HANDLE StartAsUser(HANDLE token, const char16_t* application, const char16_t* arguments,
                   void* environment, const char16_t* directory);
// The active user session (the last active one other than 0), else 0 when session 0 is active,
// else kNoSession.
DWORD GetActiveSessionId();
// The active and disconnected sessions in table order (without session 0 from Vista on).
void GetSessionIds(std::vector<DWORD>& out);
// Starts the program as the user logged on to the session, with the user's profile loaded and
// environment; null when the session has no user or its token cannot be had.
HANDLE StartInSession(const std::u16string& application, const std::u16string& arguments,
                      DWORD session);
HandleList StartInAllSessions(const std::u16string& application, const std::u16string& arguments);

// The launcher command for a user-interface application; the application name must be a plain
// name (letters, digits, '_', '-', '.', not starting with '-' or '.', at most 128 characters),
// else the pair is empty. Parameters are Base64-encoded (GetUiAppCommand) or quoted with inner
// quotes doubled (GetInstalledUiAppCommand).
UiAppCommand GetUiAppCommand(const std::u16string& application, const std::u16string& parameters);
UiAppCommand GetInstalledUiAppCommand(const std::u16string& application,
                                      const std::u16string& parameters);
// False only when no launcher is configured (or present, or the name is not plain); otherwise the
// launcher's start result replaces handle (null when it failed) and the result is true.
bool StartUiApp(const std::u16string& application, const std::u16string& parameters, DWORD session,
                HANDLE& handle);
bool StartUiAppInAllSessions(const std::u16string& application, const std::u16string& parameters,
                             HandleList& handles);

// A program of the system folder, with the caller's environment.
HANDLE StartSystemProgram(const char16_t* program, const char16_t* arguments, DWORD flags,
                          const char16_t* directory);
// ShellExecuteExW in the multithreaded COM apartment; the new process's handle, or null (last
// error that of the shell call).
HANDLE ShellExecute(const char16_t* file, const char16_t* parameters, const char16_t* verb,
                    const char16_t* directory);
HANDLE ShellExecute(const char16_t* file, const char16_t* parameters, const char16_t* directory);
HANDLE ShellExecuteElevated(const char16_t* file, const char16_t* parameters,
                            const char16_t* directory);

}  // namespace NorvProcess
