// The converter's log lines: printf formats whose first "%s" is the writing operation's name,
// through the process-wide logger. Thread-safe.
#pragma once

#include <string>

#include "norv/logging/log.h"
#include "norv/string.h"

namespace settingssync {

inline std::string Narrow(const std::u16string& text) { return NorvString::WideToUtf8(text); }
inline std::u16string Wide(const std::string& text) { return NorvString::Utf8ToWide(text); }

}  // namespace settingssync

#define SYNC_LOG(level, ...) NorvTolmLog_PrintA(level, __VA_ARGS__)
