/*
 * Turns the JSON text of a quarantine list answer into QuarantineItem values, and holds the tables
 * that pair status and event types with their outside form. TextScanner walks the text once and
 * pushes what it reads into ItemListReader, which builds the items as a state machine. If the scan
 * refuses the text, the partly filled reader is dropped and the JSON library parses everything
 * again from the start. Both ways have to give the same items, so a changed rule in the fast one
 * must be checked against the other.
 */
#include "norv/quarantine/quarantine_events.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>

#include "norv/json_bounds.h"

namespace norv::json_structs {

namespace quarantine_response {

// A function-local static is built once, on the first call, even when threads race for it, and the
// returned reference stays valid until the program exits.
const std::vector<std::pair<uint32_t, int64_t>>& TaskCompletionStatusMapper::table() {
  static const std::vector<std::pair<uint32_t, int64_t>> kTable = {{0u, 0}, {1u, 1}};
  return kTable;
}

}  // namespace quarantine_response

namespace quarantine_event {

// Built once and shared by reference like the status table. A type added to the enum needs a pair
// here to have a text in this table.
const std::vector<std::pair<Type, std::string>>& TypeMapper::table() {
  static const std::vector<std::pair<Type, std::string>> kTable = {
      {Type::None, ""},
      {Type::On, "av_ui.evt.quar.on"},
      {Type::Off, "av_ui.evt.quar.off"},
      {Type::Content, "av_ui.evt.quar.cont"},
      {Type::OperationProgress, "av_ui.evt.quar.oper.prog"},
      {Type::OperationCompleted, "av_ui.evt.quar.oper.comp"}};
  return kTable;
}

}  // namespace quarantine_event

namespace {

// Reads the "quartool" list of a list answer as the parser hands out its values, without the
// document in between: the items are what reading the parsed document as a QuarantineResponse
// gives (a later member of one name replacing an earlier one, an element that is not an object
// an item without members, a member of the wrong type unset, a "content" with one element that
// is not a string unset), for a fraction of the work on long lists.
class ItemListReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Moves the items out, so it is meant for one call after a scan that returned true; after a
  // refused scan the list may end in the middle.
  std::vector<QuarantineItem> take() { return std::move(items_); }

  bool null() override { return scalar(nlohmann::json()); }
  bool boolean(bool value) override { return scalar(nlohmann::json(value)); }
  bool number_integer(number_integer_t value) override { return scalar(nlohmann::json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(nlohmann::json(value)); }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar(nlohmann::json(value));
  }
  // Two cases are taken ahead of scalar so that the text can be moved straight into place without
  // a JSON value around it. The caller's buffer may be left empty by this, which TextScanner
  // allows for by clearing it before each use.
  bool string(string_t& value) override {
    if (skip_ == 0 && state_ == State::kContent) {
      content_.push_back(std::move(value));
      return true;
    }
    if (skip_ == 0 && state_ == State::kItem) {
      // A text member takes the text as it is; the others read it as a value.
      QuarantineItem::visitMembers(items_.back(), [&](auto& member) {
        if (member.key() != key_) return;
        using Member = std::remove_reference_t<decltype(member)>;
        if constexpr (std::is_same_v<Member, JsonVarBase<std::string>>)
          member.set(std::move(value));
        else
          member.from_value(nlohmann::json(value));
      });
      return true;
    }
    return scalar(nlohmann::json(std::move(value)));
  }
  bool binary(binary_t&) override { return scalar(nlohmann::json()); }

  bool start_object(std::size_t) override {
    // Inside a skipped value only the depth is counted. For {"x":{"a":[1]}} skip_ goes from 0 to
    // 1, 2, 1 and back to 0, and reading resumes with the member after x.
    if (skip_ > 0) return ++skip_, true;
    switch (state_) {
      case State::kTop:
        state_ = State::kResponse;
        return true;
      case State::kResponse:
        if (key_ == "quartool") unsetList();
        return ++skip_, true;
      case State::kList:
        items_.emplace_back();
        state_ = State::kItem;
        return true;
      case State::kItem:
        memberUnset();
        return ++skip_, true;
      case State::kContent:
        contentOk_ = false;
        return ++skip_, true;
      case State::kDone:
        return ++skip_, true;
    }
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) return --skip_, true;
    if (state_ == State::kItem)
      state_ = State::kList;
    else if (state_ == State::kResponse)
      state_ = State::kDone;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    switch (state_) {
      case State::kResponse:
        if (key_ != "quartool") return ++skip_, true;
        // A second "quartool" replaces the items of the first instead of adding to them.
        items_.clear();
        state_ = State::kList;
        return true;
      case State::kList:
        items_.emplace_back();
        return ++skip_, true;
      case State::kItem:
        if (key_ == "content") {
          content_.clear();
          contentOk_ = true;
          state_ = State::kContent;
          return true;
        }
        memberUnset();
        return ++skip_, true;
      case State::kContent:
        contentOk_ = false;
        return ++skip_, true;
      default:
        // A top value that is not an object holds no list.
        state_ = State::kDone;
        return ++skip_, true;
    }
  }
  bool end_array() override {
    if (skip_ > 0) return --skip_, true;
    if (state_ == State::kList) {
      state_ = State::kResponse;
    } else if (state_ == State::kContent) {
      // One element that is not a string spoils the whole list: ["a",1] leaves content unset,
      // while [] sets it to an empty list.
      if (contentOk_)
        items_.back().content.set(std::move(content_));
      else
        items_.back().content.reset();
      content_ = {};
      state_ = State::kItem;
    }
    return true;
  }
  // Keys inside a skipped value are ignored; they belong to none of the levels being read.
  bool key(string_t& value) override {
    if (skip_ == 0) key_ = std::move(value);
    return true;
  }
  // TextScanner reports failure through its return value and does not call this; the SAX interface
  // requires it to be defined.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The state names the innermost container being read: kResponse the top object, kList the
  // "quartool" array, kItem one object in it, kContent that item's "content" array. kTop stands
  // before the first value, and after kDone no further items are read.
  enum class State { kTop, kResponse, kList, kItem, kContent, kDone };

  bool scalar(const nlohmann::json& value) {
    if (skip_ > 0) return true;
    switch (state_) {
      case State::kResponse:
        if (key_ == "quartool") unsetList();
        break;
      case State::kList:
        // Such an element still takes its place in the list: [5,{}] gives two items, neither with
        // a member set.
        items_.emplace_back();
        break;
      case State::kItem:
        QuarantineItem::visitMembers(items_.back(), [&](auto& member) {
          if (member.key() == key_) member.from_value(value);
        });
        break;
      case State::kContent:
        contentOk_ = false;
        break;
      default:
        state_ = State::kDone;
        break;
    }
    return true;
  }
  // Clearing is enough to unset the list, because the library path also turns an unset "quartool"
  // into an empty vector.
  void unsetList() { items_.clear(); }
  void memberUnset() {
    QuarantineItem::visitMembers(items_.back(), [&](auto& member) {
      if (member.key() == key_) member.reset();
    });
  }

  State state_ = State::kTop;
  int skip_ = 0;  // depth inside a value that holds nothing to read
  std::string key_;
  std::vector<QuarantineItem> items_;
  std::vector<std::string> content_;
  bool contentOk_ = true;
};

// A strict reader of JSON text (RFC 8259, as the JSON library reads it: a leading byte-order
// mark skipped, well-formed UTF-8 only, numbers as the library classifies them) that hands its
// values to a SAX reader as it goes, scanning runs of plain text at once. False for text it does
// not take; the caller then lets the library's parser decide, so that a text this reader does not
// know only costs time.
class TextScanner {
 public:
  TextScanner(std::string_view text, nlohmann::json_sax<nlohmann::json>& sax)
      : text_(text), sax_(sax) {}

  // The value must be followed by nothing but white space up to the end, so {} x is refused
  // although its first value is complete.
  bool scan() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    if (!value()) return false;
    skipSpace();
    return at_ == text_.size();
  }

 private:
  void skipSpace() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }
  bool expect(char c) {
    skipSpace();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Calls itself for each level of nesting, so the stack it needs grows with the text's depth;
  // this is why readQuarantineItems checks the nesting before it scans. A false ends the whole
  // scan, and at_ is not set back.
  bool value() {
    skipSpace();
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{': {
        ++at_;
        // The number of members is not known at the opening brace; the largest size_t is the
        // library's sign for that.
        sax_.start_object(static_cast<std::size_t>(-1));
        skipSpace();
        if (at_ < text_.size() && text_[at_] == '}') {
          ++at_;
          return sax_.end_object();
        }
        while (true) {
          skipSpace();
          // The quote is tested here because string() steps over it without looking. The same test
          // refuses {"a":1,}, where a brace follows the comma.
          if (at_ >= text_.size() || text_[at_] != '"' || !string(&key_)) return false;
          // Handed on before the value is read, because an object nested in that value reuses
          // key_.
          sax_.key(key_);
          if (!expect(':') || !value()) return false;
          skipSpace();
          if (at_ >= text_.size()) return false;
          const char next = text_[at_++];
          if (next == '}') return sax_.end_object();
          if (next != ',') return false;
        }
      }
      case '[': {
        ++at_;
        sax_.start_array(static_cast<std::size_t>(-1));
        skipSpace();
        if (at_ < text_.size() && text_[at_] == ']') {
          ++at_;
          return sax_.end_array();
        }
        while (true) {
          // A comma before the closing bracket is refused here: in [1,] value() passes the bracket
          // to number(), which finds no digit.
          if (!value()) return false;
          skipSpace();
          if (at_ >= text_.size()) return false;
          const char next = text_[at_++];
          if (next == ']') return sax_.end_array();
          if (next != ',') return false;
        }
      }
      case '"':
        if (!string(&string_)) return false;
        return sax_.string(string_);
      case 't':
        return literal("true") && sax_.boolean(true);
      case 'f':
        return literal("false") && sax_.boolean(false);
      case 'n':
        return literal("null") && sax_.null();
      default:
        return number();
    }
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Takes exactly four hex digits and moves at_ only when all are good. For example 00e9 gives
  // 0xE9, which appendUtf8 writes as the two bytes C3 A9.
  bool hex4(uint32_t* value) {
    if (at_ + 4 > text_.size()) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hexValue(text_[at_ + k]);
      if (digit < 0) return false;
      v = v * 16 + static_cast<uint32_t>(digit);
    }
    at_ += 4;
    *value = v;
    return true;
  }
  static void appendUtf8(std::string* out, uint32_t code) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xC0 | (code >> 6));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out += static_cast<char>(0xE0 | (code >> 12));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (code >> 18));
      *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  // The length of the well-formed UTF-8 sequence at `at` (its lead byte 0x80 or above), or 0.
  size_t sequence(size_t at) const {
    const auto byte = [this](size_t k) { return static_cast<unsigned char>(text_[k]); };
    const unsigned char lead = byte(at);
    // Bytes 80 to BF cannot lead a sequence, and C0 and C1 could only begin an overlong form, so
    // all of them get length 0.
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (lead > 0xF4 || length == 0 || at + length > text_.size()) return 0;
    for (size_t k = 1; k < length; ++k)
      if ((byte(at + k) & 0xC0) != 0x80) return 0;
    // Four lead bytes narrow the range of the second one: below A0 after E0 and below 90 after F0
    // the form is overlong, above 9F after ED it is a surrogate, and above 8F after F4 it lies
    // beyond U+10FFFF.
    const unsigned char second = byte(at + 1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
      return 0;
    return length;
  }
  // At the opening quote; the string's text into *out.
  bool string(std::string* out) {
    // The buffer is reused, and the SAX reader may have moved its last text out, so it has to be
    // emptied before anything is appended.
    out->clear();
    ++at_;
    while (true) {
      // Finds the longest stretch of plain ASCII and copies it with one append. A quote, a
      // backslash, a control character or a byte from 80 up ends the stretch and is handled below.
      size_t run = at_;
      while (run < text_.size()) {
        const unsigned char c = static_cast<unsigned char>(text_[run]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++run;
      }
      out->append(text_.data() + at_, run - at_);
      at_ = run;
      if (at_ >= text_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      // JSON allows control characters in a string only as escapes.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t length = sequence(at_);
        if (length == 0) return false;
        out->append(text_.data() + at_, length);
        at_ += length;
        continue;
      }
      // An escape.
      if (++at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case '/':
          *out += '/';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          uint32_t code = 0;
          if (!hex4(&code)) return false;
          // A low surrogate is valid only after a high one, and the branch below reads that pair
          // in one go.
          if (code >= 0xDC00 && code <= 0xDFFF) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = 0;
            if (!literal("\\u") || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits. For d83d followed by de00 this is 0x10000 + (0x3D << 10)
            // + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
  }
  // Checks the grammar first and converts afterwards, so from_chars and strtod see only text of
  // valid JSON form. The flag integer stays true only without a fraction and an exponent: 100 is
  // an integer, 1e2 a double.
  bool number() {
    const size_t start = at_;
    bool integer = true;
    const auto digits = [this] {
      const size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ >= text_.size()) return false;
    // A leading 0 must stand alone. In 01 the 1 is left unread, and the caller refuses it because
    // it is neither a separator nor the end.
    if (text_[at_] == '0') {
      ++at_;
    } else if (digits() == 0) {
      return false;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      integer = false;
      if (digits() == 0) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      integer = false;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) return false;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    // The sign chooses the type: 5 goes out as unsigned, -5 as signed. 18446744073709551616 is one
    // more than uint64_t holds, so from_chars reports a range error and the number becomes a
    // double below.
    if (integer) {
      if (*first == '-') {
        int64_t value = 0;
        auto result = std::from_chars(first, last, value);
        if (result.ec == std::errc() && result.ptr == last) return sax_.number_integer(value);
      } else {
        uint64_t value = 0;
        auto result = std::from_chars(first, last, value);
        if (result.ec == std::errc() && result.ptr == last) return sax_.number_unsigned(value);
      }
    }
    // Beyond the integer types, or with a fraction or exponent: a double, as the library reads
    // it; one beyond the double's range is the library's to refuse.
    number_.assign(first, last);
    // strtod needs a terminated string, hence the copy. It follows the C locale: where the decimal
    // point is not a dot it stops early, end does not match, and the library's parser takes over.
    char* end = nullptr;
    const double value = std::strtod(number_.c_str(), &end);
    if (end != number_.c_str() + number_.size() || !std::isfinite(value)) return false;
    return sax_.number_float(value, number_);
  }

  std::string_view text_;
  nlohmann::json_sax<nlohmann::json>& sax_;
  size_t at_ = 0;
  std::string key_;
  std::string string_;
  std::string number_;
};

}  // namespace

std::vector<QuarantineItem> readQuarantineItems(std::string_view text) {
  // Text that is not JSON, or nests too deeply, raises what the foundation's parser raises.
  if (NorvJson::NestsWithin(text)) {
    ItemListReader reader;
    if (TextScanner(text, reader).scan()) return reader.take();
  }
  // An answer without "quartool" gives an empty list, not an error.
  return deserialize<QuarantineResponse>(NorvJson::ParseOrThrow(text)).quartool.takeOr({});
}

}  // namespace norv::json_structs
