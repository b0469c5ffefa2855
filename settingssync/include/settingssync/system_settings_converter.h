// SystemSettingsConverter, the converter of the machine's hive ("S-1-5-18"): its constructor fills
// the definition table (offload scanning, web traffic and browsing protection, real-time scanning,
// exclusions, network isolation, cloud and proxy settings, sensor and e-mail scanning, the
// engine's status and counters, and two registry mirrors), in the order of subscription, of the
// first synchronisation and of dispatch. Its Start also hands the engine the product's name,
// version and tenant, again every minute until all three were written; it computes the engine's
// USB storage mode and the network-isolation controller description from the store.
//
// Thread-safety: as SettingsConverter. Start and the product-information retries run on the
// thread of the plug-in's scheduler only (the flag they share is not guarded); the USB mode and
// the controller description may run on several threads at once and re-read the store each time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settingssync/settings_converter.h"

// The operation a definition of the system table names.
enum class SystemConversion : int {
  kInteger,
  kString,
  kBool,
  kHashLists,
  kEngineIntegerToBool,
  kEngineInteger,
  kEngineListToArray,
  kEngineJson,
  kIsolationDomains,
  kIsolationControllers,
  kScanningModes,
  kBlockingModes,
  kContentTypeRules,
  kActionOnInfection,
  kRealtimeExcludedObjects,
  kManualScanExcludedObjects,
  kExcludedProcesses,
  kExcludedApplications,
  kSenderList,
  kUsbMode,
  kRegistry,
};

class SystemSettingsConverter : public SettingsConverter {
 public:
  static constexpr int64_t kProductInfoRetryMs = 60000;

  // The scheduler runs the product-information retries; null runs none.
  explicit SystemSettingsConverter(Norv::TaskScheduler* scheduler);

  // The base Start, then the product information (with its retries).
  void Start() override;

  // "OperatorId" of SOFTWARE\Norvane\Halvrin; false (logged) when it cannot be read.
  virtual bool getTenantID(uint32_t& tenant);
  // "ProductName" of SOFTWARE\Norvane\Halvrin; empty (logged) when it cannot be read.
  virtual std::u16string getInstalledProductName();
  // The engine's USB storage mode from the device-control switches; the definition only names
  // the store key that triggered the run.
  virtual void convertFromZendraToDeviceControlUsbMode(const SettingDefinition& d);
  virtual void convertFromZendraToNetworkIsolationControllerType();

  // Writes the product information and, until all three values were written, queues itself again
  // on the scheduler.
  void storeProductInfoWithRetry();
  void storeProductInfoInKAVOAPI();
  bool productInfoStored() const { return productInfoStored_; }

  // The operation of each definition, parallel to definitions().
  const std::vector<SystemConversion>& conversionKinds() const { return kinds_; }

  // Name-to-number tables of the web-traffic scanning and browsing-protection modes, and the
  // storage switches' bits in ascending key order.
  static const StringToIntTable& ContentTypeScanningModes();
  static const StringToIntTable& ContentTypeBlockingModes();
  static const std::vector<std::pair<std::u16string, int32_t>>& UsbModeBits();

  void setProductInfoRetryMsForTesting(int64_t ms) { productInfoRetryMs_ = ms; }

 private:
  void add(const std::u16string& storeKey, const std::string& engineKey, int32_t direction,
           SystemConversion kind);
  void addMirror(const std::u16string& storeKey, const std::u16string& registryKeyPath,
                 const std::u16string& registryValueName);
  SettingConversion conversionFor(SystemConversion kind);

  std::vector<SystemConversion> kinds_;
  bool productInfoStored_ = false;  // the scheduler's thread only
  int64_t productInfoRetryMs_ = kProductInfoRetryMs;
};
