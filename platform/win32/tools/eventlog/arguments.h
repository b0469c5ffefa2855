// The eventlog tool's query options and the times and numbers in them, read without touching the
// logs (the program and its fuzz target share it). No state; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32/eventlog.h"

namespace eventlog_tool {

// Seconds since 1970 or "YYYY-MM-DDTHH:MM:SS[Z]" (UTC) as 100-ns units since 1970; nothing for
// other text or a time those units cannot hold.
std::optional<int64_t> ParseTime(const std::string& text);
// A decimal number of at most `max`.
std::optional<unsigned long> ParseNumber(const std::string& text, unsigned long max);
// The options of "query" into the filter; false, with what is wrong in `error`, for options the
// tool cannot use.
bool ParseQueryOptions(const std::vector<std::string>& args, win32::eventlog::Filter* filter,
                       bool* asJson, std::string* error);

}  // namespace eventlog_tool
