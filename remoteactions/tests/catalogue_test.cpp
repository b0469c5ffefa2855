// The fixed tables: the catalogue's records and keys, the result words of every state, and the
// code tables of the diagnostics.
#include <gtest/gtest.h>

#include "remoteactions/action_catalogue.h"
#include "remoteactions/pending_actions.h"
#include "remoteactions_test_support.h"

namespace {

using remoteactions::ActionDescriptor;
using remoteactions::Catalogue;
using remoteactions_test::Narrow;

// Pins the catalogue by position: records 0 to 11 are the remote actions in the order of rows, and
// record 12 is the local scan checked separately below.
TEST(ActionCatalogue, RecordsKeepTheirOrderQueuesAndKeys) {
  struct Row {
    const char* queue;
    const char* action;
    bool params;
  } rows[] = {
      {"fast", "scan_for_updates", false},
      {"fast", "scan_for_avdb_updates", false},
      {"fast", "scan_for_software_updates", false},
      {"fast", "send_full_status", false},
      {"slow", "scan_for_malware", false},
      {"fast", "reset_antivirus_statistics", false},
      {"norvdiag", "collect_norvdiag", true},
      {"trabo", "install_software_updates", true},
      {"fast", "isolate_from_network", false},
      {"fast", "release_from_network_isolation", false},
      {"fast", "uninstall", false},
      {"fast", "install_hotfix", true},
  };
  // An assertion and not an expectation, because the code below indexes up to 12 and must not run
  // on a shorter table.
  ASSERT_EQ(Catalogue().size(), 13u);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const ActionDescriptor& record = Catalogue()[i];
    // Keys are derived from the action name: row 4 gives
    // windows.remote_actions.scan_for_malware.trigger and the matching command_id key.
    const std::string base = std::string("windows.remote_actions.") + rows[i].action;
    EXPECT_EQ(record.kind, ActionDescriptor::kRemote) << i;
    EXPECT_EQ(Narrow(record.queue), rows[i].queue) << i;
    EXPECT_EQ(Narrow(record.action), rows[i].action) << i;
    EXPECT_EQ(Narrow(record.triggerKey), base + ".trigger") << i;
    EXPECT_EQ(Narrow(record.commandIdKey), base + ".command_id") << i;
    EXPECT_EQ(record.acknowledgementKey, u"") << i;
    // An action without parameters must have an empty key, not a key that is merely unused.
    EXPECT_EQ(Narrow(record.paramsKey), rows[i].params ? base + ".params" : "") << i;
  }
  // Shares its action name and queue with record 4, but has no command id key. Its acknowledgement
  // key is the trigger key with "status." in front.
  const ActionDescriptor& local = Catalogue()[12];
  EXPECT_EQ(local.kind, ActionDescriptor::kLocal);
  EXPECT_EQ(local.queue, u"slow");
  EXPECT_EQ(local.action, u"scan_for_malware");
  EXPECT_EQ(local.triggerKey, u"windows.local_actions.scan_for_malware.trigger");
  EXPECT_EQ(local.commandIdKey, u"");
  EXPECT_EQ(local.acknowledgementKey, u"status.windows.local_actions.scan_for_malware.trigger");
  EXPECT_EQ(local.paramsKey, u"");
  EXPECT_EQ(remoteactions::FindRemoteAction(u"quarantine_action"), nullptr);
  // Comparing addresses shows that the lookup returns the table's own record, and that this name
  // finds the remote record 4 and not the local record 12.
  EXPECT_EQ(remoteactions::FindRemoteAction(u"scan_for_malware"), &Catalogue()[4]);
}

// Checks each state word against the status and task status reported for it, then the instruction
// word of each action.
TEST(ActionCatalogue, EveryStateHasItsStatusAndTaskStatus) {
  struct Row {
    const char16_t* state;
    const char16_t* status;
    const char16_t* taskStatus;
  } rows[] = {
      {u"ongoing", u"Ongoing", u"Ongoing"},
      {u"success", u"Finished", u"Success"},
      {u"failed", u"Failed", u"InternalError"},
      {u"infections_found", u"Finished", u"SuccessInfectionsDetected"},
      {u"infections_not_found", u"Finished", u"SuccessNoInfections"},
      {u"unknown", u"UnknownError", u"InternalError"},
      {u"not_implemented", u"UnknownError", u"InternalError"},
      {u"norvdiag_process_crashed", u"Failed", u"NorvDiagProcessCrashed"},
      {u"norvdiag_upload_limit_exceeded", u"Failed", u"UploadLimitExceeded"},
      {u"norvdiag_cancelled", u"Failed", u"NorvDiagCancelledByUser"},
      {u"norvdiag_collecting", u"Ongoing", u"NorvDiagCollecting"},
      {u"norvdiag_uploading", u"Ongoing", u"NorvDiagUploading"},
      {u"scanning_for_viruses", u"Ongoing", u"VirusScanInProgress"},
      {u"norvdiag_waiting_user", u"Ongoing", u"NorvDiagWaitingUserDecision"},
      {u"trabo_reboot_needed", u"Finished", u"TRABORebootNeeded"},
      {u"trabo_partial_failed", u"Finished", u"TRABOPartialFailed"},
      {u"install_hotfix_wrong_url", u"Failed", u"WrongHotfixUrl"},
  };
  // Comparing the sizes with rows makes the test fail when a state is added to either map without
  // a row here.
  ASSERT_EQ(remoteactions::StateToStatus().size(), std::size(rows));
  ASSERT_EQ(remoteactions::StateToTaskStatus().size(), std::size(rows));
  for (const Row& row : rows) {
    auto texts = remoteactions::ResultTextsOf(u"uninstall", row.state);
    EXPECT_EQ(texts.status, row.status) << Narrow(row.state);
    EXPECT_EQ(texts.taskStatus, row.taskStatus) << Narrow(row.state);
    // The four actions without a command name report their own name.
    EXPECT_EQ(texts.instruction, u"uninstall");
  }
  // The last three entries expect their own name back, since they have no separate command word.
  struct Command {
    const char16_t* action;
    const char16_t* instruction;
  } commands[] = {
      {u"scan_for_updates", u"SCAN_MISSING_SOFTWARE_UPDATES"},
      {u"scan_for_avdb_updates", u"SCAN_ANTIVIRUS_DB_UPDATES"},
      {u"scan_for_software_updates", u"SCAN_ONLY_MISSING_SOFTWARE_UPDATES"},
      {u"scan_for_malware", u"SCAN_NOW"},
      {u"send_full_status", u"SEND_FULL_STATUS"},
      {u"install_software_updates", u"INSTALL_ALL_MISSING_SOFTWARE_UPDATES"},
      {u"isolate_from_network", u"ISOLATE_FROM_NETWORK"},
      {u"release_from_network_isolation", u"RELEASE_FROM_NETWORK_ISOLATION"},
      {u"reset_antivirus_statistics", u"reset_antivirus_statistics"},
      {u"collect_norvdiag", u"collect_norvdiag"},
      {u"install_hotfix", u"install_hotfix"},
  };
  // The state is the same throughout because only the instruction is compared here.
  for (const Command& command : commands)
    EXPECT_EQ(remoteactions::ResultTextsOf(command.action, u"success").instruction,
              command.instruction);
}

// Samples ten of the thirty diagnostics codes, but compares the upload table as a whole.
TEST(ActionCatalogue, DiagnosticsAndUploadCodesMapAsTabled) {
  struct Row {
    int32_t code;
    const char16_t* state;
  } rows[] = {{0, u"success"},
              {2, u"unknown"},
              {1005, u"norvdiag_process_crashed"},
              {1006, u"norvdiag_cancelled"},
              {1008, u"norvdiag_process_crashed"},
              {3004, u"norvdiag_upload_limit_exceeded"},
              {3100, u"unknown"},
              {3101, u"failed"},
              {3105, u"failed"},
              {3201, u"norvdiag_upload_limit_exceeded"}};
  EXPECT_EQ(remoteactions::DiagnosticsCodeStates().size(), 30u);
  // A code missing from the table makes at() throw, which fails the test instead of passing
  // silently.
  for (const Row& row : rows)
    EXPECT_EQ(remoteactions::DiagnosticsCodeStates().at(row.code), row.state) << row.code;
  // Upload results 1 to 5 become 3101 to 3105, which are looked up in the diagnostics table in
  // turn: 1 becomes 3101 and so "failed".
  const std::map<int32_t, int32_t> upload = {{0, 0},    {1, 3101}, {2, 3102},
                                             {3, 3103}, {4, 3104}, {5, 3105}};
  EXPECT_EQ(remoteactions::UploadResultCodes(), upload);
}

// The rows describe a segment that starts with an ASCII letter, goes on with letters, digits,
// underscores or hyphens, and has 1 to 64 characters. The lengths 64 and 65 test both sides of the
// limit.
TEST(ActionCatalogue, NameSegmentsAreThoseOfTheSettingsPathGrammar) {
  struct Row {
    std::string text;
    bool segment;
  } rows[] = {{"scan_for_updates", true},
              {"id_5", true},
              {"a-b", true},
              {"Z", true},
              {"a.b", false},
              {"5", false},
              {"id_5.x", false},
              {"", false},
              {"_a", false},
              {"-a", false},
              {"a b", false},
              {"caf\xC3\xA9", false},
              {std::string(64, 'a'), true},
              {std::string(65, 'a'), false}};
  for (const Row& row : rows)
    EXPECT_EQ(remoteactions::IsNameSegment(row.text), row.segment) << row.text;
  // A negative trigger keeps its sign in the id; a hyphen is allowed after the first letter, as
  // "a-b" shows.
  EXPECT_EQ(remoteactions::DoneIdOf(-12), u"id_-12");
  // Release and isolate share one group key, while an action such as uninstall is its own group.
  EXPECT_EQ(remoteactions::pendingGroupKey(u"release_from_network_isolation"),
            u"isolate_from_network");
  EXPECT_EQ(remoteactions::pendingGroupKey(u"uninstall"), u"uninstall");
}

// Feeds one member of the pending list, its name and its value, to the parser and expects either a
// full entry or an empty one, never a partly filled one.
TEST(PendingMember, MembersOfEveryShapeParseOrGiveAnEmptyEntry) {
  using remoteactions::getRemoteActionOptFromPendingList;
  using remoteactions_test::json;
  // JSON objects keep their keys sorted, so in id_6 the first action is "a" with the value 1,
  // which gives an empty entry although "b" is well formed. In id_7 "a" is usable and the stray
  // "b" is ignored. Fractions are cut off, 7.9 becoming 7, but numbers beyond the int64_t range,
  // such as 1e300, empty the entry instead of wrapping. Names of ids and actions must be valid
  // segments, which rules out "5", "a.b" and 65 characters.
  struct Case {
    std::string name;
    json value;
    const char* action;  // null: an empty entry
    int64_t trigger;
    int64_t command;
  } cases[] = {
      {"id_5", {{"uninstall", {{"trigger", 5}, {"command_id", 6}}}}, "uninstall", 5, 6},
      {"id_6", {{"b", {{"trigger", -1}, {"command_id", 2.9}}}, {"a", 1}}, nullptr, 0, 0},
      {"id_7", {{"a", {{"trigger", 7.9}, {"command_id", 1}}}, {"b", 1}}, "a", 7, 1},
      {"x", json::object(), nullptr, 0, 0},
      {"x", json::array(), nullptr, 0, 0},
      {"x", nullptr, nullptr, 0, 0},
      {"x", 5, nullptr, 0, 0},
      {"x", "text", nullptr, 0, 0},
      {"x", json::array({1}), nullptr, 0, 0},
      {"id_1", {{"a", {{"trigger", 1}}}}, nullptr, 0, 0},
      {"id_1", {{"a", {{"command_id", 1}}}}, nullptr, 0, 0},
      {"id_1", {{"a", {{"trigger", "1"}, {"command_id", 1}}}}, nullptr, 0, 0},
      {"id_1", {{"a", {{"trigger", 18446744073709551615u}, {"command_id", 1}}}}, nullptr, 0, 0},
      {"id_1", {{"a", {{"trigger", 1e300}, {"command_id", 1}}}}, nullptr, 0, 0},
      {"id_1", {{"a", "text"}}, nullptr, 0, 0},
      {"id_1", {{"a.b", {{"trigger", 1}, {"command_id", 1}}}}, nullptr, 0, 0},
      {"id_1", {{"5", {{"trigger", 1}, {"command_id", 1}}}}, nullptr, 0, 0},
      {"5", {{"a", {{"trigger", 1}, {"command_id", 1}}}}, nullptr, 0, 0},
      {"id.5", {{"a", {{"trigger", 1}, {"command_id", 1}}}}, nullptr, 0, 0},
      {std::string(65, 'i'), {{"a", {{"trigger", 1}, {"command_id", 1}}}}, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    // Several cases share a name such as "id_1", so the value is added to identify the one that
    // failed.
    SCOPED_TRACE(c.name + " " + c.value.dump());
    auto entry = getRemoteActionOptFromPendingList(c.name, c.value);
    if (c.action == nullptr) {
      EXPECT_TRUE(entry.pendingId.empty());
      EXPECT_TRUE(entry.action.empty());
      EXPECT_TRUE(entry.params.is_null());
      // The numbers of an empty entry are not compared; the zeros in those rows are fillers.
      continue;
    }
    EXPECT_EQ(Narrow(entry.pendingId), c.name);
    EXPECT_EQ(Narrow(entry.action), c.action);
    EXPECT_EQ(entry.trigger, c.trigger);
    EXPECT_EQ(entry.commandId, c.command);
  }
  // Parameters are optional: the cases above parse without them, and here they must come through
  // unchanged.
  auto withParams = getRemoteActionOptFromPendingList(
      "id_2", {{"a", {{"trigger", 2}, {"command_id", 3}, {"params", {{"url", "u"}}}}}});
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(withParams.params, (json{{"url", "u"}}));
}

}  // namespace
