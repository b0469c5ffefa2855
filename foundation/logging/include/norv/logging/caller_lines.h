// Bounds on what a caller of a service can make the service's log say: texts from a caller are
// cut before they are logged, and the lines one account causes are limited per minute, with the
// number left out reported once the account's next minute begins. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace NorvTolmLogging {

// How much of a text from a caller a line keeps.
inline constexpr size_t kMaxCallerTextChars = 256;
// The mark that ends a text that was cut.
inline constexpr char16_t kCutMark[] = u"...[cut]";

// The text, or its first maxChars characters followed by kCutMark (never splitting a surrogate
// pair).
std::u16string CutCallerText(std::u16string_view text, size_t maxChars = kMaxCallerTextChars);
// The same for UTF-8 text (never splitting a character).
std::string CutCallerText(std::string_view text, size_t maxChars = kMaxCallerTextChars);

class AccountLineLimit {
 public:
  using Clock = std::chrono::steady_clock;
  // Lines one account may cause per minute; accounts tracked at once (beyond them, the accounts
  // not yet seen this minute share one allowance).
  static constexpr uint32_t kDefaultLinesPerMinute = 60;
  static constexpr size_t kMaxAccounts = 4096;

  explicit AccountLineLimit(uint32_t linesPerMinute = kDefaultLinesPerMinute);

  // True when one more line of the account may be logged now. When it is the account's first
  // line after lines were left out, *leftOut is how many (else 0): the caller says so in a line
  // of its own.
  bool Admit(const std::u16string& account, uint64_t* leftOut);
  // The same at a given time, for tests.
  bool AdmitAt(const std::u16string& account, Clock::time_point now, uint64_t* leftOut);

 private:
  struct Share {
    int64_t minute = 0;
    uint32_t lines = 0;
    uint64_t leftOut = 0;
  };
  const uint32_t linesPerMinute_;
  std::mutex lock_;  // guards shares_ and others_
  std::map<std::u16string, Share> shares_;
  Share others_;
};

}  // namespace NorvTolmLogging
