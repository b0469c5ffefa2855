// System facts for tests of what the alerts say: a user and a computer name of the test's
// choosing, and nothing else (empty texts, zero, false; the directory asked with success).
#pragma once

#include <string>
#include <utility>

#include "status_facts.h"

class NamedFacts : public IStatusFacts {
 public:
  NamedFacts(std::string user, std::string computer)
      : user_(std::move(user)), computer_(std::move(computer)) {}
  std::string getUserName() override { return user_; }
  std::string getComputerName() override { return computer_; }
  std::string getProductVersion() override { return ""; }
  std::string getClientVersion() override { return ""; }
  std::string getInstallerVersion(int) override { return ""; }
  std::string getOsVersion() override { return ""; }
  std::string getReleaseId() override { return ""; }
  int getPlatformType() override { return 0; }
  int getPlatformTypeExtended() override { return 0; }
  bool isWow64() override { return false; }
  std::string getServicePackVersion() override { return ""; }
  std::string getComputerNameEx(int) override { return ""; }
  std::string getIPAddresses() override { return ""; }
  bool isDomainJoined() override { return false; }
  bool getAdHostNameAndGuid(std::string&, std::string&) override { return true; }

 private:
  std::string user_, computer_;
};
