/*
 * Reduces the EnableFirewall policy values under HKEY_LOCAL_MACHINE to one answer, which is false
 * as soon as a value that counts is 0. The domain value counts in every case; beside it count the
 * private and public values or, when neither of those keys exists, the standard one. Each value is
 * preset to 1 and keeps it when the read fails, so a policy that is not set does not forbid
 * anything.
 */
#include "gpo_monitor.h"

#include "norv/logging/log_message.h"
#include "norv/win32_registry.h"

using norv::logging::LogMessage;

namespace GpoMonitor {
namespace {

constexpr char16_t kPolicyKey[] = u"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall";
constexpr char16_t kDomainKey[] = u"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\DomainProfile";
constexpr char16_t kPrivateKey[] =
    u"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\PrivateProfile";
constexpr char16_t kPublicKey[] = u"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\PublicProfile";
constexpr char16_t kStandardKey[] =
    u"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\StandardProfile";
constexpr char16_t kEnableFirewall[] = u"EnableFirewall";

}  // namespace

bool regReadDword(Win32Registry& registry, const std::u16string& key, const std::u16string& name,
                  uint32_t& value) {
  // Read into a local first, so that a failed read cannot disturb the default the caller has put
  // into `value`.
  uint32_t read = 0;
  int error = 0;
  if (!registry.ReadDword(key, name, &read, &error)) {
    LogMessage(kLevelDebug, u"GpoMonitor::regReadDword")
        << "Failed to read value '" << name << "' from '" << key << "'. Error: " << error;
    return false;
  }
  value = read;
  return true;
}

// One of the two keys is enough; the value of the other then simply stays at its preset.
bool hasPublicPrivateProfiles(Win32Registry& registry) {
  return registry.SubKeyExists(kPolicyKey, u"PublicProfile") ||
         registry.SubKeyExists(kPolicyKey, u"PrivateProfile");
}

bool firewallChangesAllowed() {
  static constexpr const char16_t* kFunction = u"GpoMonitor::firewallChangesAllowed";
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  uint32_t domain = 1;
  regReadDword(registry, kDomainKey, kEnableFirewall, domain);
  LogMessage(kLevelInfo, kFunction) << "'Domain' profile: " << static_cast<unsigned long>(domain);

  uint32_t others = 1;
  if (hasPublicPrivateProfiles(registry)) {
    uint32_t privateValue = 1;
    uint32_t publicValue = 1;
    regReadDword(registry, kPrivateKey, kEnableFirewall, privateValue);
    regReadDword(registry, kPublicKey, kEnableFirewall, publicValue);
    // The stricter profile wins: private 1 and public 0 give 0, and the result is false even with
    // domain at 1.
    others = privateValue == 0 || publicValue == 0 ? 0 : 1;
    LogMessage(kLevelInfo, kFunction)
        << "Using 'Public/Private' profiles. " << static_cast<unsigned long>(others);
  } else {
    regReadDword(registry, kStandardKey, kEnableFirewall, others);
    LogMessage(kLevelInfo, kFunction)
        << "Using 'Standard' profile. " << static_cast<unsigned long>(others);
  }
  return domain != 0 && others != 0;
}

}  // namespace GpoMonitor
