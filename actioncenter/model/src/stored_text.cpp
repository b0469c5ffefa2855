// The stored message list read from and written to its JSON text directly: posting reads and
// writes the whole list on every call, and a JSON document of a hundred messages in between costs
// more than the store's own round trip. The reader follows MessageList::Load of the parsed value
// rule for rule (defaults for missing or mistyped members, the last of repeated members, drops of
// invalid buttons and messages, the order by id), the writer gives DumpJson(Save())'s text; the
// unit tests and the fuzz target hold the two ways to the same results.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actioncenter/model.h"

namespace AC {

namespace {

constexpr size_t kMaxDepth = 128;

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Calls `emit` with each code point of the UTF-16 text, an unpaired surrogate as U+FFFD.
template <typename Emit>
void ForEachCodePoint(std::u16string_view text, Emit emit) {
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    emit(c);
  }
}

// A code unit written as itself: printable ASCII other than the quote and the backslash.
bool IsPlain(char16_t c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// A JSON string as the document's compact dump writes it.
void AppendJsonString(std::string& out, std::u16string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Stored texts are mostly plain ASCII: such a run is narrowed in place, without the per-code
  // point escaping and encoding below.
  size_t plain = 0;
  while (plain < text.size() && IsPlain(text[plain])) ++plain;
  if (plain != 0) {
    size_t at = out.size();
    out.resize(at + plain);
    for (size_t i = 0; i < plain; ++i) out[at + i] = static_cast<char>(text[i]);
    text.remove_prefix(plain);
  }
  ForEachCodePoint(text, [&](uint32_t c) {
    switch (c) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\b':
        out += "\\b";
        return;
      case '\f':
        out += "\\f";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      return;
    }
    AppendUtf8(out, c);
  });
  out.push_back('"');
}

void AppendMember(std::string& out, const char* key, std::u16string_view text) {
  out.push_back('"');
  out += key;
  out += "\":";
  AppendJsonString(out, text);
}

void AppendMember(std::string& out, const char* key, int64_t number) {
  out.push_back('"');
  out += key;
  out += "\":";
  char digits[24];
  auto written = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, written.ptr);
}

// Room for the message's text as the writer gives it, when its texts are plain ASCII.
size_t EstimatedSize(const Message& message) {
  // The keys, punctuation and numbers of a message and of a button, with a margin.
  size_t size = 256 + message.GetId().size() + message.GetTitle().size() +
                message.GetHtmlContent().size() + message.GetHelpId().size();
  if (const auto* standard = dynamic_cast<const MessageStandard*>(&message))
    size += standard->GetIconPath().size();
  for (int i = 0; i < message.GetButtonCount(); ++i) {
    const Button* button = message.GetButton(i);
    size += 128 + button->GetLabel().size() + button->GetActionContext().size() +
            button->GetActionParams().size();
  }
  return size;
}

// UTF-16 of a UTF-8 text into `out` (replacing its contents, reusing its room), empty for bytes
// that are no UTF-8. A text of ASCII only is widened unit by unit.
void Utf16Into(std::string_view text, std::u16string& out) {
  size_t ascii = 0;
  while (ascii < text.size() && static_cast<uint8_t>(text[ascii]) < 0x80) ++ascii;
  out.resize(ascii);
  for (size_t i = 0; i < ascii; ++i) out[i] = static_cast<char16_t>(text[i]);
  if (ascii == text.size()) return;
  out.reserve(text.size());
  for (size_t i = ascii; i < text.size();) {
    auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
    uint32_t lead = byte(i);
    size_t length = lead < 0x80         ? 1
                    : (lead >> 5) == 6  ? 2
                    : (lead >> 4) == 14 ? 3
                    : (lead >> 3) == 30 ? 4
                                        : 0;
    if (length == 0 || i + length > text.size()) {
      out.clear();
      return;
    }
    uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) {
        out.clear();
        return;
      }
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
    static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMinimum[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      out.clear();
      return;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += length;
  }
}

// One scalar the parser handed over.
struct Scalar {
  enum Kind { kOther, kInteger, kUnsigned, kString } kind = kOther;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  const std::string* text = nullptr;
};

int64_t Int64Of(const Scalar& value) {
  if (value.kind == Scalar::kInteger) return value.integer;
  if (value.kind == Scalar::kUnsigned &&
      value.unsignedInteger <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(value.unsignedInteger);
  return 0;
}

int32_t Int32Of(const Scalar& value) {
  if (value.kind != Scalar::kInteger && value.kind != Scalar::kUnsigned) return 0;
  int64_t number = Int64Of(value);
  if (value.kind == Scalar::kUnsigned && number == 0 && value.unsignedInteger != 0) return 0;
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
    return 0;
  return static_cast<int32_t>(number);
}

// The member's text into `target` (its default, empty, unless the value is a string).
void ReadTextInto(const Scalar& value, std::u16string& target) {
  if (value.kind == Scalar::kString)
    Utf16Into(*value.text, target);
  else
    target.clear();
}

// The member names the reader knows, told apart once per key rather than once per test.
enum class Key {
  kOther,
  kType,
  kId,
  kImportance,
  kFlags,
  kTitle,
  kHtmlContent,
  kHelpId,
  kDisplayTimestamp,
  kFamilyId,
  kButtonData,
  kIconData,
  kLabel,
  kActionType,
  kActionContext,
  kActionParams,
  kPath,
  kPathType,
};

Key KeyOf(std::string_view name) {
  static constexpr std::pair<std::string_view, Key> kKeys[] = {
      {"type", Key::kType},
      {"id", Key::kId},
      {"importance", Key::kImportance},
      {"flags", Key::kFlags},
      {"title", Key::kTitle},
      {"html_content", Key::kHtmlContent},
      {"help_id", Key::kHelpId},
      {"display_timestamp", Key::kDisplayTimestamp},
      {"family_id", Key::kFamilyId},
      {"button_data", Key::kButtonData},
      {"icon_data", Key::kIconData},
      {"label", Key::kLabel},
      {"action_type", Key::kActionType},
      {"action_context", Key::kActionContext},
      {"action_params", Key::kActionParams},
      {"path", Key::kPath},
      {"path_type", Key::kPathType},
  };
  for (const auto& [text, key] : kKeys)
    if (text == name) return key;
  return Key::kOther;
}

}  // namespace

// Parser events straight into the list's messages.
class StoredText : public nlohmann::json_sax<Json> {
 public:
  explicit StoredText(std::vector<MessagePtr>& messages) : messages_(messages) {}

  bool null() override { return Value(Scalar{}); }
  bool boolean(bool) override { return Value(Scalar{}); }
  bool number_integer(number_integer_t value) override {
    return Value(Scalar{Scalar::kInteger, value, 0, nullptr});
  }
  bool number_unsigned(number_unsigned_t value) override {
    return Value(Scalar{Scalar::kUnsigned, 0, value, nullptr});
  }
  bool number_float(number_float_t, const string_t&) override { return Value(Scalar{}); }
  bool string(string_t& value) override { return Value(Scalar{Scalar::kString, 0, 0, &value}); }
  bool binary(binary_t&) override { return Value(Scalar{}); }
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t& value) override {
    key_ = KeyOf(value);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool IsList() const { return isList_; }

  static void Write(const Message& message, std::string& out);

 private:
  enum class Frame { kList, kElement, kButtons, kButton, kIcon, kSkip };

  // A value of the current member (or array element) that is no object or array.
  bool Value(const Scalar& value) {
    if (frames_.empty()) return true;  // a root that is no array
    switch (frames_.back()) {
      case Frame::kElement:
        ElementMember(value);
        break;
      case Frame::kButton:
        ButtonMember(value);
        break;
      case Frame::kIcon:
        if (key_ == Key::kPathType) standard_.iconPathType_ = Int32Of(value);
        if (key_ == Key::kPath) ReadTextInto(value, standard_.iconPath_);
        break;
      default:
        break;
    }
    return true;
  }

  void ElementMember(const Scalar& value) {
    Message& m = standard_;
    if (key_ == Key::kType) {
      type_ = Int32Of(value);
    } else if (key_ == Key::kId) {
      ReadTextInto(value, m.id_);
    } else if (key_ == Key::kImportance) {
      m.importance_ = Int32Of(value);
    } else if (key_ == Key::kFlags) {
      m.flags_ = Int32Of(value);
    } else if (key_ == Key::kTitle) {
      ReadTextInto(value, m.title_);
    } else if (key_ == Key::kHtmlContent) {
      ReadTextInto(value, m.htmlContent_);
    } else if (key_ == Key::kHelpId) {
      ReadTextInto(value, m.helpId_);
    } else if (key_ == Key::kDisplayTimestamp) {
      m.displayTimestamp_ = Int64Of(value);
    } else if (key_ == Key::kFamilyId) {
      m.familyId_ = Int32Of(value);
    } else if (key_ == Key::kButtonData) {
      m.buttons_.clear();
    } else if (key_ == Key::kIconData) {
      ClearIcon();
    }
  }

  void ButtonMember(const Scalar& value) {
    if (key_ == Key::kLabel) ReadTextInto(value, button_.label_);
    if (key_ == Key::kFlags) button_.flags_ = Int32Of(value);
    if (key_ == Key::kActionType) button_.actionType_ = Int32Of(value);
    if (key_ == Key::kActionContext) ReadTextInto(value, button_.actionContext_);
    if (key_ == Key::kActionParams) ReadTextInto(value, button_.actionParams_);
  }

  void ClearIcon() {
    standard_.iconPathType_ = 0;
    standard_.iconPath_.clear();
  }

  bool Open(bool object) {
    if (frames_.size() >= kMaxDepth) return false;
    Frame parent = frames_.empty() ? Frame::kSkip : frames_.back();
    Frame frame = Frame::kSkip;
    if (frames_.empty()) {
      isList_ = !object;
      frame = object ? Frame::kSkip : Frame::kList;
    } else if (parent == Frame::kList) {
      frame = object ? Frame::kElement : Frame::kSkip;
      if (object) StartElement();
    } else if (parent == Frame::kElement) {
      // A container where a text or number belongs reads as the member's default.
      ElementMember(Scalar{});
      if (key_ == Key::kButtonData && !object) frame = Frame::kButtons;
      if (key_ == Key::kIconData && object) frame = Frame::kIcon;
    } else if (parent == Frame::kButtons) {
      frame = object ? Frame::kButton : Frame::kSkip;
      if (object) button_ = Button();
    } else if (parent == Frame::kButton) {
      ButtonMember(Scalar{});
    } else if (parent == Frame::kIcon) {
      Value(Scalar{});
    }
    frames_.push_back(frame);
    return true;
  }

  bool Close() {
    Frame frame = frames_.back();
    frames_.pop_back();
    if (frame == Frame::kElement) EndElement();
    if (frame == Frame::kButton && button_.IsValid())
      standard_.buttons_.push_back(std::move(button_));
    return true;
  }

  void StartElement() {
    standard_ = MessageStandard();
    type_ = 0;
  }

  void EndElement() {
    if (type_ != kTypeStandard || !standard_.IsValid()) return;
    messages_.push_back(std::make_shared<MessageStandard>(std::move(standard_)));
  }

  std::vector<MessagePtr>& messages_;
  std::vector<Frame> frames_;
  Key key_ = Key::kOther;
  bool isList_ = false;
  MessageStandard standard_;
  int32_t type_ = 0;
  Button button_;
};

// Members in the order of the document's dump (its objects keep their keys sorted).
void StoredText::Write(const Message& message, std::string& out) {
  const auto* standard = dynamic_cast<const MessageStandard*>(&message);
  out.push_back('{');
  if (!message.buttons_.empty()) {
    out += "\"button_data\":[";
    for (size_t i = 0; i < message.buttons_.size(); ++i) {
      const Button& button = message.buttons_[i];
      if (i != 0) out.push_back(',');
      out.push_back('{');
      AppendMember(out, "action_context", button.actionContext_);
      out.push_back(',');
      AppendMember(out, "action_params", button.actionParams_);
      out.push_back(',');
      AppendMember(out, "action_type", button.actionType_);
      out.push_back(',');
      AppendMember(out, "flags", button.flags_);
      out.push_back(',');
      AppendMember(out, "label", button.label_);
      out.push_back('}');
    }
    out += "],";
  }
  AppendMember(out, "display_timestamp", message.displayTimestamp_);
  out.push_back(',');
  AppendMember(out, "family_id", message.familyId_);
  out.push_back(',');
  AppendMember(out, "flags", message.flags_);
  out.push_back(',');
  AppendMember(out, "help_id", message.helpId_);
  out.push_back(',');
  AppendMember(out, "html_content", message.htmlContent_);
  out.push_back(',');
  if (standard != nullptr && standard->iconPathType_ != 0) {
    out += "\"icon_data\":{";
    AppendMember(out, "path", standard->iconPath_);
    out.push_back(',');
    AppendMember(out, "path_type", standard->iconPathType_);
    out += "},";
  }
  AppendMember(out, "id", message.id_);
  out.push_back(',');
  AppendMember(out, "importance", message.importance_);
  out.push_back(',');
  AppendMember(out, "title", message.title_);
  out.push_back(',');
  AppendMember(out, "type", message.GetType());
  out.push_back('}');
}

bool MessageList::LoadText(std::string_view text) {
  Clear();
  StoredText reader(messages_);
  bool parsed =
      Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, true, false);
  if (!parsed || !reader.IsList()) {
    Clear();
    return false;
  }
  SortById();
  return true;
}

std::string MessageList::SaveText() const {
  size_t size = 2;
  for (const MessagePtr& message : messages_) size += EstimatedSize(*message);
  std::string out;
  out.reserve(size);
  out.push_back('[');
  bool first = true;
  for (const MessagePtr& message : messages_) {
    if (!message->IsValid()) continue;
    if (!first) out.push_back(',');
    first = false;
    StoredText::Write(*message, out);
  }
  out.push_back(']');
  return out;
}

void MessageList::SettleAsStored(const MessagePtr& added) {
  std::erase_if(messages_, [](const MessagePtr& message) { return !message->IsValid(); });
  if (added != nullptr && std::find(messages_.begin(), messages_.end(), added) != messages_.end()) {
    std::string text = "[";
    StoredText::Write(*added, text);
    text.push_back(']');
    MessageList stored;
    stored.LoadText(text);
    MessagePtr settled = stored.messages_.empty() ? nullptr : stored.messages_.front();
    for (MessagePtr& message : messages_)
      if (message == added) message = settled;
    std::erase(messages_, nullptr);
  }
  SortById();
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachCodePoint(text, [&](uint32_t c) { AppendUtf8(out, c); });
  return out;
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  Utf16Into(text, out);
  return out;
}

}  // namespace AC
