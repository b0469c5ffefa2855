#include "ecma_pattern.h"

#include <cstdint>
#include <cstdio>

namespace Schema {

namespace {

// Deeper nesting than any real pattern needs; it keeps the reader's recursion (and PCRE2's own
// parenthesis limit of 250) out of reach.
constexpr int kMaxDepth = 200;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One byte as PCRE2 reads it literally anywhere, inside a class or out.
void AppendByte(uint8_t byte, std::string& out) {
  if (IsDigit(static_cast<char>(byte)) || IsAsciiLetter(static_cast<char>(byte))) {
    out += static_cast<char>(byte);
    return;
  }
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02x", byte);
  out += text;
}

// The capturing groups of the whole pattern: ECMAScript lets a back reference name a group that
// opens later, and refuses one above the count.
unsigned CountGroups(const std::string& pattern) {
  unsigned groups = 0;
  bool inClass = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (inClass) {
      if (c == ']') inClass = false;
    } else if (c == '[') {
      inClass = true;
    } else if (c == '(' && (i + 1 >= pattern.size() || pattern[i + 1] != '?')) {
      ++groups;
    }
  }
  return groups;
}

// A recursive-descent reader of the grammar: Disjunction, Alternative, Term, Assertion, Atom,
// Quantifier, CharacterClass, each writing its PCRE2 form as it reads.
class Reader {
 public:
  Reader(const std::string& pattern, std::string& out)
      : in_(pattern), out_(out), groups_(CountGroups(pattern)) {}

  bool ReadPattern() { return Disjunction(0) && pos_ == in_.size(); }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek(size_t ahead = 0) const { return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : '\0'; }
  bool Has(size_t ahead) const { return pos_ + ahead < in_.size(); }

  bool Disjunction(int depth) {
    if (depth > kMaxDepth) return false;
    if (!Alternative(depth)) return false;
    while (!AtEnd() && Peek() == '|') {
      ++pos_;
      out_ += '|';
      if (!Alternative(depth)) return false;
    }
    return true;
  }

  bool Alternative(int depth) {
    while (!AtEnd() && Peek() != '|' && Peek() != ')')
      if (!Term(depth)) return false;
    return true;
  }

  bool Term(int depth) {
    bool assertion = false;
    if (!Assertion(depth, &assertion)) return false;
    if (assertion) {
      // An assertion takes no quantifier.
      return AtEnd() || !StartsQuantifier();
    }
    if (!Atom(depth)) return false;
    if (!AtEnd() && StartsQuantifier()) return Quantifier();
    return true;
  }

  bool Assertion(int depth, bool* found) {
    *found = true;
    char c = Peek();
    if (c == '^') {
      ++pos_;
      out_ += "\\A";
      return true;
    }
    if (c == '$') {
      ++pos_;
      out_ += "\\z";
      return true;
    }
    if (c == '\\' && (Peek(1) == 'b' || Peek(1) == 'B')) {
      out_ += '\\';
      out_ += Peek(1);
      pos_ += 2;
      return true;
    }
    if (c == '(' && Peek(1) == '?' && (Peek(2) == '=' || Peek(2) == '!')) {
      out_ += "(?";
      out_ += Peek(2);
      pos_ += 3;
      if (!Disjunction(depth + 1) || AtEnd() || Peek() != ')') return false;
      ++pos_;
      out_ += ')';
      return true;
    }
    *found = false;
    return true;
  }

  // A valid quantifier starts here: '*', '+', '?' or a brace form; a brace that starts none is a
  // literal, as ECMAScript engines read it.
  bool StartsQuantifier() const {
    char c = Peek();
    if (c == '*' || c == '+' || c == '?') return true;
    if (c != '{') return false;
    size_t ignored = 0;
    return BraceQuantifierLength(&ignored);
  }

  // {n}, {n,} or {n,m} at the position: its length in bytes.
  bool BraceQuantifierLength(size_t* length) const {
    size_t i = pos_ + 1;
    size_t digits = 0;
    while (i < in_.size() && IsDigit(in_[i])) ++i, ++digits;
    if (digits == 0) return false;
    if (i < in_.size() && in_[i] == ',') {
      ++i;
      while (i < in_.size() && IsDigit(in_[i])) ++i;
    }
    if (i >= in_.size() || in_[i] != '}') return false;
    *length = i + 1 - pos_;
    return true;
  }

  bool Quantifier() {
    char c = Peek();
    if (c == '{') {
      size_t length = 0;
      BraceQuantifierLength(&length);
      std::string text = in_.substr(pos_, length);
      // {n,m} with m < n is a syntax error; numbers too long to compare are refused as well.
      size_t comma = text.find(',');
      if (comma != std::string::npos && comma + 2 < text.size()) {
        std::string low = text.substr(1, comma - 1), high = text.substr(comma + 1);
        high.pop_back();
        if (low.size() > 9 || high.size() > 9 || std::stoul(high) < std::stoul(low)) return false;
      }
      out_ += text;
      pos_ += length;
    } else {
      out_ += c;
      ++pos_;
    }
    if (!AtEnd() && Peek() == '?') {
      out_ += '?';
      ++pos_;
    }
    // A second quantifier (PCRE2's possessive "a++", or "a**") is not ECMAScript.
    return AtEnd() || !StartsQuantifier();
  }

  bool Atom(int depth) {
    char c = Peek();
    switch (c) {
      case '.':
        ++pos_;
        out_ += "[^\\n\\r]";
        return true;
      case '(':
        return Group(depth);
      case '[':
        return CharacterClass();
      case '\\':
        ++pos_;
        return AtomEscape();
      case '*':
      case '+':
      case '?':
      case ')':
      case '|':
        return false;
      case '{':
        // Not a quantifier (StartsQuantifier said so before a term): a literal brace, unless it
        // would quantify nothing.
        if (StartsQuantifier()) return false;
        [[fallthrough]];
      default:
        ++pos_;
        AppendByte(static_cast<uint8_t>(c), out_);
        return true;
    }
  }

  bool Group(int depth) {
    ++pos_;
    if (Peek() == '?') {
      if (Peek(1) != ':') return false;  // (?i), (?>, (?<name>, (?#, (?P... are PCRE2's
      pos_ += 2;
      out_ += "(?:";
    } else {
      out_ += '(';
    }
    if (!Disjunction(depth + 1) || AtEnd() || Peek() != ')') return false;
    ++pos_;
    out_ += ')';
    return true;
  }

  bool AtomEscape() {
    if (AtEnd()) return false;
    char c = Peek();
    if (IsDigit(c)) {
      if (c == '0') {
        ++pos_;
        if (!AtEnd() && IsDigit(Peek())) return false;
        out_ += "\\x00";
        return true;
      }
      unsigned number = 0;
      while (!AtEnd() && IsDigit(Peek())) {
        number = number * 10 + static_cast<unsigned>(Peek() - '0');
        if (number > groups_) return false;
        ++pos_;
      }
      out_ += "\\g{" + std::to_string(number) + "}";
      return true;
    }
    if (ClassEscapeLetter(c)) {
      out_ += '\\';
      out_ += c;
      ++pos_;
      return true;
    }
    int byte = CharacterEscape();
    if (byte < 0) return false;
    AppendByte(static_cast<uint8_t>(byte), out_);
    return true;
  }

  // \d \D \s \S \w \W: PCRE2 without Unicode properties gives them the ASCII sets ECMAScript
  // gives them on bytes.
  static bool ClassEscapeLetter(char c) {
    return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W';
  }

  // The byte of a character escape after the backslash (ControlEscape, \cX, \xHH, \uHHHH at most
  // U+00FF, or an identity escape of a character that is no letter, digit or underscore);
  // -1 when it is none.
  int CharacterEscape() {
    char c = Peek();
    switch (c) {
      case 'f':
        ++pos_;
        return '\f';
      case 'n':
        ++pos_;
        return '\n';
      case 'r':
        ++pos_;
        return '\r';
      case 't':
        ++pos_;
        return '\t';
      case 'v':
        ++pos_;
        return '\v';
      case 'c':
        if (!Has(1) || !IsAsciiLetter(Peek(1))) return -1;
        pos_ += 2;
        return in_[pos_ - 1] % 32;
      case 'x':
      case 'u': {
        size_t digits = c == 'x' ? 2 : 4;
        int value = 0;
        for (size_t i = 1; i <= digits; ++i) {
          int digit = HexValue(Peek(i));
          if (!Has(i) || digit < 0) return -1;
          value = value * 16 + digit;
        }
        if (value > 0xff) return -1;
        pos_ += digits + 1;
        return value;
      }
      default:
        break;
    }
    auto byte = static_cast<uint8_t>(c);
    if (byte >= 0x80 || IsDigit(c) || IsAsciiLetter(c) || c == '_') return -1;
    ++pos_;
    return byte;
  }

  bool CharacterClass() {
    ++pos_;
    bool negated = !AtEnd() && Peek() == '^';
    if (negated) ++pos_;
    std::string members;
    while (!AtEnd() && Peek() != ']') {
      int low = 0;
      bool lowIsSet = false;
      if (!ClassAtom(members, &low, &lowIsSet)) return false;
      if (!AtEnd() && Peek() == '-' && Has(1) && Peek(1) != ']') {
        ++pos_;
        int high = 0;
        bool highIsSet = false;
        std::string highText;
        if (!ClassAtom(highText, &high, &highIsSet)) return false;
        // A range between sets, or a reversed range, is a syntax error.
        if (lowIsSet || highIsSet || high < low) return false;
        members += '-';
        members += highText;
      }
    }
    if (AtEnd()) return false;
    ++pos_;
    if (members.empty()) {
      // [] matches nothing and [^] any byte, where PCRE2 would read a ']' into the class.
      out_ += negated ? "[\\x00-\\xff]" : "(?!)";
      return true;
    }
    out_ += negated ? "[^" : "[";
    out_ += members;
    out_ += ']';
    return true;
  }

  // One member of a class: its byte in *value, or *isSet for \d and its kind.
  bool ClassAtom(std::string& out, int* value, bool* isSet) {
    char c = Peek();
    *isSet = false;
    if (c != '\\') {
      ++pos_;
      *value = static_cast<uint8_t>(c);
      AppendByte(static_cast<uint8_t>(c), out);
      return true;
    }
    ++pos_;
    if (AtEnd()) return false;
    c = Peek();
    if (c == 'b') {
      ++pos_;
      *value = '\b';
    } else if (c == '0') {
      ++pos_;
      if (!AtEnd() && IsDigit(Peek())) return false;
      *value = 0;
    } else if (ClassEscapeLetter(c)) {
      ++pos_;
      *isSet = true;
      out += '\\';
      out += c;
      return true;
    } else if (IsDigit(c)) {
      return false;  // a back reference inside a class
    } else {
      *value = CharacterEscape();
      if (*value < 0) return false;
    }
    AppendByte(static_cast<uint8_t>(*value), out);
    return true;
  }

  const std::string& in_;
  std::string& out_;
  const unsigned groups_;
  size_t pos_ = 0;
};

}  // namespace

bool TranslateEcmaPattern(const std::string& pattern, std::string* pcre) {
  pcre->clear();
  pcre->reserve(pattern.size() * 2);
  Reader reader(pattern, *pcre);
  return reader.ReadPattern();
}

}  // namespace Schema
