#include "win32/path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "file_internal.h"
#include "win32/machine.h"
#include "win32/utf.h"

namespace win32 {
namespace fs = std::filesystem;
namespace detail {
namespace {

constexpr size_t kMaxPathChars = 32767;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

char16_t UpperLetter(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

bool StartsWithFolded(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (FoldCase(text[i]) != FoldCase(prefix[i])) return false;
  return true;
}

// Separators are absent from the list because AppendComponents has already split on them. Refusing
// the colon also rejects names such as a.txt:s.
bool IsValidName(std::u16string_view name) {
  for (char16_t c : name) {
    if (c < 32) return false;
    switch (c) {
      case u'<':
      case u'>':
      case u':':
      case u'"':
      case u'|':
      case u'?':
      case u'*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Adds the components of a relative text to a parsed path, resolving "." and ".." lexically and
// never above the root. Windows drops a single trailing dot of a component and the trailing dots
// and spaces of the last one (unless the path is verbatim).
bool AppendComponents(ParsedPath& path, std::u16string_view rest, bool verbatim) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || IsSeparator(rest[i])) {
      if (i > start) parts.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  path.trailingSeparator = !rest.empty() && IsSeparator(rest.back());
  for (size_t i = 0; i < parts.size(); ++i) {
    std::u16string part(parts[i]);
    bool last = i + 1 == parts.size() && !path.trailingSeparator;
    if (!verbatim && part != u"." && part != u"..") {
      if (last) {
        while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.pop_back();
      } else if (part.size() >= 2 && part.back() == u'.' && part[part.size() - 2] != u'.') {
        part.pop_back();
      }
      if (part.empty()) continue;
    }
    if (part == u".") continue;
    if (part == u"..") {
      if (!path.components.empty()) path.components.pop_back();
      continue;
    }
    if (!IsValidName(part)) {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
    path.components.push_back(std::move(part));
  }
  return true;
}

struct CurrentDirectoryState {
  std::mutex mutex;  // guards path
  std::optional<ParsedPath> path;
};

CurrentDirectoryState& CurrentState() {
  static auto* state = new CurrentDirectoryState;  // never destroyed: used during exit
  return *state;
}

// Starts from \Windows\System32 and lets TOLM_CURRENT_DIRECTORY replace it only when that holds a
// full drive path: c:/work gives drive C with the component work, while C:work is ignored.
ParsedPath DefaultCurrentDirectory() {
  ParsedPath path;
  path.components = {u"Windows", u"System32"};
  if (const char* env = std::getenv("TOLM_CURRENT_DIRECTORY"); env != nullptr && *env != 0) {
    std::u16string text = Utf8ToUtf16(env);
    if (text.size() >= 3 && IsLetter(text[0]) && text[1] == u':' && IsSeparator(text[2])) {
      ParsedPath fromEnv;
      fromEnv.drive = UpperLetter(text[0]);
      // Parsed into a separate value because a refused name leaves the components before it
      // already added.
      if (AppendComponents(fromEnv, std::u16string_view(text).substr(3), false)) path = fromEnv;
    }
  }
  path.trailingSeparator = false;
  return path;
}

// The entry of a folder whose name equals `name` without regard to case.
std::optional<std::string> FindEntryFolded(const fs::path& folder, std::u16string_view name) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view entryName(entry->d_name);
    if (entryName == "." || entryName == "..") continue;
    if (win32::FileNamesEqual(Utf8ToUtf16(entryName), name)) {
      found = std::string(entryName);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// Maps one UTF-16 unit to one unit without consulting the locale, so folding keeps the length,
// which FileNamesEqual relies on when it compares sizes first. Units outside the listed ranges
// come back unchanged.
char16_t FoldCase(char16_t c) {
  if (c < 0x80) return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  if (c == 0xFF) return 0x178;
  // Here the capital is taken to be the even value, so clearing the lowest bit turns 0x101 into
  // 0x100; in the next two ranges it is the odd one, so 0x13A becomes 0x139.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return static_cast<char16_t>(c & ~1u);
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
    return (c & 1u) ? c : static_cast<char16_t>(c - 1);
  // Final sigma 0x3C2 is kept out because subtracting 32 would miss the capital; the next line
  // sends it to 0x3A3, where 0x3C3 also lands.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  return c;
}

std::u16string ParsedPath::ToString(bool withTrailingSeparator) const {
  std::u16string text = unix ? std::u16string(u"\\\\?\\unix") : std::u16string{drive, u':'};
  for (const auto& component : components) {
    text += u'\\';
    text += component;
  }
  // A bare root gets its backslash even when none was asked for, since C: without one would parse
  // as relative to the current directory.
  if (components.empty() || (withTrailingSeparator && trailingSeparator)) text += u'\\';
  return text;
}

std::optional<ParsedPath> ParseWindowsPath(std::u16string_view input) {
  if (input.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  if (input.size() > kMaxPathChars) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return std::nullopt;
  }
  std::u16string_view text = input;
  bool verbatim = false;
  ParsedPath path;
  if (text.size() >= 4 && IsSeparator(text[0]) && IsSeparator(text[1]) &&
      (text[2] == u'?' || text[2] == u'.') && IsSeparator(text[3])) {
    verbatim = text[2] == u'?';
    text.remove_prefix(4);
    if (StartsWithFolded(text, u"unix") && (text.size() == 4 || IsSeparator(text[4]))) {
      path.unix = true;
      if (!AppendComponents(path, text.substr(4), verbatim)) return std::nullopt;
      return path;
    }
    if (StartsWithFolded(text, u"UNC") && (text.size() == 3 || IsSeparator(text[3]))) {
      SetLastError(ERROR_BAD_NETPATH);
      return std::nullopt;
    }
    if (!(text.size() >= 2 && IsLetter(text[0]) && text[1] == u':')) {
      SetLastError(ERROR_INVALID_NAME);
      return std::nullopt;
    }
  } else if (text.size() >= 2 && IsSeparator(text[0]) && IsSeparator(text[1])) {
    SetLastError(ERROR_BAD_NETPATH);
    return std::nullopt;
  }

  ParsedPath current = CurrentDirectoryPath();
  if (text.size() >= 2 && text[1] == u':') {
    if (!IsLetter(text[0])) {
      SetLastError(ERROR_INVALID_DRIVE);
      return std::nullopt;
    }
    path.drive = UpperLetter(text[0]);
    text.remove_prefix(2);
    // "X:name" is relative to the current directory when that is on drive X, else to X's root.
    if ((text.empty() || !IsSeparator(text[0])) && !current.unix && current.drive == path.drive)
      path.components = current.components;
  } else if (IsSeparator(text[0])) {
    // Rooted text keeps the current root but none of its folders: with D:\a current, \x means
    // D:\x.
    path.unix = current.unix;
    path.drive = current.drive;
  } else {
    path = current;
  }
  path.trailingSeparator = false;
  if (!AppendComponents(path, text, verbatim)) return std::nullopt;
  return path;
}

std::optional<fs::path> DriveRoot(const ParsedPath& path) {
  if (path.unix) return fs::path("/");
  fs::path folder = machine::DriveFolder(static_cast<char>(path.drive));
  // Drive C is returned unchecked; other letters exist only when their folder does.
  if (path.drive != u'C') {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return std::nullopt;
    }
  }
  return folder;
}

// Prefers an exact name, then a match without regard to case, and after the first component that
// is not found appends the rest as written without looking at the disk. If only foo exists,
// C:\Foo\New\x becomes foo/New/x below the drive folder and *exists is false.
std::optional<fs::path> ResolvePosix(const ParsedPath& path, bool* exists) {
  auto root = DriveRoot(path);
  if (!root) return std::nullopt;
  fs::path current = *root;
  bool found = true;
  for (const auto& component : path.components) {
    std::string name = Utf16ToUtf8(component);
    // Counts UTF-8 bytes, the unit in which Linux limits names, so a name of 200 two-byte letters
    // is refused.
    if (name.size() > 255) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return std::nullopt;
    }
    if (found) {
      fs::path exact = current / name;
      struct stat st {};
      if (::lstat(exact.c_str(), &st) == 0) {
        current = std::move(exact);
        continue;
      }
      if (errno == ENOENT) {
        if (auto onDisk = FindEntryFolded(current, component)) {
          current /= *onDisk;
          continue;
        }
      }
      found = false;
    }
    current /= name;
  }
  if (exists) *exists = found;
  return current;
}

// The environment is read on the first use only, and not at all if a directory was set before. The
// mutex is not recursive, so DefaultCurrentDirectory must not come back here.
ParsedPath CurrentDirectoryPath() {
  auto& state = CurrentState();
  std::lock_guard lock(state.mutex);
  if (!state.path) state.path = DefaultCurrentDirectory();
  return *state.path;
}

void SetCurrentDirectoryPath(const ParsedPath& path) {
  auto& state = CurrentState();
  std::lock_guard lock(state.mutex);
  state.path = path;
  state.path->trailingSeparator = false;
}

}  // namespace detail

bool FileNamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (detail::FoldCase(a[i]) != detail::FoldCase(b[i])) return false;
  return true;
}

std::optional<std::u16string> FullWindowsPath(std::u16string_view windowsPath) {
  auto parsed = detail::ParseWindowsPath(windowsPath);
  if (!parsed) return std::nullopt;
  return parsed->ToString(true);
}

std::optional<fs::path> ToPosixPath(std::u16string_view windowsPath) {
  auto parsed = detail::ParseWindowsPath(windowsPath);
  if (!parsed) return std::nullopt;
  return detail::ResolvePosix(*parsed);
}

namespace {

// The drive letter and the rest when `path` lies in <root>/drive_<letter>.
std::optional<std::u16string> BelowDrives(const fs::path& path, const fs::path& root) {
  // Compared by component, so a root of /a/b does not match /a/bc.
  auto [rootEnd, pathIt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (rootEnd != root.end() || pathIt == path.end()) return std::nullopt;
  std::string drive = pathIt->string();
  if (drive.size() != 7 || drive.compare(0, 6, "drive_") != 0 || drive[6] < 'a' || drive[6] > 'z')
    return std::nullopt;
  std::u16string text{static_cast<char16_t>(drive[6] - 'a' + 'A'), u':'};
  bool any = false;
  for (++pathIt; pathIt != path.end(); ++pathIt) {
    if (pathIt->empty()) continue;
    text += u'\\';
    text += Utf8ToUtf16(pathIt->string());
    any = true;
  }
  if (!any) text += u'\\';
  return text;
}

// A trailing slash leaves an empty last component after normalising, which would make a root fail
// to match its own children. The bare / has no relative part and is kept.
fs::path WithoutTrailingEmpty(fs::path path) {
  path = path.lexically_normal();
  if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
  return path;
}

}  // namespace

std::u16string ToWindowsPath(const fs::path& posixPath) {
  std::error_code ec;
  fs::path path = WithoutTrailingEmpty(fs::absolute(posixPath, ec));
  fs::path root = WithoutTrailingEmpty(machine::Root());
  if (auto text = BelowDrives(path, root)) return *text;
  // The root may be reached through a symbolic link (a temporary folder, for one).
  fs::path canonicalRoot = fs::weakly_canonical(root, ec);
  // weakly_canonical accepts paths whose last parts do not exist yet, so files about to be created
  // are translated too.
  if (!ec) {
    fs::path canonicalPath = fs::weakly_canonical(path, ec);
    if (!ec)
      if (auto text =
              BelowDrives(WithoutTrailingEmpty(canonicalPath), WithoutTrailingEmpty(canonicalRoot)))
        return *text;
  }
  std::u16string text = u"\\\\?\\unix";
  bool any = false;
  for (const auto& part : path.relative_path()) {
    if (part.empty()) continue;
    text += u'\\';
    text += Utf8ToUtf16(part.string());
    any = true;
  }
  if (!any) text += u'\\';
  return text;
}

// Text starting with a backslash or a drive letter and colon passes through untouched. The rest is
// taken as POSIX: sub\f becomes sub/f and is made absolute against the process's POSIX working
// folder, not against CurrentDirectoryPath.
std::u16string PathFromCommandLine(std::u16string_view argument) {
  if (argument.empty()) return std::u16string(argument);
  bool windowsForm = argument[0] == u'\\';
  bool withDrive = argument.size() >= 2 && detail::IsLetter(argument[0]) && argument[1] == u':';
  if (windowsForm || withDrive) return std::u16string(argument);
  std::u16string posix(argument);
  std::replace(posix.begin(), posix.end(), u'\\', u'/');
  return ToWindowsPath(fs::path(Utf16ToUtf8(posix)));
}

std::u16string CurrentDirectory() { return detail::CurrentDirectoryPath().ToString(); }

}  // namespace win32
