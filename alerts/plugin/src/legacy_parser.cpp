// The old scheme's engine-event parser.
#include "legacy_parser.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "norv/logging/log.h"
#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "pelmo_sink.h"

namespace {

using nlohmann::json;
using norv::logging::LogMessage;

// Indexed by the AlertType values, so the order here must match the enumerators: kSpyware is 5 and
// the sixth entry is "spyware". A new type needs an entry at the same position, as
// alertTypeToString checks only the range.
const char* const kAlertTypes[] = {"mbr",
                                   "file",
                                   "email",
                                   "memory",
                                   "bootsector",
                                   "spyware",
                                   "webtraffic",
                                   "ransomware_behavior",
                                   "ransomware_access_control"};
// Indexed by AlertAction in the same way: kBlocked is 3 and the fourth entry is "blocked".
const char* const kAlertActions[] = {"none",     "renamed",     "deleted",     "blocked",
                                     "reported", "unspecified", "disinfected", "quarantined"};

// Values of an event's "rl" that get special treatment. They are compared whole and
// case-sensitively; any other value falls through to the general rules of getAlertType,
// getAlertAction and getName.
constexpr char16_t kWtsBlock[] = u"kavo.evt.wts.block";
constexpr char16_t kSrBlock[] = u"kavo.evt.sr.block";
constexpr char16_t kAcFileBlock[] = u"kavo.evt.oas.ac.file_block";
constexpr char16_t kAcFileChangeReported[] = u"kavo.evt.oas.ac.file_change_reported";
constexpr char16_t kOasError[] = u"kavo.evt.oas.error";
// The extended-length path prefix, removed from targets.
constexpr char16_t kExtendedPrefix16[] = u"\\\\?\\";

std::string Utf8(const std::u16string& text) { return NorvString::WideToUtf8(text); }

// RAII holders of the slim lock.
class SharedHold {
 public:
  // Keeps a reference, so the lock must outlive the holder. Slim locks are not recursive: a thread
  // that already holds the lock must not create another holder on it.
  explicit SharedHold(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockShared(&lock_); }
  ~SharedHold() { ReleaseSRWLockShared(&lock_); }

 private:
  SRWLOCK& lock_;
};
class ExclusiveHold {
 public:
  explicit ExclusiveHold(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~ExclusiveHold() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK& lock_;
};

// The tests run upwards, so each one needs only its upper bound. The bounds belong to the milder
// side: -81 is malicious but -80 unsafe, -20 is suspicious, and 80 is still safe while 81 is
// trusted.
std::u16string UrlReputationText(int32_t reputation) {
  if (reputation < -80) return u"Malicious URL";
  if (reputation < -20) return u"Unsafe URL";
  if (reputation < 0) return u"Suspicious URL";
  if (reputation == 0) return u"Unrated URL";
  if (reputation <= 80) return u"Safe URL";
  return u"Trusted URL";
}

std::u16string Decimal(int64_t value) { return NorvString::Utf8ToWide(std::to_string(value)); }

}  // namespace

namespace legacy_json {

// Returns a copy of the node. A missing node and a malformed pointer both raise inside at() and
// come back as a null value, so callers cannot tell them from a JSON null that is really there.
// Logged only at debug level because misses are normal: getPath tries several pointers in turn.
json findSubnode(const json& value, const std::string& pointer) {
  try {
    return value.at(json::json_pointer(pointer));
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_DEBUG, u"findSubnode") << "Node not found: " << error.what();
    return json();
  }
}

std::u16string getJSONString(const json& value, const std::string& pointer,
                             const std::u16string& fallback) {
  try {
    json node = findSubnode(value, pointer);
    // Also covers the missing node, since null is not a string. An empty string that is present is
    // returned as it is, not replaced by the fallback.
    if (!node.is_string()) return fallback;
    return NorvString::Utf8ToWide(node.get_ref<const std::string&>());
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"getJSONString")
        << "Exception handling " << pointer << ": " << error.what();
    return fallback;
  }
}

std::u16string getOneOfJSONStrings(const json& value, const std::string& pointer1,
                                   const std::string& pointer2, const std::u16string& fallback) {
  try {
    json node = findSubnode(value, pointer1);
    // The second pointer is tried only when the first gives null. A first value of another type,
    // such as a number, leads to the fallback without looking at the second.
    if (node.is_null()) node = findSubnode(value, pointer2);
    if (!node.is_string()) return fallback;
    return NorvString::Utf8ToWide(node.get_ref<const std::string&>());
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"getOneOfJSONStrings")
        << "Exception (" << pointer1 << ", " << pointer2 << "): " << error.what();
    return fallback;
  }
}

int32_t getJSONInt(const json& value, const std::string& pointer) {
  try {
    json node = findSubnode(value, pointer);
    // The JSON library counts unsigned numbers as integers too, and its parser stores non-negative
    // integers as unsigned. The extra test therefore leaves just the signed ones here, and the
    // next branch reads the others with their own type.
    if (node.is_number_integer() && !node.is_number_unsigned())
      return static_cast<int32_t>(node.get<int64_t>());
    if (node.is_number_unsigned()) return static_cast<int32_t>(node.get<uint64_t>());
    if (node.is_number_float()) {
      // Truncated towards zero; a value beyond the 32-bit range is held at its end (a plain
      // conversion of it would be undefined).
      double number = std::trunc(node.get<double>());
      // Must come before the range checks: NaN compares false with both limits and would otherwise
      // reach the cast, which is undefined for it.
      if (std::isnan(number)) return 0;
      // The limits are exactly representable as doubles, so the comparisons are exact. For
      // example, -3.7 becomes -3 and 1e12 becomes 2147483647.
      if (number <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
      if (number >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
      return static_cast<int32_t>(number);
    }
    return 0;
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"getJSONInt")
        << "Exception handling " << pointer << ": " << error.what();
    return 0;
  }
}

}  // namespace legacy_json

using legacy_json::getJSONInt;
using legacy_json::getJSONString;
using legacy_json::getOneOfJSONStrings;

// Both references are kept for the parser's whole life, so the sender and the facts object must
// outlive it.
KAVOSDKAlertParser::KAVOSDKAlertParser(IAlertSender& sender, IStatusFacts* facts)
    : sender_(sender), facts_(facts != nullptr ? *facts : PlatformStatusFacts()) {}

KAVOSDKAlertParser::~KAVOSDKAlertParser() = default;

// A value outside the table is logged and named "unknown" instead of being used as an index, so
// sendAlert still produces an alert for it.
std::string KAVOSDKAlertParser::alertTypeToString(int type) {
  if (type >= 0 && type < static_cast<int>(std::size(kAlertTypes))) return kAlertTypes[type];
  LogMessage(NORV_TOLM_LOG_ERROR, u"KAVOSDKAlertParser::alertTypeToString")
      << "Unknown alert type: " << type;
  return "unknown";
}

std::string KAVOSDKAlertParser::alertActionToString(int action) {
  if (action >= 0 && action < static_cast<int>(std::size(kAlertActions)))
    return kAlertActions[action];
  LogMessage(NORV_TOLM_LOG_ERROR, u"KAVOSDKAlertParser::alertActionToString")
      << "Unknown alert action: " << action;
  return "unknown";
}

// Parses the event, works out action and path, lets shouldSendAlert decide, and only then extracts
// the remaining fields for sendAlert. Standard exceptions end here in a log line, so a malformed
// event does not throw into the engine that made the callback. The three arguments after the text
// are not used.
void KAVOSDKAlertParser::onOASAlert(const char* eventJson, void*, uint32_t, uint32_t) {
  constexpr const char16_t* kFunction = u"KAVOSDKAlertParser::onOASAlert";
  LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "KAVOSDKAlertParser::onOASAlert";
  if (eventJson == nullptr) return;
  try {
    json event = json::parse(eventJson);
    if (!event.is_object()) {
      LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "Invalid json provided: " << eventJson;
      return;
    }
    // The default equals none of the special event names, so an event without "rl" gets its action
    // from "/qrid" and "/act" and its type from "/itype".
    std::u16string rl = getJSONString(event, "/rl", u"ManualScan");
    // A missing "rv" raises here and is logged by the handler below; the check that follows
    // catches an "rv" that is present but not an object. The reference points into event, which
    // must stay unchanged while it is used.
    const json& rv = event.at("rv");
    if (!rv.is_object()) {
      LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "rv not found: " << eventJson;
      return;
    }
    int action = getAlertAction(rl, rv);
    std::u16string path = getPath(rl, rv);
    if (!shouldSendAlert(rl, action, path)) {
      LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Ignore this alert";
      return;
    }
    int type = getAlertType(rl, rv);
    std::u16string name = getName(rl, rv);
    std::u16string sha1 = getSha1(rl, rv);
    std::u16string target = getTarget(rl, rv);
    int64_t quarantineId = getQuarantineId(rl, rv);
    sendAlert(type, action, path, name, sha1, target, quarantineId);
    // Only reported paths are remembered. A later report of the same path is dropped by
    // shouldSendAlert, while a block or deletion of that path still goes out. The lock is taken
    // just for the insert, so it is not held while sendAlert calls the sender.
    if (action == kReported) {
      ExclusiveHold hold(lock_);
      reportedPaths_.insert(path);
    }
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
        << "Exception: " << error.what() << " for JSON: " << eventJson;
  }
}

// Builds the flat alert object and passes it to the sender on the calling thread. Exceptions are
// logged and not passed on, so the caller gets no sign of a failure.
void KAVOSDKAlertParser::sendAlert(int type, int action, const std::u16string& path,
                                   const std::u16string& name, const std::u16string& sha1,
                                   const std::u16string& target, int64_t quarantineId) {
  constexpr const char16_t* kFunction = u"KAVOSDKAlertParser::sendAlert";
  try {
    std::string typeText = alertTypeToString(type);
    std::string actionText = alertActionToString(action);
    LogMessage(NORV_TOLM_LOG_INFO, kFunction)
        << "Sending alert " << typeText << "(" << actionText << "), path = " << path
        << ", name = " << name << ", sha1 = " << sha1 << ", targetPath = " << target
        << ", qrtid = " << static_cast<long long>(quarantineId);
    json alert = json::object();
    // Whole seconds scaled to milliseconds: 1700000000 is sent as 1700000000000, so the last three
    // digits are zero.
    alert["clientDate"] = static_cast<uint64_t>(getCurrentTime()) * 1000;
    alert["alertType"] = typeText;
    alert["action"] = actionText;
    alert["filePath"] = Utf8(path);
    // The hash, the target and the quarantine id are left out when empty or zero, while the path
    // and the name are sent even when empty.
    if (!sha1.empty()) alert["sha1"] = Utf8(sha1);
    alert["name"] = Utf8(name);
    alert["userName"] = getUserName();
    alert["computerName"] = getComputerName();
    if (!target.empty()) alert["target"] = Utf8(target);
    if (quarantineId != 0) alert["quarantineObjectId"] = quarantineId;
    // Checked first so that the object is not serialised a second time for a message nobody will
    // see.
    if (NorvTolmLog_IsLevelEnabled(NORV_TOLM_LOG_DEBUG))
      LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << alert.dump();
    sender_.sendAlert(alert);
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "Exception: " << error.what();
  }
}

// The event name decides first and the values of rv only refine it. The types kMbr, kEmail,
// kMemory and kBootsector are not produced here.
int KAVOSDKAlertParser::getAlertType(const std::u16string& rl, const json& rv) {
  if (rl == kWtsBlock) return kWebtraffic;
  if (rl == kAcFileBlock || rl == kAcFileChangeReported) return kRansomwareAccessControl;
  if (rl == kSrBlock) return getJSONInt(rv, "/Reason") == 12 ? kRansomwareBehavior : kFile;
  return getJSONString(rv, "/itype", u"") == u"spyware" ? kSpyware : kFile;
}

// Three sources in falling priority: the event name, a non-zero quarantine id, the action text. An
// event with "/qrid" 7 and "/act" "del" is therefore quarantined, not deleted, and a web block
// stays blocked whatever its id.
int KAVOSDKAlertParser::getAlertAction(const std::u16string& rl, const json& rv) {
  int action = kNone;
  if (getActionFromEventType(rl, action)) return action;
  if (getJSONInt(rv, "/qrid") != 0) return kQuarantined;
  return getActionFromString(getJSONString(rv, "/act", u""));
}

// The first pointer that yields a non-empty string wins, so the order of the list is the priority.
// If "/obj/ref" is empty, "/stats/file" is used. An empty result makes shouldSendAlert drop a
// reported event.
std::u16string KAVOSDKAlertParser::getPath(const std::u16string&, const json& rv) {
  for (const char* pointer : {"/obj/ref", "/stats/file", "/Path", "/file", "/ProcessPath"}) {
    std::u16string path = getJSONString(rv, pointer, u"");
    if (!path.empty()) return path;
  }
  return std::u16string();
}

std::u16string KAVOSDKAlertParser::getName(const std::u16string& rl, const json& rv) {
  if (rl == kWtsBlock) return getJSONString(rv, "/URL", u"");
  if (rl == kSrBlock) {
    std::u16string detection = getJSONString(rv, "/Detection", u"");
    if (!detection.empty()) return detection;
    // Without a detection name the figures stand in for it, as in "Rarity: 3, Reputation: -40". A
    // missing figure reads as 0.
    return u"Rarity: " + Decimal(getJSONInt(rv, "/Rarity")) + u", Reputation: " +
           Decimal(getJSONInt(rv, "/Reputation"));
  }
  std::u16string name = getJSONString(rv, "/iname", u"");
  // This one name is replaced by a reading of the reputation; with no "/Reputation" the value is 0
  // and the name becomes "Unrated URL".
  if (name == u"ruvo") return UrlReputationText(getJSONInt(rv, "/Reputation"));
  return name;
}

std::u16string KAVOSDKAlertParser::getSha1(const std::u16string&, const json& rv) {
  return getJSONString(rv, "/Hash", u"");
}

std::u16string KAVOSDKAlertParser::getTarget(const std::u16string&, const json& rv) {
  std::u16string target = getOneOfJSONStrings(rv, "/TargetPath", "/Target", u"");
  const std::u16string prefix(kExtendedPrefix16);
  // Removes the prefix wherever it occurs, not only at the start. After an erase the rest of the
  // text moves to the same position, so the search goes on from there without stepping forward.
  for (size_t at = target.find(prefix); at != std::u16string::npos; at = target.find(prefix, at))
    target.erase(at, prefix.size());
  return target;
}

int64_t KAVOSDKAlertParser::getQuarantineId(const std::u16string&, const json& rv) {
  return static_cast<int64_t>(getJSONInt(rv, "/qrid"));
}

// The order matters: error events are dropped whatever their action, and other events pass unless
// they are mere reports. A report needs a path, the key for recognising repeats, and passes only
// while that path is not in the set. Paths are compared exactly, including case.
bool KAVOSDKAlertParser::shouldSendAlert(const std::u16string& rl, int action,
                                         const std::u16string& path) {
  if (rl == kOasError) return false;
  if (action != kReported) return true;
  if (path.empty()) return false;
  SharedHold hold(lock_);
  return reportedPaths_.find(path) == reportedPaths_.end();
}

// The action is written only when the result is true; on false the caller's value is left as it
// was.
bool KAVOSDKAlertParser::getActionFromEventType(const std::u16string& rl, int& action) {
  if (rl == kAcFileChangeReported) {
    action = kReported;
    return true;
  }
  if (rl == kWtsBlock || rl == kSrBlock || rl == kAcFileBlock) {
    action = kBlocked;
    return true;
  }
  return false;
}

// Unlisted text gives kNone, as does the empty string that getAlertAction passes when "/act" is
// missing. The comparison is case-sensitive.
int KAVOSDKAlertParser::getActionFromString(const std::u16string& text) {
  if (text == u"del") return kDeleted;
  if (text == u"ren") return kRenamed;
  if (text == u"no") return kNone;
  if (text == u"bl") return kBlocked;
  if (text == u"dis") return kDisinfected;
  return kNone;
}

std::string KAVOSDKAlertParser::getUserName() { return facts_.getUserName(); }

std::string KAVOSDKAlertParser::getComputerName() { return facts_.getComputerName(); }

int64_t KAVOSDKAlertParser::getCurrentTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
