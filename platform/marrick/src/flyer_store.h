// The shown flyers' records: <root>/flyers/<session>/<id>.json, in folders root makes (0755) and
// files root writes whole (a new file renamed into place), so every account may read them and
// only administrators write them. Shared by the library and the `flyer` tool. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32/base.h"

namespace marrick {

struct Action {
  uint32_t kind = 0;
  std::string link;
};

struct Button {
  std::string text;  // UTF-8
  Action action;
  int flags = 0;
};

struct FlyerRecord {
  std::string id;
  uint32_t session = 0;
  std::string user;  // the session user's SID
  int type = 0;
  int icon = 0;
  std::string title, text;  // UTF-8
  std::vector<Button> buttons;
  std::optional<Action> action;
  std::string trackingId;
  int seconds = 0;
  int64_t shownAt = 0;          // seconds since 1970
  std::string state = "shown";  // "shown", "clicked", "dismissed"
  int clickedButton = -1;       // 0: the flyer itself, 1..: a button
  int64_t changedAt = 0;
};

// Writes (or replaces) the record; ERROR_ACCESS_DENIED unless root, or the error of the write.
DWORD WriteRecord(const FlyerRecord& record);
// Every record, oldest first (a record that does not read is skipped and named in *skipped).
std::vector<FlyerRecord> ReadRecords(std::vector<std::string>* skipped = nullptr);
std::optional<FlyerRecord> FindRecord(const std::string& id);

std::string RecordText(const FlyerRecord& record);
std::optional<FlyerRecord> RecordFromText(const std::string& text);

}  // namespace marrick
