// The rule writer's pure helpers: the Windows values of a rule's fields, the lenient comparisons
// that keep values Windows rewrites into another form from being written again and again, and the
// text of an error code. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/base.h"

class IFWSettingsProvider;

namespace win_fw {

// The Windows profile mask of a rule's network type: 0 all, 1, 2 and 4 as they are; anything
// else logs a warning and gives all.
LONG ConvertNetworkType(int32_t networkType);
// Whether ports can be set for the protocol (neither ICMP, ICMPv6 nor any).
bool hasPorts(int32_t protocol);
// Whether the wanted and the current value of the property (by its put_ name) mean the same,
// though their texts differ: interface types as a set ignoring case, address lists by network
// address and mask, program paths with environment references expanded and ignoring case.
bool ruleValuesEqual(const std::u16string& putName, const std::u16string& wanted,
                     const std::u16string& current);
// Whether two address lists hold the same items ("*" counting as empty).
bool addressListsEqual(const std::u16string& a, const std::u16string& b);
// The list's items in comparable form, sorted: IPv4 items as their network addresses with their
// masks, "/" between (a single address with 255.255.255.255; ranges as two of them joined by
// "-"), other items (keywords, IPv6 addresses, unreadable masks) in lower case; empty for a list
// with an item of more than one "-".
std::vector<std::u16string> splitIPAddresses(const std::u16string& text);
// The network address of a dotted IPv4 address with an optional "/" mask or prefix length, as
// dotted decimal; empty for anything that is not an IPv4 address.
std::u16string networkAddressOf(const std::u16string& text);
// The names of the rules the applier itself owns: the installed profile rules, the whitelisted-
// process rules, then the six built-in rules.
std::vector<std::u16string> allOwnRuleNames(IFWSettingsProvider& settings);
// The system's message of the code in English, then the code in brackets; a Win32-based HRESULT
// gives its Win32 error number.
std::u16string formatHResult(HRESULT code);

}  // namespace win_fw
