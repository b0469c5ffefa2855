/*
 * Turns the launcher's command line into a LaunchOptions value, decoding the program's parameters
 * on the way.
 */
#include "launch_options.h"

#include "norv/base64.h"
#include "toolkit/option_parser.h"
#include "win32/utf.h"

// "aGVsbG8=" gives "hello". Decoded bytes that are not valid UTF-8 are replaced, not rejected.
std::u16string DecodeParameters(const std::u16string& value) {
  std::string narrow;
  narrow.reserve(value.size());
  for (char16_t c : value) {
    // Base64 is ASCII: any other character makes the value invalid.
    if (c >= 0x80) return {};
    narrow.push_back(static_cast<char>(c));
  }
  const std::vector<uint8_t> bytes = NorvString::Base64Decode(narrow);
  return win32::Utf8ToUtf16Replacing(std::string(bytes.begin(), bytes.end()));
}

bool ParseLaunchOptions(NorvOptionParser& parser, const std::u16string& commandLine,
                        LaunchOptions* options, std::u16string* error) {
  // LaunchUI keeps its parser as a member, so the options are declared afresh for each parse.
  parser.Reset();
  parser.AddOption(OptionKind::RequiresValue, u"run_dotnet_app", 0);
  parser.AddOption(OptionKind::RequiresValue, u"dotnet_app_params", 0);
  parser.AddOption(OptionKind::NoValue, u"testui", 0);
  if (!parser.Parse(commandLine.c_str())) {
    *error = parser.GetError();
    // *options is untouched on this path; it is written after a successful parse.
    return false;
  }
  options->runDotNetApp = parser.IsSpecified(u"run_dotnet_app");
  options->command = parser.GetString(u"run_dotnet_app");
  // Parameters without "run_dotnet_app" are accepted here, and LaunchUI::Run then does not use
  // them.
  if (parser.IsSpecified(u"dotnet_app_params"))
    options->parameters = DecodeParameters(parser.GetString(u"dotnet_app_params"));
  options->testUi = parser.IsSpecified(u"testui");
  return true;
}
