// The product upgrade: when the update service names a newer product version, the package that
// the update agent downloaded for the named series version is verified, its installer is started
// detached in the package folder with its argument template filled in, and a later poll collects
// the installer's result from the Update subkey, reports it to the agent and to telemetry, tells
// the user, and blocks versions that cannot be installed or failed too often.
// Threads: the scheduler thread only, except the agent's download notification, which only
// queues a check (UpgradeServices::ScheduleCheck must be callable from any thread).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "jelko_handler.h"

namespace corlith {

class SpiUpdate;

// The component packs in the order in which they are always handled: name, answer member and the
// placeholder of the installer's arguments.
struct PackType {
  const char16_t* name;
  const char* pointer;
  const char16_t* placeholder;
};
extern const std::array<PackType, 4> kPackTypes;

// Paths of the downloaded packs of an upgrade, in kPackTypes' order; empty for a pack the answer
// named no URL for.
using UpgradePacks = std::array<std::u16string, 4>;

// What the upgrade needs of the rest of the plug-in: the pack downloads, the installer tool's
// runs, the notification of the user, telemetry and the scheduler.
class UpgradeServices {
 public:
  virtual ~UpgradeServices() = default;
  // The pack of the upgrade (type + "_update.zip" in the work folder), downloaded; empty when the
  // download failed.
  virtual std::u16string DownloadUpgradePack(const std::u16string& type,
                                             const std::u16string& url) = 0;
  virtual void DeleteUpdatePackages() = 0;
  // Runs the program and waits for it (or the plug-in's stop, which counts as a failure); its
  // exit code, 9999 for an empty program path, 1 when it could not start.
  virtual uint32_t RunProcess(const std::u16string& program, const std::u16string& arguments) = 0;
  virtual void NotifyUser() = 0;
  virtual bool TrackProductUpdate(const std::string& installed, uint32_t result,
                                  const std::string& target, const std::u16string& message) = 0;
  virtual void ScheduleCheck(int64_t delaySeconds) = 0;
  virtual void ScheduleFinalize(int64_t delaySeconds) = 0;
  // Called after a successful upgrade: queues a synchronisation.
  virtual void UpdateFinished() = 0;
  // True once the plug-in is being stopped.
  virtual bool Stopping() = 0;
};

// The package folder of a locked series version and its metadata.json.
class UpdatePackage {
 public:
  static constexpr size_t kMaxMetadataBytes = 10485760;

  explicit UpdatePackage(std::u16string folder) : folder_(std::move(folder)) {}

  // Runs the installer tool's "--verify" on the folder; true when it exits with 0.
  bool ValidateSignature(UpgradeServices& services);
  // Reads and parses metadata.json; false (logged) when it cannot be read or is not JSON.
  bool LoadConfig();
  // Parses metadata text as LoadConfig does after reading it.
  bool ParseMetadata(const std::string& text);
  // LoadConfig, then "version" and "config" must equal the expected ones exactly.
  bool ParseConfig(const std::u16string& config, const std::string& version);
  // update.command joined to the package folder; empty (logged) when missing or when it would
  // name something outside the folder.
  std::u16string GetUpdateCommand();
  // update.params; empty (logged) when missing.
  std::u16string GetUpdateParams();

  const std::u16string& folder() const { return folder_; }
  const nlohmann::json& metadata() const { return metadata_; }

 private:
  std::u16string folder_;
  nlohmann::json metadata_;
};

// The command (relative, backslash or slash separated) joined to the folder with its dot segments
// resolved; empty when it is absolute, names a drive or stream, resolves to the folder itself or
// leaves it.
std::u16string ContainedCommandPath(const std::u16string& folder, const std::u16string& command);

// The proxy as the installer may get it: empty (with a level-2 line) when it holds a double
// quote, white space or a control character, which would change the arguments the package wrote.
std::u16string ProxyForInstaller(const std::u16string& proxy);

// Every placeholder of the arguments replaced in one pass (a replacement is never scanned again).
std::u16string ReplacePlaceholders(const std::u16string& params, const UpgradePacks& packs,
                                   const std::u16string& proxy);

// What an installer result means.
struct UpgradeOutcome {
  InstallationState state;
  bool success;       // notify the user and synchronise
  bool countAttempt;  // towards windows.trellan.upgrade.maximum_attempts
  bool block;         // the target version is not tried again
  int level;
  const char16_t* format;  // with the function name and the result
};
UpgradeOutcome OutcomeOf(uint32_t result);

class ProductUpgrade {
 public:
  ProductUpgrade(JelkoHandler& jelko, UpgradeServices& services);
  ProductUpgrade(const ProductUpgrade&) = delete;
  ProductUpgrade& operator=(const ProductUpgrade&) = delete;

  void UpdateProduct(const SpiUpdate& response);
  void LaunchUpdate(const SpiUpdate& response, const UpgradePacks& packs);
  void FinalizeUpdate();

  static bool IsUpdateBlocked(const std::string& version);
  static void SetUpdateBlocked(const std::string& version);
  static bool IsExceededAttempts(uint32_t seriesVersion);
  static void IncrementAttempts(uint32_t seriesVersion);

  bool HoldsLockForTesting() const { return lock_ != nullptr; }

 private:
  // Starts the installer detached in the package folder; its process id, 0 when it did not start
  // (the Win32 error in `error`).
  uint32_t Launch(const std::u16string& command, const std::u16string& arguments,
                  const std::u16string& folder, uint32_t& error);
  void RejectPackage(JelkoHandler::LockedUpdate& lock, const std::string& target,
                     const std::u16string& message);

  JelkoHandler& jelko_;
  UpgradeServices& services_;
  // The lock of the version whose installer runs, kept until it is finalised.
  std::shared_ptr<JelkoHandler::LockedUpdate> lock_;
};

}  // namespace corlith
