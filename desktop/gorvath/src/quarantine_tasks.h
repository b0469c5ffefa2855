// The engine tasks of the quarantine tool: listing the quarantine, restoring one object and
// deleting one object. A task carries what its command needs, takes the engine's result text
// once the engine reports the task's end, and keeps what it made of it for the task's starter.
// JSON goes through json-c (imports.h), which must be bound before a task builds or reads JSON.
// Not thread-safe: a task is used by one thread at a time (started on the request worker, then
// handed to the engine platform's delivery thread, which completes it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct json_object;

namespace gorvath {

// One quarantined object as the engine lists it.
struct QuarantineItem {
  uint32_t id = 0;
  uint32_t type = 0;     // the engine's numeric object type
  std::string typeText;  // "Virus", "Spyware" or empty
  std::u16string name;   // the infection's name
  std::u16string file;   // the object's one file; empty when it has none or several
  int64_t time = 0;      // seconds since 1970
};

class ScanApiTask;

// The completion interface of whoever starts a task. OnTaskCompleted is called once, on an
// engine platform thread, after the task has processed its result; the task is destroyed when
// it returns.
class ScanApiTaskEventHandler {
 public:
  virtual ~ScanApiTaskEventHandler() = default;
  virtual void OnTaskCompleted(ScanApiTask* task) = 0;
};

class ScanApiTask {
 public:
  virtual ~ScanApiTask() = default;

  // The engine method ("methd") of the task's command.
  virtual const char* Method() const = 0;
  // Members of the command beside "methd", before "par".
  virtual void AddRequestMembers(json_object* /*command*/) {}
  // The members of "par".
  virtual void AddParameters(json_object* /*parameters*/) {}
  // The engine's result, null when its text was not JSON; not taken over.
  virtual bool ProcessEndTaskResult(json_object* result) = 0;
  // Whether the task did what it was started for, as its result shows.
  virtual bool IsSuccess() const = 0;

  void SetHandler(ScanApiTaskEventHandler* handler) { handler_ = handler; }
  ScanApiTaskEventHandler* handler() const { return handler_; }
  void SetSessionName(const std::string& name) { sessionName_ = name; }
  const std::string& sessionName() const { return sessionName_; }
  void SetTaskId(uint32_t id) { taskId_ = id; }
  uint32_t taskId() const { return taskId_; }

 private:
  ScanApiTaskEventHandler* handler_ = nullptr;
  std::string sessionName_;
  uint32_t taskId_ = 0;
};

class QuarantineListTask : public ScanApiTask {
 public:
  const char* Method() const override { return "quartool"; }
  void AddRequestMembers(json_object* command) override;
  // Needs "status" 0 and a "quartool" array whose every element parses; the items parsed before
  // a bad element are kept.
  bool ProcessEndTaskResult(json_object* result) override;
  // Only a result processed to its end: a refused or lost task is not an empty quarantine.
  bool IsSuccess() const override { return processed_; }
  const std::vector<QuarantineItem>& items() const { return items_; }
  // The items, moved out: for the task's starter when the task ends with its completion.
  std::vector<QuarantineItem> TakeItems() { return std::move(items_); }

  // One element of the engine's list into an item; false for an element that cannot be shown.
  static bool ParseItem(QuarantineItem* item, json_object* element);
  // "YYYY-MM-DD hh:mm:ss" as local time, in seconds since 1970; *ok false when the text does not
  // have that form or the time cannot be converted.
  static int64_t ParseTime(const std::string& text, bool* ok);
  static int64_t ParseTimeText(std::string_view text, bool* ok);
  // "Virus" for 1 and 4, "Spyware" for 3; empty (and an error line) for any other type.
  static std::string UnMapObjectTypeFromKavoAPI(uint32_t type);

 private:
  std::vector<QuarantineItem> items_;
  bool processed_ = false;
};

// Restores and deletions answer alike: a "status" and, on failure, an "err1".
class QuarantineRestoreDeleteTaskBase : public ScanApiTask {
 public:
  bool ProcessEndTaskResult(json_object* result) override;
  // Only a result that unpacked with "status" 0 and no error: the engine's positive statuses
  // stand for a task that failed or was cancelled, or one lost with its connection.
  bool IsSuccess() const override { return unpacked_ && status_ == 0 && error_ == 0; }
  int status() const { return status_; }
  int error() const { return error_; }
  // The "err1" as the engine gave it (its codes are unsigned 32-bit values that error() clamps);
  // 0 when absent or not an integer.
  int64_t errorCode() const { return errorCode_; }

  // The result's integer "status" (else -1, and false) and "err1" (0 when absent; false when it
  // is present but not an integer).
  static bool UnpackStatusAndErrorFromJson(json_object* result, int* status, int* error);

 private:
  int status_ = -1;
  int error_ = 0;
  int64_t errorCode_ = 0;
  bool unpacked_ = false;
};

class QuarantineRestoreTask : public QuarantineRestoreDeleteTaskBase {
 public:
  // A copy of the item's id and numeric type: a completion that arrives after the starter has
  // stopped waiting must not read a list that may be gone.
  QuarantineRestoreTask(uint32_t id, uint32_t type) : id_(id), type_(type) {}
  const char* Method() const override { return "unquar"; }
  void AddParameters(json_object* parameters) override;
  uint32_t id() const { return id_; }

 private:
  uint32_t id_;
  uint32_t type_;
};

class QuarantineDeleteTask : public QuarantineRestoreDeleteTaskBase {
 public:
  explicit QuarantineDeleteTask(uint32_t id) : id_(id) {}
  const char* Method() const override { return "quartool"; }
  void AddParameters(json_object* parameters) override;
  uint32_t id() const { return id_; }

 private:
  uint32_t id_;
};

}  // namespace gorvath
