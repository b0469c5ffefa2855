// The customization reader's handle for the alert plug-in.
#include "cust_loc_provider.h"

#include "brenlow_imports.h"
#include "norv/logging/log_message.h"

namespace {

namespace brenlow = norv::alerts::brenlow;

constexpr int kCustLocFamily = 100;
// The alert plug-in's own customization family; the reader falls back to the product's.
constexpr int kCustomizationFamily = 130;

}  // namespace

CustLocProvider::CustLocProvider() : private_(std::make_unique<Private>()) {}

CustLocProvider::~CustLocProvider() = default;

TOLMCustomizationReaderHandle CustLocProvider::GetHandle() { return private_->GetHandle(); }

CustLocProvider::Private::~Private() {
  if (initialised_) brenlow::TOLMCustomizationReader_Release(&handle_);
}

TOLMCustomizationReaderHandle CustLocProvider::Private::GetHandle() {
  constexpr const char16_t* kFunction = u"CustLocProvider::Private::GetHandle";
  if (initialised_) return handle_;
  DelayLoadErrorInfo error{};
  if (int code = DelayLoadLibrary(kCustLocFamily,
                                  brenlow::TOLMCustomizationReader_InitializeDelayLoading, &error);
      code != 0) {
    norv::logging::LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "Failed to delay load cust reader! Error: " << code;
    return nullptr;
  }
  if (int result = brenlow::TOLMCustomizationReader_Initialize(kCustomizationFamily, &handle_);
      result != 0) {
    // 2: the machine has no customization, and the built-in texts apply.
    norv::logging::LogMessage(result == 2 ? NORV_TOLM_LOG_INFO : NORV_TOLM_LOG_ERROR, kFunction)
        << "Failed to initialize customization reader: " << result;
    handle_ = nullptr;
    return nullptr;
  }
  initialised_ = true;
  return handle_;
}
