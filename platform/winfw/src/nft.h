// The packet filter's loader: runs nftables scripts through libnftables in the calling thread's
// network namespace, and knows where the firewall is told to filter (the value EnforceNamespace
// of the service's Parameters key). Plain functions; thread-safe: each call has its own nftables
// context, and the calls of a process run one at a time, since libnftables shares state between
// all of its contexts.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace winfw::nft {

// HKLM\SYSTEM\CurrentControlSet\Services\MpsSvc\Parameters, value "EnforceNamespace".
inline constexpr char16_t kParametersKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\MpsSvc\\Parameters";
inline constexpr char16_t kEnforceNamespaceValue[] = u"EnforceNamespace";

// Runs one script as one transaction; false with nftables' error text.
bool Run(const std::string& script, std::string* error);

// The firewall's table with its rules' handles and counters, as nftables lists it in JSON
// ({"nftables": [...]}); false with the reason when it cannot be listed (also when it is not
// there).
bool ListTable(nlohmann::json* out, std::string* error);

// One rule of the firewall's table as nftables lists it.
struct ListedRule {
  long long handle = 0;
  long long position = -1;  // the number of its comment; -1 without one
  long long packets = 0, bytes = 0;
};

// The rules of the firewall's table with their handles, comments and counters (from nftables'
// text listing, which it makes about twice as fast as the JSON one); false with the reason.
bool ListRules(std::vector<ListedRule>* out, std::string* error);

// Whether the firewall's table is in the calling thread's namespace.
bool TableExists();

// A name fit for a network namespace of /run/netns (letters, digits, '.', '_', '-'; no leading
// '.'; at most 64 characters).
bool IsNamespaceName(const std::string& name);

// The configured namespace: empty when the value is missing (or not a text); a name that is
// not fit is returned as it is, for the caller to refuse.
std::string ConfiguredNamespace();

// Whether the calling thread runs in the network namespace of /run/netns/NAME; false with the
// reason otherwise.
bool InNamespace(const std::string& name, std::string* reason);

// Runs `work` on a thread of its own that has entered /run/netns/NAME; false with the reason
// when the namespace cannot be entered.
bool RunInNamespace(const std::string& name, const std::function<void()>& work,
                    std::string* reason);

}  // namespace winfw::nft
