// The reg tool's command line: the command, its options and the value data given as text, read
// without touching the registry (the program and its fuzz target share it). No state; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32/base.h"
#include "win32/registry.h"

namespace reg_tool {

struct Options {
  std::vector<std::string> positional;
  std::optional<std::u16string> valueName;  // /v NAME, or "" for /ve
  bool allValues = false;                   // /va
  std::string type = "REG_SZ";
  std::optional<std::string> data;
  std::string separator = "\\0";
  bool force = false;
  bool recurse = false;
  REGSAM view = 0;
};

enum class Command { kAdd, kQuery, kDelete, kExport, kImport };

bool EqualsIgnoreCase(const std::string& a, const char* b);

// The command (argv[1]) and its options (argv[2] on); false, with what is wrong in `error` as the
// usage message says it, for a command line the tool cannot use. argc is at least 2.
bool ParseArguments(int argc, char** argv, Command* command, Options* options, std::string* error);

// /s is the multi-string separator for add and the recursion switch for query.
// import and export take a FILE, which may be an absolute POSIX path ("/tmp/a.reg"): there an
// argument that is no option of this tool is the file.
bool ParseOptions(int argc, char** argv, int first, bool add, bool takesFile, Options* options,
                  std::string* error);

// A key's full name ("HKLM\\SOFTWARE\\x"): its root and the path below it.
bool ParseKey(const std::string& text, HKEY* root, std::u16string* subKey);
std::optional<DWORD> TypeFromName(const std::string& name);
// A number in C notation (decimal, 0x hexadecimal, 0 octal) of at most `max`.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value);
// The bytes of a value given on the command line, as the Windows tool reads them.
bool EncodeData(DWORD type, const std::string& data, const std::string& separator,
                std::vector<BYTE>* bytes);

}  // namespace reg_tool
