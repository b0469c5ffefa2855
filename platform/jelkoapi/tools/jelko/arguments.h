// The jelko tool's arguments of "add", read without touching the agent's state (the program and
// its fuzz target share them).
#pragma once

#include <cctype>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "state.h"
#include "win32/path.h"
#include "win32/utf.h"

namespace jelko_tool {

// The version number and, when a folder is given, the folder as a POSIX path; false, with the
// usage message's text in `error`, for arguments the tool cannot use.
inline bool ParseAddArguments(const std::string& series, const std::string& versionText,
                              const char* folder, uint32_t* version,
                              std::optional<std::filesystem::path>* source, std::string* error) {
  auto [end, parseError] =
      std::from_chars(versionText.data(), versionText.data() + versionText.size(), *version);
  if (versionText.empty() || parseError != std::errc() ||
      end != versionText.data() + versionText.size()) {
    *error = "'" + versionText + "' is not a version number (0 to 4294967295)";
    return false;
  }
  if (!jelko::IsValidSeriesName(series)) {
    *error = "'" + series + "' is not a series name (1 to 64 of A-Z a-z 0-9 . _ -)";
    return false;
  }
  if (folder == nullptr) return true;
  if (folder[0] == 0) {
    *error = "an empty folder name";
    return false;
  }
  // A Windows path names a drive (C:\...) or a share or device (\\...); anything else is a
  // POSIX path, a relative one from the folder the tool was started in.
  const bool windows =
      (std::isalpha(static_cast<unsigned char>(folder[0])) != 0 && folder[1] == ':') ||
      folder[0] == '\\';
  if (!windows) {
    std::error_code failure;
    *source = std::filesystem::absolute(folder, failure);
    if (failure) {
      *error = std::string("'") + folder + "': " + failure.message();
      return false;
    }
  } else {
    *source = win32::ToPosixPath(win32::Utf8ToUtf16(folder));
    if (!*source) {
      *error = std::string("'") + folder + "' is not a path";
      return false;
    }
  }
  return true;
}

}  // namespace jelko_tool
