#include "norv/logging/caller_lines.h"

namespace NorvTolmLogging {

std::u16string CutCallerText(std::u16string_view text, size_t maxChars) {
  if (text.size() <= maxChars) return std::u16string(text);
  size_t keep = maxChars;
  // A high surrogate at the end would lose its pair.
  if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
  std::u16string cut(text.substr(0, keep));
  cut += kCutMark;
  return cut;
}

std::string CutCallerText(std::string_view text, size_t maxChars) {
  if (text.size() <= maxChars) return std::string(text);
  size_t keep = maxChars;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string cut(text.substr(0, keep));
  cut += "...[cut]";
  return cut;
}

AccountLineLimit::AccountLineLimit(uint32_t linesPerMinute) : linesPerMinute_(linesPerMinute) {}

bool AccountLineLimit::Admit(const std::u16string& account, uint64_t* leftOut) {
  return AdmitAt(account, Clock::now(), leftOut);
}

bool AccountLineLimit::AdmitAt(const std::u16string& account, Clock::time_point now,
                               uint64_t* leftOut) {
  *leftOut = 0;
  const int64_t minute =
      std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
  std::lock_guard<std::mutex> guard(lock_);
  auto found = shares_.find(account);
  if (found == shares_.end() && shares_.size() >= kMaxAccounts) {
    // Forget the accounts that caused nothing this minute (reporting nothing left out of them
    // is the cost of a bounded table).
    for (auto it = shares_.begin(); it != shares_.end();)
      it = it->second.minute < minute && it->second.leftOut == 0 ? shares_.erase(it) : ++it;
  }
  Share* share = nullptr;
  if (found != shares_.end()) {
    share = &found->second;
  } else if (shares_.size() < kMaxAccounts) {
    share = &shares_[account];
    share->minute = minute;
  } else {
    share = &others_;
  }
  if (share->minute != minute) {
    share->minute = minute;
    share->lines = 0;
  }
  if (share->lines >= linesPerMinute_) {
    ++share->leftOut;
    return false;
  }
  ++share->lines;
  *leftOut = share->leftOut;
  share->leftOut = 0;
  return true;
}

}  // namespace NorvTolmLogging
