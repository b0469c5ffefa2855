// The plug-in's facts for the parser and the status: its system-information helpers.
#include "status_facts.h"

#include "system_info.h"

namespace {

// Answers the status monitor's and the parser's questions about the computer by passing each call
// on to Helpers, its Platform part or its Windows API wrapper. Nothing is cached here, so a
// repeated question costs a fresh helper call, and all callers of PlatformStatusFacts share one
// object.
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
    // The product type is read only after the helper reports success; a failed query gives the 0
    // that the interface documents for an unavailable version.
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

}  // namespace

// The object is built on the first call; if several threads arrive at once, C++ lets one build it
// while the others wait.
IStatusFacts& PlatformStatusFacts() {
  // No state, so nothing to release when the plug-in is unloaded.
  static HelpersStatusFacts facts;
  return facts;
}
