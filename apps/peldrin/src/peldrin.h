// Peldrin, the restart notifier. In session 0 it is the coordinating instance: it records the
// pending restart (a volatile key, gone with the next boot), caps the wait with the configured
// ForceAfter, starts itself in every user session and restarts the computer at the forced time.
// In a user session it shows the restart dialog to a user who may restart the computer and whom
// the notification policy lets see it, repeats it after each postponement and restarts the
// computer when the user agrees. Single-threaded; the QApplication must exist before Run in a
// user session. Now and Sleep are the program's clock, which tests replace.
#pragma once

#include <cstdint>
#include <string>

#include "restart_types.h"
#include "toolkit/option_parser.h"

class Peldrin {
 public:
  // The mutex that keeps a second instance of a session from doing anything.
  static constexpr char16_t kMutexName[] = u"Local\\{6F1C5A2E-4B7D-4E55-9A3C-2D8E71B0C4F9}";
  // The pause after a restart dialog that could not be created.
  static constexpr uint64_t kDialogRetryMs = 5 * 60 * 1000;

  Peldrin() = default;
  virtual ~Peldrin() = default;
  Peldrin(const Peldrin&) = delete;
  Peldrin& operator=(const Peldrin&) = delete;

  // 0 done (or another instance runs here, or the dialog is not for this user); 1 an invalid
  // command line, or the customization reader missing in a user session.
  virtual int Run(const std::u16string& commandLine);
  virtual bool TryBuildTypeEntryFromOptions(const std::u16string& commandLine,
                                            RestartTypeEntry* entry);
  virtual bool IsSystemSession();
  virtual bool IsUserAdmin();
  virtual std::u16string GetWatchersList();
  virtual int LaunchForUsers(uint64_t forceAt);
  virtual int ShowRestart(const RestartTypeEntry& entry);
  virtual bool DelayLoad();
  virtual bool CanShutdown();
  virtual bool IsAllowedByPolicy();
  virtual void TriggerRestart(uint32_t reason);
  virtual void Sleep(uint64_t milliseconds);
  virtual bool SetPendingRegistry(const std::u16string& type, uint64_t forceAt);
  virtual bool ReadForceAfter(uint32_t* seconds);
  virtual void WaitUntil(uint64_t time);
  virtual void ApplyForceAfter(uint64_t* forceAt);
  virtual uint64_t Now();

  // The program's own path (GetModuleFileNameW, grown until it fits).
  static std::u16string GetModulePath();

 protected:
  // Shows one dialog: 1 restart, 2 later (*minutes set), -1 not created. The user-session loop
  // calls it; tests may replace it.
  virtual long ShowDialogOnce(const RestartTypeEntry& entry, bool postponeAllowed, void* texts,
                              int* minutes);

 private:
  NorvOptionParser parser_;
};
