// The new scheme's translation of engine events into alerts: the event table, the value tables,
// the data builders and the send.
#include "engine_event_translation.h"

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include "amberlin/alert_api.h"
#include "norv/logging/log_message.h"
#include "system_info.h"
#include "win32/wts.h"

namespace {

using nlohmann::json;
using norv::logging::LogMessage;

// Shared by the event table, the builder table and the repeat check of KAVOSDKAlertParser2, which
// compare it as text and so must agree on it.
constexpr char kReported[] = "access_control.file.reported";
// The extended-length path prefix, \\?\ .
constexpr char kExtendedPrefix[] = "\\\\?\\";

// Gives one line of JSON and replaces invalid UTF-8 instead of throwing, so it can be used for log
// and error texts, even inside a catch block.
std::string Compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Any number (a floating one truncated towards zero) or a boolean; anything else throws the JSON
// library's type error, and a floating value past the 64-bit range throws as well.
int64_t ReadInt(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    double number = std::trunc(value.get<double>());
    // The bounds lie just inside the 64-bit limits (about 9.22e18), because casting a double
    // beyond them is undefined. So 3.9 gives 3, -3.9 gives -3, and 1e19 or a NaN throws.
    if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18)
      throw std::out_of_range("number out of range: " + Compact(value));
    return static_cast<int64_t>(number);
  }
  // Without this check get<int64_t> would wrap a large unsigned value: 18446744073709551615 would
  // come out as -1.
  if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t{INT64_MAX})
    throw std::out_of_range("number out of range: " + Compact(value));
  return value.get<int64_t>();
}

// The settings store holds no null value, so a record with one could never be queued: null
// members (an infection without actions, a member the engine sent as null) are left out.
void DropNulls(json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (it->is_null()) {
        // erase returns the element after the removed one, so the iterator is advanced only in the
        // other branch. A container emptied this way stays as an empty object or array, and a null
        // passed in as the top value is left as it is.
        it = value.erase(it);
      } else {
        DropNulls(*it);
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (auto it = value.begin(); it != value.end();) {
      if (it->is_null()) {
        it = value.erase(it);
      } else {
        DropNulls(*it);
        ++it;
      }
    }
  }
}

std::string RemoveAll(std::string text, const std::string& piece) {
  // The search resumes where the piece was cut out, so pieces that follow each other directly are
  // all removed. The piece must not be empty: an empty one is found at every position and the loop
  // would not end.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at))
    text.erase(at, piece.size());
  return text;
}

// Copies member `from` of the source to `to` of the target when the source has it.
void Copy(const json& source, const char* from, json& target, const char* to) {
  // The contains check must come first, since operator[] on a const object requires the key to
  // exist. The first copy turns a null target into an object; if nothing is copied it stays null.
  // A null member is copied as null and removed later by DropNulls.
  if (source.is_object() && source.contains(from)) target[to] = source[from];
}

const std::map<std::string, std::string>& FamilyTable() {
  static const std::map<std::string, std::string> table = {{"virus", "file_infection"},
                                                           {"system", "spyware"}};
  return table;
}
// These words end up both in the alert type and in the list of actions. BuilderTable spells the
// same words out in its keys, so a new action needs its rows there too.
const std::map<std::string, std::string>& ActionTable() {
  static const std::map<std::string, std::string> table = {
      {"no", "nothing"}, {"bl", "block"},   {"dis", "disinfect"},
      {"ren", "rename"}, {"del", "delete"}, {"quar", "quarantine"}};
  return table;
}
// Each word becomes the middle part of a sentrel alert type and is repeated in the reason list of
// BuilderTable; a reason added here needs an entry there to get its data built.
const std::map<int64_t, std::string>& ReasonTable() {
  static const std::map<int64_t, std::string> table = {{0, "admin"},
                                                       {1, "user"},
                                                       {2, "modifying_settings"},
                                                       {3, "modifying_another_process"},
                                                       {4, "modifying_file_or_folder"},
                                                       {5, "suspicious_behaviour"},
                                                       {6, "malware"},
                                                       {7, "riskware"},
                                                       {8, "rare"},
                                                       {9, "network_access"},
                                                       {10, "exploit"},
                                                       {11, "unwanted_application"},
                                                       {12, "ransomware"}};
  return table;
}
const std::map<int64_t, std::string>& RarityTable() {
  static const std::map<int64_t, std::string> table = {{0, "unknown"}, {1, "rare"}, {2, "common"}};
  return table;
}
const std::map<int64_t, std::string>& ReputationTable() {
  static const std::map<int64_t, std::string> table = {
      {0, "unknown"}, {1, "clean"}, {2, "harmful"}, {3, "potentially_unwanted"}};
  return table;
}

template <class Key>
std::string Lookup(const std::map<Key, std::string>& table, const Key& key,
                   const char16_t* function, const char* what, const std::string& shown) {
  // An unknown key is not an error for the caller: it gets a warning in the log and an empty
  // string, and goes on with that.
  auto it = table.find(key);
  if (it != table.end()) return it->second;
  LogMessage(NORV_TOLM_LOG_WARNING, function)
      << "Unrecognized or unsupported " << what << ": " << shown;
  return {};
}

std::string OnAccessAlertType(const json& rv) {
  bool systemWide = rv.contains("systemwide") && ReadInt(rv["systemwide"]) == 1;
  const std::string act = rv.at("act").get<std::string>();
  // A system-wide infection is decided first, so neither the family nor the quarantine id is
  // looked at: systemwide 1 with act "del" gives on_access_scanner.system_infection.delete.
  if (systemWide)
    return "on_access_scanner.system_infection." + engine_translation::translateAction(act);
  std::string family = engine_translation::translateFamily(rv.at("ifmly").get<std::string>());
  if (rv.contains("itype")) {
    const std::string type = rv["itype"].get<std::string>();
    // The infection type overrides the family: ifmly "virus" alone gives file_infection, but with
    // itype "riskware" it gives spyware.
    if (type == "spyware" || type == "riskware") family = "spyware";
  }
  // A quarantine id outranks the action: ifmly "virus", act "del" and a qrid give
  // on_access_scanner.file_infection.quarantine. The act member must still be a string, because it
  // was read above.
  if (rv.contains("qrid")) return "on_access_scanner." + family + ".quarantine";
  return "on_access_scanner." + family + "." + engine_translation::translateAction(act);
}

using TypeRule = std::function<std::string(const json& rv)>;

const std::map<std::string, TypeRule>& EventTable() {
  // The lambda keeps only the pointer, so it must be given text that outlives the table, such as a
  // literal. The two ods events are listed with an empty type: they are known, but onOASAlert
  // drops them as it drops any event without a type.
  auto fixed = [](const char* type) { return [type](const json&) { return std::string(type); }; };
  static const std::map<std::string, TypeRule> table = {
      {"kavo.evt.oas.alert", &OnAccessAlertType},
      {"kavo.evt.oas.error", fixed("on_access_scanner.error")},
      {"kavo.evt.ods.alert", fixed("")},
      {"kavo.evt.ods.error", fixed("")},
      {"kavo.evt.oas.ac.file_block", fixed("access_control.file.block")},
      {"kavo.evt.sr.block",
       [](const json& rv) {
         // Reason 6 gives sentrel.malware.block. A missing or non-numeric Reason throws, which
         // translateAlertType turns into an empty type.
         return "sentrel." + engine_translation::translateSrReason(ReadInt(rv.at("Reason"))) +
                ".block";
       }},
      {"kavo.evt.wts.block", fixed("web_traffic_scanning.url.block")},
      {"kavo.evt.dns.block", fixed("network_interceptor.dns.block")},
      {"kavo.evt.ipaddress.block", fixed("network_interceptor.ip.block")},
      {"kavo.evt.oas.ac.file_change_reported", fixed(kReported)},
  };
  return table;
}

// A builder gives what it made before an exception, which it logs.
using Builder = void (*)(const json& rv, json& data);

json RunBuilder(Builder builder, const json& rv) {
  json data;
  try {
    // The builder writes straight into data, so the order of its steps decides what survives an
    // exception: if sentrel_block meets a Rarity that is a string, Hash and Path have already been
    // copied and are kept, while Detection and the rest are missing.
    builder(rv, data);
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"translateResourceValue") << "Exception: " << error.what();
  }
  return data;
}

void web_traffic_scanning_url_block(const json& rv, json& data) {
  Copy(rv, "URL", data, "url");
  Copy(rv, "iname", data, "infectionName");
  Copy(rv, "Reputation", data, "reputation");
  Copy(rv, "ProcessID", data, "processId");
  Copy(rv, "Path", data, "processPath");
  // The target name matters beyond the alert itself: translateResourceValue looks for sessionId in
  // the finished data and derives userName from it. The other builders that copy a session use the
  // same name.
  Copy(rv, "SessionID", data, "sessionId");
}

void network_interceptor_dns_block(const json& rv, json& data) {
  Copy(rv, "URL", data, "dnsName");
  Copy(rv, "Reputation", data, "reputation");
  Copy(rv, "ProcessID", data, "processId");
  Copy(rv, "Path", data, "processPath");
  Copy(rv, "SessionID", data, "sessionId");
}

void network_interceptor_ip_block(const json& rv, json& data) {
  Copy(rv, "IP", data, "ip");
  Copy(rv, "Reputation", data, "reputation");
  Copy(rv, "ProcessID", data, "processId");
  Copy(rv, "Path", data, "processPath");
  Copy(rv, "SessionID", data, "sessionId");
}

void sentrel_block(const json& rv, json& data) {
  Copy(rv, "Hash", data, "sha1");
  Copy(rv, "Path", data, "path");
  // Rarity and Reputation arrive as numbers and are turned into words here, while the network
  // builders pass Reputation on unchanged.
  if (rv.contains("Rarity"))
    data["rarity"] = engine_translation::translateSrRarity(ReadInt(rv["Rarity"]));
  Copy(rv, "Detection", data, "detection");
  if (rv.contains("Reputation"))
    data["reputation"] = engine_translation::translateSrReputation(ReadInt(rv["Reputation"]));
  Copy(rv, "ProcessID", data, "processId");
  Copy(rv, "SessionID", data, "sessionId");
  // Only Target loses the extended-length prefix, wherever it occurs in the text; Path is copied
  // as it came.
  if (rv.contains("Target"))
    data["target"] = RemoveAll(rv["Target"].get<std::string>(), kExtendedPrefix);
}

void common_infection(const json& rv, json& data) {
  if (rv.contains("obj")) {
    Copy(rv["obj"], "ref", data, "path");
    Copy(rv["obj"], "sha1", data, "sha1");
  }
  Copy(rv, "iname", data, "infectionName");
  Copy(rv, "itype", data, "infectionType");
  // Only the value 1 (or true) counts as yes; other numbers give false, and an absent member
  // leaves reboot out altogether.
  if (rv.contains("reboot")) data["reboot"] = ReadInt(rv["reboot"]) == 1;
  json actions;
  if (rv.contains("aa")) {
    const std::string text = rv["aa"].get<std::string>();
    json available = json::array();
    size_t start = 0;
    while (true) {
      size_t comma = text.find(',', start);
      // For "dis,del" the first comma is at 3, giving "dis"; start becomes 4, no further comma is
      // found, and the oversized length is cut at the end of the text, giving "del". The result is
      // disinfect, delete. Blanks are not trimmed, and an empty text yields a single empty entry.
      available.push_back(engine_translation::translateAction(text.substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    actions["available"] = std::move(available);
  }
  if (rv.contains("ar"))
    actions["recommended"] = engine_translation::translateAction(rv["ar"].get<std::string>());
  // Still null when the event had neither aa nor ar; DropNulls then takes the member out before
  // the send.
  data["actions"] = std::move(actions);
  Copy(rv, "engi", data, "engineId");
  Copy(rv, "accesspid", data, "processId");
  Copy(rv, "termsess", data, "sessionId");
  if (rv.contains("irdonl")) data["readOnly"] = ReadInt(rv["irdonl"]) == 1;
}

void file_infection(const json& rv, json& data) {
  common_infection(rv, data);
  Copy(rv, "qrid", data, "quarantineId");
}

void system_infection(const json& rv, json& data) {
  common_infection(rv, data);
  if (rv.contains("systemwide")) data["systemWide"] = ReadInt(rv["systemwide"]) == 1;
}

void on_access_scanner_error(const json& rv, json& data) {
  if (rv.contains("obj")) {
    const json& source = rv["obj"];
    json object;
    if (source.is_object() && source.contains("tp"))
      object["type"] = source["tp"].get<std::string>() == "fs" ? "file" : "system";
    Copy(source, "ref", object, "reference");
    data["object"] = std::move(object);
  }
  // The engine's name and error are reported only together with its id: without engi, the members
  // engin and err1 are ignored.
  if (rv.contains("engi")) {
    json engine;
    Copy(rv, "engi", engine, "id");
    Copy(rv, "engin", engine, "name");
    Copy(rv, "err1", engine, "error");
    data["engine"] = std::move(engine);
  }
}

void access_control_file(const json& rv, json& data) {
  Copy(rv, "ProcessPath", data, "processPath");
  Copy(rv, "TargetPath", data, "targetPath");
  Copy(rv, "BlockedCount", data, "blockedCount");
}

const std::map<std::string, Builder>& BuilderTable() {
  static const std::map<std::string, Builder> table = [] {
    std::map<std::string, Builder> rows = {
        {"web_traffic_scanning.url.block", &web_traffic_scanning_url_block},
        {"network_interceptor.dns.block", &network_interceptor_dns_block},
        {"network_interceptor.ip.block", &network_interceptor_ip_block},
        {"on_access_scanner.error", &on_access_scanner_error},
        {"access_control.file.block", &access_control_file},
        {kReported, &access_control_file},
    };
    // The keys must equal what EventTable's rules produce, letter for letter, since
    // translateResourceValue finds the builder by the finished alert type.
    for (const char* reason :
         {"malware", "admin", "user", "modifying_settings", "modifying_another_process",
          "modifying_file_or_folder", "suspicious_behaviour", "riskware", "rare", "network_access",
          "exploit", "unwanted_application", "ransomware"})
      rows[std::string("sentrel.") + reason + ".block"] = &sentrel_block;
    for (const char* action : {"nothing", "block", "disinfect", "rename", "delete"}) {
      rows[std::string("on_access_scanner.file_infection.") + action] = &file_infection;
      rows[std::string("on_access_scanner.system_infection.") + action] = &system_infection;
      // Spyware alerts share the builder of file infections, which adds the quarantine id; the
      // system-wide ones add the systemWide flag instead.
      rows[std::string("on_access_scanner.spyware.") + action] = &file_infection;
    }
    rows["on_access_scanner.file_infection.quarantine"] = &file_infection;
    rows["on_access_scanner.spyware.quarantine"] = &file_infection;
    return rows;
  }();
  return table;
}

}  // namespace

namespace engine_translation {

std::string translateFamily(const std::string& text) {
  return Lookup(FamilyTable(), text, u"translateFamily", "OAS event family", text);
}
std::string translateAction(const std::string& text) {
  return Lookup(ActionTable(), text, u"translateAction", "OAS event action", text);
}
std::string translateSrReason(int64_t reason) {
  return Lookup(ReasonTable(), reason, u"translateSrReason", "SR reason", std::to_string(reason));
}
std::string translateSrRarity(int64_t rarity) {
  return Lookup(RarityTable(), rarity, u"translateSrRarity", "SR rarity", std::to_string(rarity));
}
std::string translateSrReputation(int64_t reputation) {
  return Lookup(ReputationTable(), reputation, u"translateSrReputation", "SR reputation",
                std::to_string(reputation));
}

std::string translateAlertType(const std::string& rl, const json& rv) {
  try {
    auto rule = EventTable().find(rl);
    // An unknown event name is thrown so that it takes the same path as a rule that fails on a
    // missing or mistyped member: one warning with the whole event, and an empty type.
    if (rule == EventTable().end()) throw std::out_of_range("invalid map<K, T> key");
    return rule->second(rv);
  } catch (const std::exception&) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"translateAlertType")
        << "Unrecognized or unsupported event: rl='" << rl << "', rv=" << Compact(rv);
    return {};
  }
}

std::string sessionUserName(int64_t sessionId) {
  if (sessionId == 0) return "System";
  // The id has to fit a DWORD: without the upper bound, 4294967296 would be cut to 0 and the
  // lookup would be made for session 0.
  if (sessionId < 0 || sessionId > int64_t{UINT32_MAX}) return {};
  WTS_SESSION_INFOW session{};
  session.SessionId = static_cast<DWORD>(sessionId);
  std::string user = Helpers::getWTSInfo(session, WTSUserName);
  std::string domain = Helpers::getWTSInfo(session, WTSDomainName);
  // The name is given only when both parts are known, as domain, backslash, user; half a name is
  // never returned.
  if (user.empty() || domain.empty()) return {};
  return domain + "\\" + user;
}

json translateResourceValue(const std::string& alertType, const json& rv) {
  constexpr const char16_t* kFunction = u"translateResourceValue";
  json data;
  try {
    auto row = BuilderTable().find(alertType);
    // A type without a builder ends with null data rather than an exception to the caller.
    // RunBuilder catches what a builder throws, so partial data does not pass through this catch.
    if (row == BuilderTable().end()) throw std::out_of_range("invalid map<K, T> key");
    data = RunBuilder(row->second, rv);
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "Exception: " << error.what();
    data = nullptr;
  }
  try {
    // get_ref throws when data is not an object, for example null because nothing was built; the
    // catch below logs it and data is returned unchanged.
    json::object_t& object = data.get_ref<json::object_t&>();
    auto session = object.find("sessionId");
    if (session != object.end()) {
      // The name is resolved before the member is created, so a session id that ReadInt rejects
      // leaves no userName behind. A session that cannot be resolved gives an empty userName.
      std::string user = sessionUserName(ReadInt(session->second));
      object["userName"] = std::move(user);
    }
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
        << "Failed to resolve userName by sessionId. Exception: " << error.what();
  }
  return data;
}

}  // namespace engine_translation

KAVOSDKAlertParser2::KAVOSDKAlertParser2(SendFunction send)
    : send_(send != nullptr ? send : &NorvAlertApi_SendAlert) {
  // The tables are built before the first event, once.
  (void)EventTable();
  (void)BuilderTable();
}

std::string KAVOSDKAlertParser2::getProcessPath(const json& rv) {
  // A missing ProcessPath throws, while one that is not a string counts as empty.
  const json& path = rv.at("ProcessPath");
  return path.is_string() ? path.get<std::string>() : std::string();
}

bool KAVOSDKAlertParser2::shouldSendAlert(const std::string& alertType, const json& rv) {
  if (alertType != kReported) return true;
  std::string path = getProcessPath(rv);
  // Without a path there is nothing to tell repeats apart by, so the event is not sent.
  if (path.empty()) return false;
  // A shared lock is enough because this only looks. The path is recorded by rememberReportedPath
  // after a successful send, so a failed send does not silence later events for it.
  std::shared_lock guard(lock_);
  return reportedPaths_.count(path) == 0;
}

void KAVOSDKAlertParser2::rememberReportedPath(const std::string& path) {
  std::unique_lock guard(lock_);
  // The set and the order list must hold the same paths, each once. A second entry in the list
  // would, when it reached the front, take the path out of the set too early or for nothing.
  if (!reportedPaths_.insert(path).second) return;
  reportedOrder_.push_back(path);
  // Past the limit the path recorded first is forgotten, not the one seen least recently, and may
  // then be reported again. The set entry is erased first because the list's front still supplies
  // its key.
  if (reportedOrder_.size() > kMaxReportedPaths) {
    reportedPaths_.erase(reportedOrder_.front());
    reportedOrder_.pop_front();
  }
}

void KAVOSDKAlertParser2::onOASAlert(const char* eventJson, void*, uint32_t, uint32_t) {
  constexpr const char16_t* kFunction = u"KAVOSDKAlertParser2::onOASAlert";
  if (eventJson == nullptr) return;
  LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << eventJson;
  // A missing rl or rv, text that is not JSON and a failing step below all end in the one catch,
  // so no standard exception leaves this callback.
  try {
    const json event = json::parse(eventJson);
    if (!event.is_object()) {
      LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "Invalid json provided: " << eventJson;
      return;
    }
    const json& rl = event.at("rl");
    if (!rl.is_string()) {
      LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "'rl' is not string: " << eventJson;
      return;
    }
    const json& rv = event.at("rv");
    if (!rv.is_object()) {
      LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "'rv' is not a valid json: " << eventJson;
      return;
    }
    const std::string alertType = engine_translation::translateAlertType(rl.get<std::string>(), rv);
    if (alertType.empty()) {
      LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "Alert type was not recognized";
      return;
    }
    // Asked before the data is built, so a repeated report costs no translation and no session
    // lookup.
    if (!shouldSendAlert(alertType, rv)) return;
    json value = engine_translation::translateResourceValue(alertType, rv);
    DropNulls(value);
    // Unlike Compact, this dump throws on text that is not valid UTF-8; the catch below then ends
    // the event without a send.
    const std::string data = value.dump();
    LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Translated alert type: " << alertType;
    LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Translated alert data: " << data;
    if (int result = send_(alertType.c_str(), data.c_str()); result != 0) {
      LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
          << "NorvAlertApi_SendAlert returned error: " << result;
      return;
    }
    LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Successfully send alert to API";
    // Reached only after the send returned 0; the error return above skips it, so the next event
    // for the same path is tried again.
    if (alertType == kReported) rememberReportedPath(getProcessPath(rv));
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "Exception: " << error.what();
  }
}
