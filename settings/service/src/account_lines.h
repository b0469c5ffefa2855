// The account whose share a thread's store lines count to. While an AccountLineScope lives on a
// thread, the lines the store logs there through LogLine are held to that account's lines per
// minute (the manager's limit), as the lines of the account's own requests are: the
// synchronisation of an account's document, the look-up of the next one due and the loading of
// a document an account's request made. Without a scope a line is the service's own.
// A scope belongs to the thread that made it; scopes nest.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "norv/logging/caller_lines.h"
#include "norv/logging/log.h"

namespace zendra {

class AccountLineScope {
 public:
  // `limit` null: the lines of this scope are the service's own. `function` names the line
  // that says how many of the account's lines were left out.
  AccountLineScope(NorvTolmLogging::AccountLineLimit* limit, std::u16string account,
                   const char16_t* function)
      : limit_(limit), account_(std::move(account)), function_(function), previous_(current_) {
    current_ = this;
  }
  ~AccountLineScope() { current_ = previous_; }
  AccountLineScope(const AccountLineScope&) = delete;
  AccountLineScope& operator=(const AccountLineScope&) = delete;

  // True when one more line may be logged on this thread now. The first line of an account
  // after some of its lines were left out is preceded by one saying how many.
  static bool AdmitLine() {
    const AccountLineScope* scope = current_;
    if (scope == nullptr || scope->limit_ == nullptr) return true;
    uint64_t leftOut = 0;
    if (!scope->limit_->Admit(scope->account_, &leftOut)) return false;
    if (leftOut != 0)
      NorvTolmLog_PrintW(kLevelWarning, u"%s: %llu lines caused by account %s were left out",
                         scope->function_, static_cast<unsigned long long>(leftOut),
                         scope->account_.c_str());
    return true;
  }

 private:
  NorvTolmLogging::AccountLineLimit* const limit_;
  const std::u16string account_;
  const char16_t* const function_;
  AccountLineScope* const previous_;
  static inline thread_local AccountLineScope* current_ = nullptr;
};

// A log line held to the share of the account of the thread's scope, if there is one.
template <typename... Args>
void LogLine(int level, const char16_t* format, Args... args) {
  if (!NorvTolmLog_IsLevelEnabled(level) || !AccountLineScope::AdmitLine()) return;
  NorvTolmLog_PrintW(level, format, args...);
}

}  // namespace zendra
