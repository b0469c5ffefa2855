// Ravost: the program that removes the product. It asks the user to confirm (or for the
// uninstallation password), refuses when the management setting forbids a local uninstallation,
// then starts the Windows Installer on the product code; "finalize" reports the uninstallation
// to the data pipeline; "check_password" only checks a password. One run, one action; called on
// the program's main thread only.
#pragma once

#include <string>

class Ravost {
 public:
  virtual ~Ravost() = default;
  // The exit code of the run.
  virtual int Run(const char16_t* commandLine);
  virtual int PerformUninstall(bool silent);
  virtual int LaunchUninstall(bool silent, const std::string& password);
  virtual bool LaunchMsiExec(const std::u16string& arguments, const std::u16string& logged);
  virtual bool DelayLoad(void (*initialize)(), const char* name);
  virtual int CheckPassword(const std::u16string& password);
  virtual bool IsLocalUninstallAllowed();
  virtual void TestUI();
};

// The installer's arguments: "/X<code> /qb-! /L*v "<log>"", " /quiet" when silent, and the
// password as one property value (double quotes doubled, backslashes before a quote doubled) when
// it is not empty. `logged` gets the same text with the password's value left out.
std::u16string MsiExecArguments(const std::u16string& productCode, const std::u16string& logPath,
                                bool silent, const std::u16string& password,
                                std::u16string* logged);
