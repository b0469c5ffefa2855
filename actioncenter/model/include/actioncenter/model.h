// The action-center message model that the client library and the interface plug-in share:
// buttons, messages, the list of one account's messages and the machine's popup blockers, their
// validity rules and list operations, and the JSON they are stored as in the settings store
// (`windows.action_center.messages`, `windows.action_center.blocked`). Texts are UTF-16 and their
// limits count UTF-16 code units. Not thread-safe: a list and its messages are used by one thread
// at a time (messages are shared through std::shared_ptr, whose counts are atomic; a message that
// no one changes any more may be read by several threads at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace AC {

using Json = nlohmann::json;

// Reads and writes the stored lists as text without a JSON document in between.
class StoredText;

inline constexpr size_t kMaxIdLength = 128;
inline constexpr size_t kMaxTitleLength = 256;
inline constexpr size_t kMaxHtmlContentLength = 51200;
inline constexpr size_t kMaxHelpIdLength = 128;
inline constexpr size_t kMaxLabelLength = 256;
inline constexpr size_t kMaxActionContextLength = 512;
inline constexpr size_t kMaxActionParamsLength = 512;
inline constexpr size_t kMaxIconPathLength = 256;

// Message flags.
inline constexpr int32_t kFlagNotDismissable = 1;
inline constexpr int32_t kFlagRenewTimestamp = 4;
inline constexpr int32_t kFlagNoAutoPopup = 8;

// The kind of the only concrete message class.
inline constexpr int kTypeStandard = 1;
// A button of this action type sends a message over the messaging library.
inline constexpr int32_t kActionSendMessage = 5;
// How long a popup blocker blocks, in seconds.
inline constexpr int64_t kBlockSeconds = 28800;

// Seconds since 1970-01-01 UTC.
int64_t CurrentTime();

class Button {
 public:
  virtual ~Button() = default;

  void SetLabel(const std::u16string& label);  // cut to 256
  void SetFlags(int32_t flags) { flags_ = flags; }
  void SetActionType(int32_t type) { actionType_ = type; }
  void SetActionContext(const std::u16string& context);  // cut to 512
  void SetActionParams(const std::u16string& params);    // cut to 512
  const std::u16string& GetLabel() const { return label_; }
  int32_t GetFlags() const { return flags_; }
  int32_t GetActionType() const { return actionType_; }
  const std::u16string& GetActionContext() const { return actionContext_; }
  const std::u16string& GetActionParams() const { return actionParams_; }

  // A label, and a context unless the action type is 0.
  bool IsValid() const;
  // Reads the stored keys (defaults for missing or mistyped ones, texts as stored).
  void Load(const Json& object);
  Json Save() const;

 private:
  friend class StoredText;
  std::u16string label_;
  int32_t flags_ = 0;
  int32_t actionType_ = 0;
  std::u16string actionContext_;
  std::u16string actionParams_;
};

struct DismissEntry {
  int64_t timestamp = 0;  // the dismissed message's display timestamp
  std::u16string id;
};

// The user's dismissals, kept by the interface plug-in in the user's own settings
// (`windows.action_center.dismissed`: an array of {"id", "timestamp"}). A dismissal holds while
// the message's display timestamp is not later than the recorded one.
class DismissList {
 public:
  virtual ~DismissList() = default;

  // Records the timestamp for the id (the first entry of the id); 0 removes the entry.
  virtual void Set(const std::u16string& id, int64_t timestamp);
  // The first entry of the id decides; no entry: false.
  virtual bool IsDismissed(const std::u16string& id, int64_t displayTimestamp) const;
  // Replaces the entries with the stored ones that have an id and a timestamp; an object that is
  // no array leaves the list empty.
  virtual void LoadFromObject(const Json& array);
  // A new array of the entries that have an id and a timestamp.
  virtual Json ToObject() const;

  const std::vector<DismissEntry>& Entries() const { return entries_; }

 private:
  std::vector<DismissEntry> entries_;
};

class Message {
 public:
  virtual ~Message() = default;

  // Importance and family set, id, title and html content non-empty, every button valid.
  virtual bool IsValid() const;
  virtual int GetType() const = 0;
  virtual bool IsResolved() const { return importance_ == 5 || importance_ == 6; }
  virtual bool IsActive() const { return !dismissed_ && !IsResolved(); }
  virtual bool CanBeDismissed() const {
    return (flags_ & kFlagNotDismissable) == 0 && !IsResolved();
  }
  virtual void SetImportance(int32_t importance) { importance_ = importance; }
  virtual int32_t GetImportance() const { return importance_; }
  // An id longer than 128 code units is replaced by the empty id, which makes the message invalid.
  virtual void SetId(const std::u16string& id);
  virtual const std::u16string& GetId() const { return id_; }
  virtual void SetFlags(int32_t flags) { flags_ = flags; }
  virtual int32_t GetFlags() const { return flags_; }
  virtual void SetTitle(const std::u16string& title);  // cut to 256
  virtual const std::u16string& GetTitle() const { return title_; }
  virtual void SetHtmlContent(const std::u16string& html);  // cut to 51200
  virtual const std::u16string& GetHtmlContent() const { return htmlContent_; }
  virtual void SetHelpId(const std::u16string& helpId);  // cut to 128
  virtual const std::u16string& GetHelpId() const { return helpId_; }
  virtual void SetDisplayTimestamp(int64_t timestamp) { displayTimestamp_ = timestamp; }
  virtual int64_t GetDisplayTimestamp() const { return displayTimestamp_; }
  virtual void SetFamilyId(int32_t familyId) { familyId_ = familyId; }
  virtual int32_t GetFamilyId() const { return familyId_; }
  virtual void SetDismissed(bool dismissed) { dismissed_ = dismissed; }
  virtual bool IsDismissed() const { return dismissed_; }
  // Appends a copy, unchecked.
  virtual void AddButton(const Button& button) { buttons_.push_back(button); }
  virtual int GetButtonCount() const { return static_cast<int>(buttons_.size()); }
  // Null when the index is out of range.
  virtual const Button* GetButton(int index) const;
  virtual void RemoveButtons() { buttons_.clear(); }
  // Fills the message from a stored object; the message's validity.
  virtual bool Load(const Json& object);
  virtual Json Save() const;

 protected:
  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;

 private:
  friend class StoredText;
  int32_t importance_ = 0;
  std::u16string id_;
  int32_t flags_ = 0;
  int64_t displayTimestamp_ = 0;
  bool dismissed_ = false;
  int32_t familyId_ = 0;
  std::u16string title_;
  std::u16string htmlContent_;
  std::u16string helpId_;
  std::vector<Button> buttons_;
};

class MessageStandard : public Message {
 public:
  MessageStandard() = default;
  MessageStandard(const MessageStandard&) = default;
  MessageStandard& operator=(const MessageStandard&) = default;
  ~MessageStandard() override = default;

  // The base rules, and an icon path when the icon path type is non-zero.
  bool IsValid() const override;
  int GetType() const override { return kTypeStandard; }
  bool Load(const Json& object) override;
  Json Save() const override;
  virtual void SetIconPathType(int32_t type) { iconPathType_ = type; }
  virtual int32_t GetIconPathType() const { return iconPathType_; }
  virtual void SetIconPath(const std::u16string& path);  // cut to 256
  virtual const std::u16string& GetIconPath() const { return iconPath_; }

 private:
  friend class StoredText;
  int32_t iconPathType_ = 0;
  std::u16string iconPath_;
};

using MessagePtr = std::shared_ptr<Message>;
using IdSet = std::set<std::u16string>;

class MessageList {
 public:
  virtual ~MessageList() = default;

  virtual int GetCount() const { return static_cast<int>(messages_.size()); }
  virtual int GetActiveCount() const;
  // The first message with the id, or null.
  virtual MessagePtr FindById(const std::u16string& id) const;
  // The first active message, in list order, whose id is not in the set; or null.
  virtual MessagePtr FindFirstActiveNotIn(const IdSet& ids) const;
  // Some active message counts for automatic popup (flag 8 clear).
  virtual bool HasAutoPopupMessage() const;
  // Appends each of the other list's messages whose id this list does not hold yet.
  virtual void Merge(const MessageList& other);
  // Marks each message dismissed as the dismiss list says; never a message that cannot be.
  virtual void ApplyDismissList(const DismissList& dismissList);
  virtual void RemoveResolved();
  // Ascending importance, equal importance ascending by id.
  virtual void SortByImportance();
  // Removes from the set every id without an active message here.
  virtual void PruneIds(IdSet& ids) const;
  // Posting: a valid message gets the current time and replaces the first message of its id
  // (keeping that one's time when it is live and the message does not ask for a new one), or is
  // appended. An invalid message changes nothing.
  virtual void AddOrUpdate(const MessagePtr& message);
  virtual void Clear() { messages_.clear(); }
  // Replaces the list with the valid standard messages of a stored array, sorted by id; false
  // (and an empty list) when the object is no array.
  virtual bool Load(const Json& object);
  // A new array of the valid messages in list order.
  virtual Json Save() const;
  // Load of the stored array's JSON text, without a document in between: false (and an empty
  // list) for text that is no JSON array, or nests arrays and objects deeper than 128.
  bool LoadText(std::string_view text);
  // The text of Save()'s array, written directly (the same text as DumpJson(Save())).
  std::string SaveText() const;
  // Turns a list whose messages came from LoadText, but for `added` (null: none), into the list
  // that LoadText(SaveText()) gives, without reading the loaded messages again: a loaded message
  // saves to text that loads back to the same message, so only `added` is read back from its own
  // text (or dropped when that does not load); the invalid messages go and the order is by id.
  void SettleAsStored(const MessagePtr& added);
  // Ascending by id, code unit by code unit.
  virtual void SortById();

  // AddOrUpdate with a given current time.
  void AddOrUpdate(const MessagePtr& message, int64_t now);
  const std::vector<MessagePtr>& Messages() const { return messages_; }

 private:
  std::vector<MessagePtr> messages_;
};

struct BlockEntry {
  int64_t timestamp = 0;  // seconds since 1970 UTC
  std::u16string id;      // the component that blocks popups
};

class BlockList {
 public:
  virtual ~BlockList() = default;

  // Renews the requester's entry, or appends one stamped now.
  virtual void Add(const std::u16string& id);
  // Removes the first entry of the id; true when there was one.
  virtual bool Remove(const std::u16string& id);
  // Some entry is not in the future and less than 8 hours old.
  virtual bool IsBlocked() const;
  // Replaces the list with the stored entries that have an id and a time; false (and an empty
  // list) when the object is no array.
  virtual bool Load(const Json& object);
  virtual Json Save() const;

  void Add(const std::u16string& id, int64_t now);
  bool IsBlocked(int64_t now) const;
  const std::vector<BlockEntry>& Entries() const { return entries_; }

 private:
  std::vector<BlockEntry> entries_;
};

// A button context of a send-message button: "channel;scope;message id", the scope one of "LA",
// "NS", "US". False when the text is not of that form; the parts otherwise (any out-pointer may
// be null).
bool ParseButtonContext(const std::u16string& context, std::u16string* channel, int* scope,
                        int32_t* messageId);

// A value as compact JSON text.
std::string DumpJson(const Json& value);
// UTF-8 of a UTF-16 text, an unpaired surrogate written as U+FFFD (so stored text is always
// valid UTF-8); and UTF-16 of a UTF-8 text, empty for bytes that are no UTF-8.
std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);

}  // namespace AC
