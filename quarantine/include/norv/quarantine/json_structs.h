// Named optional JSON members, the building blocks of the quarantine plug-in's JSON records. A
// member has a key, a value and an is-set flag: it is written into an object only when set, and
// read from an object without ever failing (a missing key or a value of the wrong JSON type
// leaves it unset). Enumerations travel through a mapper's name or number table. A record is a
// struct whose first field is its own JSON text (JsonRecord), followed by its members.
// Not thread-safe: a member or record belongs to the thread that uses it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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

}  // namespace detail

// The base of every record: its own JSON text, filled when the record is serialised. A record
// lists its members, in declaration order, for the readers and writers below:
//   template <class Self, class Visitor>
//   static void visitMembers(Self& self, Visitor&& visit) { visit(self.id); visit(self.type); }
struct JsonRecord {
  std::string text;
};

// The JSON form of a member's value. Specialised for every value type a member may hold;
// `read` returns false (leaving value as it was) for a JSON value of the wrong type.
template <class T, class = void>
struct JsonCodec;

template <>
struct JsonCodec<int64_t> {
  static nlohmann::json write(int64_t value) { return value; }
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
  static bool read(const nlohmann::json& json, bool& value) {
    if (!json.is_boolean()) return false;
    value = json.get<bool>();
    return true;
  }
};

template <>
struct JsonCodec<std::string> {
  static nlohmann::json write(const std::string& value) { return value; }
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
  static bool read(const nlohmann::json& json, Record& record) {
    record = Record();
    if (json.is_object())
      Record::visitMembers(record, [&json](auto& member) { member.from_json(json); });
    return true;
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

  // object[key] = the value; nothing when unset.
  void to_json(nlohmann::json& object) const {
    if (isSet_) object[key_] = JsonCodec<T>::write(value_);
  }
  // Reads object[key]; a missing key, an object that is not one or a value of the wrong type
  // leaves the member unset.
  void from_json(const nlohmann::json& object) {
    reset();
    if (!object.is_object()) return;
    auto found = object.find(key_);
    if (found == object.end()) return;
    T value{};
    if (JsonCodec<T>::read(*found, value)) set(std::move(value));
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
  // A name (a JSON string) or number (a JSON number, or a boolean as 0 or 1) without a row
  // leaves the member unset.
  void from_json(const nlohmann::json& object) {
    this->reset();
    if (!object.is_object()) return;
    auto found = object.find(this->key());
    if (found == object.end()) return;
    std::optional<Name> name;
    if constexpr (std::is_same_v<Name, std::string>) {
      if (found->is_string()) name = found->template get_ref<const std::string&>();
    } else {
      if (found->is_boolean())
        name = found->template get<bool>() ? 1 : 0;
      else
        name = detail::readInteger(*found);
    }
    if (!name) return;
    if (auto value = valueOf(*name)) this->set(*value);
  }
};

// The JSON text of a record, compact and with every object's keys in sorted order; also kept in
// the record's text field.
template <class Record>
std::string serialize(Record& record) {
  record.text = JsonCodec<Record>::write(record).dump();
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
