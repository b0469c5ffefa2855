// What the legacy engine-event parser and the status monitor ask of the computer: the logged-on
// user, the computer names, versions, the operating system and the directory identity. The
// plug-in's implementation forwards to its system-information helpers; tests hand in their own.
// Texts are UTF-8. Implementations are called from any thread and keep no state.
#pragma once

#include <cstdint>
#include <string>

class IStatusFacts {
 public:
  virtual ~IStatusFacts() = default;

  virtual std::string getUserName() = 0;
  virtual std::string getComputerName() = 0;
  virtual std::string getProductVersion() = 0;
  virtual std::string getClientVersion() = 0;
  virtual std::string getInstallerVersion(int productId) = 0;
  virtual std::string getOsVersion() = 0;
  virtual std::string getReleaseId() = 0;
  // The product-type byte of the operating system's version record; 0 when it is unavailable.
  virtual int getPlatformType() = 0;
  virtual int getPlatformTypeExtended() = 0;
  // True when the process runs under 32-bit emulation on a 64-bit system.
  virtual bool isWow64() = 0;
  virtual std::string getServicePackVersion() = 0;
  // The computer name in a GetComputerNameEx format (4 NetBIOS, 7 DNS); empty on failure.
  virtual std::string getComputerNameEx(int format) = 0;
  virtual std::string getIPAddresses() = 0;
  virtual bool isDomainJoined() = 0;
  // False when the directory cannot be asked; both outputs empty outside a domain.
  virtual bool getAdHostNameAndGuid(std::string& dn, std::string& guid) = 0;
};

// The plug-in's facts: the system-information helpers. One object per module.
IStatusFacts& PlatformStatusFacts();
