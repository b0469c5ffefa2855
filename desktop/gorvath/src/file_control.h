// FileControl, the helper's command handler: checks each request on the messaging thread that
// delivers it, queues its command, runs the commands one at a time on the worker thread of its
// request queue and answers on the client's reply channel. FileControlJson builds the messages.
//
// Thread-safety: OnMessage runs on the messaging threads and touches only the request, the key,
// the queue and (for "end") the shutting-down flag, the adapter's cancel and the pump; everything
// else runs on the worker thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_control_api.h"
#include "message_pump.h"
#include "request_queue.h"

namespace gorvath {

namespace FileControlJson {
json_object* CreateStatusMsg();
json_object* CreateQuarantineItem(const QuarantineItem& item);
// CreateQuarantineItem of every item, in order (a long list is made on two threads).
std::vector<json_object*> CreateQuarantineItems(const std::vector<QuarantineItem>& list);
json_object* CreateBlockedItem(int id, const BlockedItem& item);
json_object* CreateExcludedItem(int id, const ExcludedItem& item);
json_object* CreateCommandErrorMsg(const std::string& command);
// Null lists give empty arrays.
json_object* CreateCommandSuccessMsgStringWithItemsList(
    const std::string& command, const std::vector<QuarantineItem>* quarantine,
    const std::vector<BlockedItem>* blocked, const std::vector<ExcludedItem>* excluded,
    bool readOnly);
}  // namespace FileControlJson

// The ids of a request's "items": integers, and strings holding a base-10 signed 32-bit number;
// other elements are skipped.
std::vector<uint32_t> GetIds(json_object* request);
// The strings of a request's "items" in UTF-16 (an element of another type gives its JSON text,
// a null is skipped, invalid UTF-8 gives an empty path).
std::vector<std::u16string> GetPaths(json_object* request);

class FileControl : public MessageHandler {
 public:
  // adapter: not owned, may be null; editor: owned, may be null.
  FileControl(std::string replyChannel, std::string requestKey, QuarantineApi* adapter,
              std::unique_ptr<ProtectedPathsEditor> editor);
  // Runs what is still queued (without replies after "end"), then stops the worker.
  ~FileControl() override;

  void OnStartMessagePump(MessagePump* pump) override;
  void OnMessage(MessagePump* pump, json_object* request) override;
  virtual bool IsKeyValid(json_object* request) const;
  virtual void PostTask(RequestQueue::Task task);
  virtual bool GetQuarantineItems(const std::vector<QuarantineItem>** list, bool refresh);
  virtual bool GetBlockedItems(const std::vector<BlockedItem>** list);
  virtual bool GetExcludedItems(const std::vector<ExcludedItem>** list, bool* readOnly);
  virtual bool DeleteItems(const std::vector<uint32_t>& ids);
  virtual bool RestoreItems(const std::vector<uint32_t>& ids);
  virtual void OnBlockedAllow(const std::vector<std::u16string>& paths);
  virtual void AllowHipsItems(const std::vector<std::u16string>& paths);
  virtual void DeleteHipsItems(const std::vector<std::u16string>& paths);
  virtual void OnExclusionAdd(const std::vector<std::u16string>& paths);
  virtual bool AddExclusions(const std::vector<std::u16string>& paths);
  virtual void OnExclusionDelete(const std::vector<std::u16string>& paths);
  virtual bool RemoveExclusions(const std::vector<std::u16string>& paths);
  virtual void OnProtectedPathsAdd(std::vector<std::u16string> paths);
  virtual void OnProtectedPathsDelete(std::vector<std::u16string> paths);
  virtual void OnProtectedPathsRestore();
  virtual void SendResponse(bool ok, const std::string& command);
  virtual bool DeleteFile(const std::u16string& path);
  virtual DWORD GetLastError();

  // Starts the worker thread of the request queue.
  void StartWorker();
  // Returns once every task posted so far has run (at once when the worker never started). A
  // derived class that replaces operations the tasks call waits here in its own destructor.
  void WaitUntilIdle();

 private:
  void TaskDone();
  // Releases a reply once sent, on a thread of its own; the previous release is waited for first,
  // and the last one by the destructor.
  void ReleaseSentReply(json_object* reply);

  std::string replyChannel_;
  std::string requestKey_;
  QuarantineApi* adapter_;
  const std::vector<QuarantineItem>* quarantineItems_ = nullptr;
  const std::vector<BlockedItem>* blockedItems_ = nullptr;
  const std::vector<ExcludedItem>* excludedItems_ = nullptr;
  bool readOnly_ = false;
  std::atomic<bool> shuttingDown_{false};
  std::unique_ptr<ProtectedPathsEditor> editor_;
  // Tasks posted and not yet finished, so that destruction runs every accepted command.
  std::mutex pendingMutex_;
  std::condition_variable pendingDone_;
  size_t pending_ = 0;
  bool workerStarted_ = false;
  std::mutex releaseMutex_;
  std::thread releaser_;
  // Declared last, destroyed first: the worker ends before the rest goes.
  RequestQueue queue_;
};

}  // namespace gorvath
