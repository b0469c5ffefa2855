#include "latebound.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "norv/logging/log.h"
#include "norv/path.h"
#include "norv/win32_registry.h"
#include "win32/path.h"
#include "win32/trusted_folder.h"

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
  // The base document becomes the machine's settings: only a file that no other account could
  // have written or changed, in folders of which the same holds, is taken. Since nobody else can
  // change anything on the way, the name read later leads to the file looked at here.
  std::string refusal;
  std::optional<std::filesystem::path> posix = win32::ToPosixPath(path);
  int fd = posix ? win32::trusted::OpenTrustedFile(*posix, &refusal) : -1;
  if (fd < 0) {
    if (refusal.empty()) refusal = std::strerror(posix ? errno : ENOENT);
    NorvTolmLog_PrintW(kLevelError, u"%s: Refusing '%s': %hs", u"Latebound::GetLateboundBaseFile",
                       path.c_str(), refusal.c_str());
    return {};
  }
  ::close(fd);
  return path;
}

}  // namespace Latebound
