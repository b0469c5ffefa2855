// The command-line parser of the small programs.
#include "toolkit/option_parser.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>

#include "norv/string.h"
#include "win32/format.h"
#include "win32/utf.h"

namespace {

// Error texts are formatted into a buffer of this many wide characters.
constexpr size_t kErrorBufferSize = 1024;

// The size test rejects most pairs before either string is lowered. "Output" and "OUTPUT" count as
// the same name, so two long names that differ only in case cannot both be registered.
bool SameLongName(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() && NorvString::ToLower(a) == NorvString::ToLower(b);
}

bool IsOptionToken(const std::u16string& token) {
  return !token.empty() && (token[0] == u'-' || token[0] == u'/');
}

}  // namespace

// The thread that moves state from 0 to 1 builds the parser; the others yield until they read 2.
// The pointer is written before the store of 2, so a thread that leaves the loop sees the finished
// object.
NorvOptionParser& NorvOptionParser::Instance() {
  // 0 not created, 1 being created, 2 ready.
  static std::atomic<int> state{0};
  static NorvOptionParser* instance = nullptr;
  int expected = 0;
  if (state.compare_exchange_strong(expected, 1)) {
    instance = new NorvOptionParser();  // lives until the process ends
    state.store(2);
  } else {
    while (state.load() != 2) std::this_thread::yield();
  }
  return *instance;
}

NorvOptionParser::Option* NorvOptionParser::FindLong(const std::u16string& name) {
  for (Option& option : options_)
    if (SameLongName(option.longName, name)) return &option;
  return nullptr;
}

const NorvOptionParser::Option* NorvOptionParser::FindLong(const std::u16string& name) const {
  for (const Option& option : options_)
    if (SameLongName(option.longName, name)) return &option;
  return nullptr;
}

// Letters are compared exactly, unlike long names, so "-v" and "-V" can be two options. Zero marks
// an option without a letter and must not match one, hence the early return.
NorvOptionParser::Option* NorvOptionParser::FindShort(char16_t letter) {
  if (letter == 0) return nullptr;
  for (Option& option : options_)
    if (option.shortName == letter) return &option;
  return nullptr;
}

void NorvOptionParser::SetError(const char16_t* format, const std::u16string& argument) {
  std::u16string text = win32::Format(format, argument.c_str());
  // Cuts the text to 1023 characters, which leaves room for a terminator in a buffer of
  // kErrorBufferSize.
  if (text.size() > kErrorBufferSize - 1) text.resize(kErrorBufferSize - 1);
  error_ = text;
}

// Returns false and registers nothing when the long name or a nonzero letter is already taken.
// Parsing keeps pointers into options_ while it runs, so options have to be added before Parse.
bool NorvOptionParser::AddOption(OptionKind kind, const std::u16string& longName,
                                 char16_t shortName) {
  if (FindLong(longName) != nullptr) return false;
  if (shortName != 0 && FindShort(shortName) != nullptr) return false;
  options_.push_back(Option{longName, shortName, kind, false, {}});
  return true;
}

bool NorvOptionParser::Parse(const char16_t* commandLine) {
  std::vector<std::u16string> tokens;
  bool closed = NorvString::SplitCommandLine(commandLine, tokens);
  if (!closed && !tokens.empty()) {
    error_ = u"Mismatching quotes";
    return false;
  }
  if (tokens.empty()) return false;
  // The first token is the program itself. A command line holding nothing else leaves an empty
  // list, which parses successfully.
  tokens.erase(tokens.begin());
  return Parse(tokens);
}

bool NorvOptionParser::Parse(int count, const char16_t* const* arguments) {
  if (count <= 0 || arguments == nullptr) return false;
  std::vector<std::u16string> tokens;
  // Starts at 1 to skip the program name; a null entry becomes an empty token instead of being
  // read.
  for (int i = 1; i < count; ++i) tokens.emplace_back(arguments[i] != nullptr ? arguments[i] : u"");
  return Parse(tokens);
}

// Walks the tokens once, with pending pointing to an option that may still take the next token as
// its value. For "--out a.txt b.txt", "--out" becomes pending, "a.txt" is stored as its value and
// "b.txt" becomes positional. A failure leaves the options handled so far marked as specified.
bool NorvOptionParser::Parse(const std::vector<std::u16string>& tokens) {
  if (parsed_) {
    error_ = u"Already parsed";
    return false;
  }
  // Returns before parsed_ is set, so an empty list does not use up the single permitted parse.
  if (tokens.empty()) return true;
  Option* pending = nullptr;
  for (const std::u16string& token : tokens) {
    if (pending != nullptr && pending->kind == OptionKind::RequiresValue && !token.empty() &&
        token[0] == u'/' && !NamesOption(token)) {
      // A value that starts with a slash (a POSIX path) is the awaited value, not an option.
      pending->value = token;
      pending = nullptr;
    } else if (IsOptionToken(token)) {
      if (pending != nullptr && pending->kind == OptionKind::RequiresValue) {
        SetError(u"Option '%s' requires a value", pending->longName);
        return false;
      }
      // An option whose value is not required may be followed directly by another option; it then
      // stays specified with an empty value.
      pending = nullptr;
      if (!InterpretOption(token, &pending)) return false;
    } else if (pending != nullptr) {
      pending->value = token;
      pending = nullptr;
    } else {
      positional_.push_back(token);
    }
  }
  // The loop reports a missing value only when another option follows, so an option that ends the
  // list is checked here.
  if (pending != nullptr && pending->kind == OptionKind::RequiresValue) {
    SetError(u"Option '%s' requires a value", pending->longName);
    return false;
  }
  parsed_ = true;
  return true;
}

bool NorvOptionParser::NamesOption(const std::u16string& token) const {
  if (token.size() < 2 || token[0] != u'/') return false;
  // For "/out=x" the equals sign is at 4, so 3 characters from index 1 give "out". Without one,
  // npos - 1 is still a huge count and the substring runs to the end.
  std::u16string name = token.substr(1, token.find(u'=') - 1);
  if (name.size() == 1)
    for (const Option& option : options_)
      if (option.shortName == name[0]) return true;
  return !name.empty() && FindLong(name) != nullptr;
}

// Expects a token that IsOptionToken accepted. It marks the option as specified and sets *pending
// when a value may still follow in the next token. Only the slash form takes an attached value, as
// in "/out=x"; the dash forms take theirs from the following token.
bool NorvOptionParser::InterpretOption(const std::u16string& token, Option** pending) {
  if (token.size() == 1) return false;
  Option* option = nullptr;
  bool slash = token[0] == u'/';
  if (!slash) {
    if (token.size() == 2) {
      // "--" alone names nothing.
      if (token[1] != u'-') option = FindShort(token[1]);
    } else if (token[1] == u'-') {
      // An attached "=value" stays part of the name and so matches nothing.
      option = FindLong(token.substr(2));
    }
  } else {
    std::u16string rest = token.substr(1);
    size_t equals = rest.find(u'=');
    std::u16string name = rest.substr(0, equals);
    std::u16string value = equals == std::u16string::npos ? u"" : rest.substr(equals + 1);
    if (name.size() == 1) option = FindShort(name[0]);
    // A one-character name that matches no letter can still be a long name of that length.
    if (option == nullptr && !name.empty()) option = FindLong(name);
    if (option != nullptr) {
      // The value of an option given earlier is kept: the second occurrence fails below.
      if (!option->specified) option->value = value;
      if (option->kind == OptionKind::NoValue && !value.empty()) {
        SetError(u"Option '%s' has no value", option->longName);
        return false;
      }
      // With a slash, a required value must be attached: "/out" fails here at once, while "--out"
      // gets past and waits for the next token.
      if (option->kind == OptionKind::RequiresValue && value.empty()) {
        SetError(u"Option '%s' requires a value", option->longName);
        return false;
      }
    }
  }
  if (option == nullptr) {
    SetError(u"Unknown option: %s", token);
    return false;
  }
  if (option->specified) {
    SetError(u"Option '%s' specified twice", option->longName);
    return false;
  }
  option->specified = true;
  // An attached value has already been stored, so such an option does not also swallow the next
  // token.
  if (option->kind != OptionKind::NoValue && option->value.empty()) *pending = option;
  return true;
}

bool NorvOptionParser::IsSpecified(const std::u16string& longName) const {
  const Option* option = FindLong(longName);
  return option != nullptr && option->specified;
}

bool NorvOptionParser::HasValue(const std::u16string& longName) const {
  const Option* option = FindLong(longName);
  return option != nullptr && !option->value.empty();
}

std::u16string NorvOptionParser::GetString(const std::u16string& longName) const {
  const Option* option = FindLong(longName);
  return option != nullptr ? option->value : std::u16string();
}

int NorvOptionParser::GetInt(const std::u16string& longName) const {
  const Option* option = FindLong(longName);
  if (option == nullptr) return 0;
  std::string text = win32::Utf16ToUtf8(option->value);
  // Parsing stops at the first character that is not part of the number: "12ab" gives 12, and an
  // empty value gives 0. strtoll saturates on overflow, and the checks below clamp to the range of
  // int.
  long long number = std::strtoll(text.c_str(), nullptr, 10);
  if (number > INT_MAX) return INT_MAX;
  if (number < INT_MIN) return INT_MIN;
  return static_cast<int>(number);
}

std::vector<std::u16string> NorvOptionParser::GetPositional() const { return positional_; }

std::u16string NorvOptionParser::GetError() const { return error_; }

// Drops the registered options along with the results, so they must be added again before the next
// Parse.
void NorvOptionParser::Reset() {
  options_.clear();
  positional_.clear();
  error_.clear();
  parsed_ = false;
}
