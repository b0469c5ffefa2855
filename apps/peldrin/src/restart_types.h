// The restart request of the notifier's command line: the fixed table of restart types and the
// entry built from the options "type", "force_at" and "postpone_for". Not thread-safe (the
// parser is the caller's).
#pragma once

#include <cstdint>
#include <string>

class NorvOptionParser;

struct RestartTypeEntry {
  std::u16string name;
  int index = 7;  // 7: no type chosen yet
  int64_t dialogDelaySeconds = 0;
  int32_t postpone = 0;
  uint32_t shutdownReason = 0;
  uint64_t forceAt = 0;  // seconds since 1970-01-01 UTC; 0: no forced restart
};

// Looks the name up in the table (exact, case-sensitive) and copies its row into the entry.
bool TryMapTypeOptionToEntry(const std::u16string& type, RestartTypeEntry* entry);
// The dialog's message key and image constant of a type index (empty for an unknown index).
std::u16string MessageKeyForIndex(int index);
std::u16string ImageForIndex(int index);

// The option's value as an unsigned decimal 64-bit number, or the default when the option was
// not given or its text is no such number (logged).
uint64_t GetIntegerOption(const NorvOptionParser& parser, const std::u16string& option,
                          uint64_t defaultValue);

// Declares the three options on the (fresh) parser, parses the command line and fills the entry;
// false, with the reason logged, for a parse error, a missing or an unknown type.
bool BuildTypeEntryFromOptions(NorvOptionParser& parser, const std::u16string& commandLine,
                               RestartTypeEntry* entry);
