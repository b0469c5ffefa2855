// Folder listings: FindFirstFileW, FindNextFileW, FindClose.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "file_internal.h"
#include "handles.h"
#include "win32/file.h"
#include "win32/utf.h"

namespace win32::detail {
namespace fs = std::filesystem;
namespace {

// A snapshot of the matching entries, taken when the search starts.
class FindObject : public KernelObject {
 public:
  std::mutex mutex;  // guards next
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

bool HasWildcards(std::u16string_view pattern) {
  return pattern.find_first_of(u"*?") != std::u16string_view::npos;
}

// "*" any run, "?" one character; compared after case folding.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
  // star is the last "*" seen and resume the place in the name where its run currently ends. Both
  // indexes only need to fall back to that one star, so no recursion is required.
  size_t p = 0, n = 0, star = std::u16string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               (pattern[p] == u'?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::u16string_view::npos) {
      // On a mismatch the star takes one more character and the rest is tried again. With "*.txt"
      // and "a.b.txt", the first dot matches but "b" does not, so the star grows until the second
      // dot fits.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // With the name used up, only stars may be left in the pattern, as they match an empty run.
  return p == pattern.size();
}

// Returns false for an entry that has vanished or whose name does not fit with its NUL; callers
// then leave it out of the listing.
bool FillEntry(const fs::path& posix, std::u16string_view name, WIN32_FIND_DATAW* data) {
  struct stat st {};
  // A link is listed as what it is, never followed.
  if (::lstat(posix.c_str(), &st) != 0) return false;
  if (name.size() >= MAX_PATH) return false;
  // Also supplies the NUL after the name, which is copied below without one.
  std::memset(data, 0, sizeof(*data));
  auto times = TimesOf(st, posix);
  data->dwFileAttributes = AttributesOf(st, posix);
  data->ftCreationTime = Uint64ToFileTime(times.creation);
  data->ftLastAccessTime = Uint64ToFileTime(times.access);
  data->ftLastWriteTime = Uint64ToFileTime(times.write);
  // Folders report size 0. Other sizes are split into two halves: 5 GiB (0x140000000) gives high 1
  // and low 0x40000000.
  ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  std::memcpy(data->cFileName, name.data(), name.size() * sizeof(char16_t));
  return true;
}

// Wildcards pass. A colon can be refused because StartFind has already cut off the folder or drive
// prefix.
bool ValidPattern(std::u16string_view pattern) {
  for (char16_t c : pattern) {
    if (c < 32) return false;
    if (c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|') return false;
  }
  return true;
}

}  // namespace

// Does all the disk work of a search: it splits the text into folder and pattern, collects the
// matching entries and returns the first. Later changes in the folder do not show in
// FindNextFileW, which only walks the collected list.
HANDLE StartFind(LPCWSTR fileName, LPWIN32_FIND_DATAW findFileData) {
  if (fileName == nullptr || findFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string_view text(fileName, U16Length(fileName));
  // "C:\a\*.txt" splits into "C:\a\" and "*.txt"; a bare "*.txt" searches the current directory.
  size_t cut = text.find_last_of(u"\\/");
  std::u16string folderText = cut == std::u16string_view::npos
                                  ? std::u16string(u".")
                                  : std::u16string(text.substr(0, cut + 1));
  std::u16string pattern(cut == std::u16string_view::npos ? text : text.substr(cut + 1));
  // A drive without a separator belongs to the folder: "D:*.txt" becomes "D:" and "*.txt".
  if (cut == std::u16string_view::npos && text.size() >= 2 && text[1] == u':') {
    folderText = std::u16string(text.substr(0, 2));
    pattern = std::u16string(text.substr(2));
  }
  // Text ending in a separator, such as "C:\a\", names no entry to look for.
  if (pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (!ValidPattern(pattern)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  // Taken literally, "*.*" would demand a dot and miss a name like "README".
  if (pattern == u"*.*") pattern = u"*";

  auto folder = ParseWindowsPath(folderText);
  if (!folder) return INVALID_HANDLE_VALUE;
  bool folderExists = false;
  auto folderPosix = ResolvePosix(*folder, &folderExists);
  if (!folderPosix) return INVALID_HANDLE_VALUE;
  struct stat st {};
  if (!folderExists || !StatResolved(*folder, *folderPosix, &st) || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }

  auto object = std::make_shared<FindObject>();
  // A plain name needs no directory scan, since resolving it already ignores case. The entry
  // carries the spelling found on disk, not the one asked for.
  if (!HasWildcards(pattern)) {
    // "." stays at the folder itself and ".." drops its last component; at a root there is none to
    // drop, so it stays there.
    ParsedPath exact = *folder;
    if (pattern != u"." && pattern != u"..")
      exact.components.push_back(pattern);
    else if (pattern == u".." && !exact.components.empty())
      exact.components.pop_back();
    bool exists = false;
    auto posix = ResolvePosix(exact, &exists);
    if (posix && exists) {
      std::u16string onDisk =
          pattern == u"." || pattern == u".." ? pattern : Utf8ToUtf16(posix->filename().string());
      WIN32_FIND_DATAW data;
      if (FillEntry(*posix, onDisk, &data)) object->entries.push_back(data);
    }
  } else {
    struct Named {
      std::u16string name;
      fs::path posix;
    };
    std::vector<Named> names;
    // A root lists no dot entries. Elsewhere they go first, and the sort below relies on them
    // being exactly two.
    if (!folder->IsRoot()) {
      names.push_back({u".", *folderPosix});
      names.push_back({u"..", folderPosix->parent_path()});
    }
    int folderFd = OpenResolved(*folder, *folderPosix, O_RDONLY | O_DIRECTORY);
    DIR* dir = folderFd >= 0 ? ::fdopendir(folderFd) : nullptr;
    // On success fdopendir takes over the descriptor and closedir closes it, so it is closed by
    // hand only on failure.
    if (dir == nullptr && folderFd >= 0) ::close(folderFd);
    if (dir != nullptr) {
      while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.push_back({Utf8ToUtf16(name), *folderPosix / std::string(name)});
      }
      ::closedir(dir);
    }
    // readdir promises no order. Sorting by folded name makes listings repeatable, and starting at
    // index 2 keeps "." and ".." in front.
    std::sort(names.begin() + (folder->IsRoot() ? 0 : 2), names.end(),
              [](const Named& a, const Named& b) {
                std::u16string fa = a.name, fb = b.name;
                for (auto& c : fa) c = FoldCase(c);
                for (auto& c : fb) c = FoldCase(c);
                return fa < fb;
              });
    for (const auto& named : names) {
      // The dot entries are filtered too, so "*.txt" does not return them.
      if (!WildcardMatch(pattern, named.name)) continue;
      WIN32_FIND_DATAW data;
      if (FillEntry(named.posix, named.name, &data)) object->entries.push_back(data);
    }
  }
  if (object->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *findFileData = object->entries[0];
  // Entry 0 has just been handed out, so the first FindNextFileW continues with entry 1.
  object->next = 1;
  HANDLE handle = InsertHandle(object);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL ContinueFind(HANDLE findFile, LPWIN32_FIND_DATAW findFileData) {
  auto object = LookupHandleAs<FindObject>(findFile);
  if (!object) return FALSE;
  if (findFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Threads sharing one handle each get a different entry.
  std::lock_guard lock(object->mutex);
  // next stays at the end, so further calls keep reporting that no files are left.
  if (object->next >= object->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *findFileData = object->entries[object->next++];
  return TRUE;
}

BOOL EndFind(HANDLE findFile) {
  // Looking the handle up as a search first keeps FindClose from removing a handle of another
  // kind.
  if (!LookupHandleAs<FindObject>(findFile)) return FALSE;
  RemoveHandle(findFile);
  return TRUE;
}

}  // namespace win32::detail

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findFileData) {
  return win32::detail::StartFind(fileName, findFileData);
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findFileData) {
  return win32::detail::ContinueFind(findFile, findFileData);
}

BOOL FindClose(HANDLE findFile) { return win32::detail::EndFind(findFile); }
