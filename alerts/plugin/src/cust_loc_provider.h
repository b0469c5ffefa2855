// The plug-in's access to the customization reader (Brenlow, bound through the delay-load map of
// family 100): a handle opened at first use for the plug-in's customization family and released
// with the object. Not thread-safe; one thread at a time uses an object.
#pragma once

#include <memory>

#include "brenlow/customization_reader.h"

class CustLocProvider {
 public:
  class Private;

  CustLocProvider();
  ~CustLocProvider();
  CustLocProvider(const CustLocProvider&) = delete;
  CustLocProvider& operator=(const CustLocProvider&) = delete;

  // The reader's handle, opened on the first call that can; null (logged) while the reader
  // cannot be loaded or opened, and tried again at the next call.
  TOLMCustomizationReaderHandle GetHandle();

 private:
  std::unique_ptr<Private> private_;
};

class CustLocProvider::Private {
 public:
  ~Private();
  TOLMCustomizationReaderHandle GetHandle();

 private:
  TOLMCustomizationReaderHandle handle_ = nullptr;
  bool initialised_ = false;
};
