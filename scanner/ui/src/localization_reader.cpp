/*
 * Opens one customization handle and looks texts up through it until the destructor releases it.
 * Initialize must succeed first: it binds the library by way of ReaderInitialize, and the lookup
 * and the release call the library only while a handle is held, so they never run unbound. A
 * lookup converts Qt strings to UTF-16 for the library and copies the answer back into a QString.
 */
#include "scanner/ui/localization_reader.h"

#include <string>

#include "brenlow/customization_reader.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"

namespace tavrel::brenlow {

NORV_DELAY_LOAD_LIBRARY(kBrenlow, "Brenlow.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBrenlow, void(), TOLMCustomizationReader_InitializeDelayLoading);
NORV_DELAY_IMPORT(kBrenlow, int(int, TOLMCustomizationReaderHandle*),
                  TOLMCustomizationReader_Initialize);
NORV_DELAY_IMPORT(kBrenlow,
                  const char16_t*(TOLMCustomizationReaderHandle, const char16_t*, const char16_t*),
                  TOLMCustomizationReader_GetString);
NORV_DELAY_IMPORT(kBrenlow, int(TOLMCustomizationReaderHandle*), TOLMCustomizationReader_Release);

}  // namespace tavrel::brenlow

namespace {

// The family whose delay-load map names the customization reader.
constexpr int kBrenlowFamily = 100;
// What ReaderInitialize gives when the reader itself cannot be bound.
constexpr int kReaderNotLoaded = -1;

// Copies exactly size() UTF-16 units, and the copy ends in a NUL of its own, which the library's
// pointer arguments need.
std::u16string Wide(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()),
                        static_cast<size_t>(text.size()));
}

}  // namespace

LocalizationReaderTOLMCustomization::LocalizationReaderTOLMCustomization() = default;

LocalizationReaderTOLMCustomization::~LocalizationReaderTOLMCustomization() {
  if (handle_ != nullptr) {
    // Within a destructor a virtual call resolves to this class's own version, so an override of
    // ReaderRelease in a derived class is not reached from here.
    ReaderRelease(&handle_);
    handle_ = nullptr;
  }
}

bool LocalizationReaderTOLMCustomization::Initialize() {
  constexpr const char* kFunction = "LocalizationReaderTOLMCustomization::Initialize";
  if (handle_ != nullptr) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: multiple init", kFunction);
    return false;
  }
  int result = ReaderInitialize(kCustomizationMode, &handle_);
  // Both conditions are needed: a result of 0 with no handle is a failure too, and then the log
  // line below shows 0.
  if (result == 0 && handle_ != nullptr) return true;
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: failed to init as %d", kFunction, result);
  // Whatever a failed call left in the handle is dropped, so the destructor does not release it
  // and a later Initialize can try again.
  handle_ = nullptr;
  return false;
}

QString LocalizationReaderTOLMCustomization::GetLocalizationString(const QString& name,
                                                                   const QString& section) {
  if (handle_ == nullptr) return QString();
  // Only the first "@" goes: "@Localization\AntiVirus" becomes "Localization\AntiVirus", and a
  // section without one passes unchanged.
  QString plainSection = section.startsWith(QLatin1Char('@')) ? section.mid(1) : section;
  std::u16string wideSection = Wide(plainSection);
  std::u16string wideName = Wide(name);
  // The two wide strings are named locals because their buffers must outlive this call.
  const char16_t* text = ReaderGetString(handle_, wideSection.c_str(), wideName.c_str());
  if (text == nullptr) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Not found %s in %s",
                       "LocalizationReaderTOLMCustomization::GetLocalizationString",
                       name.toUtf8().constData(), plainSection.toUtf8().constData());
    return QString();
  }
  // Reads up to the terminating NUL and copies, so the caller's text does not depend on the
  // library's buffer.
  return QString::fromUtf16(text);
}

QString LocalizationReaderTOLMCustomization::GetLocalizationString(const QString& name,
                                                                   const QString& section,
                                                                   const QString& fallback) {
  return QString();
}

int LocalizationReaderTOLMCustomization::ReaderInitialize(int mode,
                                                          TOLMCustomizationReaderHandle* handle) {
  // The binding must come before the first reader call. When it fails, the handle is left
  // untouched and the non-zero result makes Initialize report failure.
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(kBrenlowFamily,
                       tavrel::brenlow::TOLMCustomizationReader_InitializeDelayLoading,
                       &error) != 0)
    return kReaderNotLoaded;
  return tavrel::brenlow::TOLMCustomizationReader_Initialize(mode, handle);
}

int LocalizationReaderTOLMCustomization::ReaderRelease(TOLMCustomizationReaderHandle* handle) {
  return tavrel::brenlow::TOLMCustomizationReader_Release(handle);
}

const char16_t* LocalizationReaderTOLMCustomization::ReaderGetString(
    TOLMCustomizationReaderHandle handle, const char16_t* section, const char16_t* name) {
  return tavrel::brenlow::TOLMCustomizationReader_GetString(handle, section, name);
}
