// ISO 8601 UTC time stamps ("2024-05-17T08:30:00Z") to and from time values: signed 64-bit counts
// of 100-nanosecond units since 1970-01-01 00:00:00 UTC. Thread-safe: no state.
#pragma once

#include <cstdint>
#include <string>

// Reads the fields by position: year 0-3, month 5-6, day 8-9, and when present hour 11-12, minute
// 14-15, second 17-18 (missing fields are 0, a non-digit counts as 0, separators are not checked).
// A text longer than a date must have 'T' at index 10 and end in 'Z'. Fields out of their range
// carry over as the C runtime's UTC conversion does. 0 when the text is not accepted, also for a
// time before 1970 or after 3000-12-31 23:59:59, which that conversion cannot represent.
int64_t ParseIsoTimestamp(const std::string& text);

// "%Y-%m-%dT%H:%M:%SZ" of the value (seconds truncated); "" for a time before 1970 or after
// 3000-12-31 23:59:59.
std::string FormatIsoTimestamp(int64_t value);
