// CustomizationTexts: the texts, colours and image paths a dialog reads from the customization
// reader (Brenlow, product family 100). One per dialog or program run; not thread-safe.
#pragma once

#include <string>

#include "brenlow/customization_reader.h"

class CustomizationTexts {
 public:
  // Binds the reader library (delay-load family 100); 0, or the delay loader's code.
  static int LoadReader();
  // A reader handle of family 100 in *handle; 0, or the reader's code (*handle null then).
  static int OpenReader(TOLMCustomizationReaderHandle* handle);

  // Takes ownership of the handle (may be null): it is released at destruction.
  explicit CustomizationTexts(TOLMCustomizationReaderHandle handle);
  ~CustomizationTexts();
  CustomizationTexts(const CustomizationTexts&) = delete;
  CustomizationTexts& operator=(const CustomizationTexts&) = delete;

  // The reader's text, or U+25BA followed by the key when there is no reader or no such text.
  std::u16string GetText(const std::u16string& section, const std::u16string& key) const;
  // The reader's value of a style constant, or empty.
  std::u16string GetStyleConstant(const std::u16string& name) const;

 private:
  TOLMCustomizationReaderHandle handle_;
};
