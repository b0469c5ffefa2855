// The pending table's road to execution and back, with the library in the test process on the
// plug-in's two handles against the real store, the pending table written as the back end's
// synchronisation would, actions scripted by the test and a recording server on the metrics
// channel.
#include <gtest/gtest.h>

#include "remoteactions_test_support.h"

namespace {

using remoteactions_test::json;
using remoteactions_test::Narrow;
using remoteactions_test::RemoteActionsTest;
using remoteactions_test::Request;
using remoteactions_test::WaitUntil;

// The "command.status" document of a recorded status message.
json CommandStatus(const json& status) {
  return status.is_object() ? status["details"].value("command.status", json()) : json();
}

bool PendingEmpty(const json& pending) {
  return pending.is_null() || (pending.is_object() && pending.empty());
}

class PendingActions : public RemoteActionsTest {};

TEST_F(PendingActions, IsolationGroupRunsTheSmallerTriggerFirstAndTheOtherAfterItsReport) {
  MarkSynchronised();
  actions.Hold(u"release_from_network_isolation");
  WriteJson(u"windows.remote_actions_pending",
            {{"id_7", Request("isolate_from_network", 7, 71)},
             {"id_5", Request("release_from_network_isolation", 5, 51)}});
  StartPlugin();
  ASSERT_TRUE(actions.WaitForRuns(1));
  // While the first runs, its group copies nothing else.
  EXPECT_EQ(Record(u"isolate_from_network"), json());
  EXPECT_EQ(Record(u"release_from_network_isolation")["state"], 1);
  actions.Release(u"release_from_network_isolation");
  ASSERT_TRUE(WaitForDone("id_5"));
  ASSERT_TRUE(WaitForDone("id_7"));
  auto runs = actions.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].action, u"release_from_network_isolation");
  EXPECT_EQ(runs[0].trigger, 5);
  EXPECT_EQ(runs[0].commandId, 51);
  EXPECT_EQ(runs[1].action, u"isolate_from_network");
  EXPECT_EQ(runs[1].trigger, 7);
  ASSERT_TRUE(WaitUntil([&] { return PendingEmpty(Pending()); })) << Pending().dump();
  // Reported in the same order, with their command names.
  ASSERT_TRUE(WaitUntil([&] { return recorder->Statuses().size() >= 2; }));
  auto statuses = recorder->Statuses();
  EXPECT_EQ(CommandStatus(statuses[0])["instruction"], "RELEASE_FROM_NETWORK_ISOLATION");
  EXPECT_EQ(CommandStatus(statuses[1])["instruction"], "ISOLATE_FROM_NETWORK");
  EXPECT_EQ(Done()["id_5"], (json{{"command_id", 51},
                                  {"instruction", "RELEASE_FROM_NETWORK_ISOLATION"},
                                  {"status", "Finished"},
                                  {"task_status", "Success"}}));
  // The record goes idle just after its done entry is written.
  EXPECT_TRUE(WaitUntil([&] { return Record(u"isolate_from_network")["state"] == 3; }));
}

TEST_F(PendingActions, SameActionRunsInTriggerOrderAndAnEqualTriggerIsNotRunAgain) {
  MarkSynchronised();
  WriteJson(u"windows.remote_actions.send_full_status", {{"state", 3}, {"trigger", 9}});
  WriteJson(u"windows.remote_actions_pending", {{"id_3", Request("scan_for_updates", 3, 30)},
                                                {"id_2", Request("scan_for_updates", 2, 20)},
                                                {"id_9", Request("send_full_status", 9, 90)}});
  StartPlugin();
  ASSERT_TRUE(WaitForDone("id_3"));
  ASSERT_TRUE(WaitUntil([&] { return PendingEmpty(Pending()); })) << Pending().dump();
  auto runs = actions.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].trigger, 2);
  EXPECT_EQ(runs[1].trigger, 3);
  EXPECT_TRUE(actions.RunsOf(u"send_full_status").empty());
  EXPECT_EQ(recorder->CountOf(90), 0u);
  EXPECT_TRUE(WaitForLog("The action 9 has been already executed"));
}

TEST_F(PendingActions, ADoneRequestStillInTheTableIsDeletedWithoutRunningAgain) {
  MarkSynchronised();
  // A process ended between a copy and the deletion of its member; the request then ran.
  WriteJson(u"windows.remote_actions_handler.done_remote_actions",
            {{"id_7",
              {{"command_id", 70},
               {"instruction", "SEND_FULL_STATUS"},
               {"status", "Finished"},
               {"task_status", "Success"}}}});
  WriteJson(u"windows.remote_actions_pending", {{"id_7", Request("send_full_status", 7, 70)}});
  StartPlugin();
  ASSERT_TRUE(WaitUntil([&] { return PendingEmpty(Pending()); })) << Pending().dump();
  EXPECT_TRUE(actions.Runs().empty());
  EXPECT_EQ(recorder->CountOf(70), 0u);
}

TEST_F(PendingActions, AFirstRequestWithTriggerZeroRunsOnARecordWithoutATrigger) {
  MarkSynchronised();
  // A record that exists without ".trigger" has no previous request either.
  WriteJson(u"windows.remote_actions.send_full_status", {{"state", 3}});
  WriteJson(u"windows.remote_actions_pending", {{"id_0", Request("scan_for_updates", 0, 5)},
                                                {"id_1", Request("send_full_status", 0, 6)}});
  StartPlugin();
  ASSERT_TRUE(WaitForDone("id_0"));
  ASSERT_TRUE(WaitUntil([&] { return recorder->CountOf(6) == 1; }));
  EXPECT_EQ(actions.RunsOf(u"scan_for_updates").size(), 1u);
  EXPECT_EQ(actions.RunsOf(u"send_full_status").size(), 1u);
  EXPECT_EQ(Record(u"scan_for_updates")["trigger"], 0);
}

TEST_F(PendingActions, MalformedMembersAreLoggedSkippedAndLeftInTheTable) {
  MarkSynchronised();
  const json malformed = {{"x", json::object()},
                          {"id_1", {{"scan_for_updates", {{"trigger", 1}}}}},
                          {"id_2", Request(std::string(65, 'a'), 2, 2)},
                          {std::string(65, 'n'), Request("uninstall", 3, 3)},
                          {"id_6", {{"uninstall", "text"}}}};
  json table = malformed;
  table["id_4"] = Request("send_full_status", 4, 40);
  WriteJson(u"windows.remote_actions_pending", table);
  StartPlugin();
  ASSERT_TRUE(WaitForDone("id_4"));
  ASSERT_TRUE(WaitUntil([&] { return !Pending().contains("id_4"); }));
  EXPECT_EQ(Pending(), malformed);
  ASSERT_TRUE(StopPlugin());
  // One line per malformed member and pass (the deletion of id_4 may make a second pass).
  const size_t passes = CountInLog("Checking pending remote actions");
  ASSERT_GE(passes, 1u);
  EXPECT_EQ(CountInLog("Empty table entry JSON in pending actions table. JSON dump: {}"), passes);
  EXPECT_EQ(CountInLog("Error processing pending remote action from table, JSON error: "),
            2 * passes);
  EXPECT_EQ(CountInLog("is not a settings name"), 2 * passes);
  EXPECT_EQ(actions.Runs().size(), 1u);
  // None of them made a record of its own.
  EXPECT_EQ(Record(u"uninstall"), json());
}

TEST_F(PendingActions, WithoutDeletionEntriesStayAndAreSkippedOnceDone) {
  MarkSynchronised();
  WriteBool(u"windows.remote_actions_handler.delete_pending_actions_by_client", false);
  WriteJson(u"windows.remote_actions_pending", {{"id_1", Request("scan_for_updates", 1, 10)}});
  StartPlugin();
  ASSERT_TRUE(WaitForDone("id_1"));
  // A change of the table makes another pass, which finds id_1 done.
  WriteJson(u"windows.remote_actions_pending.id_2", Request("send_full_status", 2, 20));
  ASSERT_TRUE(WaitForDone("id_2"));
  EXPECT_TRUE(Pending().contains("id_1"));
  EXPECT_TRUE(Pending().contains("id_2"));
  WriteJson(u"windows.remote_actions_pending.id_3", Request("send_full_status", 3, 30));
  ASSERT_TRUE(WaitForDone("id_3"));
  auto runs = actions.Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].trigger, 1);
  EXPECT_EQ(runs[1].trigger, 2);
  EXPECT_EQ(runs[2].trigger, 3);
}

TEST_F(PendingActions, DoneIdWithoutItsPendingMemberIsDeletedInTheNextPass) {
  MarkSynchronised();
  WriteJson(u"windows.remote_actions_handler.done_remote_actions",
            {{"id_77",
              {{"command_id", 77},
               {"instruction", "SEND_FULL_STATUS"},
               {"status", "Finished"},
               {"task_status", "Success"}}}});
  WriteJson(u"windows.remote_actions_pending", {{"id_1", Request("scan_for_updates", 1, 10)}});
  StartPlugin();
  ASSERT_TRUE(WaitForDone("id_1"));
  ASSERT_TRUE(WaitUntil([&] { return !Done().contains("id_77"); })) << Done().dump();
}

TEST_F(PendingActions, RestartResumesRequestedReportsReadyAndFailsExecuting) {
  WriteJson(u"windows.remote_actions.scan_for_updates",
            {{"state", 0}, {"trigger", 10}, {"command_id", 100}});
  WriteJson(u"windows.remote_actions.send_full_status", {{"state", 2},
                                                         {"trigger", 11},
                                                         {"command_id", 101},
                                                         {"result",
                                                          {{"instruction", "SEND_FULL_STATUS"},
                                                           {"status", "Finished"},
                                                           {"task_status", "Success"}}}});
  WriteJson(u"windows.remote_actions.uninstall",
            {{"state", 1}, {"trigger", 12}, {"command_id", 102}});
  StartPlugin();
  ASSERT_TRUE(WaitForDone("id_10"));
  ASSERT_TRUE(WaitForDone("id_11"));
  ASSERT_TRUE(WaitForDone("id_12"));
  ASSERT_TRUE(StopPlugin());
  auto runs = actions.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].action, u"scan_for_updates");
  EXPECT_EQ(runs[0].trigger, 10);
  for (int64_t command : {100, 101, 102}) EXPECT_EQ(recorder->CountOf(command), 1u) << command;
  EXPECT_EQ(CommandStatus(recorder->StatusOf(101)), (json{{"command", 101},
                                                          {"instruction", "SEND_FULL_STATUS"},
                                                          {"status", "Finished"},
                                                          {"taskstatus", "Success"}}));
  EXPECT_EQ(CommandStatus(recorder->StatusOf(102)), (json{{"command", 102},
                                                          {"instruction", "uninstall"},
                                                          {"status", "Failed"},
                                                          {"taskstatus", "InternalError"}}));
  for (const char16_t* action : {u"scan_for_updates", u"send_full_status", u"uninstall"})
    // The record goes idle just after its done entry is written.
    EXPECT_TRUE(WaitUntil([&] { return Record(action)["state"] == 3; })) << Narrow(action);
  // A second start finds nothing to do again.
  WriteJson(u"windows.remote_actions_pending", {{"id_13", Request("send_full_status", 13, 103)}});
  MarkSynchronised();
  StartPlugin();
  ASSERT_TRUE(WaitForDone("id_13"));
  ASSERT_TRUE(StopPlugin());
  EXPECT_EQ(actions.Runs().size(), 2u);
  for (int64_t command : {100, 101, 102}) EXPECT_EQ(recorder->CountOf(command), 1u) << command;
}

// A copy cut short by the end of the process, as the store holds the record after each of the
// copy's steps: the copy mark stays until state 0 is written, so the next start copies the request
// again, or resumes it once requested, and runs it once; an old result never stays beside it.
TEST_F(PendingActions, ACopyCutShortAtAnyStepRunsTheRequestOnceAfterTheRestart) {
  const json oldResult = {
      {"instruction", "SEND_FULL_STATUS"}, {"status", "Finished"}, {"task_status", "Success"}};
  struct Case {
    const char16_t* action;
    int64_t trigger;
    json record;
    bool copiedAgain;
  };
  const std::vector<Case> cases = {
      // The mark is written; the result before is still there.
      {u"send_full_status",
       5,
       {{"state", 3},
        {"trigger", 4},
        {"command_id", 40},
        {"result", oldResult},
        {"internal", {{"copy_trigger", 5}}}},
       true},
      // The result before is gone, the trigger and command id are the new request's.
      {u"scan_for_updates",
       6,
       {{"state", 3}, {"trigger", 6}, {"command_id", 60}, {"internal", {{"copy_trigger", 6}}}},
       true},
      // State 0 is written; the mark has not gone yet.
      {u"uninstall",
       7,
       {{"state", 0}, {"trigger", 7}, {"command_id", 70}, {"internal", {{"copy_trigger", 7}}}},
       false}};
  json pending = json::object();
  for (const Case& c : cases) {
    WriteJson(u"windows.remote_actions." + std::u16string(c.action), c.record);
    pending["id_" + std::to_string(c.trigger)] =
        Request(Narrow(c.action), c.trigger, c.trigger * 10);
  }
  WriteJson(u"windows.remote_actions_pending", pending);
  MarkSynchronised();
  StartPlugin();
  for (const Case& c : cases) {
    ASSERT_TRUE(WaitForDone("id_" + std::to_string(c.trigger))) << Narrow(c.action);
    ASSERT_TRUE(WaitUntil([&] { return Record(c.action)["state"] == 3; })) << Narrow(c.action);
  }
  ASSERT_TRUE(WaitUntil([&] { return PendingEmpty(Pending()); })) << Pending().dump();
  ASSERT_TRUE(StopPlugin());
  for (const Case& c : cases) {
    const auto runs = actions.RunsOf(c.action);
    ASSERT_EQ(runs.size(), 1u) << Narrow(c.action);
    EXPECT_EQ(runs[0].trigger, c.trigger) << Narrow(c.action);
    EXPECT_EQ(recorder->CountOf(c.trigger * 10), 1u) << Narrow(c.action);
    const json record = Record(c.action);
    EXPECT_EQ(record["command_id"], c.trigger * 10) << record.dump();
    if (c.copiedAgain) {
      EXPECT_FALSE(record.contains("internal")) << record.dump();
    }
  }
}

TEST_F(PendingActions, WithoutALastUpdateNoPassRunsAtStartAndTheFirstChangeStartsOne) {
  WriteJson(u"windows.remote_actions_pending", {{"id_1", Request("scan_for_updates", 1, 10)}});
  // The local scan marks the start's queued work: its second run comes from a check queued after
  // the start's pass would have run.
  WriteInt(u"windows.local_actions.scan_for_malware.trigger", 1);
  actions.Hold(u"scan_for_malware");
  StartPlugin();
  ASSERT_TRUE(actions.WaitForRunsOf(u"scan_for_malware", 1));
  WriteInt(u"windows.local_actions.scan_for_malware.trigger", 2);
  actions.Release(u"scan_for_malware");
  ASSERT_TRUE(actions.WaitForRunsOf(u"scan_for_malware", 2));
  EXPECT_EQ(Record(u"scan_for_updates"), json());
  EXPECT_TRUE(Pending().contains("id_1"));
  WriteJson(u"windows.remote_actions_pending.id_2", Request("send_full_status", 2, 20));
  ASSERT_TRUE(WaitForDone("id_1"));
  ASSERT_TRUE(WaitForDone("id_2"));
}

TEST_F(PendingActions, ARecordStateOutsideTheProtocolIsLoggedByBothSidesAndNothingElse) {
  MarkSynchronised();
  WriteJson(u"windows.remote_actions.uninstall", {{"state", 3}, {"trigger", 1}});
  StartPlugin();
  // Both sides subscribe before the scheduler runs; a pass is the sign that it does.
  WriteJson(u"windows.remote_actions_pending", {{"id_2", Request("send_full_status", 2, 2)}});
  ASSERT_TRUE(WaitForDone("id_2"));
  WriteInt(u"windows.remote_actions.uninstall.state", 7);
  ASSERT_TRUE(WaitForLog("Unknown remote action state: 7", 2));
  // The group of a record in an unknown state takes no request.
  WriteJson(u"windows.remote_actions_pending.id_3", Request("uninstall", 3, 3));
  WriteJson(u"windows.remote_actions_pending.id_4", Request("send_full_status", 4, 4));
  ASSERT_TRUE(WaitForDone("id_4"));
  EXPECT_TRUE(actions.RunsOf(u"uninstall").empty());
  EXPECT_TRUE(Pending().contains("id_3"));
}

TEST_F(PendingActions, AStateOutsideTheTablesIsWrittenUnchangedWithTwoWarnings) {
  MarkSynchronised();
  actions.SetState(u"scan_for_updates", u"future_state");
  WriteJson(u"windows.remote_actions_pending", {{"id_1", Request("scan_for_updates", 1, 10)}});
  StartPlugin();
  ASSERT_TRUE(WaitForDone("id_1"));
  EXPECT_EQ(Done()["id_1"], (json{{"command_id", 10},
                                  {"instruction", "SCAN_MISSING_SOFTWARE_UPDATES"},
                                  {"status", "future_state"},
                                  {"task_status", "future_state"}}));
  EXPECT_EQ(CommandStatus(recorder->StatusOf(10))["taskstatus"], "future_state");
  EXPECT_EQ(CountInLog("Not found mapped value for key: future_state. Using default future_state"),
            2u);
}

TEST_F(PendingActions, MalwareScanResultIsSentAsItsStatusMessage) {
  MarkSynchronised();
  actions.SetState(u"scan_for_malware", u"infections_found");
  // A result read back without its status is sent with an empty one.
  WriteJson(u"windows.remote_actions.send_full_status",
            {{"state", 2},
             {"trigger", 3},
             {"command_id", 43},
             {"result", {{"instruction", "SEND_FULL_STATUS"}, {"task_status", "Success"}}}});
  WriteJson(u"windows.remote_actions_pending", {{"id_8", Request("scan_for_malware", 8, 42)}});
  StartPlugin();
  ASSERT_TRUE(WaitForDone("id_8"));
  // The result found at the start has no pending member: its done entry goes with the first pass.
  ASSERT_TRUE(WaitUntil([&] { return recorder->CountOf(43) == 1; }));
  json status = recorder->StatusOf(42);
  EXPECT_EQ(status["name"], "status");
  EXPECT_EQ(status["version"], "obrik-status-message-v1");
  EXPECT_EQ(CommandStatus(status), (json{{"command", 42},
                                         {"instruction", "SCAN_NOW"},
                                         {"status", "Finished"},
                                         {"taskstatus", "SuccessInfectionsDetected"}}));
  EXPECT_EQ(CommandStatus(recorder->StatusOf(43)), (json{{"command", 43},
                                                         {"instruction", "SEND_FULL_STATUS"},
                                                         {"status", ""},
                                                         {"taskstatus", "Success"}}));
  EXPECT_TRUE(WaitForLog(
      R"(Sending alert to PELMO: {"command.status":{"command":42,"instruction":"SCAN_NOW","status":"Finished","taskstatus":"SuccessInfectionsDetected"}})"));
}

TEST_F(PendingActions, AStatusTheMetricsServiceDidNotTakeIsSentAgainBeforeTheRecordGoesIdle) {
  MarkSynchronised();
  recorder.reset();  // no metrics service yet, as right after a restart of the host
  WriteJson(u"windows.remote_actions_pending", {{"id_1", Request("scan_for_updates", 1, 10)}});
  StartPlugin();
  ASSERT_TRUE(WaitForLog("Sending telemetry error: 3"));
  // Not reported yet: the result waits in its record, through a kill too.
  EXPECT_EQ(Record(u"scan_for_updates")["state"], 2);
  EXPECT_FALSE(Done().contains("id_1"));
  recorder = std::make_unique<remoteactions_test::StatusRecorder>();
  ASSERT_TRUE(WaitForDone("id_1"));
  EXPECT_TRUE(WaitUntil([&] { return Record(u"scan_for_updates")["state"] == 3; }));
  EXPECT_EQ(recorder->CountOf(10), 1u);
  EXPECT_EQ(CommandStatus(recorder->StatusOf(10))["status"], "Finished");
}

TEST_F(PendingActions, AStatusStillHeldBackAtAStopIsReportedOnceByTheNextStart) {
  MarkSynchronised();
  recorder.reset();
  WriteJson(u"windows.remote_actions_pending", {{"id_1", Request("scan_for_updates", 1, 10)}});
  StartPlugin();
  ASSERT_TRUE(WaitForLog("Sending telemetry error: 3"));
  // The stop does not wait for the later attempts, and none of them outlives the plug-in.
  ASSERT_TRUE(StopPlugin());
  EXPECT_EQ(Record(u"scan_for_updates")["state"], 2);
  EXPECT_FALSE(Done().contains("id_1"));
  recorder = std::make_unique<remoteactions_test::StatusRecorder>();
  StartPlugin();
  // Its pending member went with the copy, so its done entry goes with the next pass: the
  // record's idle state tells that it was reported.
  ASSERT_TRUE(WaitUntil([&] { return Record(u"scan_for_updates")["state"] == 3; }));
  ASSERT_TRUE(StopPlugin());
  EXPECT_EQ(recorder->CountOf(10), 1u);
  EXPECT_EQ(CommandStatus(recorder->StatusOf(10))["status"], "Finished");
  EXPECT_EQ(actions.RunsOf(u"scan_for_updates").size(), 1u);
}

TEST_F(PendingActions, ParamsReachTheActionAsText) {
  MarkSynchronised();
  WriteJson(u"windows.remote_actions_pending",
            {{"id_1", Request("collect_norvdiag", 1, 1, 5)},
             {"id_2", Request("install_software_updates", 2, 2, json::object())},
             {"id_3", Request("install_hotfix", 3, 3, true)},
             {"id_4", Request("scan_for_updates", 4, 4, "ignored")}});
  StartPlugin();
  for (const char* id : {"id_1", "id_2", "id_3", "id_4"}) ASSERT_TRUE(WaitForDone(id)) << id;
  struct Case {
    const char16_t* action;
    const char16_t* params;
  } cases[] = {{u"collect_norvdiag", u"5"},
               {u"install_software_updates", u"{}"},
               {u"install_hotfix", u"true"},
               {u"scan_for_updates", u""}};
  for (const Case& c : cases) {
    auto runs = actions.RunsOf(c.action);
    ASSERT_EQ(runs.size(), 1u) << Narrow(c.action);
    EXPECT_EQ(runs[0].params, c.params) << Narrow(c.action);
  }
}

TEST_F(PendingActions, AnOrderNoOneExecutesIsAnsweredAtOnceWithoutARecord) {
  MarkSynchronised();
  WriteJson(u"windows.remote_actions_pending", {{"id_4", Request("defragment_disk", 4, 44)},
                                                {"id_5", Request("defragment_disk", 5, 45)}});
  StartPlugin();
  ASSERT_TRUE(WaitForDone("id_4"));
  ASSERT_TRUE(WaitForDone("id_5"));
  EXPECT_EQ(Done()["id_4"], (json{{"command_id", 44},
                                  {"instruction", "defragment_disk"},
                                  {"status", "UnknownError"},
                                  {"task_status", "InternalError"}}));
  EXPECT_EQ(CommandStatus(recorder->StatusOf(45))["status"], "UnknownError");
  ASSERT_TRUE(WaitUntil([&] { return PendingEmpty(Pending()); })) << Pending().dump();
  EXPECT_EQ(Record(u"defragment_disk"), json());
  EXPECT_TRUE(actions.Runs().empty());
}

TEST_F(PendingActions, QuarantineOrderIsCopiedForItsOwnExecutorAndReportedOnceItAnswers) {
  MarkSynchronised();
  const json params = {{"task_list", json::array()}};
  WriteJson(u"windows.remote_actions_pending",
            {{"id_6", Request("quarantine_action", 6, 66, params)}});
  StartPlugin();
  ASSERT_TRUE(WaitUntil([&] {
    json record = Record(u"quarantine_action");
    return record.is_object() && record.value("state", -1) == 0;
  }));
  json record = Record(u"quarantine_action");
  EXPECT_EQ(record["trigger"], 6);
  EXPECT_EQ(record["command_id"], 66);
  EXPECT_EQ(record["params"], params);
  // The quarantine plug-in's answer: its result and state 2.
  WriteJson(u"windows.remote_actions.quarantine_action.result",
            {{"status", "Finished"}, {"task_status", "Success"}});
  WriteInt(u"windows.remote_actions.quarantine_action.state", 2);
  ASSERT_TRUE(WaitForDone("id_6"));
  EXPECT_EQ(Done()["id_6"]["instruction"], "quarantine_action");
  EXPECT_EQ(CommandStatus(recorder->StatusOf(66))["status"], "Finished");
  // The record goes idle just after its done entry is written.
  EXPECT_TRUE(WaitUntil([&] { return Record(u"quarantine_action")["state"] == 3; }));
  EXPECT_TRUE(actions.Runs().empty());
}

TEST_F(PendingActions, PendingTablesOfAnyShapeNeverStopAPass) {
  MarkSynchronised();
  StartPlugin();
  // A table that is not an object: the pass finds nothing; the next change is read again.
  WriteJson(u"windows.remote_actions_pending", json::array({1, 2}));
  ASSERT_EQ(Delete(u"windows.remote_actions_pending"), 0);
  // Members of every JSON type beside a request.
  WriteJson(u"windows.remote_actions_pending",
            {{"a", 1},
             {"b", "t"},
             {"c", json::array({1})},
             {"e", false},
             {"f", 1.5},
             {"g", {{"x", json::array()}}},
             {"h", {{"send_full_status", json::array({1})}}},
             {"i", {{"send_full_status", {{"trigger", "1"}, {"command_id", 1}}}}},
             {"j", {{"send_full_status", {{"trigger", 1e300}, {"command_id", 1}}}}},
             {"id_1", Request("send_full_status", 1, 1)}});
  ASSERT_TRUE(WaitForDone("id_1"));
  // A table of 100,000 members, one of them a request.
  json large = json::object();
  for (int i = 0; i < 100000; ++i) large["m" + std::to_string(i)] = json::object();
  large["id_2"] = Request("send_full_status", 2, 2);
  // A megabyte written while the plug-in reads the table may outlast the messaging library's
  // time-out on a loaded machine; the write is the same each time. A write whose answer came too
  // late still lands in the store, and another one behind it would only queue more work there, so
  // the table is looked at before each try (the member may also have gone already: its run is
  // recorded as done, and the same request again is not run twice). Under the sanitizers on two
  // busy cores one write can take most of a minute.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        return Read(u"windows.remote_actions_pending.id_2").is_object() ||
               Done().contains("id_2") ||
               TryWriteJson(u"windows.remote_actions_pending", large) == 0;
      },
      180000));
  // The pass over the table that landed reads it through the same store, and then writes the
  // table again without the member: on such a machine that too takes as long as the write did.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        json done = Done();
        return done.is_object() && done.contains("id_2");
      },
      180000))
      << Log();
  // The run needs the store to take the record's state "executing" within the messaging
  // library's time for an answer, and behind a megabyte's write on such a machine it may not: the
  // request then ends failed without running, as after a kill (never twice). Any other way to
  // the done entry must have run it.
  const std::string log = Log();
  if (log.find("Cannot mark send_full_status as executing") == std::string::npos) {
    EXPECT_EQ(actions.Runs().size(), 2u) << Done().dump() << "\n" << log;
  }
}

class LocalScan : public RemoteActionsTest {};

TEST_F(LocalScan, TwoIncrementsBeforeTheFirstCheckGiveOneScan) {
  WriteInt(u"status.windows.local_actions.scan_for_malware.trigger", 4);
  WriteInt(u"windows.local_actions.scan_for_malware.trigger", 6);
  StartPlugin();
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadInt(u"status.windows.local_actions.scan_for_malware.trigger") == 6; }));
  // A remote scan after it on the same queue: any further local scan would have come first.
  MarkSynchronised();
  WriteJson(u"windows.remote_actions_pending", {{"id_1", Request("scan_for_malware", 1, 1)}});
  ASSERT_TRUE(WaitForDone("id_1"));
  auto runs = actions.RunsOf(u"scan_for_malware");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].kind, 1);
  EXPECT_EQ(runs[0].trigger, 6);
  EXPECT_EQ(runs[1].kind, 0);
  // The local action has no record and no status message.
  EXPECT_EQ(recorder->Statuses().size(), 1u);
}

TEST_F(LocalScan, ATriggerRaisedWhileOneRunsGivesOneScanAfterIt) {
  WriteInt(u"windows.local_actions.scan_for_malware.trigger", 1);
  actions.Hold(u"scan_for_malware");
  StartPlugin();
  ASSERT_TRUE(actions.WaitForRunsOf(u"scan_for_malware", 1));
  for (int64_t trigger : {2, 3, 4})
    WriteInt(u"windows.local_actions.scan_for_malware.trigger", trigger);
  actions.Release(u"scan_for_malware");
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadInt(u"status.windows.local_actions.scan_for_malware.trigger") == 4; }));
  auto runs = actions.RunsOf(u"scan_for_malware");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].trigger, 1);
  EXPECT_EQ(runs[1].trigger, 4);
}

TEST_F(LocalScan, EachSignalOfTheStartScanEventRaisesTheTrigger) {
  StartPlugin();
  // The plug-in made the event once its waiter runs; the test opens it by name.
  HANDLE event = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    event = OpenEventW(EVENT_ALL_ACCESS, FALSE, remoteactions::kStartScanEventName);
    return event != nullptr;
  }));
  ASSERT_TRUE(SetEvent(event));
  ASSERT_TRUE(actions.WaitForRunsOf(u"scan_for_malware", 1));
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadInt(u"status.windows.local_actions.scan_for_malware.trigger") == 1; }));
  ASSERT_TRUE(SetEvent(event));
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadInt(u"status.windows.local_actions.scan_for_malware.trigger") == 2; }));
  EXPECT_EQ(ReadInt(u"windows.local_actions.scan_for_malware.trigger"), 2);
  CloseHandle(event);
}

class WithoutDataPipeline : public RemoteActionsTest {
 protected:
  bool MapOstrel() const override { return false; }
};

TEST_F(WithoutDataPipeline, ResultsAreStillWrittenAndTheLoadFailureLogged) {
  MarkSynchronised();
  WriteJson(u"windows.remote_actions_pending", {{"id_1", Request("scan_for_updates", 1, 10)}});
  StartPlugin();
  ASSERT_TRUE(WaitForDone("id_1"));
  EXPECT_EQ(Done()["id_1"]["status"], "Finished");
  EXPECT_TRUE(WaitForLog("Failed to delay load Ostrel_32"));
  // The record goes idle just after its done entry is written.
  EXPECT_TRUE(WaitUntil([&] { return Record(u"scan_for_updates")["state"] == 3; }));
  EXPECT_TRUE(recorder->Statuses().empty());
}

}  // namespace
