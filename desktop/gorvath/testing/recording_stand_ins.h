// A recording quarantine adapter and protected-folder editor that the helper runs with only while
// the StandIn key below exists (its tests script the commands' answers): each call is written to
// the helper's log at level 4 ("RecordingQuarantine: ..." or "RecordingEditor: ...") and acts on
// lists held in memory. The lists, which operations fail and which wait until "end" cancels the
// wait come from the values of HKLM\SOFTWARE\Norvane\Halvrin\Gorvath\StandIn (32-bit view,
// administrators only), read once:
//   "Quarantine"  lines "id|type|name|path|time"
//   "Blocked"     lines "path|time|details"
//   "Excluded"    lines "path|type" (the combined exclusion list)
//   "Locked"      "1": the exclusion list is locked
//   "Fail", "Wait" operation names separated by commas, e.g. "ReadExclusions,Add"
// Lines are separated by "\n". Called on the worker thread; CancelWait on any thread.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "file_control_api.h"
#include "win32/base.h"

namespace gorvath {

class QuarantineApiModern;

struct StandInScript {
  std::vector<QuarantineItem> quarantine;
  std::vector<BlockedItem> blocked;
  std::vector<ExcludedItem> excluded;
  bool locked = false;
  std::set<std::string> fail;
  std::set<std::string> wait;
  // Whether the StandIn key exists: only then does the helper run with the stand-ins.
  bool present = false;

  // The script under the machine's StandIn key; empty when there is none.
  static StandInScript Load();
};

class RecordingQuarantine : public QuarantineApi {
 public:
  // real: the adapter whose pending wait "end" cancels as well; may be null.
  RecordingQuarantine(const StandInScript& script, QuarantineApiModern* real);
  ~RecordingQuarantine() override;

  bool ReadItemsFromQuarantine() override;
  const std::vector<QuarantineItem>& QuarantineItems() const override { return quarantine_; }
  bool ReadBlockedItems() override;
  const std::vector<BlockedItem>& BlockedItems() const override { return blocked_; }
  bool ReadExclusions() override;
  const std::vector<ExcludedItem>& ExcludedItems() override { return excluded_; }
  bool IsExclusionListLocked() const override { return script_.locked; }
  bool DeleteItems(const std::vector<uint32_t>& ids) override;
  bool RestoreItems(const std::vector<uint32_t>& ids) override;
  void AddExcludedObject(const std::u16string& path) override;
  void RemoveBlockedItem(const std::u16string& path) override;
  bool RemoveExclusionByName(const std::u16string& name) override;
  void CancelWait() override;

 private:
  // Logs the call, waits when the script says so, and gives its result.
  bool Call(const char* operation, const std::string& arguments = {});

  StandInScript script_;
  QuarantineApiModern* real_;
  HANDLE cancelEvent_;
  std::vector<QuarantineItem> quarantine_;
  std::vector<BlockedItem> blocked_;
  std::vector<ExcludedItem> excluded_;
};

class RecordingEditor : public ProtectedPathsEditor {
 public:
  explicit RecordingEditor(const StandInScript& script) : script_(script) {}
  bool Add(std::vector<std::u16string>& paths) override;
  bool Remove(std::vector<std::u16string>& paths) override;
  bool Restore() override;

 private:
  StandInScript script_;
};

}  // namespace gorvath
