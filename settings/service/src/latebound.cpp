#include "latebound.h"

#include "norv/logging/log.h"
#include "norv/path.h"
#include "norv/win32_registry.h"

namespace Latebound {
namespace {

constexpr char16_t kLateboundKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Latebound";

std::u16string JoinPart(const std::u16string& left, const std::u16string& right) {
  if (left.empty() || left.back() == u'\\') return left + right;
  return left + u"\\" + right;
}

}  // namespace

std::u16string GetLateboundBaseFile(const std::u16string& product) {
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  std::u16string root;
  int error = 0;
  if (!registry.ReadString(std::u16string(kLateboundKey), std::u16string(u"LateboundPath"), root,
                           &error)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to read LateboundTargetDir: %d",
                       u"Latebound::GetLateboundBaseFile", error);
    return {};
  }
  std::u16string path =
      JoinPart(JoinPart(JoinPart(root, u"100"), u"settings"), product + u".zendra");
  if (!NorvPath::IsFile(path)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Not found: '%s'", u"Latebound::GetLateboundBaseFile",
                       path.c_str());
    return {};
  }
  return path;
}

}  // namespace Latebound
