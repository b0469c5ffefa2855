// The task records: result names, the capped error list, kept and counted infections with their
// task key, the weighted progress of a part, and the removal task's error and result.
#include "scanner/scanning_task.h"

#include <gtest/gtest.h>

#include "scanner/infections/removal_task.h"

namespace {

TEST(ScanningTaskTest, ResultNamesAndKinds) {
  ManualScanningSubTask part;
  const std::pair<int, const char*> names[] = {
      {0, "Completed"},    {1, "StartFailed"}, {2, "Cancelled"}, {3, "Error"},
      {4, "RebootNeeded"}, {5, "Unknown"},     {7, "Unknown"},   {-1, "Unknown"}};
  for (const auto& [code, name] : names) EXPECT_EQ(part.ResultName(code), name) << code;
  EXPECT_TRUE(part.IsManualScanningTask());
  EXPECT_FALSE(part.IsRemovalTask());
  EXPECT_FALSE(part.IsPseudoTask());
  EXPECT_EQ(part.GetTargetKind(), ManualScanningTask::kListedTargets);
  EXPECT_EQ(part.GetTaskId(), 0u);
  EXPECT_EQ(part.GetEventHandler(), nullptr);
  RemovalTask removal;
  EXPECT_TRUE(removal.IsRemovalTask());
  EXPECT_FALSE(removal.IsManualScanningTask());
  EXPECT_FALSE(removal.GetInfection().IsValid());
  EXPECT_FALSE(removal.GetEventSeen().isValid());
}

TEST(ScanningTaskTest, TheErrorListKeepsDistinctTextsUpToItsCap) {
  CappedErrorList errors;
  errors.SetCap(2);
  const char* texts[] = {"a", "b", "a", "c", "c", "d", "c"};
  for (const char* text : texts) errors.Add(text);
  EXPECT_EQ(errors.GetCount(), 2);
  EXPECT_EQ(errors.At(0), "a");
  EXPECT_EQ(errors.At(1), "b");
  EXPECT_EQ(errors.At(2), "");
  // c, d and c again: each change of the overflowing text counts.
  EXPECT_EQ(errors.GetTotal(), 5);
  EXPECT_TRUE(errors.IsOverflowing());
  ManualScanningTask task;
  EXPECT_EQ(task.GetErrors().GetCap(), 100);
  // A task's cap of 100: the 101st text, the same again, another.
  for (int i = 0; i < 101; ++i) task.AddError(QString("e%1").arg(i));
  EXPECT_EQ(task.GetErrors().GetTotal(), 101);
  EXPECT_EQ(task.GetErrors().GetCount(), 100);
  task.AddError("e100");
  EXPECT_EQ(task.GetErrors().GetTotal(), 101);
  task.AddError("e101");
  EXPECT_EQ(task.GetErrors().GetTotal(), 102);
  EXPECT_EQ(task.GetErrors().GetCount(), 100);
}

TEST(ScanningTaskTest, KeptInfectionsNameTheirTaskCountedOnesDoNot) {
  ManualScanningTask first;
  ManualScanningTask second;
  EXPECT_NE(first.Key(), 0u);
  EXPECT_NE(first.Key(), second.Key());
  Infection infection;
  infection.SetType(Infection::kTypeVirus);
  infection.SetName("V");
  Infection* kept = first.AddInfection(infection);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->GetScanningTaskKey(), first.Key());
  EXPECT_EQ(infection.GetScanningTaskKey(), 0u);
  EXPECT_EQ(first.GetInfectionCount(), 1);
  Infection changed = first.GetInfection(0);
  changed.SetAction(Infection::kActionDelete);
  first.SetInfection(0, changed);
  EXPECT_EQ(first.GetInfections()[0]->GetAction(), Infection::kActionDelete);

  second.SetKeepInfections(false);
  EXPECT_EQ(second.AddInfection(infection), nullptr);
  EXPECT_EQ(second.AddInfection(infection), nullptr);
  EXPECT_EQ(second.GetInfectionCount(), 2);
  EXPECT_TRUE(second.GetInfections().empty());
}

TEST(ScanningTaskTest, APartsProgressIsWeightedAndNeverBelowItsPseudoProgress) {
  struct Case {
    uint32_t weight, offset, progress;
    uint64_t scanned;
    uint32_t expected;
  };
  const Case cases[] = {
      {100, 0, 40, 10, 40},  // reported progress
      {50, 50, 40, 10, 70},  // offset + weight x progress / 100
      {100, 0, 0, 0, 0},     // nothing scanned yet
      {100, 0, 0, 3, 1},     // items scanned at 0 %: one minute's pseudo progress
      {50, 0, 1, 3, 0},      // 50 x 1 / 100 in integers
  };
  for (const Case& c : cases) {
    ManualScanningSubTask part;
    part.SetWeight(c.weight, c.offset);
    part.MarkStart();
    part.SetProgress(c.progress);
    part.SetScannedItems(c.scanned);
    EXPECT_EQ(part.GetWeightedProgress(), c.expected) << c.weight << " " << c.progress;
  }
  // Once the engine reports 1 %, the earlier pseudo progress stays.
  ManualScanningSubTask part;
  part.SetWeight(100, 0);
  part.MarkStart();
  part.SetScannedItems(1);
  EXPECT_EQ(part.GetWeightedProgress(), 1u);
  part.SetProgress(1);
  EXPECT_EQ(part.GetWeightedProgress(), 1u);
}

TEST(ScanningTaskTest, ARemovalKeepsItsFirstErrorAndTakesItsResultFromIt) {
  struct Case {
    int first, kept, result;
  };
  // A first error of 0 leaves room for the second (9).
  const Case cases[] = {{1, 1, 4}, {2, 2, 3}, {7, 7, 3}, {0, 9, 3}};
  for (const Case& c : cases) {
    RemovalTask removal;
    removal.SetRemovalError(c.first);
    removal.SetRemovalError(9);
    removal.SetResultFromRemovalError();
    EXPECT_EQ(removal.GetInfection().removalError, c.kept) << c.first;
    EXPECT_EQ(removal.GetResult(), c.result) << c.first;
  }
  RemovalTask clean;
  clean.SetResultFromRemovalError();
  EXPECT_EQ(clean.GetResult(), ScanningTask::kCompleted);
}

}  // namespace
