// Drovik: the status handler that the software updater loads while it deploys patches. Each
// status call becomes one status event, sent to the status channel; an event that cannot be sent
// is kept in the patch storage. The storage's "finished" flag follows the updater's hold on the
// handler. The library owns no thread: everything runs on the updater's calling threads.
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "norv/legacy/logging.h"
#include "norv/legacy/registry.h"
#include "norv/legacy/startup_header.h"
#include "norv/logging/log.h"
#include "trabo/deploy_status_handler.h"
#include "trabo/patch_registry_storage.h"
#include "trabo/status_record.h"
#include "trabo/status_reporter.h"

namespace norv::trabo::handler {
namespace {

namespace sd = STDeployment::DeploymentStatusHandler;
using common::Type;

// Opens the library's log and writes its header lines when the library is loaded; closes it when
// the library is unloaded. The header's version is the library's own file version (none here).
__attribute__((constructor)) void openLibraryLog() {
  NorvTolmLog_OpenW(u"trabo", u"Drovik", NORV_TOLM_LOG_INFO, 0);
  try {
    const std::string version = logging::startup_header::getModuleVersion();
    const std::string lines[] = {logging::startup_header::getModuleFileInfo(version),
                                 logging::startup_header::getStartProcessInfo()};
    for (const std::string& line : lines)
      NorvTolmLog_PrintA(NORV_TOLM_LOG_INFO, "* %s", line.c_str());
  } catch (const std::exception& error) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_INFO, "!!! Failure to add additional headers: %s",
                       error.what());
  }
}

__attribute__((destructor)) void closeLibraryLog() { NorvTolmLog_Close(); }

class DeployStatus final : public sd::IDeployStatus92 {
 public:
  DeployStatus(std::shared_ptr<StatusReporter> reporter,
               std::shared_ptr<registry::Registry> registry)
      : reporter(std::move(reporter)),
        registry(std::move(registry)),
        storage(std::make_shared<common::PatchRegistryStorage>(this->registry)) {}
  virtual ~DeployStatus() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_INVALIDARG;
    if (iid != sd::IID_IDeployStatus92 && iid != IID_IUnknown) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<sd::IDeployStatus92*>(this);
    AddRef();
    storage->reportInstallationFinished(false);
    return S_OK;
  }

  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(references.fetch_add(1) + 1);
  }

  ULONG STDMETHODCALLTYPE Release() override {
    const int32_t left = references.fetch_sub(1) - 1;
    if (left == 0) {
      storage->reportInstallationFinished(true);
      delete this;
    }
    return static_cast<ULONG>(left);
  }

  HRESULT STDMETHODCALLTYPE OfflinePatchStatus(const sd::PatchStatus* status) override {
    return reportStatus(Type::OfflinePatchStatus, status, nullptr);
  }
  HRESULT STDMETHODCALLTYPE
  OfflinePatchStatusReturnCode(const sd::PatchStatusReturnCode* status) override {
    return reportStatus(Type::OfflinePatchStatusReturnCode, status, nullptr);
  }
  HRESULT STDMETHODCALLTYPE OfflineMachineStatus(const sd::MachineStatus* status) override {
    return reportStatus(Type::OfflineMachineStatus, status, nullptr);
  }
  HRESULT STDMETHODCALLTYPE
  OfflineMachineStatusReturnCode(const sd::MachineStatusReturnCode* status) override {
    return reportStatus(Type::OfflineMachineStatusReturnCode, status, nullptr);
  }
  HRESULT STDMETHODCALLTYPE OnlinePatchStatus(const char16_t* trackingUri,
                                              const sd::PatchStatus* status) override {
    return reportStatus(Type::OnlinePatchStatus, status, trackingUri);
  }
  HRESULT STDMETHODCALLTYPE OnlinePatchStatusReturnCode(
      const char16_t* trackingUri, const sd::PatchStatusReturnCode* status) override {
    return reportStatus(Type::OnlinePatchStatusReturnCode, status, trackingUri);
  }
  HRESULT STDMETHODCALLTYPE OnlineMachineStatus(const char16_t* trackingUri,
                                                const sd::MachineStatus* status) override {
    return reportStatus(Type::OnlineMachineStatus, status, trackingUri);
  }
  HRESULT STDMETHODCALLTYPE OnlineMachineStatusReturnCode(
      const char16_t* trackingUri, const sd::MachineStatusReturnCode* status) override {
    return reportStatus(Type::OnlineMachineStatusReturnCode, status, trackingUri);
  }
  HRESULT STDMETHODCALLTYPE ExternalRebootRequest() override {
    return reportStatus(Type::ExternalRebootRequest, nullptr, nullptr);
  }

 private:
  // No exception reaches the updater: a send that throws counts as a failed one and the record
  // is kept; a record that cannot be made (a null structure) is one error line.
  HRESULT reportStatus(Type type, const void* structure, const char16_t* trackingUri) noexcept {
    try {
      const common::StatusRecord record = common::makeStatusRecord(type, structure, trackingUri);
      bool sent = false;
      try {
        sent = reporter->report(record);
      } catch (const std::exception& error) {
        NORV_LOG(logging::kError) << "Failed to send an event data: " << error.what();
      }
      if (!sent) storage->addPatchState(record);
    } catch (const std::exception& error) {
      NORV_LOG(logging::kError) << "Failed to report a status of type "
                                << static_cast<uint32_t>(type) << ": " << error.what();
    } catch (...) {
      NORV_LOG(logging::kError) << "Failed to report a status of type "
                                << static_cast<uint32_t>(type);
    }
    return S_OK;
  }

  std::atomic<int32_t> references{0};
  std::shared_ptr<StatusReporter> reporter;
  std::shared_ptr<registry::Registry> registry;
  std::shared_ptr<common::PatchRegistryStorage> storage;
};

}  // namespace
}  // namespace norv::trabo::handler

extern "C" __attribute__((visibility("default"))) HRESULT CreateDeployStatusHandler(REFIID iid,
                                                                                    void** object) {
  using namespace norv;
  if (object == nullptr) {
    NORV_LOG(logging::kError) << "Null argument passed to CreateStatusHandler.";
    return E_INVALIDARG;
  }
  try {
    auto registry =
        std::make_shared<registry::Registry>(std::make_shared<registry::details::Win32Registry>());
    auto reporter = std::make_shared<trabo::handler::StatusReporter>();
    auto* handler = new trabo::handler::DeployStatus(reporter, registry);
    const HRESULT result = handler->QueryInterface(iid, object);
    if (result != S_OK) delete handler;
    return result;
  } catch (const std::exception& error) {
    *object = nullptr;
    NORV_LOG(logging::kError) << "Failed to create the status handler: " << error.what();
    return E_OUTOFMEMORY;
  }
}
