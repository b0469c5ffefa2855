// The command-line parser of the small programs: a program declares its options, parses its
// command line once, then asks for each option by long name (case-insensitive). Options come as
// "--name", "-x" (one-letter form) or "/name[=value]". An option that requires a value takes the
// next token as its value also when that token starts with '/' but names no option
// ("--import /home/x/file.json").
// Not thread-safe, except `Instance`: the programs parse once on their main thread.
#pragma once

#include <string>
#include <vector>

enum class OptionKind : int { RequiresValue = 0, OptionalValue = 1, NoValue = 2 };

class NorvOptionParser {
 public:
  NorvOptionParser() = default;
  virtual ~NorvOptionParser() = default;
  NorvOptionParser(const NorvOptionParser&) = delete;
  NorvOptionParser& operator=(const NorvOptionParser&) = delete;

  // The process-wide parser, created on first use; lives until the process ends.
  static NorvOptionParser& Instance();

  // False (nothing added) when the long name (case-insensitive) or the one-letter form (0: none)
  // is already taken.
  virtual bool AddOption(OptionKind kind, const std::u16string& longName, char16_t shortName);
  // The whole command line as the process received it; its first token (the program) is skipped.
  virtual bool Parse(const char16_t* commandLine);
  // An argument array; element 0 is the program and is skipped.
  virtual bool Parse(int count, const char16_t* const* arguments);
  // The tokens after the program.
  virtual bool Parse(const std::vector<std::u16string>& tokens);

  virtual bool IsSpecified(const std::u16string& longName) const;
  // True when the option's value text is not empty.
  virtual bool HasValue(const std::u16string& longName) const;
  // The value; empty for a name never added.
  virtual std::u16string GetString(const std::u16string& longName) const;
  // The value's leading decimal digits (C run-time conversion); 0 when there are none.
  virtual int GetInt(const std::u16string& longName) const;
  virtual std::vector<std::u16string> GetPositional() const;
  // The error text of the last failure (empty when a failure set none).
  virtual std::u16string GetError() const;
  // Back to the empty, unparsed state.
  virtual void Reset();

 private:
  struct Option {
    std::u16string longName;
    char16_t shortName = 0;
    OptionKind kind = OptionKind::NoValue;
    bool specified = false;
    std::u16string value;
  };
  Option* FindLong(const std::u16string& name);
  const Option* FindLong(const std::u16string& name) const;
  Option* FindShort(char16_t letter);
  // Whether a "/..." token names one of the options (its long or one-letter name).
  bool NamesOption(const std::u16string& token) const;
  // Interprets one option token; the option left waiting for its value goes to `pending`.
  bool InterpretOption(const std::u16string& token, Option** pending);
  void SetError(const char16_t* format, const std::u16string& argument);

  std::vector<Option> options_;
  std::vector<std::u16string> positional_;
  std::u16string error_;
  bool parsed_ = false;
};
