// UpdateNotifier tells the user about a finished product upgrade: it writes the update page from
// the template that the installation's customization names, shows a flyer linking to it in the
// active user sessions and adds a "product_updated" event to every user's event history. Texts
// come from the customization reader. Every failure ends the notification quietly apart from its
// log line.
// Threads: not thread-safe; made, used and destroyed on the plug-in's scheduler thread.
#pragma once

#include <memory>
#include <string>

#include "brenlow/customization_reader.h"

namespace corlith {

// The installation's customization of family 100, open for the reader's life.
class CustomizationReader {
 public:
  CustomizationReader();
  ~CustomizationReader();
  CustomizationReader(const CustomizationReader&) = delete;
  CustomizationReader& operator=(const CustomizationReader&) = delete;

  // The text, or U+25BA followed by the key when there is none (or no customization).
  std::u16string GetText(const std::u16string& section, const std::u16string& key) const;
  // The text, or empty.
  std::u16string GetTextOrEmpty(const std::u16string& section, const std::u16string& key) const;
  // The constant's value, or empty.
  std::u16string GetStyleConstant(const std::u16string& name) const;

 private:
  TOLMCustomizationReaderHandle handle_ = nullptr;  // null when the reader failed to initialise
};

class UpdateNotifier {
 public:
  UpdateNotifier();
  virtual ~UpdateNotifier();
  UpdateNotifier(const UpdateNotifier&) = delete;
  UpdateNotifier& operator=(const UpdateNotifier&) = delete;

  // Notifies the user when the installer changed the friendly version (the copy taken at the
  // launch against the one of the main key now); 0.
  int NotifyUser();
  // The "file:///" URL (UTF-8) of the page written from the template, or empty.
  virtual std::string PrepareMessage();
  virtual bool ShowFlyer(const std::u16string& version, const std::string& url);
  virtual bool AddEvent(const std::u16string& version, const std::string& url);
  // Writes a new file (never over an existing one); false, logged, when that fails.
  virtual bool WriteFileContent(const std::u16string& path, const std::string& bytes);
  // Loads the customization reader, the flyer library and the events library; false, logged, at
  // the first that fails.
  virtual bool DelayLoadLibraries();

 protected:
  // The reader NotifyUser made, or a new one.
  CustomizationReader& Reader();

 private:
  std::unique_ptr<CustomizationReader> reader_;
};

}  // namespace corlith
