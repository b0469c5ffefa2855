// The event providers of the alert plug-in: their GUIDs (which the installed manifest declares
// too), names and events.
#include "evt_sink.h"

namespace norv::alerts {

namespace {

// One row of a provider's event table. The provider's constructor passes its table to AddEvents,
// which copies the rows into that provider's own map; ProviderInfoMap later picks the provider by
// the text before the first dot of the alert type, and the row by the whole type. A new row is
// therefore reachable only under the prefix its provider is inserted with, and a new table also
// needs a provider class and an insert call in ProviderInfoMap's constructor.
struct EventEntry {
  // The map key, compared exactly and with case. In on_access_scanner.engine.updates.outdated only
  // on_access_scanner selects the provider; the later dots are plain characters of the key.
  const char* alertType;
  USHORT id;
  // The Windows event level, where a lower number is more severe: 1 is critical, 2 error, 3
  // warning and 4 information.
  UCHAR level;
  // Text with places of the form ${pointer}, where the pointer is a JSON pointer into the alert's
  // data. A member that is missing, null, an object or an array does not stop the event:
  // formatEventMessage puts <Unknown value> in its place, so a misspelt pointer shows only in the
  // event text and in a logged warning.
  const char16_t* messageTemplate;
};

// The array is taken by reference so that N is deduced and rows can be added without keeping a
// count. Because addEvent assigns by key, two rows with the same alert type would leave only the
// later one, without a message.
template <size_t N>
void AddEvents(BaseProviderInfo& provider, const EventEntry (&entries)[N]) {
  // A row supplies just the id and level; MakeAlertEventDescriptor adds the channel and keyword
  // that all the providers share.
  for (const EventEntry& entry : entries)
    provider.addEvent(entry.alertType, MakeAlertEventDescriptor(entry.id, entry.level),
                      entry.messageTemplate);
}

// IsProviderRegistered looks this GUID up among the providers known to Windows, and WriteReport
// registers with it. If it stops matching the installed manifest, GetProviderInfo refuses every
// sentrel alert, although the table is intact.
constexpr GUID kSentrelGuid = {
    0x775225D5, 0xD8A5, 0x41EA, {0xA9, 0x4F, 0x71, 0x57, 0x1C, 0x7A, 0xEE, 0x59}};
const EventEntry kSentrelEvents[] = {
    {"sentrel.malware.block", 1, 1,
     u"Sentrel blocked a malware action. \nMalware path: ${/path} \nFile hash: ${/sha1}"},
    {"sentrel.admin.block", 2, 2,
     u"Administrator has blocked an application that performed a potentially dangerous "
     u"action.\nApplication path: ${/path} \nFile hash: ${/sha1}"},
    {"sentrel.user.block", 3, 2,
     u"User has blocked an application that performed a potentially dangerous action. "
     u"\nApplication path: ${/path} \nFile hash: ${/sha1}"},
    {"sentrel.modifying_settings.block", 4, 2,
     u"Sentrel blocked an application from modifying settings. \nApplication path: ${/path} \nFile "
     u"hash: ${/sha1}"},
    {"sentrel.modifying_another_process.block", 5, 2,
     u"Sentrel blocked an application from modifying another process. \nApplication path: ${/path} "
     u"\nFile hash: ${/sha1}"},
    {"sentrel.modifying_file_or_folder.block", 6, 2,
     u"Kelvane stopped a suspicious application that tried to modify protected files. "
     u"\nApplication path: ${/path} \nFile hash: ${/sha1}"},
    {"sentrel.suspicious_behaviour.block", 7, 2,
     u"Sentrel blocked an application. System control heuristics considered this a high-risk "
     u"application. \nApplication path: ${/path} \nFile hash: ${/sha1}"},
    {"sentrel.riskware.block", 8, 2,
     u"Sentrel prevented a riskware application from running. \nApplication path: ${/path} \nFile "
     u"hash: ${/sha1}"},
    {"sentrel.rare.block", 9, 2,
     u"Sentrel has blocked an application because it is not commonly used.  \nApplication path: "
     u"${/path} \nFile hash: ${/sha1} "},
    {"sentrel.network_access.block", 10, 2,
     u"Sentrel prevented an application from accessing the network. \nApplication path: ${/path} "
     u"\nFile hash: ${/sha1} "},
    {"sentrel.exploit.block", 11, 2,
     u"Sentrel blocked an exploit action. \nApplication path: ${/path} \nFile hash: ${/sha1}"},
    {"sentrel.unwanted_application.block", 12, 2,
     u"Sentrel prevented an unwanted application from running. \nApplication path: ${/path} \nFile "
     u"hash: ${/sha1}"},
    {"sentrel.ransomware.block", 13, 1,
     u"Sentrel blocked ransomware. \nApplication path: ${/path} \nFile hash: ${/sha1}"},
};

constexpr GUID kNetworkInterceptorGuid = {
    0x8E2B7DA0, 0xD91E, 0x4DE8, {0x83, 0xC8, 0x93, 0xC9, 0x4F, 0xDB, 0x18, 0xCC}};
// The two rows read different members, so the data has to fit the type: dns.block takes dnsName,
// while ip.block takes ip and processPath.
const EventEntry kNetworkInterceptorEvents[] = {
    {"network_interceptor.dns.block", 50, 3,
     u"A DNS query was blocked for a domain. \nDNS: ${/dnsName}"},
    {"network_interceptor.ip.block", 51, 3,
     u"IP address is blocked. \nIP: ${/ip} \nApplication path: ${/processPath}"},
};

constexpr GUID kAccessControlGuid = {
    0x3A18E430, 0x577E, 0x4712, {0xAF, 0x0A, 0xD9, 0x8A, 0xB4, 0x16, 0x92, 0xBE}};
// Both rows carry id 80 and level 4, so their descriptors are equal. The map keeps them apart by
// alert type, and in the log they differ by the message and by the alert type that
// MakeAlertPayload adds as a field of its own.
const EventEntry kAccessControlEvents[] = {
    {"access_control.file.block", 80, 4,
     u"Kelvane stopped a suspicious application that tried to modify protected files. "
     u"\nApplication path: ${/processPath} \nTarget path: ${/targetPath}\n"},
    {"access_control.file.reported", 80, 4,
     u"Kelvane reported about a suspicious application that tried to modify protected files. "
     u"\nApplication path: ${/processPath} \nTarget path: ${/targetPath}\n"},
};

constexpr GUID kApplicationControlGuid = {
    0x752D0254, 0xB244, 0x4B67, {0x85, 0x34, 0x79, 0x82, 0x4A, 0x1C, 0x39, 0x06}};
// The pointers go two levels deep here: ${/ids/ruleId} reads ruleId inside the object ids. The
// application and module rows take the file from target but the installation row takes it from
// installer, so a path under the wrong parent is not found.
const EventEntry kApplicationControlEvents[] = {
    {"application_control.application_start.block", 70, 4,
     u"Application was prevented from running. \nRule ID: ${/ids/ruleId} \nApplication path: "
     u"${/target/path} \nFile hash: ${/target/sha1} "},
    {"application_control.module_load.block", 71, 4,
     u"Module blocked on loading. \nRule ID: ${/ids/ruleId} \nModule path: ${/target/path} \nFile "
     u"hash: ${/target/sha1} "},
    {"application_control.installation_start.block", 72, 4,
     u"Application installation was prevented. \nRule ID: ${/ids/ruleId} \nApplication path: "
     u"${/installer/path} \nFile hash: ${/installer/sha1} "},
    {"application_control.settings.error", 73, 4,
     u"An error occurred. \n${/error/message}. \nRule ID: ${/ids/ruleId}"},
};

constexpr GUID kOffloadScanningAgentGuid = {
    0x677CCC0D, 0x7367, 0x489D, {0x9E, 0x98, 0x0E, 0x0E, 0x17, 0x7F, 0xAD, 0x95}};
// Neither text has a place to fill, so formatEventMessage copies it whole, and the alert data
// reaches the log only through the payload's data field.
const EventEntry kOffloadScanningAgentEvents[] = {
    {"offload_scanning_agent.connection.established", 90, 4,
     u"Norvane Offload Scanning Agent established connection with Norvane Scanning and Reputation "
     u"Server(s)."},
    {"offload_scanning_agent.connection.error", 91, 1,
     u"Norvane Offload Scanning Agent can not establish connection with Norvane Scanning and "
     u"Reputation Server(s).\nPlease check the status and network connection to the server(s)."},
};

constexpr GUID kOnAccessScannerGuid = {
    0x82629376, 0x06E5, 0x4452, {0xAF, 0x32, 0xCB, 0x81, 0x3F, 0xBB, 0xC6, 0x3C}};
// The infection and spyware types name a subject and then an action, and each pair has its own
// row, so the action shown is fixed text and is not read from the data. File rows read path and
// infectionName, system rows only infectionName, and spyware rows also infectionType. The ids run
// from 20 to 40 without a gap, so a new row needs one outside that range. A number such as
// daysFromLastUpdate prints as 9 when the JSON holds 9, but as 9.000000 when it holds 9.0.
const EventEntry kOnAccessScannerEvents[] = {
    {"on_access_scanner.file_infection.nothing", 20, 4,
     u"Malicious code found in file: ${/path}\nInfection: ${/infectionName} \nAction: none.\n"},
    {"on_access_scanner.file_infection.block", 21, 1,
     u"Malicious code found in file: ${/path}\nInfection: ${/infectionName} \nAction: blocked.\n"},
    {"on_access_scanner.file_infection.disinfect", 22, 3,
     u"Malicious code found in file: ${/path} \nInfection: ${/infectionName} \nAction: "
     u"disinfected."},
    {"on_access_scanner.file_infection.rename", 23, 3,
     u"Malicious code found in file: ${/path} \nInfection: ${/infectionName} \nAction: renamed."},
    {"on_access_scanner.file_infection.delete", 24, 2,
     u"Malicious code found in file: ${/path} \nInfection: ${/infectionName} \nAction: deleted."},
    {"on_access_scanner.file_infection.quarantine", 25, 2,
     u"Malicious code found in file: ${/path} \nInfection: ${/infectionName} \nAction: "
     u"quarantined."},
    {"on_access_scanner.system_infection.nothing", 26, 4,
     u"System infection found on the computer. \nInfection: ${/infectionName} \nAction: none."},
    {"on_access_scanner.system_infection.block", 27, 1,
     u"System infection found on the computer. \nInfection: ${/infectionName} \nAction: blocked."},
    {"on_access_scanner.system_infection.disinfect", 28, 2,
     u"System infection found on the computer. \nInfection: ${/infectionName} \nAction: "
     u"disinfected."},
    {"on_access_scanner.system_infection.rename", 29, 2,
     u"System infection found on the computer. \nInfection: ${/infectionName} \nAction: renamed."},
    {"on_access_scanner.system_infection.delete", 30, 2,
     u"System infection found on the computer. \nInfection: ${/infectionName} \nAction: deleted."},
    {"on_access_scanner.spyware.nothing", 31, 3,
     u"Spyware detected in file: ${/path} \nFamily: ${/infectionType} \nInfection: "
     u"${/infectionName} \nAction: none."},
    {"on_access_scanner.spyware.block", 32, 2,
     u"Spyware detected in file: ${/path} \nFamily: ${/infectionType} \nInfection: "
     u"${/infectionName} \nAction: blocked."},
    {"on_access_scanner.spyware.disinfect", 33, 2,
     u"Spyware detected in file: ${/path} \nFamily: ${/infectionType} \nInfection: "
     u"${/infectionName} \nAction: disinfected."},
    {"on_access_scanner.spyware.rename", 34, 2,
     u"Spyware detected in file: ${/path} \nFamily: ${/infectionType} \nInfection: "
     u"${/infectionName} \nAction: renamed."},
    {"on_access_scanner.spyware.delete", 35, 2,
     u"Spyware detected in file: ${/path} \nFamily: ${/infectionType} \nInfection: "
     u"${/infectionName} \nAction: deleted."},
    {"on_access_scanner.spyware.quarantine", 36, 2,
     u"Spyware detected in file: ${/path} \nFamily: ${/infectionType} \nInfection: "
     u"${/infectionName} \nAction: quarantined."},
    {"on_access_scanner.error", 37, 2,
     u"An error occurred while scanning object: \ntype: ${/object/type} \nReference: "
     u"${/object/reference} \nEngine: ${/engine/name} \nError: ${/engine/error}."},
    {"on_access_scanner.engine.updates.outdated", 38, 1,
     u"Databases are old: \nthe latest database file is ${/daysFromLastUpdate} days old."},
    {"on_access_scanner.reboot.required", 39, 1,
     u"${/sourceName} received a critical update. To keep your protection up to date, restart your "
     u"computer. Remember to save your work."},
    {"on_access_scanner.update.failed", 40, 1,
     u"${/sourceName} could not install the update: ${/updateName}."},
};

constexpr GUID kWebTrafficScanningGuid = {
    0x31365193, 0x2194, 0x488A, {0xBD, 0xAD, 0x50, 0x61, 0x65, 0x80, 0xCF, 0xCC}};
// Object name in the text is filled from the processPath member, so an alert that brings only url
// is still written, with <Unknown value> as its object name.
const EventEntry kWebTrafficScanningEvents[] = {
    {"web_traffic_scanning.url.block", 60, 2,
     u"Web traffic scanning alert. \nURL: ${/url} \nObject name: ${/processPath} \nAction: "
     u"blocked."},
};

constexpr GUID kSoftwareUpdaterGuid = {
    0xCE9B3FB4, 0x20E6, 0x42E7, {0x90, 0xBC, 0x52, 0xB7, 0xBA, 0x28, 0xC9, 0x28}};
// A single row still has to be an array, since AddEvents accepts nothing else; N is then 1.
const EventEntry kSoftwareUpdaterEvents[] = {
    {"software_updater.reboot.required", 100, 1,
     u"Restart the computer to finish installing software updates."},
};

constexpr GUID kDeviceControlGuid = {
    0xDA27E134, 0x07F8, 0x42BE, {0x94, 0x4E, 0xA8, 0x58, 0xAA, 0x86, 0x70, 0x2B}};
// The quotes and brackets around the places are literal text; only the stretch from ${ to the next
// closing brace is replaced. With deviceName Disk, deviceId 7 and appliedRule R1 the message is:
// Device 'Disk' (id:7) has been blocked. Applied rule 'R1'.
const EventEntry kDeviceControlEvents[] = {
    {"device_control.device.blocked", 120, 3,
     u"Device '${/deviceName}' (id:${/deviceId}) has been blocked. Applied rule "
     u"'${/appliedRule}'."},
};

}  // namespace

// Runs while ProviderInfoMap is being built, so the event map is full before the first lookup;
// getEventDescriptor and formatEventMessage then only read it.
SentrelProviderInfo::SentrelProviderInfo() { AddEvents(*this, kSentrelEvents); }
GUID SentrelProviderInfo::getProviderGuid() const { return kSentrelGuid; }
// GetProviderInfo puts this name in its warnings when the provider is not registered or lacks the
// alert type. The event write itself goes by the GUID.
std::u16string SentrelProviderInfo::getProviderName() const {
  return u"Norvane-QLM-Norvane Sentrel";
}

NetworkInterceptorProviderInfo::NetworkInterceptorProviderInfo() {
  AddEvents(*this, kNetworkInterceptorEvents);
}
GUID NetworkInterceptorProviderInfo::getProviderGuid() const { return kNetworkInterceptorGuid; }
// The name does not follow the prefix: alerts arrive here as network_interceptor, while the log
// warnings speak of Network filter.
std::u16string NetworkInterceptorProviderInfo::getProviderName() const {
  return u"Norvane-QLM-Norvane Network filter";
}

AccessControlProviderInfo::AccessControlProviderInfo() { AddEvents(*this, kAccessControlEvents); }
GUID AccessControlProviderInfo::getProviderGuid() const { return kAccessControlGuid; }
std::u16string AccessControlProviderInfo::getProviderName() const {
  return u"Norvane-QLM-Norvane Kelvane";
}

ApplicationControlProviderInfo::ApplicationControlProviderInfo() {
  AddEvents(*this, kApplicationControlEvents);
}
GUID ApplicationControlProviderInfo::getProviderGuid() const { return kApplicationControlGuid; }
std::u16string ApplicationControlProviderInfo::getProviderName() const {
  return u"Norvane-QLM-Norvane Application Control";
}

// Without the AddEvents call the provider would still be found by its prefix, but
// getEventDescriptor would return nothing and its alerts would be refused.
OffloadScanningAgentProviderInfo::OffloadScanningAgentProviderInfo() {
  AddEvents(*this, kOffloadScanningAgentEvents);
}
GUID OffloadScanningAgentProviderInfo::getProviderGuid() const { return kOffloadScanningAgentGuid; }
std::u16string OffloadScanningAgentProviderInfo::getProviderName() const {
  return u"Norvane-QLM-Norvane Offload Scanning Agent";
}

OnAccessScannerProviderInfo::OnAccessScannerProviderInfo() {
  AddEvents(*this, kOnAccessScannerEvents);
}
GUID OnAccessScannerProviderInfo::getProviderGuid() const { return kOnAccessScannerGuid; }
// The update, reboot and scan error events are logged under this provider too, because they share
// the on_access_scanner prefix.
std::u16string OnAccessScannerProviderInfo::getProviderName() const {
  return u"Norvane-QLM-Norvane File scanning";
}

WebTrafficScanningProviderInfo::WebTrafficScanningProviderInfo() {
  AddEvents(*this, kWebTrafficScanningEvents);
}
GUID WebTrafficScanningProviderInfo::getProviderGuid() const { return kWebTrafficScanningGuid; }
std::u16string WebTrafficScanningProviderInfo::getProviderName() const {
  return u"Norvane-QLM-Norvane Web traffic scanning";
}

SoftwareUpdaterProviderInfo::SoftwareUpdaterProviderInfo() {
  AddEvents(*this, kSoftwareUpdaterEvents);
}
GUID SoftwareUpdaterProviderInfo::getProviderGuid() const { return kSoftwareUpdaterGuid; }
std::u16string SoftwareUpdaterProviderInfo::getProviderName() const {
  return u"Norvane-QLM-Norvane Software Updater";
}

// Defining the class is not enough to receive alerts: sendAlert reaches this provider only through
// the device_control key set in ProviderInfoMap's constructor.
DeviceControlProviderInfo::DeviceControlProviderInfo() { AddEvents(*this, kDeviceControlEvents); }
GUID DeviceControlProviderInfo::getProviderGuid() const { return kDeviceControlGuid; }
std::u16string DeviceControlProviderInfo::getProviderName() const {
  return u"Norvane-QLM-Norvane Device Control";
}

}  // namespace norv::alerts
