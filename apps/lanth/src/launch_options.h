// The launcher's command line: the options "run_dotnet_app", "dotnet_app_params" (UTF-8 text in
// standard Base64) and "testui", and the parameters decoded from them. Not thread-safe (the
// parser is the caller's).
#pragma once

#include <string>

class NorvOptionParser;

struct LaunchOptions {
  bool runDotNetApp = false;
  std::u16string command;     // the "run_dotnet_app" value
  std::u16string parameters;  // decoded "dotnet_app_params"; empty when absent or not Base64
  bool testUi = false;
};

// Declares the options on the (fresh) parser and parses the command line; false with the
// parser's error in *error.
bool ParseLaunchOptions(NorvOptionParser& parser, const std::u16string& commandLine,
                        LaunchOptions* options, std::u16string* error);

// The parameters of a "dotnet_app_params" value: its narrow form Base64-decoded and read as
// UTF-8; empty for text that is not Base64 (or not narrow).
std::u16string DecodeParameters(const std::u16string& value);
