/*
 * Serves customised texts and style constants through functions of Brenlow.dll that are imported
 * on delay. LoadReader loads the library, OpenReader then produces a reader handle, and a
 * CustomizationTexts built on that handle passes lookups on to it and releases it at the end. A
 * failed lookup yields a substitute string, not an error.
 */
#include "norvui/customization_texts.h"

#include "norv/delay_load.h"

namespace norvui_brenlow {

NORV_DELAY_LOAD_LIBRARY(kBrenlow, "Brenlow.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBrenlow, void(), TOLMCustomizationReader_InitializeDelayLoading);
NORV_DELAY_IMPORT(kBrenlow, int(int, TOLMCustomizationReaderHandle*),
                  TOLMCustomizationReader_Initialize);
NORV_DELAY_IMPORT(kBrenlow,
                  const char16_t*(TOLMCustomizationReaderHandle, const char16_t*, const char16_t*),
                  TOLMCustomizationReader_GetString);
NORV_DELAY_IMPORT(kBrenlow, const char16_t*(TOLMCustomizationReaderHandle, const char16_t*),
                  TOLMCustomizationReader_GetStyleConstant);
NORV_DELAY_IMPORT(kBrenlow, int(TOLMCustomizationReaderHandle*), TOLMCustomizationReader_Release);

}  // namespace norvui_brenlow

namespace {
constexpr int kProductFamily = 100;
}

int CustomizationTexts::LoadReader() {
  DelayLoadErrorInfo error{};
  return DelayLoadLibrary(kProductFamily,
                          norvui_brenlow::TOLMCustomizationReader_InitializeDelayLoading, &error);
}

int CustomizationTexts::OpenReader(TOLMCustomizationReaderHandle* handle) {
  if (handle == nullptr) return 87;
  *handle = nullptr;
  const int result = norvui_brenlow::TOLMCustomizationReader_Initialize(kProductFamily, handle);
  // A call that fails may already have written to the handle, so a nonzero result comes with a
  // null one.
  if (result != 0) *handle = nullptr;
  return result;
}

CustomizationTexts::CustomizationTexts(TOLMCustomizationReaderHandle handle) : handle_(handle) {}

CustomizationTexts::~CustomizationTexts() {
  // The object owns the handle passed to its constructor; null means there is no reader.
  if (handle_ != nullptr) norvui_brenlow::TOLMCustomizationReader_Release(&handle_);
}

std::u16string CustomizationTexts::GetText(const std::u16string& section,
                                           const std::u16string& key) const {
  if (handle_ != nullptr) {
    const char16_t* text =
        norvui_brenlow::TOLMCustomizationReader_GetString(handle_, section.c_str(), key.c_str());
    if (text != nullptr) return text;
  }
  // Without a reader or a text, the key itself is shown behind a marker: "Title" becomes "►Title".
  return u"\u25BA" + key;
}

std::u16string CustomizationTexts::GetStyleConstant(const std::u16string& name) const {
  if (handle_ == nullptr) return {};
  const char16_t* value =
      norvui_brenlow::TOLMCustomizationReader_GetStyleConstant(handle_, name.c_str());
  // A missing constant gives an empty string, with no marker as in GetText.
  return value != nullptr ? std::u16string(value) : std::u16string();
}
