// The action-center message model and its stored JSON form.
#include "actioncenter/model.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "win32/time.h"

namespace AC {

namespace {

// Counts UTF-16 code units, so a character outside the BMP uses two of the limit. A text of
// exactly the limit passes whole.
std::u16string Cut(const std::u16string& text, size_t limit) {
  return text.size() <= limit ? text : text.substr(0, limit);
}

std::u16string Wide(const std::string& text) { return ToUtf16(text); }
std::string Narrow(const std::u16string& text) { return ToUtf8(text); }

// The member as text: the stored string, else empty.
std::u16string ReadText(const Json& object, const char* key) {
  // nlohmann's find returns end() on a value that is not an object, so a caller may pass any JSON
  // value and gets an empty text.
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return Wide(found->get_ref<const std::string&>());
}

// Nothing for a missing key, a non-number or a floating-point number: 5 is read, while 5.0 is not.
std::optional<int64_t> ReadInteger(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  // is_number_integer() is also true for unsigned values, so the unsigned case has to come first.
  // Otherwise 9223372036854775808 would be converted to a negative number instead of being
  // refused.
  if (found->is_number_unsigned()) {
    uint64_t value = found->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<int64_t>();
  return std::nullopt;
}

// A 32-bit member: the stored integer when it fits, else 0.
int32_t ReadInt32(const Json& object, const char* key) {
  std::optional<int64_t> value = ReadInteger(object, key);
  // The range is checked before narrowing. A stored 4294967297 gives 0, where a bare cast would
  // give 1; for an importance or family id that 0 then makes the message invalid.
  if (!value || *value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max())
    return 0;
  return static_cast<int32_t>(*value);
}

// A missing, mistyped or too large number gives 0, which the block and dismiss lists treat as "no
// time" and skip on loading.
int64_t ReadInt64(const Json& object, const char* key) {
  return ReadInteger(object, key).value_or(0);
}

// Dereferences without a null check: AddOrUpdate refuses null and Load adds only messages it has
// just created. Any new way into the list must keep null out.
bool LessById(const MessagePtr& a, const MessagePtr& b) { return a->GetId() < b->GetId(); }

// The scope names of a button context and the messaging scopes they stand for.
struct ScopeName {
  const char16_t* name;
  int scope;
};
constexpr ScopeName kButtonContextScopes[] = {{u"LA", 0}, {u"NS", 1}, {u"US", 2}};

// The range from tab to carriage return is codes 9 to 13, so it also takes in line feed, vertical
// tab and form feed.
bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The decimal integer at the start of the text as a string-to-integer conversion reads it
// (leading white space, one sign, digits; the rest ignored); none without digits or outside the
// 32-bit range.
std::optional<int32_t> ReadLeadingInteger(const std::u16string& text) {
  size_t at = 0;
  while (at < text.size() && IsSpace(text[at])) ++at;
  bool negative = false;
  // Steps over one sign, whichever it is, but records only a minus. A second sign is no digit, so
  // "+-5" ends with no digits and gives nothing.
  if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) negative = text[at++] == u'-';
  size_t digits = at;
  int64_t value = 0;
  // One more than the largest int32, 2147483648, because that is the magnitude of the smallest
  // one. "-2147483648" therefore passes the loop, and "2147483648" is refused by the range check
  // after the sign is applied.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  while (at < text.size() && text[at] >= u'0' && text[at] <= u'9') {
    value = value * 10 + (text[at] - u'0');
    // Checked after each digit, so value is at most 2147483648 before the next multiplication by
    // ten and the 64-bit sum cannot overflow, however many digits follow.
    if (value > kLimit) return std::nullopt;
    ++at;
  }
  if (at == digits) return std::nullopt;
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

// The machine's clock, which tests can move for every process of the machine.
int64_t CurrentTime() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // A FILETIME counts 100-nanosecond ticks from 1601. Subtracting the 1970 epoch and dividing by
  // 10,000,000 ticks per second gives whole seconds, the fraction dropped.
  return static_cast<int64_t>((win32::FileTimeToUint64(now) - win32::kFileTimeUnixEpoch) /
                              10000000ull);
}

std::string DumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- Button --------------------------------------------------------------------------------

void Button::SetLabel(const std::u16string& label) { label_ = Cut(label, kMaxLabelLength); }
void Button::SetActionContext(const std::u16string& context) {
  actionContext_ = Cut(context, kMaxActionContextLength);
}
void Button::SetActionParams(const std::u16string& params) {
  actionParams_ = Cut(params, kMaxActionParamsLength);
}

bool Button::IsValid() const {
  return !label_.empty() && (actionType_ == 0 || !actionContext_.empty());
}

// Assigns the fields directly, past the cutting setters, and overwrites all five, so nothing of an
// earlier state remains.
void Button::Load(const Json& object) {
  label_ = ReadText(object, "label");
  flags_ = ReadInt32(object, "flags");
  actionType_ = ReadInt32(object, "action_type");
  actionContext_ = ReadText(object, "action_context");
  actionParams_ = ReadText(object, "action_params");
}

Json Button::Save() const {
  Json object(Json::value_t::object);
  object["label"] = Narrow(label_);
  object["flags"] = flags_;
  object["action_type"] = actionType_;
  object["action_context"] = Narrow(actionContext_);
  object["action_params"] = Narrow(actionParams_);
  return object;
}

// ---- Message -------------------------------------------------------------------------------

bool Message::IsValid() const {
  if (importance_ == 0 || familyId_ == 0 || id_.empty() || title_.empty() || htmlContent_.empty())
    return false;
  // True for a message without buttons. AddButton does not check what it appends, so one bad
  // button added there makes the whole message invalid here.
  return std::all_of(buttons_.begin(), buttons_.end(),
                     [](const Button& button) { return button.IsValid(); });
}

// Cutting a long id could make it equal to another message's id, and the lists find, replace and
// dismiss messages by id.
void Message::SetId(const std::u16string& id) { id_ = id.size() > kMaxIdLength ? u"" : id; }
void Message::SetTitle(const std::u16string& title) { title_ = Cut(title, kMaxTitleLength); }
void Message::SetHtmlContent(const std::u16string& html) {
  htmlContent_ = Cut(html, kMaxHtmlContentLength);
}
void Message::SetHelpId(const std::u16string& helpId) { helpId_ = Cut(helpId, kMaxHelpIdLength); }

const Button* Message::GetButton(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= buttons_.size()) return nullptr;
  // Points into the button vector: AddButton, RemoveButtons, Load or the end of the message can
  // leave the pointer dangling.
  return &buttons_[static_cast<size_t>(index)];
}

bool Message::Load(const Json& object) {
  id_ = ReadText(object, "id");
  importance_ = ReadInt32(object, "importance");
  flags_ = ReadInt32(object, "flags");
  title_ = ReadText(object, "title");
  htmlContent_ = ReadText(object, "html_content");
  helpId_ = ReadText(object, "help_id");
  displayTimestamp_ = ReadInt64(object, "display_timestamp");
  familyId_ = ReadInt32(object, "family_id");
  // The dismissed state is not part of the stored message. ApplyDismissList has to run after
  // loading to set it from the user's dismissals.
  dismissed_ = false;
  buttons_.clear();
  auto buttons = object.find("button_data");
  if (buttons != object.end() && buttons->is_array()) {
    for (const Json& element : *buttons) {
      if (!element.is_object()) continue;
      Button button;
      button.Load(element);
      // An invalid stored button is dropped by itself, so it does not cost the message its
      // validity.
      if (button.IsValid()) buttons_.push_back(std::move(button));
    }
  }
  // A virtual call: for a MessageStandard it runs the override, which also looks at the icon
  // fields.
  return IsValid();
}

Json Message::Save() const {
  Json object(Json::value_t::object);
  object["id"] = Narrow(id_);
  object["importance"] = importance_;
  // MessageList::Load reads this key to decide whether to load the element, so an object without
  // it would be skipped.
  object["type"] = GetType();
  object["flags"] = flags_;
  object["title"] = Narrow(title_);
  object["html_content"] = Narrow(htmlContent_);
  object["help_id"] = Narrow(helpId_);
  object["display_timestamp"] = displayTimestamp_;
  object["family_id"] = familyId_;
  // The key is left out when there are no buttons; Load reads a missing key as an empty list.
  if (!buttons_.empty()) {
    Json& buttons = object["button_data"] = Json::array();
    for (const Button& button : buttons_) buttons.push_back(button.Save());
  }
  return object;
}

// ---- MessageStandard -----------------------------------------------------------------------

bool MessageStandard::IsValid() const {
  return Message::IsValid() && (iconPathType_ == 0 || !iconPath_.empty());
}

void MessageStandard::SetIconPath(const std::u16string& path) {
  iconPath_ = Cut(path, kMaxIconPathLength);
}

bool MessageStandard::Load(const Json& object) {
  // The result is ignored on purpose of order: the base load already calls the overridden IsValid,
  // but the icon fields still hold their earlier values then. Validity is decided at the end, once
  // they are read.
  Message::Load(object);
  iconPathType_ = 0;
  iconPath_.clear();
  if (object.is_object()) {
    auto icon = object.find("icon_data");
    if (icon != object.end() && icon->is_object()) {
      iconPathType_ = ReadInt32(*icon, "path_type");
      iconPath_ = ReadText(*icon, "path");
    }
  }
  return IsValid();
}

Json MessageStandard::Save() const {
  Json object = Message::Save();
  // A path set while the type is 0 is not written, so it is gone after a save and load.
  if (iconPathType_ != 0) {
    Json& icon = object["icon_data"] = Json(Json::value_t::object);
    icon["path_type"] = iconPathType_;
    icon["path"] = Narrow(iconPath_);
  }
  return object;
}

// ---- MessageList ---------------------------------------------------------------------------

int MessageList::GetActiveCount() const {
  return static_cast<int>(std::count_if(messages_.begin(), messages_.end(),
                                        [](const MessagePtr& m) { return m->IsActive(); }));
}

MessagePtr MessageList::FindById(const std::u16string& id) const {
  // Linear search in list order. When several messages share an id, the earliest one hides the
  // others, so the order of the list matters to callers.
  for (const MessagePtr& message : messages_)
    if (message->GetId() == id) return message;
  return nullptr;
}

MessagePtr MessageList::FindFirstActiveNotIn(const IdSet& ids) const {
  for (const MessagePtr& message : messages_)
    if (message->IsActive() && ids.count(message->GetId()) == 0) return message;
  return nullptr;
}

bool MessageList::HasAutoPopupMessage() const {
  return std::any_of(messages_.begin(), messages_.end(), [](const MessagePtr& m) {
    return m->IsActive() && (m->GetFlags() & kFlagNoAutoPopup) == 0;
  });
}

void MessageList::Merge(const MessageList& other) {
  // The lists share the message objects afterwards, so a later SetDismissed through one shows in
  // the other. FindById also sees what this loop has appended, so of duplicates within the other
  // list only the first is taken.
  for (const MessagePtr& message : other.messages_)
    if (FindById(message->GetId()) == nullptr) messages_.push_back(message);
}

void MessageList::ApplyDismissList(const DismissList& dismissList) {
  for (const MessagePtr& message : messages_) {
    // Writes the state both ways: a message with no matching dismissal is set back to not
    // dismissed, whatever it was before.
    bool dismissed = (message->GetFlags() & kFlagNotDismissable) == 0 &&
                     dismissList.IsDismissed(message->GetId(), message->GetDisplayTimestamp());
    message->SetDismissed(dismissed);
  }
}

void MessageList::RemoveResolved() {
  std::erase_if(messages_, [](const MessagePtr& m) { return m->IsResolved(); });
}

void MessageList::SortByImportance() {
  std::stable_sort(messages_.begin(), messages_.end(),
                   [](const MessagePtr& a, const MessagePtr& b) {
                     // Resolved messages, importance 5 and 6, thus come after those of importance
                     // 1 to 4.
                     if (a->GetImportance() != b->GetImportance())
                       return a->GetImportance() < b->GetImportance();
                     return a->GetId() < b->GetId();
                   });
}

void MessageList::PruneIds(IdSet& ids) const {
  for (auto at = ids.begin(); at != ids.end();) {
    // The first message of the id decides, as in every lookup by id. Erasing returns the next
    // position, since the erased iterator may not be advanced.
    MessagePtr message = FindById(*at);
    if (message == nullptr || !message->IsActive())
      at = ids.erase(at);
    else
      ++at;
  }
}

void MessageList::AddOrUpdate(const MessagePtr& message) { AddOrUpdate(message, CurrentTime()); }

void MessageList::AddOrUpdate(const MessagePtr& message, int64_t now) {
  // Comes before the time is set, so a refused message keeps its own timestamp.
  if (message == nullptr || !message->IsValid()) return;
  message->SetDisplayTimestamp(now);
  for (MessagePtr& found : messages_) {
    if (found->GetId() != message->GetId()) continue;
    // Example with now 2000 and a live earlier message from 1500: the new one gets 1500, so a
    // dismissal recorded at 1500 still covers it. With flag 4, or when the earlier one is
    // resolved, it keeps 2000 and that dismissal no longer holds.
    if (!found->IsResolved() && (message->GetFlags() & kFlagRenewTimestamp) == 0)
      message->SetDisplayTimestamp(found->GetDisplayTimestamp());
    // Takes over the earlier message's position and shares the caller's object, so changes the
    // caller makes later show in the list.
    found = message;
    return;
  }
  messages_.push_back(message);
}

bool MessageList::Load(const Json& object) {
  Clear();
  if (!object.is_array()) return false;
  for (const Json& element : object) {
    // A missing or mistyped type reads as 0 and is skipped like an unknown one.
    if (!element.is_object() || ReadInt32(element, "type") != kTypeStandard) continue;
    auto message = std::make_shared<MessageStandard>();
    if (message->Load(element)) messages_.push_back(std::move(message));
  }
  // Messages with equal ids are all kept, and the stable sort leaves them in stored order, so
  // FindById returns the one stored first.
  SortById();
  return true;
}

Json MessageList::Save() const {
  Json array = Json::array();
  array.get_ref<Json::array_t&>().reserve(messages_.size());
  // Validity is tested again because a message in the list can be changed through its shared
  // pointer after it was added.
  for (const MessagePtr& message : messages_)
    if (message->IsValid()) array.push_back(message->Save());
  return array;
}

void MessageList::SortById() { std::stable_sort(messages_.begin(), messages_.end(), LessById); }

// ---- BlockList -----------------------------------------------------------------------------

void BlockList::Add(const std::u16string& id) { Add(id, CurrentTime()); }

// Keeps one entry per id when entries come through here, so Remove, which erases only the first,
// fully lifts that component's block.
void BlockList::Add(const std::u16string& id, int64_t now) {
  for (BlockEntry& entry : entries_) {
    if (entry.id == id) {
      entry.timestamp = now;
      return;
    }
  }
  entries_.push_back(BlockEntry{now, id});
}

bool BlockList::Remove(const std::u16string& id) {
  for (auto at = entries_.begin(); at != entries_.end(); ++at) {
    if (at->id == id) {
      entries_.erase(at);
      return true;
    }
  }
  return false;
}

bool BlockList::IsBlocked() const { return IsBlocked(CurrentTime()); }

bool BlockList::IsBlocked(int64_t now) const {
  // With now 100000, an entry from 71201 is 28799 seconds old and blocks; one from 71200 is
  // exactly 28800 old and no longer does. The order test comes first, as the unsigned difference
  // of a future entry would wrap.
  return std::any_of(entries_.begin(), entries_.end(), [now](const BlockEntry& entry) {
    // The difference taken unsigned: a stored time far in the past cannot overflow it.
    return entry.timestamp <= now &&
           static_cast<uint64_t>(now) - static_cast<uint64_t>(entry.timestamp) <
               static_cast<uint64_t>(kBlockSeconds);
  });
}

bool BlockList::Load(const Json& object) {
  entries_.clear();
  if (!object.is_array()) return false;
  for (const Json& element : object) {
    if (!element.is_object()) continue;
    BlockEntry entry{ReadInt64(element, "timestamp"), ReadText(element, "id")};
    // A time of 0 means the number was absent or unreadable. Save applies the same test, so an
    // entry that would not load is not written either.
    if (entry.timestamp != 0 && !entry.id.empty()) entries_.push_back(std::move(entry));
  }
  return true;
}

Json BlockList::Save() const {
  Json array = Json::array();
  for (const BlockEntry& entry : entries_)
    if (entry.timestamp != 0 && !entry.id.empty())
      array.push_back(Json{{"id", Narrow(entry.id)}, {"timestamp", entry.timestamp}});
  return array;
}

// ---- DismissList ---------------------------------------------------------------------------

void DismissList::Set(const std::u16string& id, int64_t timestamp) {
  for (auto at = entries_.begin(); at != entries_.end(); ++at) {
    if (at->id == id) {
      // Erasing invalidates the iterator, so the function must return right after it rather than
      // go on with the loop.
      if (timestamp == 0)
        entries_.erase(at);
      else
        at->timestamp = timestamp;
      return;
    }
  }
  // Clearing an id that has no entry does nothing.
  if (timestamp != 0) entries_.push_back(DismissEntry{timestamp, id});
}

bool DismissList::IsDismissed(const std::u16string& id, int64_t displayTimestamp) const {
  // A dismissal recorded at 1000 covers a message displayed at 1000 or before; one displayed again
  // at 1200 is no longer dismissed.
  for (const DismissEntry& entry : entries_)
    if (entry.id == id) return entry.timestamp >= displayTimestamp;
  return false;
}

void DismissList::LoadFromObject(const Json& array) {
  // Cleared before the type check, so old dismissals do not survive a load of something that is no
  // array.
  entries_.clear();
  if (!array.is_array()) return;
  for (const Json& element : array) {
    if (!element.is_object()) continue;
    DismissEntry entry{ReadInt64(element, "timestamp"), ReadText(element, "id")};
    if (entry.timestamp != 0 && !entry.id.empty()) entries_.push_back(std::move(entry));
  }
}

Json DismissList::ToObject() const {
  Json array = Json::array();
  for (const DismissEntry& entry : entries_)
    if (entry.timestamp != 0 && !entry.id.empty())
      array.push_back(Json{{"id", Narrow(entry.id)}, {"timestamp", entry.timestamp}});
  return array;
}

// ---- Button context ------------------------------------------------------------------------

bool ParseButtonContext(const std::u16string& context, std::u16string* channel, int* scope,
                        int32_t* messageId) {
  // Splits at each semicolon and keeps empty fields: "news;NS;12" gives channel "news", scope 1
  // and message id 12, while "news;;12" has three fields but fails on its empty scope.
  std::vector<std::u16string> fields;
  size_t start = 0;
  for (;;) {
    size_t end = context.find(u';', start);
    fields.push_back(context.substr(start, end == std::u16string::npos ? end : end - start));
    if (end == std::u16string::npos) break;
    start = end + 1;
    // Stops once a fourth field is followed by yet another separator, so a long text is not split
    // to its end.
    if (fields.size() > 3) return false;
  }
  if (fields.size() != 3 || fields[0].empty()) return false;
  const ScopeName* named = nullptr;
  // The comparison is exact: "ns" or " NS" matches no scope.
  for (const ScopeName& entry : kButtonContextScopes)
    if (fields[1] == entry.name) named = &entry;
  if (named == nullptr) return false;
  // Only the start of the field has to be a number, so "12abc" gives 12.
  std::optional<int32_t> id = ReadLeadingInteger(fields[2]);
  if (!id) return false;
  // The outputs are written only after every check has passed; on false the caller's variables are
  // unchanged.
  if (channel != nullptr) *channel = fields[0];
  if (scope != nullptr) *scope = named->scope;
  if (messageId != nullptr) *messageId = *id;
  return true;
}

}  // namespace AC
