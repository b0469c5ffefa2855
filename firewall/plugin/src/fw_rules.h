// The checks a firewall rule of the settings store passes before it is used: the cleaning of its
// name, its keywords, the white space of its lists, the duplicate check and the checks that keep a
// profile from cutting the product off from its own services and from DNS. Pure functions on the
// caller's values; any thread. The rejected-rule log's test hooks are process-wide.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fw_settings_model.h"

namespace NorvTolmLogging {
class LoggerWin;
}

// The reasons a rule is rejected for.
inline constexpr char16_t kReasonNameTooShort[] = u"Name is too short";
inline constexpr char16_t kReasonLocalAddressInvalid[] = u"Local address is invalid";
inline constexpr char16_t kReasonRemoteAddressInvalid[] = u"Remote address is invalid";
inline constexpr char16_t kReasonDuplicateName[] = u"This rule has the same name as another rule";
inline constexpr char16_t kReasonBlocksNorvane[] = u"This rule blocks Norvane services";
inline constexpr char16_t kReasonBlocksDns[] = u"This rule blocks DNS services";

// A rule's name needs at least this many characters once cleaned.
inline constexpr size_t kMinimumRuleNameLength = 8;

// The name without the characters 0 to 31, "|" and 127 to 159, wherever they stand.
std::u16string sanitizeRuleName(std::u16string_view name);
// The text without blanks, tabs, line feeds, vertical tabs, form feeds and carriage returns.
std::u16string removeWhiteSpace(std::u16string_view text);
// "in" 0, "out" 1; other non-empty text logs a warning; 0 for anything else.
int32_t getDirectionFromStr(const std::u16string& text);
// "allow" 0, "block" 1; other non-empty text logs a warning; 0 for anything else.
int32_t getActionFromStr(const std::u16string& text);
// "all" 0, "domain" 1, "private" 2, "public" 4; other non-empty text logs a warning; 0 otherwise.
int32_t getNetworkTypeFromStr(const std::u16string& text);
// The value of the decimal number that the text starts with (an optional sign, then digits), held
// to the 32-bit range; 0 when it starts with none.
int32_t decimalPrefixValue(std::u16string_view text);

// The rules accepted so far in one reading, with their names indexed without regard to case so
// that each check of a profile of many rules stays short.
class AcceptedRules {
 public:
  // Indexes the rules already in the list; add appends to it.
  explicit AcceptedRules(std::vector<FWRule>& rules);
  bool hasName(const std::u16string& name) const;
  void add(const FWRule& rule);

 private:
  std::vector<FWRule>& rules_;
  std::unordered_set<std::u16string> names_;  // lower case
};

// Whether a rule that was read successfully and is enabled may join the accepted ones; false with
// the reason set otherwise.
bool validateRule(const FWRule& rule, const AcceptedRules& accepted, std::u16string& reason);

// Whether the port list holds p1 or (when not 0) p2; an empty list, "*" and a malformed list
// (an empty item, an item of more than one "-") count as holding them.
bool portsContainThesePortsOrInvalid(const std::u16string& ports, int64_t p1, int64_t p2);

namespace invalid_rule_log {

// How many distinct rule texts the rejected-rule log remembers; beyond that it starts afresh, so a
// long-running process that meets ever new rejected rules does not grow without bound.
inline constexpr size_t kMaxRememberedTexts = 4096;

using LoggerFactory = NorvTolmLogging::LoggerWin* (*)(const char16_t* product,
                                                      const char16_t* component, int level,
                                                      unsigned flags);
// Makes the rejected-rule log's loggers with `factory` (null: the logging library's own).
void SetLoggerFactoryForTesting(LoggerFactory factory);
// Forgets every text written so far.
void ForgetForTesting();

}  // namespace invalid_rule_log
