// Named optional JSON members, the building blocks of the quarantine plug-in's JSON records. A
// member has a key, a value and an is-set flag: it is written into an object only when set, and
// read from an object without ever failing (a missing key or a value of the wrong JSON type
// leaves it unset). Enumerations travel through a mapper's name or number table. A record is a
// struct whose first field is its own JSON text (JsonRecord), followed by its members.
// Not thread-safe: a member or record belongs to the thread that uses it.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace norv::json_structs {

namespace detail {

// A JSON number as a 64-bit integer: integers as they are (an unsigned one above the signed
// range wraps), floating-point numbers truncated; none for other types and for floating-point
// numbers outside the signed 64-bit range, which no truncation can represent.
inline std::optional<int64_t> readInteger(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^63 as a double; anything at or above it (or NaN) does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(number >= -kLimit && number < kLimit)) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  return std::nullopt;
}

// Appends text as a JSON string, escaped as nlohmann::json's dump() escapes it (its control
// characters as \b \f \n \r \t or \u00xx, the rest as it is); text that is not UTF-8 raises
// the JSON library's own type_error, as dump() does.
inline void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  // Checks the UTF-8 sequence at text[i] (a lead byte of 0x80 or above); its length or 0.
  auto sequence = [&text](size_t at) -> size_t {
    const auto byte = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(at);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (lead > 0xF4 || length == 0 || at + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
      if ((byte(at + k) & 0xC0) != 0x80) return 0;
    const unsigned char second = byte(at + 1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
      return 0;
    return length;
  };
  out += '"';
  while (i < text.size()) {
    // A run that needs no escape goes in at once.
    size_t run = i;
    while (run < text.size()) {
      const unsigned char r = static_cast<unsigned char>(text[run]);
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
      ++run;
    }
    if (run != i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = sequence(i);
      if (length == 0) {
        out += nlohmann::json(std::string(text)).dump();  // throws type_error 316
        return;
      }
      out.append(text.data() + i, length);
      i += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

inline void appendInteger(std::string& out, int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace detail

// The base of every record: its own JSON text, filled when the record is serialised. A record
// lists its members, in declaration order, for the readers and writers below:
//   template <class Self, class Visitor>
//   static void visitMembers(Self& self, Visitor&& visit) { visit(self.id); visit(self.type); }
struct JsonRecord {
  std::string text;
};

// The JSON form of a member's value. Specialised for every value type a member may hold;
// `read` returns false (leaving value as it was) for a JSON value of the wrong type; `append`
// writes the compact text of `write` straight into a string, without building the value.
template <class T, class = void>
struct JsonCodec;

template <>
struct JsonCodec<int64_t> {
  static nlohmann::json write(int64_t value) { return value; }
  static void append(std::string& out, int64_t value) { detail::appendInteger(out, value); }
  static bool read(const nlohmann::json& json, int64_t& value) {
    auto number = detail::readInteger(json);
    if (!number) return false;
    value = *number;
    return true;
  }
};

template <>
struct JsonCodec<bool> {
  static nlohmann::json write(bool value) { return value; }
  static void append(std::string& out, bool value) { out += value ? "true" : "false"; }
  static bool read(const nlohmann::json& json, bool& value) {
    if (!json.is_boolean()) return false;
    value = json.get<bool>();
    return true;
  }
};

template <>
struct JsonCodec<std::string> {
  static nlohmann::json write(const std::string& value) { return value; }
  static void append(std::string& out, const std::string& value) {
    detail::appendString(out, value);
  }
  static bool read(const nlohmann::json& json, std::string& value) {
    if (!json.is_string()) return false;
    value = json.get_ref<const std::string&>();
    return true;
  }
};

// Any JSON value, kept as it is (a task's parameters).
template <>
struct JsonCodec<nlohmann::json> {
  static nlohmann::json write(const nlohmann::json& value) { return value; }
  static void append(std::string& out, const nlohmann::json& value) { out += value.dump(); }
  static bool read(const nlohmann::json& json, nlohmann::json& value) {
    value = json;
    return true;
  }
};

// Records: an object of their set members. Any JSON value reads as a record; one that is not an
// object gives a record with no member set.
template <class Record>
struct JsonCodec<Record, std::enable_if_t<std::is_base_of_v<JsonRecord, Record>>> {
  static nlohmann::json write(const Record& record) {
    nlohmann::json object = nlohmann::json::object();
    Record::visitMembers(record, [&object](const auto& member) { member.to_json(object); });
    return object;
  }
  // The set members in the sorted order of their keys; of two members with one key the later
  // one, as in the object that `write` builds.
  static void append(std::string& out, const Record& record) {
    // The common case: members of distinct keys, written straight in their sorted order.
    const MemberOrder& order = memberOrder();
    if (!order.sharedKey && order.sorted.size() <= kMaxDirect) {
      std::array<std::pair<const void*, bool (*)(std::string&, const void*)>, kMaxDirect> members{};
      size_t count = 0;
      Record::visitMembers(record, [&members, &count](const auto& member) {
        using Member = std::decay_t<decltype(member)>;
        if (count < kMaxDirect)
          members[count] = {&member, [](std::string& text, const void* at) {
                              return static_cast<const Member*>(at)->appendMember(text);
                            }};
        ++count;
      });
      if (count == order.sorted.size()) {
        out += '{';
        bool first = true;
        for (size_t index : order.sorted) {
          const size_t mark = out.size();
          if (!first) out += ',';
          if (members[index].second(out, members[index].first))
            first = false;
          else
            out.resize(mark);
        }
        out += '}';
        return;
      }
    }
    struct Span {
      std::string_view key;
      size_t begin;
      size_t end;
    };
    std::vector<Span> spans;
    const size_t start = out.size();
    Record::visitMembers(record, [&out, &spans](const auto& member) {
      const size_t begin = out.size();
      if (member.appendMember(out)) spans.push_back({member.key(), begin, out.size()});
    });
    const std::string members = out.substr(start);
    out.resize(start);
    std::stable_sort(spans.begin(), spans.end(),
                     [](const Span& a, const Span& b) { return a.key < b.key; });
    out += '{';
    bool first = true;
    for (size_t i = 0; i < spans.size(); ++i) {
      if (i + 1 < spans.size() && spans[i + 1].key == spans[i].key) continue;
      if (!first) out += ',';
      first = false;
      out.append(members, spans[i].begin - start, spans[i].end - spans[i].begin);
    }
    out += '}';
  }
  static bool read(const nlohmann::json& json, Record& record) {
    record = Record();
    if (json.is_object())
      Record::visitMembers(record, [&json](auto& member) { member.from_json(json); });
    return true;
  }

 private:
  static constexpr size_t kMaxDirect = 16;
  // The visit positions of the record type's members in the sorted order of their keys, made
  // once from a default record (a record type's keys are fixed by its declaration), and whether
  // two members share a key.
  struct MemberOrder {
    std::vector<size_t> sorted;
    bool sharedKey = false;
  };
  static const MemberOrder& memberOrder() {
    static const MemberOrder order = [] {
      MemberOrder made;
      const Record blank;
      std::vector<std::string> keys;
      Record::visitMembers(blank, [&keys](const auto& member) { keys.push_back(member.key()); });
      made.sorted.resize(keys.size());
      for (size_t i = 0; i < keys.size(); ++i) made.sorted[i] = i;
      std::stable_sort(made.sorted.begin(), made.sorted.end(),
                       [&keys](size_t a, size_t b) { return keys[a] < keys[b]; });
      for (size_t i = 1; i < made.sorted.size(); ++i)
        if (keys[made.sorted[i]] == keys[made.sorted[i - 1]]) made.sharedKey = true;
      return made;
    }();
    return order;
  }
};

// Lists: a JSON array whose every element reads as the element type; one element of the wrong
// type makes the whole list unreadable.
template <class Element>
struct JsonCodec<std::vector<Element>> {
  static nlohmann::json write(const std::vector<Element>& list) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& element : list) array.push_back(JsonCodec<Element>::write(element));
    return array;
  }
  static void append(std::string& out, const std::vector<Element>& list) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out += ',';
      JsonCodec<Element>::append(out, list[i]);
    }
    out += ']';
  }
  static bool read(const nlohmann::json& json, std::vector<Element>& list) {
    if (!json.is_array()) return false;
    std::vector<Element> read;
    read.reserve(json.size());
    for (const auto& element : json) {
      Element value{};
      if (!JsonCodec<Element>::read(element, value)) return false;
      read.push_back(std::move(value));
    }
    list = std::move(read);
    return true;
  }
};

template <class T>
class JsonVarBase {
 public:
  using ValueType = T;

  explicit JsonVarBase(std::string key) : key_(std::move(key)) {}
  JsonVarBase(std::string key, T value) : key_(std::move(key)), value_(std::move(value)) {
    isSet_ = true;
  }
  virtual ~JsonVarBase() = default;
  JsonVarBase(const JsonVarBase&) = default;
  JsonVarBase& operator=(const JsonVarBase&) = default;
  JsonVarBase(JsonVarBase&&) = default;
  JsonVarBase& operator=(JsonVarBase&&) = default;

  const std::string& key() const { return key_; }
  bool isSet() const { return isSet_; }
  // The value; the type's default while unset.
  const T& value() const { return value_; }
  // The value when set, else the fallback.
  T valueOr(T fallback) const { return isSet_ ? value_ : std::move(fallback); }
  void set(T value) {
    value_ = std::move(value);
    isSet_ = true;
  }
  void reset() {
    value_ = T();
    isSet_ = false;
  }

  // The value when set, moved out (the member keeps an unspecified value), else the fallback.
  T takeOr(T fallback) { return isSet_ ? std::move(value_) : std::move(fallback); }

  // object[key] = the value; nothing when unset.
  void to_json(nlohmann::json& object) const {
    if (isSet_) object[key_] = JsonCodec<T>::write(value_);
  }
  // Appends "key":value and returns true; nothing (false) when unset.
  bool appendMember(std::string& out) const {
    if (!isSet_) return false;
    detail::appendString(out, key_);
    out += ':';
    JsonCodec<T>::append(out, value_);
    return true;
  }
  // Reads object[key]; a missing key, an object that is not one or a value of the wrong type
  // leaves the member unset.
  void from_json(const nlohmann::json& object) {
    reset();
    if (!object.is_object()) return;
    auto found = object.find(key_);
    if (found == object.end()) return;
    from_value(*found);
  }
  // Reads the member's value itself; a value of the wrong type leaves the member unset.
  void from_value(const nlohmann::json& json) {
    reset();
    T value{};
    if (JsonCodec<T>::read(json, value)) set(std::move(value));
  }

 private:
  std::string key_;
  T value_{};
  bool isSet_ = false;
};

// An enumeration member written and read through Mapper's table. A mapper names its `Enum`, the
// table's `Name` type (std::string for name tables, int64_t for number tables) and
// `static const std::vector<std::pair<Enum, Name>>& table()`, built on first use.
template <class Mapper>
class JsonVarEnum : public JsonVarBase<typename Mapper::Enum> {
 public:
  using Enum = typename Mapper::Enum;
  using Name = typename Mapper::Name;
  using JsonVarBase<Enum>::JsonVarBase;

  static std::optional<Name> nameOf(Enum value) {
    for (const auto& [entry, name] : Mapper::table())
      if (entry == value) return name;
    return std::nullopt;
  }
  static std::optional<Enum> valueOf(const Name& name) {
    for (const auto& [entry, entryName] : Mapper::table())
      if (entryName == name) return entry;
    return std::nullopt;
  }

  // Nothing when unset or when the value has no row in the table.
  void to_json(nlohmann::json& object) const {
    if (!this->isSet()) return;
    if (auto name = nameOf(this->value())) object[this->key()] = *name;
  }
  bool appendMember(std::string& out) const {
    if (!this->isSet()) return false;
    auto name = nameOf(this->value());
    if (!name) return false;
    detail::appendString(out, this->key());
    out += ':';
    if constexpr (std::is_same_v<Name, std::string>)
      detail::appendString(out, *name);
    else
      detail::appendInteger(out, *name);
    return true;
  }
  // A name (a JSON string) or number (a JSON number, or a boolean as 0 or 1) without a row
  // leaves the member unset.
  void from_json(const nlohmann::json& object) {
    this->reset();
    if (!object.is_object()) return;
    auto found = object.find(this->key());
    if (found == object.end()) return;
    from_value(*found);
  }
  void from_value(const nlohmann::json& json) {
    this->reset();
    std::optional<Name> name;
    if constexpr (std::is_same_v<Name, std::string>) {
      if (json.is_string()) name = json.template get_ref<const std::string&>();
    } else {
      if (json.is_boolean())
        name = json.template get<bool>() ? 1 : 0;
      else
        name = detail::readInteger(json);
    }
    if (!name) return;
    if (auto value = valueOf(*name)) this->set(*value);
  }
};

// The JSON text of a record, compact and with every object's keys in sorted order, kept in the
// record's text field; the reference is to that field.
template <class Record>
const std::string& serialize(Record& record) {
  std::string text;
  JsonCodec<Record>::append(text, record);
  record.text = std::move(text);
  return record.text;
}

// A record read from a JSON value (of any type).
template <class Record>
Record deserialize(const nlohmann::json& json) {
  Record record;
  JsonCodec<Record>::read(json, record);
  return record;
}

}  // namespace norv::json_structs
