// The stored message list read from and written to its JSON text directly: posting reads and
// writes the whole list on every call, and a JSON document of a hundred messages in between costs
// more than the store's own round trip. The reader follows MessageList::Load of the parsed value
// rule for rule (defaults for missing or mistyped members, the last of repeated members, drops of
// invalid buttons and messages, the order by id), the writer gives DumpJson(Save())'s text; the
// unit tests and the fuzz target hold the two ways to the same results.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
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

// A JSON string as the document's compact dump writes it.
void AppendJsonString(std::string& out, std::u16string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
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
  out += std::to_string(number);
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

std::u16string TextOf(const Scalar& value) {
  return value.kind == Scalar::kString ? ToUtf16(*value.text) : std::u16string();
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
    key_ = value;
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
        if (key_ == "path_type") standard_.iconPathType_ = Int32Of(value);
        if (key_ == "path") standard_.iconPath_ = TextOf(value);
        break;
      default:
        break;
    }
    return true;
  }

  void ElementMember(const Scalar& value) {
    Message& m = standard_;
    if (key_ == "type") {
      type_ = Int32Of(value);
    } else if (key_ == "id") {
      m.id_ = TextOf(value);
    } else if (key_ == "importance") {
      m.importance_ = Int32Of(value);
    } else if (key_ == "flags") {
      m.flags_ = Int32Of(value);
    } else if (key_ == "title") {
      m.title_ = TextOf(value);
    } else if (key_ == "html_content") {
      m.htmlContent_ = TextOf(value);
    } else if (key_ == "help_id") {
      m.helpId_ = TextOf(value);
    } else if (key_ == "display_timestamp") {
      m.displayTimestamp_ = Int64Of(value);
    } else if (key_ == "family_id") {
      m.familyId_ = Int32Of(value);
    } else if (key_ == "button_data") {
      m.buttons_.clear();
    } else if (key_ == "icon_data") {
      ClearIcon();
    }
  }

  void ButtonMember(const Scalar& value) {
    if (key_ == "label") button_.label_ = TextOf(value);
    if (key_ == "flags") button_.flags_ = Int32Of(value);
    if (key_ == "action_type") button_.actionType_ = Int32Of(value);
    if (key_ == "action_context") button_.actionContext_ = TextOf(value);
    if (key_ == "action_params") button_.actionParams_ = TextOf(value);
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
      if (key_ == "button_data" && !object) frame = Frame::kButtons;
      if (key_ == "icon_data" && object) frame = Frame::kIcon;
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
    if (frame == Frame::kButton && button_.IsValid()) standard_.buttons_.push_back(button_);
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
  std::string key_;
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
  std::string out = "[";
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

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachCodePoint(text, [&](uint32_t c) { AppendUtf8(out, c); });
  return out;
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
    uint32_t lead = byte(i);
    size_t length = lead < 0x80         ? 1
                    : (lead >> 5) == 6  ? 2
                    : (lead >> 4) == 14 ? 3
                    : (lead >> 3) == 30 ? 4
                                        : 0;
    if (length == 0 || i + length > text.size()) return {};
    uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return {};
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
    static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMinimum[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return {};
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += length;
  }
  return out;
}

}  // namespace AC
