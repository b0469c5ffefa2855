/*
 * Turns the client's JSON requests into operations on the quarantine, the blocked list, the
 * exclusions and the protected paths, and builds the JSON replies. OnMessage checks the key,
 * copies ids or paths out of the request and posts a task; on the worker thread that task calls
 * the adapter or the editor and ends in SendResponse. The tasks share pointers to the adapter's
 * lists, which the Get...Items methods renew, so a successful reply also carries lists that its
 * command did not reread. StartWorker must run before WaitUntilIdle can wait for anything, and the
 * destructor drains the tasks before it stops the queue.
 */
#include "file_control.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "claimed_jobs.h"
#include "imports.h"
#include "json.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/file.h"

namespace gorvath {

using namespace gorvath_imports;

namespace {

// The Windows codes for a missing file and a missing directory. DeleteHipsItems counts both as a
// completed deletion, since the file is gone either way.
constexpr DWORD kFileNotFound = 2;
constexpr DWORD kPathNotFound = 3;

// ASCII text is narrowed unit by unit (the same bytes as UTF-8): a list reply converts every
// quarantined item's name and path.
std::string Utf8(const std::u16string& text) {
  // A single unit outside ASCII sends the whole text through the converter, so surrogate pairs are
  // never split.
  for (char16_t unit : text)
    if (unit >= 0x80) return NorvString::WideToUtf8(text);
  return std::string(text.begin(), text.end());
}

// The text ends at its first NUL, because json-c gets only a C string. json-c copies it, so the
// argument may be a temporary.
json_object* NewString(const std::string& text) { return json_object_new_string(text.c_str()); }

// A JSON string of a UTF-16 text, converted in a buffer the thread keeps rather than in a new
// string for each of a list reply's names and paths.
json_object* NewUtf8String(const std::u16string& text) {
  // One buffer per thread, because CreateQuarantineItems can convert names on several threads at
  // once. Reuse is possible because json-c copies the text.
  thread_local std::string buffer;
  buffer.clear();
  for (char16_t unit : text) {
    // What the buffer holds so far is abandoned here; the next call clears it.
    if (unit >= 0x80) return NewString(NorvString::WideToUtf8(text));
    buffer.push_back(static_cast<char>(unit));
  }
  return json_object_new_string(buffer.c_str());
}

// A member of an object being built, under a literal key it does not hold yet: json-c neither
// looks the key up nor copies it, which a list reply would do for every member of every item.
void AddNewMember(json_object* object, const char* literalKey, json_object* value) {
  // Both flags are promises by the caller: a key added twice would stand in the object twice, and
  // a key that is not a literal must outlive the object.
  json_object_object_add_ex(object, literalKey, value,
                            jsonc::kObjectAddKeyIsNew | jsonc::kObjectAddConstantKey);
}

// Paths compared as the blocked list compares them: ignoring case over their whole length.
bool SamePathIgnoringCase(const std::u16string& a, const std::u16string& b) {
  // Folding works unit by unit and never changes the length, so paths of different lengths cannot
  // match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only a to z are folded: "c:\tmp" matches "C:\TMP", while letters outside ASCII must be
    // identical.
    char16_t x = a[i] >= u'a' && a[i] <= u'z' ? a[i] - u'a' + u'A' : a[i];
    char16_t y = b[i] >= u'a' && b[i] <= u'z' ? b[i] - u'a' + u'A' : b[i];
    if (x != y) return false;
  }
  return true;
}

// A base-10 signed 32-bit number: leading white space and a sign allowed, conversion stops at
// the first character that is not a digit, at least one digit.
bool ParseIdText(const char* text, int32_t* value) {
  if (text == nullptr) return false;
  // This pointer only checks the form; strtoll parses again from the start. Without the check,
  // text such as "abc" or "-" would come back from strtoll as 0 and pass for an id. "12abc" gives
  // 12.
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '+' || *p == '-') ++p;
  if (*p < '0' || *p > '9') return false;
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text, &end, 10);
  // ERANGE catches what does not fit a long long, the comparisons what does not fit 32 bits:
  // "2147483648" is refused, "-2147483648" accepted.
  if (errno == ERANGE || parsed < std::numeric_limits<int32_t>::min() ||
      parsed > std::numeric_limits<int32_t>::max())
    return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

// Reverses the signed form in which CreateQuarantineItem sends ids: -1 becomes 4294967295 again.
// On failure *id is left as it was.
bool ParseId(json_object* element, uint32_t* id) {
  int32_t value = 0;
  if (json_object_is_type(element, jsonc::kTypeInt)) {
    value = json_object_get_int(element);
  } else if (!json_object_is_type(element, jsonc::kTypeString) ||
             !ParseIdText(json_object_get_string(element), &value)) {
    return false;
  }
  *id = static_cast<uint32_t>(value);
  return true;
}

// The "items" array and its length; 0 when missing or not an array.
json_object* ItemsArray(json_object* request, size_t* count) {
  *count = 0;
  json_object* items = GetItemsArray(request, count);
  // A zero count keeps the callers' loops from indexing something that is not an array, so they
  // need no check of the returned pointer.
  if (items == nullptr || !json_object_is_type(items, jsonc::kTypeArray)) *count = 0;
  return items;
}

}  // namespace

namespace FileControlJson {

// The caller owns the returned object and must release it. Each added value passes to its parent,
// so releasing the root frees the whole message.
json_object* CreateStatusMsg() {
  json_object* status = json_object_new_object();
  json_object_object_add(status, "command", NewString("status"));
  json_object_object_add(status, "result", NewString("ok"));
  return status;
}

json_object* CreateQuarantineItem(const QuarantineItem& item) {
  json_object* object = json_object_new_object();
  // Ids above 2147483647 go out negative, for example 4294967295 as -1; ParseId casts them back to
  // the same unsigned value.
  AddNewMember(object, "id", json_object_new_int(static_cast<int32_t>(item.id)));
  AddNewMember(object, "type", NewString(item.typeText));
  AddNewMember(object, "name", NewUtf8String(item.name));
  // An item without a file has no "path" member at all, rather than an empty one.
  if (!item.file.empty()) AddNewMember(object, "path", NewUtf8String(item.file));
  AddNewMember(object, "time", NewString(std::to_string(item.time)));
  return object;
}

std::vector<json_object*> CreateQuarantineItems(const std::vector<QuarantineItem>& list) {
  // Sized in advance, so that each part writes only its own slots: no lock is needed and the order
  // of the list is kept.
  std::vector<json_object*> objects(list.size(), nullptr);
  // A long list is made in four parts at once: its objects are independent of each other, and
  // making them is most of the time a list reply takes to build.
  constexpr size_t kPartsFrom = 2048;
  constexpr size_t kParts = 4;
  // 2047 items make one part, 2048 make four.
  size_t parts = list.size() >= kPartsFrom ? kParts : 1;
  // The lambda refers to locals of this function, so all parts must have finished when the call
  // returns.
  RunClaimedJobs(parts, [&](size_t part) {
    size_t begin = list.size() / parts * part;
    // The last part also takes the remainder of the division: 2050 items give three parts of 512
    // and a last one from 1536 to 2050, which is 514.
    size_t end = part + 1 == parts ? list.size() : list.size() / parts * (part + 1);
    for (size_t i = begin; i < end; ++i) objects[i] = CreateQuarantineItem(list[i]);
  });
  return objects;
}

// The id is the position in this one reply and shifts when the list changes; the commands on
// blocked files name them by path instead.
json_object* CreateBlockedItem(int id, const BlockedItem& item) {
  json_object* object = json_object_new_object();
  json_object_object_add(object, "id", json_object_new_int(id));
  std::string details = Utf8(item.details);
  NorvTolmLog_PrintA(kLevelDebug, "%s: Data json string: %s", "FileControlJson::CreateBlockedItem",
                     details.c_str());
  json_object* parsed = ParseJson(details);
  // Details that are not a JSON object cost the item only its reason, exploit and detection; time
  // and path are still added below.
  if (parsed != nullptr && json_object_is_type(parsed, jsonc::kTypeObject)) {
    json_object* member = nullptr;
    int32_t reason = 0;
    // A reason that is missing or not an integer is reported as 0.
    if (json_object_object_get_ex(parsed, "Reason", &member) &&
        json_object_is_type(member, jsonc::kTypeInt))
      reason = json_object_get_int(member);
    json_object_object_add(object, "reason", json_object_new_int(reason));
    json_object_object_add(object, "exploit", NewString(GetStringMember(parsed, "Exploit")));
    json_object_object_add(object, "detection", NewString(GetStringMember(parsed, "Detection")));
  } else {
    NorvTolmLog_PrintA(kLevelDebug, "%s: Cannot parse json string: %s",
                       "FileControlJson::CreateBlockedItem", details.c_str());
  }
  // Nothing in the new object refers to the parsed one, since json-c copied the strings, so it can
  // go before the reply is sent.
  ReleaseJson(parsed);
  json_object_object_add(object, "time", NewString(Utf8(item.time)));
  json_object_object_add(object, "path", NewString(Utf8(item.path)));
  return object;
}

// As with blocked items, the id is only a position. The type tells the client whether an entry is
// the user's or came from the administrator.
json_object* CreateExcludedItem(int id, const ExcludedItem& item) {
  json_object* object = json_object_new_object();
  json_object_object_add(object, "id", json_object_new_int(id));
  json_object_object_add(object, "path", NewString(Utf8(item.path)));
  json_object_object_add(object, "type", NewString(Utf8(item.type)));
  return object;
}

// Carries no item arrays, unlike a success reply, so a failed command shows the client no list
// contents.
json_object* CreateCommandErrorMsg(const std::string& command) {
  json_object* reply = json_object_new_object();
  json_object_object_add(reply, "command", NewString(command));
  json_object_object_add(reply, "result", NewString("error"));
  return reply;
}

// A list pointer is null until its first successful read. The three arrays are present even then,
// so a success reply has the same shape for every command.
json_object* CreateCommandSuccessMsgStringWithItemsList(
    const std::string& command, const std::vector<QuarantineItem>* quarantine,
    const std::vector<BlockedItem>* blocked, const std::vector<ExcludedItem>* excluded,
    bool readOnly) {
  NorvTolmLog_PrintA(kLevelDebug,
                     "%s: ", "FileControlJson::CreateCommandSuccessMsgStringWithItemsList");
  json_object* reply = json_object_new_object();
  json_object_object_add(reply, "command", NewString(command));
  json_object_object_add(reply, "result", NewString("ok"));
  json_object* items = json_object_new_array();
  // Each object passes into the array here; the temporary vector held plain pointers and frees
  // nothing.
  if (quarantine != nullptr)
    for (json_object* item : CreateQuarantineItems(*quarantine)) json_object_array_add(items, item);
  json_object_object_add(reply, "items", items);
  json_object* hips = json_object_new_array();
  if (blocked != nullptr)
    for (size_t i = 0; i < blocked->size(); ++i)
      json_object_array_add(hips, CreateBlockedItem(static_cast<int>(i), (*blocked)[i]));
  json_object_object_add(reply, "hips-items", hips);
  json_object* exclusions = json_object_new_array();
  if (excluded != nullptr)
    for (size_t i = 0; i < excluded->size(); ++i)
      json_object_array_add(exclusions, CreateExcludedItem(static_cast<int>(i), (*excluded)[i]));
  json_object_object_add(reply, "excluded-items", exclusions);
  json_object_object_add(reply, "excluded-items-locked-by-admin",
                         json_object_new_boolean(readOnly ? 1 : 0));
  return reply;
}

}  // namespace FileControlJson

// Order and duplicates are kept. An empty result makes OnMessage post no task, so such a request
// gets no reply.
std::vector<uint32_t> GetIds(json_object* request) {
  std::vector<uint32_t> ids;
  size_t count = 0;
  json_object* items = ItemsArray(request, &count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t id = 0;
    if (ParseId(json_object_array_get_idx(items, i), &id)) ids.push_back(id);
  }
  return ids;
}

std::vector<std::u16string> GetPaths(json_object* request) {
  // The level is asked first because the arguments turn the whole request into text, even when the
  // line would not be logged.
  if (NorvTolmLog_IsLevelEnabled(kLevelDebug))
    NorvTolmLog_PrintA(kLevelDebug, "%s: %s", "FileControl::GetPaths",
                       TextWithoutKey(json_object_to_json_string(request)).c_str());
  std::vector<std::u16string> paths;
  size_t count = 0;
  json_object* items = ItemsArray(request, &count);
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(items, i);
    // A null has no text; it names no path.
    if (element == nullptr || json_object_is_type(element, jsonc::kTypeNull)) continue;
    // The text belongs to the element and lives only as long as the request, so it is converted
    // into a string of its own before OnMessage releases the request.
    const char* text = json_object_get_string(element);
    if (text == nullptr) continue;
    paths.push_back(NorvString::Utf8ToWide(text));
  }
  return paths;
}

// Starts no thread: posted tasks are run only after StartWorker.
FileControl::FileControl(std::string replyChannel, std::string requestKey, QuarantineApi* adapter,
                         std::unique_ptr<ProtectedPathsEditor> editor)
    : replyChannel_(std::move(replyChannel)),
      requestKey_(std::move(requestKey)),
      adapter_(adapter),
      editor_(std::move(editor)) {}

FileControl::~FileControl() {
  // Every command accepted still runs, also those queued behind a command that was running when
  // "end" came; none of them replies once "end" has come.
  WaitUntilIdle();
  // The queue stops before the releaser is joined, because a task can start another release
  // through SendResponse. A thread still joinable at its destruction would terminate the process.
  queue_.Stop();
  std::lock_guard lock(releaseMutex_);
  if (releaser_.joinable()) releaser_.join();
}

void FileControl::ReleaseSentReply(json_object* reply) {
  // A list reply holds an object for every quarantined item; releasing them takes about as long
  // as building them, and the next request need not wait for it. One release at a time.
  std::lock_guard lock(releaseMutex_);
  // Assigning to a std::thread that is still joinable terminates the process, so the previous
  // release has to be joined first.
  if (releaser_.joinable()) releaser_.join();
  try {
    releaser_ = std::thread([reply] { ReleaseJson(reply); });
  } catch (const std::system_error&) {
    // No thread could be started, so the lambda never ran and the reply is still ours to release,
    // here on the calling thread.
    ReleaseJson(reply);
  }
}

// Must not be called from a task: the running task is itself counted in pending_, so the wait
// would never end.
void FileControl::WaitUntilIdle() {
  // Without a worker nothing would bring pending_ down to 0, and the wait would last forever.
  if (!workerStarted_) return;
  std::unique_lock lock(pendingMutex_);
  pendingDone_.wait(lock, [this] { return pending_ == 0; });
}

// The flag is a plain bool that WaitUntilIdle reads without a lock, so call this before another
// thread can wait.
void FileControl::StartWorker() {
  queue_.Start();
  workerStarted_ = true;
}

void FileControl::OnStartMessagePump(MessagePump*) {
  json_object* status = FileControlJson::CreateStatusMsg();
  // The text belongs to the status object, so the object is released only after sending.
  bool sent = SendMessage(replyChannel_, json_object_to_json_string(status));
  ReleaseJson(status);
  if (sent)
    NorvTolmLog_PrintA(kLevelDebug, "%s: Sent status message to client",
                       "FileControl::OnStartMessagePump");
  else
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to send status message to client",
                       "FileControl::OnStartMessagePump");
}

// The comparison is exact. OnMessage calls this before it looks at the command and drops a request
// that fails without any reply.
bool FileControl::IsKeyValid(json_object* request) const {
  return GetStringMember(request, "key") == requestKey_;
}

void FileControl::PostTask(RequestQueue::Task task) {
  {
    // Counted before posting: the worker may finish the task at once, and TaskDone would then
    // decrement a zero, wrapping the unsigned count.
    std::lock_guard lock(pendingMutex_);
    ++pending_;
  }
  queue_.Post([this, task = std::move(task)] {
    task();
    TaskDone();
  });
}

void FileControl::TaskDone() {
  std::lock_guard lock(pendingMutex_);
  // Notified with the mutex held, so the waiting destructor cannot go on and destroy the condition
  // variable while it is still in use here.
  if (--pending_ == 0) pendingDone_.notify_all();
}

// Takes over the request and releases it on both ways out. Tasks therefore never keep a pointer
// into it, only their own copies of ids and paths.
void FileControl::OnMessage(MessagePump* pump, json_object* request) {
  if (!IsKeyValid(request)) {
    ReleaseJson(request);
    return;
  }
  std::string command = GetStringMember(request, "command");
  NorvTolmLog_PrintA(kLevelDebug, "%s: Handling command: %s", "FileControl::OnMessage",
                     command.c_str());
  using Paths = std::vector<std::u16string>;
  // Posts nothing when no path was found, so the client gets no reply then. The call through the
  // member pointer is still virtual and reaches a derived class's override.
  auto withPaths = [&](void (FileControl::*operation)(const Paths&)) {
    Paths paths = GetPaths(request);
    if (!paths.empty())
      PostTask([this, operation, paths = std::move(paths)] { (this->*operation)(paths); });
  };
  if (command == "end") {
    // Set before the cancel, so that a command whose wait is cut short already finds the flag in
    // SendResponse and stays silent.
    shuttingDown_ = true;
    if (adapter_ != nullptr) adapter_->CancelWait();
    if (pump != nullptr) pump->Quit();
  } else if (command == "list") {
    PostTask([this] {
      // The reads stop at the first failure and the client gets an error; pointers set by earlier
      // reads stay in place for later replies.
      bool ok = GetQuarantineItems(&quarantineItems_, true) && GetBlockedItems(&blockedItems_) &&
                GetExcludedItems(&excludedItems_, &readOnly_);
      SendResponse(ok, "list");
    });
  } else if (command == "delete" || command == "restore") {
    std::vector<uint32_t> ids = GetIds(request);
    if (!ids.empty()) {
      if (command == "delete")
        PostTask([this, ids = std::move(ids)] { SendResponse(DeleteItems(ids), "delete"); });
      else
        PostTask([this, ids = std::move(ids)] {
          // The exclusions are reread only after a successful restore. The delete command skips
          // this, so its reply shows them as last read.
          bool ok = RestoreItems(ids) && GetExcludedItems(&excludedItems_, &readOnly_);
          SendResponse(ok, "restore");
        });
    }
  } else if (command == "blocked-allow") {
    withPaths(&FileControl::OnBlockedAllow);
  } else if (command == "blocked-delete") {
    withPaths(&FileControl::DeleteHipsItems);
  } else if (command == "exclusion-add") {
    withPaths(&FileControl::OnExclusionAdd);
  } else if (command == "exclusion-delete") {
    withPaths(&FileControl::OnExclusionDelete);
  } else if (command == "protected-paths-add" || command == "protected-paths-delete") {
    // These handlers take their vector by value, so their type does not fit withPaths; the rule of
    // no task for no paths is the same.
    Paths paths = GetPaths(request);
    bool add = command == "protected-paths-add";
    if (!paths.empty())
      PostTask([this, add, paths = std::move(paths)] {
        if (add)
          OnProtectedPathsAdd(paths);
        else
          OnProtectedPathsDelete(paths);
      });
  } else if (command == "protected-paths-restore") {
    PostTask([this] { OnProtectedPathsRestore(); });
  }
  // An unknown command also ends here, released and unanswered.
  ReleaseJson(request);
}

// Hands out a pointer to the adapter's own list, not a copy, so later changes to that list show
// through it. Without refresh the list is given as it stands. On failure *list keeps its old
// value.
bool FileControl::GetQuarantineItems(const std::vector<QuarantineItem>** list, bool refresh) {
  if (adapter_ == nullptr) return false;
  if (refresh && !adapter_->ReadItemsFromQuarantine()) return false;
  *list = &adapter_->QuarantineItems();
  return true;
}

bool FileControl::GetBlockedItems(const std::vector<BlockedItem>** list) {
  if (adapter_ == nullptr || !adapter_->ReadBlockedItems()) return false;
  *list = &adapter_->BlockedItems();
  NorvTolmLog_PrintA(kLevelDebug, "%s: Got %d blocked apps", "FileControl::GetBlockedItems",
                     static_cast<int>((*list)->size()));
  return true;
}

// List and lock state are taken after the same read, so the reply's locked flag belongs to the
// entries beside it.
bool FileControl::GetExcludedItems(const std::vector<ExcludedItem>** list, bool* readOnly) {
  if (adapter_ == nullptr || !adapter_->ReadExclusions()) return false;
  *list = &adapter_->ExcludedItems();
  *readOnly = adapter_->IsExclusionListLocked();
  NorvTolmLog_PrintA(kLevelDebug, "%s: Got %d excluded items. Readonly: %s",
                     "FileControl::GetExcludedItems", static_cast<int>((*list)->size()),
                     *readOnly ? "true" : "false");
  return true;
}

bool FileControl::DeleteItems(const std::vector<uint32_t>& ids) {
  return adapter_ != nullptr && adapter_->DeleteItems(ids);
}

bool FileControl::RestoreItems(const std::vector<uint32_t>& ids) {
  return adapter_ != nullptr && adapter_->RestoreItems(ids);
}

void FileControl::OnBlockedAllow(const std::vector<std::u16string>& paths) {
  AllowHipsItems(paths);
  // Success means only that both lists could be reread; what happened to each path shows in the
  // lists themselves.
  bool ok = GetBlockedItems(&blockedItems_) && GetExcludedItems(&excludedItems_, &readOnly_);
  SendResponse(ok, "blocked-allow");
}

void FileControl::AllowHipsItems(const std::vector<std::u16string>& paths) {
  if (adapter_ == nullptr) return;
  for (const std::u16string& path : paths) {
    NorvTolmLog_PrintA(kLevelDebug, "%s: about to exclude: %s", "FileControl::AllowHipsItems",
                       Utf8(path).c_str());
    adapter_->AddExcludedObject(path);
    adapter_->RemoveBlockedItem(path);
  }
}

void FileControl::DeleteHipsItems(const std::vector<std::u16string>& paths) {
  // The helper runs elevated: it deletes only files that the blocked list holds, never any path
  // a request names.
  std::vector<std::u16string> listed;
  // The paths are copied because RemoveBlockedItem below works on the adapter's list during the
  // loop. If the read fails, the copy stays empty and nothing is deleted.
  if (adapter_ != nullptr && adapter_->ReadBlockedItems())
    for (const BlockedItem& item : adapter_->BlockedItems()) listed.push_back(item.path);
  for (const std::u16string& path : paths) {
    bool isListed = false;
    for (const std::u16string& entry : listed)
      isListed = isListed || SamePathIgnoringCase(entry, path);
    if (!isListed) {
      NorvTolmLog_PrintA(kLevelError, "%s: Not a blocked file, not deleted: %s",
                         "FileControl::DeleteHipsItems", Utf8(path).c_str());
      continue;
    }
    DWORD error = 0;
    // The error is fetched at once, since a later system call, even one made by logging, could
    // overwrite it.
    if (!DeleteFile(path)) error = GetLastError();
    // Error 5, access denied, leaves the entry in the blocked list and moves on to the next path;
    // error 2 falls through and drops the entry.
    if (error != 0 && error != kFileNotFound && error != kPathNotFound) {
      NorvTolmLog_PrintA(kLevelError, "%s: DeleteFile() error: %d", "FileControl::DeleteHipsItems",
                         static_cast<int>(error));
      continue;
    }
    NorvTolmLog_PrintA(kLevelInfo, "%s: Deleted file %s (error=%d)", "FileControl::DeleteHipsItems",
                       Utf8(path).c_str(), static_cast<int>(error));
    if (adapter_ != nullptr) adapter_->RemoveBlockedItem(path);
  }
  SendResponse(GetBlockedItems(&blockedItems_), "blocked-delete");
}

void FileControl::OnExclusionAdd(const std::vector<std::u16string>& paths) {
  AddExclusions(paths);
  // The outcome comes from the reread, not from AddExclusions: without an adapter the reread fails
  // and the client gets an error.
  SendResponse(GetExcludedItems(&excludedItems_, &readOnly_), "exclusion-add");
}

bool FileControl::AddExclusions(const std::vector<std::u16string>& paths) {
  if (adapter_ != nullptr)
    for (const std::u16string& path : paths) adapter_->AddExcludedObject(path);
  return true;
}

void FileControl::OnExclusionDelete(const std::vector<std::u16string>& paths) {
  RemoveExclusions(paths);
  SendResponse(GetExcludedItems(&excludedItems_, &readOnly_), "exclusion-delete");
}

bool FileControl::RemoveExclusions(const std::vector<std::u16string>& paths) {
  if (adapter_ != nullptr)
    for (const std::u16string& path : paths) adapter_->RemoveExclusionByName(path);
  return true;
}

void FileControl::OnProtectedPathsAdd(std::vector<std::u16string> paths) {
  // Only the editor's result decides here. No list is reread, so a success reply carries the
  // adapter's lists through the pointers from earlier commands.
  SendResponse(editor_ != nullptr && editor_->Add(paths), "protected-paths-add");
}

void FileControl::OnProtectedPathsDelete(std::vector<std::u16string> paths) {
  SendResponse(editor_ != nullptr && editor_->Remove(paths), "protected-paths-delete");
}

void FileControl::OnProtectedPathsRestore() {
  SendResponse(editor_ != nullptr && editor_->Restore(), "protected-paths-restore");
}

void FileControl::SendResponse(bool ok, const std::string& command) {
  // Checked once, before the reply is built: a reply already past this point when "end" arrives is
  // still sent.
  if (shuttingDown_) {
    NorvTolmLog_PrintA(kLevelWarning,
                       "%s: Shutting down while processing a request, not sending a response",
                       "FileControl::SendResponse");
    return;
  }
  json_object* reply = ok ? FileControlJson::CreateCommandSuccessMsgStringWithItemsList(
                                command, quarantineItems_, blockedItems_, excludedItems_, readOnly_)
                          : FileControlJson::CreateCommandErrorMsg(command);
  // This text is owned by the reply, so the reply is given up only after the last log line that
  // prints it.
  const char* text = json_object_to_json_string(reply);
  if (!SendMessage(replyChannel_, text))
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to send message to '%s'",
                       "FileControl::SendResponse", replyChannel_.c_str());
  else
    NorvTolmLog_PrintA(kLevelDebug, "%s: Sent response as %s", "FileControl::SendResponse", text);
  ReleaseSentReply(reply);
}

bool FileControl::DeleteFile(const std::u16string& path) { return DeleteFileW(path.c_str()) != 0; }

// The leading :: selects the Windows function; without it the method would call itself without
// end.
DWORD FileControl::GetLastError() { return ::GetLastError(); }

}  // namespace gorvath
