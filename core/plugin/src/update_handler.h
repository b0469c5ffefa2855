// UpdateHandler keeps the installation current: on a schedule it asks the update service which
// configuration, component packs and product version belong to the installation, writes the
// answer to "update.json", records changed configuration values and hands over to the pack
// update or the product upgrade.
// Threads: everything runs on the plug-in's scheduler thread; the stop event is the only thing
// another thread touches (PluginStop sets it, which ends a request in flight).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "jelko_handler.h"
#include "latebound_packages.h"
#include "norv/http_request.h"
#include "norv/task_scheduler.h"
#include "upgrade.h"
#include "win32/base.h"

namespace corlith {

// The parameters of one check, read fresh before each request.
struct SpiRequest {
  std::u16string provisioningGroup;
  int32_t updateVersion = 0;
  uint32_t operatorId = 0;
  uint32_t productId = 0;
};

// One answer of the update service.
class SpiUpdate {
 public:
  struct Impl {
    bool valid = false;
    std::u16string language;
    nlohmann::json document;

    void Parse(const std::string& text);
    std::string GetString(const char* pointer) const;
    uint32_t GetUInt(const char* pointer) const;
    std::u16string GetWString(const char* pointer) const;
    // With every "%LANG%" replaced by the language.
    std::u16string GetUrl(const char* pointer) const;
  };

  explicit SpiUpdate(std::u16string language);
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class UpdateHandler {
 public:
  UpdateHandler(HANDLE stopEvent, std::shared_ptr<Norv::TaskScheduler> scheduler,
                std::function<void()> onProductIdChanged, std::function<void()> onUpdateFinished,
                const JelkoApi& jelkoApi = BoundJelkoApi());
  virtual ~UpdateHandler();
  UpdateHandler(const UpdateHandler&) = delete;
  UpdateHandler& operator=(const UpdateHandler&) = delete;

  // Queues the task "UpdateCheck" (seconds); at most one is queued, the earlier due time stays.
  void ScheduleCheck(int64_t delaySeconds, int64_t extraSeconds);
  void ScheduleFinalize(int64_t delaySeconds);

  virtual void CheckNow();
  virtual void CheckFromServer();
  virtual void HandleUpdateResponse(const SpiUpdate& response, const SpiRequest& request);
  virtual bool ValidateAndUpdateConfig(const SpiUpdate& response, const SpiRequest& request);
  // The component packs and the product upgrade.
  virtual void UpdateLatebounds(const SpiUpdate& response);
  virtual void UpdateProduct(const SpiUpdate& response);
  virtual void FinalizeUpdate();
  // The upgrade on the stored answer, when it is a valid one.
  virtual void TryBeginUpdate();
  virtual std::u16string BuildUpdateUrl(const SpiRequest& request);
  virtual void WriteResponseToDisk(const std::string& text);
  virtual void HandleAdminProvisioningGroup();

  SpiRequest ReadRequest();
  JelkoHandler& Jelko() { return *jelko_; }
  // The component packs; the product upgrade downloads its packs through them too.
  LateboundPackages& Packages() { return *packages_; }
  // Any thread: ends a pack download in flight (the stop event ends an installer wait).
  void CancelDownloads() { packages_->CancelDownloads(); }
  const std::u16string& WorkFolder() const { return workFolder_; }
  uint32_t FailureCountForTesting() const { return failureCount_; }

 private:
  int32_t PollInterval();

  std::shared_ptr<Norv::TaskScheduler> scheduler_;
  HANDLE stopEvent_;
  std::function<void()> onProductIdChanged_;
  std::function<void()> onUpdateFinished_;
  std::unique_ptr<JelkoHandler> jelko_;
  std::unique_ptr<LateboundPackages> packages_;
  std::unique_ptr<UpgradeServices> upgradeServices_;
  std::unique_ptr<ProductUpgrade> upgrade_;  // uses jelko_, packages_ and upgradeServices_
  HINTERNET session_ = nullptr;
  uint32_t failureCount_ = 0;
  std::u16string workFolder_;
  SpiUpdate storedResponse_{u"xx"};
};

// The query value percent-encoded, RFC 3986's unreserved characters kept.
std::string PercentEncode(const std::string& value);

}  // namespace corlith
