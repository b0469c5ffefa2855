/*
 * Fixed tables that give each action its queue and settings paths, and turn an executor's state
 * into the words reported to the back end. FindRemoteAction searches the catalogue, while
 * ResultTextsOf joins three lookups, all made through Actions::getValueFromMap. The tables are
 * function-local statics: each is built on its first call, which C++ makes safe across threads,
 * and not changed afterwards. References and pointers into them therefore stay valid until the
 * process shuts down.
 */
#include "remoteactions/action_catalogue.h"

#include "norv/logging/log_message.h"

namespace remoteactions {
namespace {

// The paths follow from the action's name alone: "install_hotfix" gives
// "windows.remote_actions.install_hotfix.trigger", with ".command_id" and ".params" beside it.
// Renaming an action therefore moves its settings as well. `params` decides whether the record
// gets a params path.
ActionDescriptor Remote(const char16_t* queue, const std::u16string& action, bool params) {
  const std::u16string base = u"windows.remote_actions." + action;
  return ActionDescriptor{ActionDescriptor::kRemote,
                          queue,
                          action,
                          base + u".trigger",
                          base + u".command_id",
                          u"",
                          params ? base + u".params" : u""};
}

}  // namespace

// The array size is part of the type, so a new record needs the 13 raised here and in the
// declaration. The name "scan_for_malware" stands in two records, one remote and one local, both
// on the slow queue, so a name alone does not identify a record.
const std::array<ActionDescriptor, 13>& Catalogue() {
  static const std::array<ActionDescriptor, 13> kRecords = {
      Remote(kQueueFast, u"scan_for_updates", false),
      Remote(kQueueFast, u"scan_for_avdb_updates", false),
      Remote(kQueueFast, u"scan_for_software_updates", false),
      Remote(kQueueFast, u"send_full_status", false),
      Remote(kQueueSlow, u"scan_for_malware", false),
      Remote(kQueueFast, u"reset_antivirus_statistics", false),
      Remote(kQueueNorvdiag, u"collect_norvdiag", true),
      Remote(kQueueTrabo, u"install_software_updates", true),
      Remote(kQueueFast, u"isolate_from_network", false),
      Remote(kQueueFast, u"release_from_network_isolation", false),
      Remote(kQueueFast, u"uninstall", false),
      Remote(kQueueFast, u"install_hotfix", true),
      ActionDescriptor{ActionDescriptor::kLocal, kQueueSlow, u"scan_for_malware",
                       u"windows.local_actions.scan_for_malware.trigger", u"",
                       u"status.windows.local_actions.scan_for_malware.trigger", u""},
  };
  return kRecords;
}

// The kind is tested along with the name because the local malware scan shares its name with a
// remote one. The match is exact, including letter case, and an unknown name gives null, which the
// caller must check.
const ActionDescriptor* FindRemoteAction(const std::u16string& action) {
  for (const ActionDescriptor& record : Catalogue())
    if (record.kind == ActionDescriptor::kRemote && record.action == action) return &record;
  return nullptr;
}

// Not every action is listed: "uninstall" and "install_hotfix", for example, have no entry, and
// ResultTextsOf then reports the action's own name without a warning.
const ValueMap& ActionCommandNames() {
  static const ValueMap kNames = {
      {u"scan_for_updates", u"SCAN_MISSING_SOFTWARE_UPDATES"},
      {u"scan_for_avdb_updates", u"SCAN_ANTIVIRUS_DB_UPDATES"},
      {u"scan_for_software_updates", u"SCAN_ONLY_MISSING_SOFTWARE_UPDATES"},
      {u"scan_for_malware", u"SCAN_NOW"},
      {u"send_full_status", u"SEND_FULL_STATUS"},
      {u"install_software_updates", u"INSTALL_ALL_MISSING_SOFTWARE_UPDATES"},
      {u"isolate_from_network", u"ISOLATE_FROM_NETWORK"},
      {u"release_from_network_isolation", u"RELEASE_FROM_NETWORK_ISOLATION"},
  };
  return kNames;
}

// The coarse outcome. Different states may share a word: "infections_found" and
// "trabo_partial_failed" both count as "Finished", and only the task status tells them apart. A
// state added here needs a row in StateToTaskStatus too, since both tables are looked up with the
// same key.
const ValueMap& StateToStatus() {
  static const ValueMap kStatus = {
      {u"ongoing", u"Ongoing"},
      {u"success", u"Finished"},
      {u"failed", u"Failed"},
      {u"infections_found", u"Finished"},
      {u"infections_not_found", u"Finished"},
      {u"unknown", u"UnknownError"},
      {u"not_implemented", u"UnknownError"},
      {u"norvdiag_process_crashed", u"Failed"},
      {u"norvdiag_upload_limit_exceeded", u"Failed"},
      {u"norvdiag_cancelled", u"Failed"},
      {u"norvdiag_collecting", u"Ongoing"},
      {u"norvdiag_uploading", u"Ongoing"},
      {u"scanning_for_viruses", u"Ongoing"},
      {u"norvdiag_waiting_user", u"Ongoing"},
      {u"trabo_reboot_needed", u"Finished"},
      {u"trabo_partial_failed", u"Finished"},
      {u"install_hotfix_wrong_url", u"Failed"},
  };
  return kStatus;
}

const ValueMap& StateToTaskStatus() {
  static const ValueMap kTaskStatus = {
      {u"ongoing", u"Ongoing"},
      {u"success", u"Success"},
      {u"failed", u"InternalError"},
      {u"infections_found", u"SuccessInfectionsDetected"},
      {u"infections_not_found", u"SuccessNoInfections"},
      {u"unknown", u"InternalError"},
      {u"not_implemented", u"InternalError"},
      {u"norvdiag_process_crashed", u"NorvDiagProcessCrashed"},
      {u"norvdiag_upload_limit_exceeded", u"UploadLimitExceeded"},
      {u"norvdiag_cancelled", u"NorvDiagCancelledByUser"},
      {u"norvdiag_collecting", u"NorvDiagCollecting"},
      {u"norvdiag_uploading", u"NorvDiagUploading"},
      {u"scanning_for_viruses", u"VirusScanInProgress"},
      {u"norvdiag_waiting_user", u"NorvDiagWaitingUserDecision"},
      {u"trabo_reboot_needed", u"TRABORebootNeeded"},
      {u"trabo_partial_failed", u"TRABOPartialFailed"},
      {u"install_hotfix_wrong_url", u"WrongHotfixUrl"},
  };
  return kTaskStatus;
}

// Several codes fold into one state, so 1004, 1005 and 1008 all become "norvdiag_process_crashed".
// Each value here must also be a key of StateToStatus and StateToTaskStatus, or the raw state text
// is reported.
const std::map<int32_t, std::u16string>& DiagnosticsCodeStates() {
  static const std::map<int32_t, std::u16string> kStates = {
      {0, u"success"},
      {1, u"unknown"},
      {2, u"unknown"},
      {1001, u"failed"},
      {1002, u"failed"},
      {1003, u"failed"},
      {1004, u"norvdiag_process_crashed"},
      {1005, u"norvdiag_process_crashed"},
      {1006, u"norvdiag_cancelled"},
      {1007, u"failed"},
      {1008, u"norvdiag_process_crashed"},
      {1009, u"failed"},
      {1010, u"failed"},
      {2001, u"unknown"},
      {2002, u"unknown"},
      {2101, u"unknown"},
      {3002, u"failed"},
      {3003, u"failed"},
      {3004, u"norvdiag_upload_limit_exceeded"},
      {3005, u"failed"},
      {3006, u"failed"},
      {3007, u"failed"},
      {3008, u"failed"},
      {3100, u"unknown"},
      {3101, u"failed"},
      {3102, u"failed"},
      {3103, u"failed"},
      {3104, u"failed"},
      {3105, u"failed"},
      {3201, u"norvdiag_upload_limit_exceeded"},
  };
  return kStates;
}

// Moves small upload results into the code range of DiagnosticsCodeStates: 2 becomes 3102, which
// that table turns into "failed", while 0 stays 0 and means "success" there.
const std::map<int32_t, int32_t>& UploadResultCodes() {
  static const std::map<int32_t, int32_t> kCodes = {{0, 0},    {1, 3101}, {2, 3102},
                                                    {3, 3103}, {4, 3104}, {5, 3105}};
  return kCodes;
}

std::u16string Actions::getValueFromMap(const ValueMap& map, const std::u16string& key,
                                        const std::u16string& defaultValue, bool warn) {
  auto found = map.find(key);
  if (found != map.end()) return found->second;
  if (warn)
    norv::logging::LogMessage(NORV_TOLM_LOG_WARNING, u"Actions::getValueFromMap")
        << u"Not found mapped value for key: " << key << u". Using default " << defaultValue;
  return defaultValue;
}

// For "scan_for_malware" and "infections_found" the texts are "SCAN_NOW", "Finished" and
// "SuccessInfectionsDetected". A state missing from the tables is passed through unchanged and
// logs a warning for each lookup.
ResultTexts ResultTextsOf(const std::u16string& action, const std::u16string& state) {
  return ResultTexts{Actions::getValueFromMap(ActionCommandNames(), action, action, false),
                     Actions::getValueFromMap(StateToStatus(), state, state, true),
                     Actions::getValueFromMap(StateToTaskStatus(), state, state, true)};
}

}  // namespace remoteactions
