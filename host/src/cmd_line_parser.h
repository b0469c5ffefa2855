// CmdLineParser: the host program's options ("-name" or "-name:value", names without regard to
// case) in one process-wide instance that the entry fills and the host objects read.
// Thread-safety: Parse runs once on the main thread before any other thread reads the instance;
// the getters are then safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace garrow {

class CmdLineParser {
 public:
  // The process-wide parser, created on first use.
  static CmdLineParser& Instance();

  // Empties the map and fills it from the command line; false only when the line cannot be split
  // into tokens (an open quote, or null).
  bool Parse(const char16_t* commandLine);
  // The option is present, with or without a value. Names are passed in lower case.
  bool HasOption(const char16_t* name) const;
  std::u16string GetString(const char16_t* name, const std::u16string& defaultValue) const;
  // The value read as an unsigned decimal number (leading blanks, an optional sign, the longest
  // digit run); the default when absent, when no digit follows, or when the number does not fit
  // in 32 bits.
  uint32_t GetInt(const char16_t* name, uint32_t defaultValue) const;
  // The names of the options given (lower case, in order of name), for the program entry to tell
  // the user about an option it does not know.
  std::vector<std::u16string> Names() const;

 private:
  std::map<std::u16string, std::u16string> options_;  // lower-case name -> value
};

}  // namespace garrow
