/*
 * Turns msiexec's arguments into a CommandLine, and packs the same arguments as JSON for the
 * installer service. ParseCommandLine walks them once, left to right, matches switches on an
 * upper-cased copy and stops at the first argument it cannot use. DecodeServiceRequest checks only
 * the size and shape of a request; what the arguments mean is checked when the service passes them
 * on to ParseCommandLine. No state is kept between calls.
 */
#include "command_line.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace msiexec {
namespace {

// The cast matters: std::toupper is undefined for a negative char, which a byte above 0x7F can be.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

}  // namespace

bool IsProductCode(const std::string& text) {
  // 38 is two braces, 32 digits and four dashes. With the brace at 0 the first eight digits fill 1
  // to 8, so the first dash is at 9.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments,
                                            std::string* error) {
  CommandLine line;
  bool removal = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const std::string upper = Upper(argument);
    if (upper.rfind("/X", 0) == 0 || upper.rfind("-X", 0) == 0) {
      if (removal) {
        Fail(error, "/X given twice");
        return std::nullopt;
      }
      removal = true;
      // Cut from the argument as typed, so the code keeps its case.
      line.productCode = argument.substr(2);
      if (line.productCode.empty()) {
        if (i + 1 >= arguments.size()) {
          Fail(error, "/X without a product code");
          return std::nullopt;
        }
        line.productCode = arguments[++i];
      }
      if (!IsProductCode(line.productCode)) {
        Fail(error, "not a product code: " + line.productCode.substr(0, 64));
        return std::nullopt;
      }
    } else if (upper == "/QB-!" || upper == "-QB-!") {
      line.basicUi = true;
    } else if (upper == "/QUIET" || upper == "-QUIET") {
      line.quiet = true;
    } else if (upper == "/L*V" || upper == "-L*V") {
      // An empty path is refused because an empty logPath stands for no log.
      if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
        Fail(error, "/L*v without a log file");
        return std::nullopt;
      }
      line.logPath = arguments[++i];
    } else if (!argument.empty() && argument[0] != '/' && argument[0] != '-' &&
               argument.find('=') != std::string::npos) {
      // Splits at the first '=' only: a=b=c gives A the value b=c. A repeated name keeps its last
      // value.
      const size_t equals = argument.find('=');
      const std::string name = Upper(argument.substr(0, equals));
      if (name.empty() ||
          name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.") != std::string::npos) {
        Fail(error, "a property without a usable name");
        return std::nullopt;
      }
      line.properties[name] = argument.substr(equals + 1);
    } else {
      Fail(error, "unknown argument: " + argument.substr(0, 64));
      return std::nullopt;
    }
  }
  if (!removal) {
    Fail(error, "only removals (/X) are offered");
    return std::nullopt;
  }
  return line;
}

std::string EncodeServiceRequest(const std::vector<std::string>& arguments) {
  return nlohmann::json{{"arguments", arguments}}.dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<std::string>> DecodeServiceRequest(const void* data, size_t length,
                                                             std::string* error) {
  // Null data with length 0 passes here; parsing the empty range then yields no object and is
  // refused below.
  if (length > kMaxServiceRequest || (length > 0 && data == nullptr)) {
    Fail(error, "request too long");
    return std::nullopt;
  }
  const auto* bytes = static_cast<const char*>(data);
  const nlohmann::json body = nlohmann::json::parse(bytes, bytes + length, nullptr, false);
  // contains must come before the indexing, since a const json may not be indexed by an absent
  // key.
  if (!body.is_object() || !body.contains("arguments") || !body["arguments"].is_array() ||
      body["arguments"].size() > kMaxServiceArguments) {
    Fail(error, "not a request of arguments");
    return std::nullopt;
  }
  std::vector<std::string> arguments;
  for (const nlohmann::json& argument : body["arguments"]) {
    if (!argument.is_string()) {
      Fail(error, "an argument that is no text");
      return std::nullopt;
    }
    arguments.push_back(argument.get<std::string>());
  }
  return arguments;
}

}  // namespace msiexec
