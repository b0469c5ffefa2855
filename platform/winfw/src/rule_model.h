// The firewall's policy values and rules as plain data, with the property checks and canonical
// forms that every writer applies: the service to what its clients send, the in-process objects
// to a rule not yet in the policy. A rule is a JSON object of its properties (texts UTF-8, an
// unset text null). Plain functions on values; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "win32/base.h"

namespace winfw {

// Win32-based results the policy gives.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);         // ERROR_FILE_NOT_FOUND
constexpr HRESULT kAlreadyExists = static_cast<HRESULT>(0x800700B7);    // ERROR_ALREADY_EXISTS
constexpr HRESULT kServiceGone = static_cast<HRESULT>(0x800706D9);      // no endpoint listens
constexpr HRESULT kServiceStopping = static_cast<HRESULT>(0x8007045B);  // shutting down
constexpr HRESULT kStaleObject = static_cast<HRESULT>(0x80070006);      // E_HANDLE

enum class PropertyType { kText, kNumber, kBool };

// The type of a rule property ("Name", "LocalPorts", ...); false for an unknown name.
bool RulePropertyType(std::string_view property, PropertyType* type);
// Every rule property, in the order the tool shows them.
const std::vector<std::string>& RuleProperties();

// A rule as CoCreateInstance of the rule class makes it: no name, every protocol, inbound,
// allow, all profiles, disabled, addresses "*", interface types "All".
nlohmann::json NewRule();

// Sets one property of `rule` as the firewall does: checks the value's type and its fit with the
// other properties (E_INVALIDARG), stores its canonical form. The rule is unchanged on failure.
HRESULT SetRuleProperty(nlohmann::json& rule, std::string_view property,
                        const nlohmann::json& value);

// A rule that came from outside (a client's Add, a stored row): every property known and of its
// type, each value valid; the rule with the defaults filled in and canonical forms, or the
// failure.
HRESULT CheckRule(const nlohmann::json& candidate, nlohmann::json* rule);

// The six values of each profile type that the policy object writes.
const std::vector<std::string>& PolicyValueNames();
// The type of a policy value; false for an unknown name.
bool PolicyValueType(std::string_view name, PropertyType* type);
// The value of a fresh policy (the firewall's own defaults).
long DefaultPolicyValue(std::string_view name);
// E_INVALIDARG for a value out of range (actions other than 0 and 1, anything but a bool for a
// flag); the value as stored otherwise.
HRESULT CheckPolicyValue(std::string_view name, const nlohmann::json& value, long* stored);
// Profile types 1 (domain), 2 (private), 4 (public).
bool IsProfileType(long type);

// The canonical forms, exposed for tests and the tool; false when the text is not valid.
bool CanonicalAddresses(std::string_view text, std::string* out);
bool CanonicalPorts(std::string_view text, std::string* out);
bool CanonicalIcmpTypes(std::string_view text, std::string* out);
bool CanonicalInterfaceTypes(std::string_view text, std::string* out);

}  // namespace winfw
