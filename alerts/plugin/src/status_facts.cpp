// The plug-in's facts for the parser and the status: its system-information helpers.
#include "status_facts.h"

#if __has_include("system_info.h")
#include "system_info.h"
#define STATUS_FACTS_HAVE_HELPERS 1
#endif

namespace {

#ifdef STATUS_FACTS_HAVE_HELPERS
class HelpersStatusFacts : public IStatusFacts {
 public:
  std::string getUserName() override { return Helpers::getUserName(); }
  std::string getComputerName() override { return Helpers::getComputerName(); }
  std::string getProductVersion() override { return Helpers::getProductVersion(); }
  std::string getClientVersion() override { return Helpers::getClientVersion(); }
  std::string getInstallerVersion(int productId) override {
    return Helpers::getInstallerVersion(productId);
  }
  std::string getOsVersion() override { return Helpers::Platform::getOsVersion(); }
  std::string getReleaseId() override { return Helpers::Platform::getReleaseId(); }
  int getPlatformType() override {
    OSVERSIONINFOEXW info{};
    return Helpers::Platform::getOsVersionInfo(info) ? info.wProductType : 0;
  }
  int getPlatformTypeExtended() override { return Helpers::Platform::getPlatformTypeExtended(); }
  bool isWow64() override { return Helpers::winAPI().IsWow64(); }
  std::string getServicePackVersion() override {
    return Helpers::Platform::getServicePackVersion();
  }
  std::string getComputerNameEx(int format) override {
    return Helpers::Platform::getComputerName(format);
  }
  std::string getIPAddresses() override { return Helpers::Platform::getIPAddresses(); }
  bool isDomainJoined() override { return Helpers::Platform::isDomainJoined(); }
  bool getAdHostNameAndGuid(std::string& dn, std::string& guid) override {
    return Helpers::Platform::getAdHostNameAndGuid(dn, guid);
  }
};
#else
// Until the helpers are part of the build.
class HelpersStatusFacts : public IStatusFacts {
 public:
  std::string getUserName() override { return "unknown_user"; }
  std::string getComputerName() override { return "computer_name_unknown"; }
  std::string getProductVersion() override { return ""; }
  std::string getClientVersion() override { return ""; }
  std::string getInstallerVersion(int) override { return ""; }
  std::string getOsVersion() override { return "6.1"; }
  std::string getReleaseId() override { return ""; }
  int getPlatformType() override { return 0; }
  int getPlatformTypeExtended() override { return 2; }
  bool isWow64() override { return false; }
  std::string getServicePackVersion() override { return ""; }
  std::string getComputerNameEx(int) override { return ""; }
  std::string getIPAddresses() override { return ""; }
  bool isDomainJoined() override { return false; }
  bool getAdHostNameAndGuid(std::string& dn, std::string& guid) override {
    dn.clear();
    guid.clear();
    return true;
  }
};
#endif

}  // namespace

IStatusFacts& PlatformStatusFacts() {
  static HelpersStatusFacts* facts = new HelpersStatusFacts();  // never freed: used until exit
  return *facts;
}
