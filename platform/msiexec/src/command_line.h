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

// The installer service's request: an administrator's msiexec hands its arguments to the service,
// which removes the product as the system account. A JSON object {"arguments": [strings]} of at
// most kMaxServiceRequest bytes and kMaxServiceArguments arguments; none, with the reason in
// `error`, for anything else.
inline constexpr size_t kMaxServiceRequest = 64 * 1024;
inline constexpr size_t kMaxServiceArguments = 64;
std::string EncodeServiceRequest(const std::vector<std::string>& arguments);
std::optional<std::vector<std::string>> DecodeServiceRequest(const void* data, size_t length,
                                                             std::string* error);

}  // namespace msiexec
