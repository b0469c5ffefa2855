// What the machine's command-line tools share: the system's message text for an error code, the
// help switch, and the shape of their error lines ("tool: operation object: reason (error N:
// text)"). Header only; each tool is one translation unit.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "win32/base.h"
#include "win32/utf.h"

namespace tools {

// "error 1722: The RPC server is unavailable." (only the number when the system has no text).
inline std::string ErrorText(DWORD code) {
  char16_t buffer[512] = {};
  DWORD chars = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               code, 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  std::string text = "error " + std::to_string(code);
  if (chars == 0) return text;
  std::string message = win32::Utf16ToUtf8(std::u16string(buffer, chars));
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message.empty() ? text : text + ": " + message;
}

inline bool IsHelp(const char* argument) {
  return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0 ||
         std::strcmp(argument, "/?") == 0;
}

// A command line the tool cannot use: says what is wrong and where the usage is; exit code 2.
inline int BadUsage(const char* tool, const std::string& problem) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for the usage.\n", tool, problem.c_str(), tool);
  return 2;
}

// An operation that failed: "tool: what: (error N: text)"; exit code 1.
inline int Failed(const char* tool, const std::string& what, DWORD code) {
  std::fprintf(stderr, "%s: %s (%s)\n", tool, what.c_str(), ErrorText(code).c_str());
  return 1;
}

}  // namespace tools
