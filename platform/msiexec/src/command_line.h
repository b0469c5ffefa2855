// The installer stand-in's command line: "/X{product code}" (or "/X" and the code as the next
// argument), "/qb-!", "/L*v" with its log path, "/quiet", and public properties NAME=value.
// Plain values and a free function; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace msiexec {

struct CommandLine {
  std::string productCode;                        // with its braces
  std::string logPath;                            // a Windows path; empty: no log
  bool basicUi = false;                           // /qb-!
  bool quiet = false;                             // /quiet
  std::map<std::string, std::string> properties;  // names upper-cased
};

// The arguments after the program; none, with the reason in `error`, for anything else (an
// unknown switch, a removal without a product code, a code that is no braced GUID, a property
// without a name).
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments,
                                            std::string* error);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hexadecimal digits of either case.
bool IsProductCode(const std::string& text);

}  // namespace msiexec
