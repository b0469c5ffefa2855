// File and mutex names of the logs.
#include "norv/logging/log_names.h"

namespace NorvTolmLogging {

// The root is taken as it stands, so it should not end in a backslash.
std::u16string MakerFolder(std::u16string_view root) {
  std::u16string folder(root);
  folder += u"\\Norvane";
  return folder;
}

std::u16string ProductLogFolder(std::u16string_view root, std::u16string_view product) {
  std::u16string folder = MakerFolder(root);
  folder += u"\\Log\\";
  folder += product;
  return folder;
}

// Index 0 is the plain name: "app" gives "app.log", and index 2 gives "app.2.log". An empty base
// name yields an empty result, never a bare ".log".
std::u16string LogFileName(std::u16string_view baseName, unsigned index) {
  if (baseName.empty()) return std::u16string();
  std::u16string name(baseName);
  if (index > 0) {
    name += u'.';
    std::string digits = std::to_string(index);
    name.append(digits.begin(), digits.end());
  }
  name += u".log";
  return name;
}

std::u16string LogMutexName(std::u16string_view name, bool local) {
  std::u16string result = local ? u"Local\\NorvTolmLogging_" : u"Global\\NorvTolmLogging_";
  size_t prefix = result.size();
  result += name;
  // Starts after the prefix because its backslash must stay: it separates the namespace, and a
  // kernel object name may hold no other. "C:\a" becomes "Global\NorvTolmLogging_C:_a".
  for (size_t i = prefix; i < result.size(); ++i) {
    if (result[i] == u'\\') result[i] = u'_';
  }
  return result;
}

}  // namespace NorvTolmLogging
