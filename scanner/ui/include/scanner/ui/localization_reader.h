// Localised texts of the scanner's reports, read from the product's customization through the
// customization reader Brenlow (bound through the delay-load map at the first initialisation).
// Not thread-safe; the application state makes, uses and destroys one reader per report.
#pragma once

#include <QString>

struct TOLMCustomizationReader;
using TOLMCustomizationReaderHandle = TOLMCustomizationReader*;

class ILocalizationReader {
 public:
  virtual ~ILocalizationReader() = default;
  virtual QString GetLocalizationString(const QString& name, const QString& section) = 0;
  virtual QString GetLocalizationString(const QString& name, const QString& section,
                                        const QString& fallback) = 0;
};

class LocalizationReaderTOLMCustomization : public ILocalizationReader {
 public:
  // The customization family whose texts the scanner reads.
  static constexpr int kCustomizationMode = 200;

  LocalizationReaderTOLMCustomization();
  ~LocalizationReaderTOLMCustomization() override;
  LocalizationReaderTOLMCustomization(const LocalizationReaderTOLMCustomization&) = delete;
  LocalizationReaderTOLMCustomization& operator=(const LocalizationReaderTOLMCustomization&) =
      delete;

  // Opens the customization; false when a handle is held already (it stays) or the reader
  // cannot be opened (no customization, or no Brenlow).
  bool Initialize();
  // The text of `name` in `section` (one leading "@" of the section dropped); empty without a
  // handle or when the customization has no such text.
  QString GetLocalizationString(const QString& name, const QString& section) override;
  // Not used by the scanner: always empty.
  QString GetLocalizationString(const QString& name, const QString& section,
                                const QString& fallback) override;
  virtual int Reserved() { return 0; }

 protected:
  // The reader's three calls, with Brenlow's arguments.
  virtual int ReaderInitialize(int mode, TOLMCustomizationReaderHandle* handle);
  virtual int ReaderRelease(TOLMCustomizationReaderHandle* handle);
  virtual const char16_t* ReaderGetString(TOLMCustomizationReaderHandle handle,
                                          const char16_t* section, const char16_t* name);

 private:
  TOLMCustomizationReaderHandle handle_ = nullptr;
};
