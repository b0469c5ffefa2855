#include "schema.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "norv/logging/log.h"

namespace Schema {
namespace {

using nlohmann::json;

constexpr int kLevelError = 2;
constexpr int kLevelWarning = 3;

const std::map<std::string, SchemaType>& TypeNames() {
  static const std::map<std::string, SchemaType> names = {
      {"object", Object}, {"array", Array},     {"string", String},
      {"integer", Number}, {"boolean", Boolean}, {"number", Number}};
  return names;
}

// A malformed schema is reported once per process and kind, not at every check.
void ReportOnce(std::atomic<bool>& reported, const char16_t* text) {
  if (!reported.exchange(true)) NorvTolmLog_PrintW(kLevelWarning, text, u"Schema::SchemaNode");
}
std::atomic<bool> g_reportedProperties{false};
std::atomic<bool> g_reportedPattern{false};

// A number as the number checks take it: signed 64 bits, floating values truncated toward zero,
// unsigned values by their 64 bits. False for anything else (or a float beyond 64 bits).
bool ToInt64(const json& number, int64_t* out) {
  if (number.is_number_integer() && !number.is_number_unsigned()) {
    *out = number.get<int64_t>();
    return true;
  }
  if (number.is_number_unsigned()) {
    *out = static_cast<int64_t>(number.get<uint64_t>());
    return true;
  }
  if (number.is_number_float()) {
    double value = std::trunc(number.get<double>());
    if (!std::isfinite(value) || value < -9223372036854775808.0 || value >= 9223372036854775808.0)
      return false;
    *out = static_cast<int64_t>(value);
    return true;
  }
  return false;
}

bool ToLimit(const json& number, uint64_t* out) {
  int64_t value = 0;
  if (!ToInt64(number, &value)) return false;
  *out = static_cast<uint64_t>(value);
  return true;
}

// Equality of the checks: same kind and content, numbers by their value in double precision.
bool JsonEqual(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto member = a.begin(); member != a.end(); ++member) {
      auto other = b.find(member.key());
      if (other == b.end() || !JsonEqual(member.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!JsonEqual(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// A text that two values share exactly when JsonEqual holds for them: every number is written
// as the double it compares as (with -0 as 0), objects in their sorted member order.
void AppendCanonical(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      double number = value.get<double>();
      if (number == 0) number = 0;
      char text[32];
      int length = std::snprintf(text, sizeof(text), "n%.17g", number);
      out.append(text, static_cast<size_t>(length));
      break;
    }
    case json::value_t::object:
      out += '{';
      for (auto member = value.begin(); member != value.end(); ++member) {
        out += json(member.key()).dump();
        out += ':';
        AppendCanonical(member.value(), out);
        out += ',';
      }
      out += '}';
      break;
    case json::value_t::array:
      out += '[';
      for (const json& element : value) {
        AppendCanonical(element, out);
        out += ',';
      }
      out += ']';
      break;
    default:
      out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// Compiled patterns, shared by every check: a pattern is compiled once, not at every write.
// Matching runs on the UTF-8 bytes with match and depth limits, so no text a client writes can
// make a check recurse deeply or run without end.
class PatternCache {
 public:
  struct Compiled {
    pcre2_code* code = nullptr;
    ~Compiled() {
      if (code != nullptr) pcre2_code_free(code);
    }
  };

  std::shared_ptr<Compiled> Get(const std::string& pattern) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = cache_.find(pattern);
    if (found != cache_.end()) return found->second;
    auto compiled = std::make_shared<Compiled>();
    int error = 0;
    PCRE2_SIZE offset = 0;
    compiled->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_ALT_BSUX, &error, &offset, nullptr);
    if (cache_.size() >= kMaxPatterns) cache_.clear();
    cache_.emplace(pattern, compiled);
    return compiled;
  }

 private:
  static constexpr size_t kMaxPatterns = 4096;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Compiled>> cache_;
};

PatternCache& Patterns() {
  static PatternCache cache;
  return cache;
}

// True for a full match of the text; false for no match, a pattern that does not compile, or a
// match that exceeds its limits.
bool FullMatch(const std::string& pattern, const std::string& text) {
  std::shared_ptr<PatternCache::Compiled> compiled = Patterns().Get(pattern);
  if (compiled->code == nullptr) return false;
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled->code, nullptr);
  if (context == nullptr || data == nullptr) {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    return false;
  }
  pcre2_set_match_limit(context, 1000000);
  pcre2_set_depth_limit(context, 10000);
  int matched = pcre2_match(compiled->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                            0, 0, data, context);
  pcre2_match_data_free(data);
  pcre2_match_context_free(context);
  return matched >= 0;
}

int CheckDefault(const json& schema, const json& value) {
  const json* defaultValue = GetDefault(schema);
  return defaultValue != nullptr && JsonEqual(value, *defaultValue) ? 0 : 1;
}

int CheckEnum(const json& schema, const json& value) {
  auto found = schema.find("enum");
  if (found == schema.end()) return 0;
  if (!found->is_array()) return 1;
  for (const json& allowed : *found)
    if (JsonEqual(value, allowed)) return 0;
  return 1;
}

int CheckRequired(const json& schema, const json& value) {
  auto found = schema.find("required");
  if (found == schema.end()) return 0;
  if (!found->is_array() || !value.is_object()) return 1;
  for (const json& name : *found)
    if (!name.is_string() || !value.contains(name.get_ref<const std::string&>())) return 1;
  return 0;
}

template <bool kMinimum>
int CheckCount(const json& schema, const char* key, uint64_t count) {
  auto found = schema.find(key);
  if (found == schema.end()) return 0;
  uint64_t limit = 0;
  if (!ToLimit(*found, &limit)) return 1;
  constexpr uint64_t kHuge = uint64_t{1} << 32;
  if (kMinimum) return limit >= kHuge || count < limit ? 1 : 0;
  return limit < kHuge && count > limit ? 1 : 0;
}

int CheckMinItems(const json& schema, const json& value) {
  return CheckCount<true>(schema, "minItems", value.size());
}
int CheckMaxItems(const json& schema, const json& value) {
  return CheckCount<false>(schema, "maxItems", value.size());
}
int CheckMinLength(const json& schema, const json& value) {
  return CheckCount<true>(schema, "minLength", value.get_ref<const std::string&>().size());
}
int CheckMaxLength(const json& schema, const json& value) {
  return CheckCount<false>(schema, "maxLength", value.get_ref<const std::string&>().size());
}

int CheckUniqueItems(const json& schema, const json& value) {
  auto found = schema.find("uniqueItems");
  if (found == schema.end()) return 0;
  if (!found->is_boolean()) return 1;
  if (!found->get<bool>() || value.size() < 2) return 0;
  // Sorting canonical texts finds a pair of equal elements in n log n, with the same answer as
  // comparing every pair.
  std::vector<std::string> canonical;
  canonical.reserve(value.size());
  for (const json& element : value) {
    canonical.emplace_back();
    AppendCanonical(element, canonical.back());
  }
  std::sort(canonical.begin(), canonical.end());
  return std::adjacent_find(canonical.begin(), canonical.end()) != canonical.end() ? 1 : 0;
}

int CheckPattern(const json& schema, const json& value) {
  auto found = schema.find("pattern");
  if (found == schema.end()) return 0;
  if (!found->is_string()) {
    ReportOnce(g_reportedPattern, u"%s: Schema pattern is not a text; values it checks are refused");
    return 1;
  }
  return FullMatch(found->get_ref<const std::string&>(), value.get_ref<const std::string&>()) ? 0
                                                                                              : 1;
}

int CheckMinimum(const json& schema, const json& value) {
  int64_t number = 0;
  if (!ToInt64(value, &number)) return 1;
  auto minimum = schema.find("minimum");
  if (minimum != schema.end()) {
    int64_t limit = 0;
    if (!ToInt64(*minimum, &limit) || number < limit) return 1;
  }
  auto exclusive = schema.find("exclusiveMinimum");
  if (exclusive != schema.end()) {
    int64_t limit = 0;
    if (!ToInt64(*exclusive, &limit) || number <= limit) return 1;
  }
  return 0;
}

int CheckMaximum(const json& schema, const json& value) {
  int64_t number = 0;
  if (!ToInt64(value, &number)) return 1;
  auto maximum = schema.find("maximum");
  if (maximum != schema.end()) {
    int64_t limit = 0;
    if (!ToInt64(*maximum, &limit) || number > limit) return 1;
  }
  auto exclusive = schema.find("exclusiveMaximum");
  if (exclusive != schema.end()) {
    int64_t limit = 0;
    if (!ToInt64(*exclusive, &limit) || number >= limit) return 1;
  }
  return 0;
}

int CheckMultipleOf(const json& schema, const json& value) {
  auto found = schema.find("multipleOf");
  if (found == schema.end()) return 0;
  int64_t number = 0, divisor = 0;
  if (!ToInt64(value, &number) || !ToInt64(*found, &divisor)) return 1;
  // No number is a multiple of 0; -1 divides everything (and INT64_MIN % -1 would trap).
  if (divisor == 0) return 1;
  if (divisor == -1) return 0;
  return number % divisor != 0 ? 1 : 0;
}

}  // namespace

SchemaType GetSchemaType(const json& schema) {
  if (!schema.is_object()) return Unknown;
  auto type = schema.find("type");
  std::string text;
  if (type != schema.end()) {
    if (!type->is_string()) return Unknown;
    text = type->get<std::string>();
  }
  auto found = TypeNames().find(text);
  if (found != TypeNames().end()) return found->second;
  NorvTolmLog_PrintW(kLevelWarning, u"%s: Unknown schema type '%hs'", u"Schema::GetSchemaType",
                     text.c_str());
  return Unknown;
}

SchemaType ValueTypeToSchemaType(json::value_t kind) {
  switch (kind) {
    case json::value_t::object: return Object;
    case json::value_t::array: return Array;
    case json::value_t::string: return String;
    case json::value_t::boolean: return Boolean;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return Number;
    default: return Unknown;
  }
}

bool ReadFlag(const json& schema, const char* key) {
  if (!schema.is_object()) return false;
  auto found = schema.find(key);
  return found != schema.end() && found->is_boolean() && found->get<bool>();
}

const json* GetChild(const json* value, const std::string& name) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto found = value->find(name);
  return found == value->end() ? nullptr : &*found;
}

const json* GetDefault(const json& schema) { return GetChild(&schema, "default"); }

std::vector<Validator> MakeValidators(bool checkDefault, SchemaType type) {
  std::vector<Validator> validators;
  if (checkDefault) validators.push_back(CheckDefault);
  validators.push_back(CheckEnum);
  switch (type) {
    case Object: validators.push_back(CheckRequired); break;
    case Array:
      validators.insert(validators.end(), {CheckMinItems, CheckMaxItems, CheckUniqueItems});
      break;
    case String:
      validators.insert(validators.end(), {CheckMinLength, CheckMaxLength, CheckPattern});
      break;
    case Number:
      validators.insert(validators.end(), {CheckMinimum, CheckMaximum, CheckMultipleOf});
      break;
    default: break;
  }
  return validators;
}

bool IsReadOnly(const json& schemaDocument, const zendra::ZendraPath& path) {
  SchemaNode node(schemaDocument);
  path.Walk(node);
  return node.readOnly();
}

SchemaNode::SchemaNode(const json& schemaDocument) : schema_(&schemaDocument), isRoot_(true) {}

SchemaNode::SchemaNode(const json& schema, const SchemaNode& parent, const std::string& name)
    : schema_(&schema),
      parentSchema_(parent.schema_),
      arraySchema_(parent.arraySchema_),
      inArray_(parent.inArray_),
      readOnly_(parent.readOnly_),
      dynamic_(parent.dynamic_),
      name_(name) {
  RefreshFlags();
}

void SchemaNode::ClearCaches() {
  type_.reset();
  properties_.reset();
  items_.reset();
}

void SchemaNode::Invalidate() {
  schema_ = nullptr;
  ClearCaches();
}

void SchemaNode::RefreshFlags() {
  if (IsValid()) {
    if (!readOnly_) readOnly_ = ReadFlag(*schema_, "readonly");
    if (!dynamic_) dynamic_ = ReadFlag(*schema_, "dynamic");
  }
  Normalize();
}

void SchemaNode::Normalize() {
  if (!IsValid()) return;
  switch (GetType()) {
    case Object:
      if (!dynamic_ && !schema_->contains("properties") && !schema_->contains("patternProperties"))
        Invalidate();
      break;
    case Array:
      if (schema_->contains("items")) {
        if (!arraySchema_) arraySchema_ = schema_;
      } else {
        Invalidate();
      }
      break;
    default: break;
  }
}

SchemaType SchemaNode::GetType() {
  if (!type_) type_ = isRoot_ ? Object : !IsValid() ? Unknown : GetSchemaType(*schema_);
  return *type_;
}

const json* SchemaNode::GetProperties() {
  if (!properties_) {
    if (!IsValid())
      properties_ = nullptr;
    else if (isRoot_)
      properties_ = schema_;
    else
      properties_ = GetChild(schema_, "properties");
    if (*properties_ != nullptr && !(*properties_)->is_object()) {
      ReportOnce(g_reportedProperties,
                 u"%s: Schema properties are not an object; values they describe are refused");
      properties_ = nullptr;
    }
  }
  return *properties_;
}

const json* SchemaNode::GetItems() {
  if (!items_) items_ = IsValid() ? GetChild(schema_, "items") : nullptr;
  return *items_;
}

bool SchemaNode::HasPatternProperties() const {
  return schema_ != nullptr && schema_->is_object() && schema_->contains("patternProperties");
}

std::set<std::string> SchemaNode::GetPropertyNames() {
  std::set<std::string> names;
  const json* properties = GetProperties();
  if (properties != nullptr)
    for (auto member = properties->begin(); member != properties->end(); ++member)
      names.insert(member.key());
  return names;
}

bool SchemaNode::OnName(const std::string& name) {
  if (GetType() != Object || dynamic_) {
    Invalidate();
    return false;
  }
  const json* member = GetChild(GetProperties(), name);
  if (member == nullptr) {
    Invalidate();
    return false;
  }
  parentSchema_ = schema_;
  schema_ = member;
  isRoot_ = false;
  name_ = name;
  ClearCaches();
  RefreshFlags();
  return true;
}

bool SchemaNode::OnIndex(uint32_t) {
  if (GetType() != Array) {
    Invalidate();
    return false;
  }
  const json* items = GetItems();
  inArray_ = true;
  parentSchema_ = schema_;
  schema_ = items;
  name_.reset();
  ClearCaches();
  RefreshFlags();
  return IsValid();
}

int SchemaNode::Validate(const json& value, std::optional<json>& schemaPart,
                         std::optional<json>& freePart) {
  if (dynamic_) {
    schemaPart = value;
    return 0;
  }
  if (!IsValid()) {
    if (inArray_) return 1;
    freePart = value;
    return 0;
  }
  switch (GetType()) {
    case Object: return ValidateObject(value, schemaPart, freePart);
    case Array:
      if (ValidateArray(value) != 0) return 1;
      schemaPart = value;
      return 0;
    default:
      if (ValidateSimpleType(GetType(), value) != 0) return 1;
      schemaPart = value;
      return 0;
  }
}

int SchemaNode::ValidateObject(const json& value, std::optional<json>& schemaPart,
                               std::optional<json>& freePart) {
  if (!IsValid() || !value.is_object()) return 1;
  std::set<std::string> names = GetPropertyNames();
  if (names.empty()) return 1;
  for (Validator validator : MakeValidators(false, Object))
    if (int result = validator(*schema_, value); result != 0) return result;
  // nlohmann's objects keep their members in ascending byte order of the names.
  for (auto member = value.begin(); member != value.end(); ++member) {
    if (names.count(member.key()) != 0) {
      if (int result = ValidateProperty(member.key(), member.value(), schemaPart, freePart);
          result != 0)
        return result;
    } else {
      if (!freePart) freePart = json::object();
      (*freePart)[member.key()] = member.value();
    }
  }
  return 0;
}

int SchemaNode::ValidateProperty(const std::string& name, const json& value,
                                 std::optional<json>& schemaPart, std::optional<json>& freePart) {
  SchemaNode child(*this);
  child.OnName(name);
  std::optional<json> childSchemaPart, childFreePart;
  int result = child.Validate(value, childSchemaPart, childFreePart);
  if (result != 0) return result;
  if (childSchemaPart) {
    if (!schemaPart) schemaPart = json::object();
    (*schemaPart)[name] = std::move(*childSchemaPart);
  }
  if (childFreePart) {
    if (!freePart) freePart = json::object();
    (*freePart)[name] = std::move(*childFreePart);
  }
  return result;
}

int SchemaNode::ValidateArray(const json& value) {
  if (!IsValid()) return 1;
  if (!value.is_array()) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Value is not array", u"Schema::SchemaNode::ValidateArray");
    return 1;
  }
  for (Validator validator : MakeValidators(readOnly_ && !inArray_, Array))
    if (int result = validator(*schema_, value); result != 0) return result;
  SchemaNode item(*this);
  if (!item.OnIndex(0)) return 1;
  for (const json& element : value) {
    std::optional<json> scratchSchema, scratchFree;
    if (int result = item.Validate(element, scratchSchema, scratchFree); result != 0) return result;
  }
  return 0;
}

int SchemaNode::ValidateSimpleType(SchemaType type, const json& value) {
  if (!IsValid()) return 1;
  if (ValueTypeToSchemaType(value.type()) != type) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Type error. Schema type is %u and value type is %d",
                       u"Schema::SchemaNode::ValidateSimpleType", static_cast<unsigned>(type),
                       static_cast<int>(value.type()));
    return 1;
  }
  for (Validator validator : MakeValidators(readOnly_ && !inArray_, type))
    if (int result = validator(*schema_, value); result != 0) return result;
  return 0;
}

}  // namespace Schema
