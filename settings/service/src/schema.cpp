/*
 * Checks written JSON values against a settings schema and separates what the schema describes
 * from what it leaves open. A SchemaNode starts at the schema root and moves down one step per
 * OnName or OnIndex; it turns invalid where the schema describes nothing, while the readonly and
 * dynamic flags it has met stay set. Validate runs Split, which recurses through SplitObject and
 * sends arrays and simple values through the validator list that MakeValidators holds for their
 * type. Parts travel as pointers into the written value where possible, and Validate sets the
 * caller's outputs after the whole check has succeeded. Nodes belong to one call, but the compiled
 * patterns and the validator lists are shared by the whole process.
 */
#include "schema.h"

// Must come before the include: pcre2.h maps its generic names to the 8-bit functions by it, which
// fits patterns and texts held as bytes in std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "ecma_pattern.h"
#include "norv/logging/log.h"

namespace Schema {

// Keywords, looked up as strings of their own (a literal would be measured at every compare).
const std::string kKeyEnum = "enum";
// The header declares this key and kKeyDefault extern, which gives these two const objects
// external linkage; the other keys stay local to this file.
const std::string kKeyRequired = "required";
const std::string kKeyMinItems = "minItems";
const std::string kKeyMaxItems = "maxItems";
const std::string kKeyMinLength = "minLength";
const std::string kKeyMaxLength = "maxLength";
const std::string kKeyUniqueItems = "uniqueItems";
const std::string kKeyPattern = "pattern";
const std::string kKeyMinimum = "minimum";
const std::string kKeyExclusiveMinimum = "exclusiveMinimum";
const std::string kKeyMaximum = "maximum";
const std::string kKeyExclusiveMaximum = "exclusiveMaximum";
const std::string kKeyMultipleOf = "multipleOf";
const std::string kKeyType = "type";
const std::string kKeyDefault = "default";
const std::string kKeyReadonly = "readonly";
const std::string kKeyDynamic = "dynamic";
const std::string kKeyPatternProperties = "patternProperties";
const std::string kKeyProperties = "properties";
const std::string kKeyItems = "items";

namespace {

using nlohmann::json;

// "integer" and "number" share one type, so the type check does not tell them apart.
const std::unordered_map<std::string, SchemaType>& TypeNames() {
  static const std::unordered_map<std::string, SchemaType> names = {
      {"object", Object},  {"array", Array},     {"string", String},
      {"integer", Number}, {"boolean", Boolean}, {"number", Number}};
  return names;
}

// A malformed schema is reported once per process and kind, not at every check.
void ReportOnce(std::atomic<bool>& reported, const char16_t* text) {
  // exchange returns the old value, so when several threads meet the malformed schema at once,
  // just the first of them prints.
  if (!reported.exchange(true)) NorvTolmLog_PrintW(kLevelWarning, text, u"Schema::SchemaNode");
}
std::atomic<bool> g_reportedProperties{false};
std::atomic<bool> g_reportedPattern{false};

// A number as the number checks take it: signed 64 bits, floating values truncated toward zero,
// unsigned values by their 64 bits. False for anything else (or a float beyond 64 bits).
bool ToInt64(const json& number, int64_t* out) {
  // The library's is_number_integer is also true for unsigned numbers, so these are excluded here
  // and handled below.
  if (number.is_number_integer() && !number.is_number_unsigned()) {
    *out = number.get<int64_t>();
    return true;
  }
  // A value above INT64_MAX turns negative: 18446744073709551615 comes out as -1.
  if (number.is_number_unsigned()) {
    *out = static_cast<int64_t>(number.get<uint64_t>());
    return true;
  }
  if (number.is_number_float()) {
    // Truncation drops the fraction before any bound is compared: 2.9 becomes 2 and -2.9 becomes
    // -2.
    double value = std::trunc(number.get<double>());
    // Both limits are exact doubles, -2^63 and 2^63. The first still fits into int64_t and the
    // second does not, hence < on one side and >= on the other; converting a double outside the
    // range would be undefined.
    if (!std::isfinite(value) || value < -9223372036854775808.0 || value >= 9223372036854775808.0)
      return false;
    *out = static_cast<int64_t>(value);
    return true;
  }
  return false;
}

// A negative limit comes out as a huge unsigned number, -1 as 2^64-1, and CheckCount treats it
// like any other limit of 2^32 or more.
bool ToLimit(const json& number, uint64_t* out) {
  int64_t value = 0;
  if (!ToInt64(number, &value)) return false;
  *out = static_cast<uint64_t>(value);
  return true;
}

// Equality of the checks: same kind and content, numbers by their value in double precision.
bool JsonEqual(const json& a, const json& b) {
  // Numbers come before the comparison of kinds because 1 and 1.0 have different JSON types and
  // still count as equal.
  if (a.is_number() && b.is_number()) {
    // Double precision only across kinds: two integers of one kind compare exactly, also
    // beyond 2^53.
    if (a.type() == b.type()) {
      if (a.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
      if (a.is_number_integer()) return a.get<int64_t>() == b.get<int64_t>();
    }
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes and unique names, finding every member of a in b is enough; b cannot hold
    // an extra one.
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

// A text that two values share whenever JsonEqual holds for them: every number is written as
// its double (with -0 as 0), objects in their sorted member order. Values with one text may still
// differ (integers of one kind beyond 2^53), so equal texts are only candidates.
void AppendCanonical(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      double number = value.get<double>();
      // -0 compares equal to 0, so this replaces it by a plain 0; otherwise %.17g would write "-0"
      // and two equal values would get different texts.
      if (number == 0) number = 0;
      char text[32];
      // 17 significant digits keep different doubles apart. The longest finite form, such as
      // n-1.2345678901234567e-308, takes 25 characters and fits the buffer with its terminator.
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
      // Invalid UTF-8 in a string is replaced instead of making dump throw. Two different strings
      // may then share a text, which does no harm because JsonEqual decides between candidates.
      out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// Compiled patterns, shared by every check: a pattern is compiled once, not at every write.
// Matching runs on the UTF-8 bytes with match and depth limits, so no text a client writes can
// make a check recurse deeply or run without end.
class PatternCache {
 public:
  struct Compiled {
    // Stays null when the pattern cannot be translated or compiled. Such an entry is cached too,
    // so a bad pattern is not tried again at each check, and FullMatch refuses every text for it.
    pcre2_code* code = nullptr;
    ~Compiled() {
      if (code != nullptr) pcre2_code_free(code);
    }
  };

  std::shared_ptr<Compiled> Get(const std::string& pattern) {
    {
      // A hit needs just the shared lock, so concurrent checks do not wait for each other; the
      // block ends the lock before the exclusive one is taken, since this mutex cannot be
      // upgraded.
      std::shared_lock<std::shared_mutex> read(mutex_);
      auto found = cache_.find(pattern);
      if (found != cache_.end()) return found->second;
    }
    std::lock_guard<std::shared_mutex> lock(mutex_);
    // Looked up again because another thread may have added the pattern between the two locks.
    auto found = cache_.find(pattern);
    if (found != cache_.end()) return found->second;
    auto compiled = std::make_shared<Compiled>();
    // The schema's dialect is ECMAScript: the pattern is read in its grammar and written in
    // PCRE2's, so that none of PCRE2's extensions is taken from a schema. A back reference to a
    // group that has not matched matches the empty text, as in ECMAScript.
    std::string translated;
    if (TranslateEcmaPattern(pattern, &translated)) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      // The two anchor options make a match cover the whole text: pattern "b" accepts "b" but not
      // "abc". The NEVER options keep a pattern from switching to UTF or Unicode property mode or
      // from using \C, so matching stays on single bytes.
      compiled->code =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                        PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_MATCH_UNSET_BACKREF |
                            PCRE2_NEVER_UTF | PCRE2_NEVER_UCP | PCRE2_NEVER_BACKSLASH_C,
                        &error, &offset, nullptr);
    }
    // A full cache is emptied at once rather than entry by entry. Checks that are using a pattern
    // keep it alive through their own shared_ptr.
    if (cache_.size() >= kMaxPatterns) cache_.clear();
    cache_.emplace(pattern, compiled);
    return compiled;
  }

 private:
  static constexpr size_t kMaxPatterns = 4096;
  std::shared_mutex mutex_;  // guards cache_
  std::unordered_map<std::string, std::shared_ptr<Compiled>> cache_;
};

PatternCache& Patterns() {
  static PatternCache cache;
  return cache;
}

// True for a full match of the text; false for no match, a pattern that does not compile, or a
// match that exceeds its limits.
bool FullMatch(const std::string& pattern, const std::string& text) {
  // Held until the match is over, because another thread may clear the cache meanwhile and the
  // last owner frees the code.
  std::shared_ptr<PatternCache::Compiled> compiled = Patterns().Get(pattern);
  if (compiled->code == nullptr) return false;
  // One match context and result block per thread, made at its first check.
  struct MatchState {
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    // Room for one offset pair is enough, as just the fact of a match is wanted.
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    MatchState() {
      if (context != nullptr) {
        pcre2_set_match_limit(context, 1000000);
        pcre2_set_depth_limit(context, 10000);
      }
    }
    ~MatchState() {
      pcre2_match_data_free(data);
      pcre2_match_context_free(context);
    }
  };
  thread_local MatchState state;
  if (state.context == nullptr || state.data == nullptr) return false;
  int matched = pcre2_match(compiled->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                            0, 0, state.data, state.context);
  // 0 also means a match: the pattern then has more groups than the one pair can hold. No match,
  // an exceeded limit and other errors are negative.
  return matched >= 0;
}

// Runs for read-only positions outside arrays: the value passes when it equals the default, so
// without a default every value is refused.
int CheckDefault(const json& schema, const json& value) {
  const json* defaultValue = GetDefault(schema);
  return defaultValue != nullptr && JsonEqual(value, *defaultValue) ? 0 : 1;
}

// A missing enum allows everything, while an empty one refuses every value because the loop finds
// nothing equal.
int CheckEnum(const json& schema, const json& value) {
  auto found = schema.find(kKeyEnum);
  if (found == schema.end()) return 0;
  if (!found->is_array()) return 1;
  for (const json& allowed : *found)
    if (JsonEqual(value, allowed)) return 0;
  return 1;
}

int CheckRequired(const json& schema, const json& value) {
  auto found = schema.find(kKeyRequired);
  if (found == schema.end()) return 0;
  if (!found->is_array() || !value.is_object()) return 1;
  for (const json& name : *found)
    if (!name.is_string() || !value.contains(name.get_ref<const std::string&>())) return 1;
  return 0;
}

// Limits of 2^32 or more are not compared with the count: as a minimum they refuse every value, as
// a maximum they accept every value. With minItems 2, a count of 1 fails and 2 passes.
template <bool kMinimum>
int CheckCount(const json& schema, const std::string& key, uint64_t count) {
  auto found = schema.find(key);
  if (found == schema.end()) return 0;
  uint64_t limit = 0;
  if (!ToLimit(*found, &limit)) return 1;
  constexpr uint64_t kHuge = uint64_t{1} << 32;
  if (kMinimum) return limit >= kHuge || count < limit ? 1 : 0;
  return limit < kHuge && count > limit ? 1 : 0;
}

int CheckMinItems(const json& schema, const json& value) {
  return CheckCount<true>(schema, kKeyMinItems, value.size());
}
int CheckMaxItems(const json& schema, const json& value) {
  return CheckCount<false>(schema, kKeyMaxItems, value.size());
}
// The length is the number of bytes, so a character that takes two bytes in UTF-8 counts as 2.
// get_ref throws on anything but a string, so the type check has to come first, as it does in
// ValidateSimpleType.
int CheckMinLength(const json& schema, const json& value) {
  return CheckCount<true>(schema, kKeyMinLength, value.get_ref<const std::string&>().size());
}
int CheckMaxLength(const json& schema, const json& value) {
  return CheckCount<false>(schema, kKeyMaxLength, value.get_ref<const std::string&>().size());
}

int CheckUniqueItems(const json& schema, const json& value) {
  auto found = schema.find(kKeyUniqueItems);
  if (found == schema.end()) return 0;
  if (!found->is_boolean()) return 1;
  if (!found->get<bool>() || value.size() < 2) return 0;
  if (std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_number(); })) {
    // A list of numbers, the common case: the canonical text of a number is its double's, so the
    // doubles themselves sort the same candidates together, without writing any text.
    std::vector<std::pair<double, const json*>> numbers;
    numbers.reserve(value.size());
    for (const json& element : value) {
      double number = element.get<double>();
      if (number == 0) number = 0;
      numbers.emplace_back(number, &element);
    }
    std::sort(numbers.begin(), numbers.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Each pass takes one run of equal doubles; [2, 1, 1.0] sorts to a run of two ones and a run
    // of one 2.
    for (size_t start = 0; start < numbers.size();) {
      size_t end = start + 1;
      while (end < numbers.size() && numbers[end].first == numbers[start].first) ++end;
      // Sharing a double is not yet equality: 9007199254740992 and 9007199254740993 both round to
      // 2^53 and are still distinct, so each pair of the run goes through JsonEqual.
      for (size_t i = start; i < end; ++i)
        for (size_t j = i + 1; j < end; ++j)
          if (JsonEqual(*numbers[i].second, *numbers[j].second)) return 1;
      start = end;
    }
    return 0;
  }
  // Equal elements share a canonical text, so sorting the texts leaves only the runs of one text
  // to compare pair by pair: n log n unless many distinct integers beyond 2^53 round to one
  // double, with the same answer as comparing every pair.
  std::vector<std::pair<std::string, const json*>> canonical;
  canonical.reserve(value.size());
  for (const json& element : value) {
    canonical.emplace_back(std::string(), &element);
    AppendCanonical(element, canonical.back().first);
  }
  std::sort(canonical.begin(), canonical.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t start = 0; start < canonical.size();) {
    size_t end = start + 1;
    while (end < canonical.size() && canonical[end].first == canonical[start].first) ++end;
    for (size_t i = start; i < end; ++i)
      for (size_t j = i + 1; j < end; ++j)
        if (JsonEqual(*canonical[i].second, *canonical[j].second)) return 1;
    start = end;
  }
  return 0;
}

int CheckPattern(const json& schema, const json& value) {
  auto found = schema.find(kKeyPattern);
  if (found == schema.end()) return 0;
  if (!found->is_string()) {
    ReportOnce(g_reportedPattern,
               u"%s: Schema pattern is not a text; values it checks are refused");
    return 1;
  }
  return FullMatch(found->get_ref<const std::string&>(), value.get_ref<const std::string&>()) ? 0
                                                                                              : 1;
}

// The value is converted only when a bound is there to compare it with: a number check passes
// when its keyword is missing, whatever the number.
int CheckMinimum(const json& schema, const json& value) {
  auto minimum = schema.find(kKeyMinimum);
  auto exclusive = schema.find(kKeyExclusiveMinimum);
  if (minimum == schema.end() && exclusive == schema.end()) return 0;
  int64_t number = 0;
  if (!ToInt64(value, &number)) return 1;
  if (minimum != schema.end()) {
    int64_t limit = 0;
    if (!ToInt64(*minimum, &limit) || number < limit) return 1;
  }
  // When both keywords are present, both must hold. A bound that is not a number refuses the
  // value, so "exclusiveMinimum": true refuses every number.
  if (exclusive != schema.end()) {
    int64_t limit = 0;
    if (!ToInt64(*exclusive, &limit) || number <= limit) return 1;
  }
  return 0;
}

// The mirror image of CheckMinimum, with the same truncation: under maximum 10, 10.5 is taken as
// 10 and passes, and 11 fails.
int CheckMaximum(const json& schema, const json& value) {
  auto maximum = schema.find(kKeyMaximum);
  auto exclusive = schema.find(kKeyExclusiveMaximum);
  if (maximum == schema.end() && exclusive == schema.end()) return 0;
  int64_t number = 0;
  if (!ToInt64(value, &number)) return 1;
  if (maximum != schema.end()) {
    int64_t limit = 0;
    if (!ToInt64(*maximum, &limit) || number > limit) return 1;
  }
  if (exclusive != schema.end()) {
    int64_t limit = 0;
    if (!ToInt64(*exclusive, &limit) || number >= limit) return 1;
  }
  return 0;
}

int CheckMultipleOf(const json& schema, const json& value) {
  auto found = schema.find(kKeyMultipleOf);
  if (found == schema.end()) return 0;
  int64_t number = 0, divisor = 0;
  if (!ToInt64(value, &number) || !ToInt64(*found, &divisor)) return 1;
  // No number is a multiple of 0; -1 divides everything (and INT64_MIN % -1 would trap).
  if (divisor == 0) return 1;
  if (divisor == -1) return 0;
  // The remainder takes the sign of the number, -7 % 3 being -1, so it is tested against 0 and not
  // for being positive.
  return number % divisor != 0 ? 1 : 0;
}

}  // namespace

SchemaType GetSchemaType(const json& schema) {
  if (!schema.is_object()) return Unknown;
  auto type = schema.find(kKeyType);
  static const std::string kNone;
  // A schema without a type goes on with kNone, which is no type name, and so is logged like a
  // misspelled type; a type that is not a text returns Unknown without a log line.
  const std::string* textPointer = &kNone;
  if (type != schema.end()) {
    if (!type->is_string()) return Unknown;
    textPointer = &type->get_ref<const std::string&>();
  }
  const std::string& text = *textPointer;
  auto found = TypeNames().find(text);
  if (found != TypeNames().end()) return found->second;
  NorvTolmLog_PrintW(kLevelWarning, u"%s: Unknown schema type '%hs'", u"Schema::GetSchemaType",
                     text.c_str());
  return Unknown;
}

SchemaType ValueTypeToSchemaType(json::value_t kind) {
  switch (kind) {
    case json::value_t::object:
      return Object;
    case json::value_t::array:
      return Array;
    case json::value_t::string:
      return String;
    case json::value_t::boolean:
      return Boolean;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return Number;
    // Null lands here, so it fails the type check of every known type and passes it where the
    // schema's own type is Unknown.
    default:
      return Unknown;
  }
}

bool ReadFlag(const json& schema, const std::string& key) {
  if (!schema.is_object()) return false;
  auto found = schema.find(key);
  // The flag counts just as a JSON boolean; a text such as "true" leaves it off.
  return found != schema.end() && found->is_boolean() && found->get<bool>();
}

const json* GetChild(const json* value, const std::string& name) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto found = value->find(name);
  // The pointer refers to the member inside the given value and is good as long as that value is
  // neither changed nor destroyed.
  return found == value->end() ? nullptr : &*found;
}

const json* GetDefault(const json& schema) { return GetChild(&schema, kKeyDefault); }

std::vector<Validator> BuildValidators(bool checkDefault, SchemaType type);

const std::vector<Validator>& MakeValidators(bool checkDefault, SchemaType type) {
  // Every check asks for a list: the twelve possible lists are built once.
  static const auto* lists = [] {
    // The index is six per default setting plus the type: Array with the default check is 1 * 6 +
    // 1 = 7. The array is not deleted, so the returned references stay good even while the process
    // exits.
    auto* built = new std::vector<Validator>[2 * (Unknown + 1)];
    for (int withDefault = 0; withDefault < 2; ++withDefault)
      for (uint32_t t = Object; t <= Unknown; ++t)
        built[withDefault * (Unknown + 1) + t] =
            BuildValidators(withDefault != 0, static_cast<SchemaType>(t));
    return built;
  }();
  return lists[(checkDefault ? 1 : 0) * (Unknown + 1) + (type <= Unknown ? type : Unknown)];
}

// The lists rely on the caller having matched the value's kind to the type, because the string
// checks read the value without testing it. A caller stops at the first violation, so the order
// decides which check refuses.
std::vector<Validator> BuildValidators(bool checkDefault, SchemaType type) {
  std::vector<Validator> validators;
  if (checkDefault) validators.push_back(CheckDefault);
  validators.push_back(CheckEnum);
  switch (type) {
    case Object:
      validators.push_back(CheckRequired);
      break;
    case Array:
      validators.insert(validators.end(), {CheckMinItems, CheckMaxItems, CheckUniqueItems});
      break;
    case String:
      validators.insert(validators.end(), {CheckMinLength, CheckMaxLength, CheckPattern});
      break;
    case Number:
      validators.insert(validators.end(), {CheckMinimum, CheckMaximum, CheckMultipleOf});
      break;
    default:
      break;
  }
  return validators;
}

bool IsReadOnly(const json& schemaDocument, const zendra::ZendraPath& path) {
  SchemaNode node(schemaDocument);
  path.Walk(node);
  // The flag survives Invalidate, so a read-only object still counts when the path goes on below
  // it to something the schema does not describe.
  return node.readOnly();
}

// The root document is itself the map of properties, so its keywords are not read: the flags stay
// off here, and a member called "readonly" would be a setting's name.
SchemaNode::SchemaNode(const json& schemaDocument) : schema_(&schemaDocument), isRoot_(true) {}

// Gives the same state as copying the parent and calling OnName, but spares the lookup when the
// caller already holds the property.
SchemaNode::SchemaNode(const json& schema, const SchemaNode& parent, const std::string& name)
    : schema_(&schema),
      parentSchema_(parent.schema_),
      arraySchema_(parent.arraySchema_),
      inArray_(parent.inArray_),
      readOnly_(parent.readOnly_),
      dynamic_(parent.dynamic_),
      name_(&name) {
  RefreshFlags();
}

// The cached answers belong to the current schema_, so each move must drop them before
// RefreshFlags, which asks for the type again.
void SchemaNode::ClearCaches() {
  type_.reset();
  properties_.reset();
  items_.reset();
}

// Keeps inArray_, readOnly_ and dynamic_, because Split still decides by them on an invalid node.
void SchemaNode::Invalidate() {
  schema_ = nullptr;
  ClearCaches();
}

// Flags can be switched on but not off: "readonly": false below a read-only object changes
// nothing. They are read before Normalize, which spares a dynamic object from being invalidated.
void SchemaNode::RefreshFlags() {
  if (IsValid()) {
    if (!readOnly_) readOnly_ = ReadFlag(*schema_, kKeyReadonly);
    if (!dynamic_) dynamic_ = ReadFlag(*schema_, kKeyDynamic);
  }
  Normalize();
}

void SchemaNode::Normalize() {
  if (!IsValid()) return;
  switch (GetType()) {
    case Object:
      // An object schema that names no members and is not dynamic describes nothing, so the node
      // becomes invalid and Split treats its value as undescribed.
      if (!dynamic_ && !schema_->contains(kKeyProperties) &&
          !schema_->contains(kKeyPatternProperties))
        Invalidate();
      break;
    case Array:
      if (schema_->contains(kKeyItems)) {
        // Set at the first array on the way down and then kept, so within nested arrays it names
        // the outermost one.
        if (!arraySchema_) arraySchema_ = schema_;
      } else {
        Invalidate();
      }
      break;
    default:
      break;
  }
}

SchemaType SchemaNode::GetType() {
  // The root has no type keyword to read and is an object by definition.
  if (!type_) type_ = isRoot_ ? Object : !IsValid() ? Unknown : GetSchemaType(*schema_);
  return *type_;
}

const json* SchemaNode::GetProperties() {
  // An empty optional means not looked up yet; a null pointer inside it means looked up and
  // nothing usable found, so a malformed schema is not examined again.
  if (!properties_) {
    if (!IsValid())
      properties_ = nullptr;
    else if (isRoot_)
      properties_ = schema_;
    else
      properties_ = GetChild(schema_, kKeyProperties);
    if (*properties_ != nullptr && !(*properties_)->is_object()) {
      ReportOnce(g_reportedProperties,
                 u"%s: Schema properties are not an object; values they describe are refused");
      properties_ = nullptr;
    }
  }
  return *properties_;
}

const json* SchemaNode::GetItems() {
  if (!items_) items_ = IsValid() ? GetChild(schema_, kKeyItems) : nullptr;
  return *items_;
}

bool SchemaNode::HasPatternProperties() const {
  return schema_ != nullptr && schema_->is_object() && schema_->contains(kKeyPatternProperties);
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
  // Below a dynamic object there is no schema to follow. The node becomes invalid but stays
  // dynamic, and Split then accepts the value as described.
  if (GetType() != Object || dynamic_) {
    Invalidate();
    return false;
  }
  const json* properties = GetProperties();
  auto member = properties != nullptr ? properties->find(name) : json::const_iterator();
  if (properties == nullptr || member == properties->end()) {
    Invalidate();
    return false;
  }
  parentSchema_ = schema_;
  schema_ = &member.value();
  isRoot_ = false;
  name_ = &member.key();
  // member points into the schema document and not into the cache, so schema_ and name_ stay good
  // after this.
  ClearCaches();
  RefreshFlags();
  // True means the name was found. RefreshFlags may still have invalidated the node, for instance
  // for an object without properties, so ask IsValid before relying on it.
  return true;
}

// The index is ignored because one items schema serves every element.
bool SchemaNode::OnIndex(uint32_t) {
  if (GetType() != Array) {
    Invalidate();
    return false;
  }
  // Fetched before schema_ moves, since GetItems reads the current position.
  const json* items = GetItems();
  inArray_ = true;
  parentSchema_ = schema_;
  schema_ = items;
  name_ = nullptr;
  ClearCaches();
  RefreshFlags();
  return IsValid();
}

// A part of a written value while it is being split: nothing, the whole of a value of the
// written document (not copied until the split is done), or an object built member by member.
struct SchemaNode::Part {
  const json* whole = nullptr;
  std::optional<json> built;

  bool empty() const { return whole == nullptr && !built; }
  // A whole part is copied and can be taken again, but a built one is moved out, so take it once.
  std::optional<json> Take() {
    if (whole != nullptr) return *whole;
    return std::move(built);
  }
};

int SchemaNode::Validate(const json& value, std::optional<json>& schemaPart,
                         std::optional<json>& freePart) {
  Part described, free;
  int result = Split(value, described, free);
  // A refusal leaves both outputs as they were. On success an empty part does not clear its output
  // either, so pass empty optionals in.
  if (result != 0) return result;
  if (!described.empty()) schemaPart = described.Take();
  if (!free.empty()) freePart = free.Take();
  return 0;
}

int SchemaNode::ValidateObject(const json& value, std::optional<json>& schemaPart,
                               std::optional<json>& freePart) {
  Part described, free;
  // Goes straight to the object check, without the dynamic and undescribed cases that Split
  // settles first.
  int result = SplitObject(value, described, free);
  if (result != 0) return result;
  if (!described.empty()) schemaPart = described.Take();
  if (!free.empty()) freePart = free.Take();
  return 0;
}

int SchemaNode::ValidateProperty(const std::string& name, const json& value,
                                 std::optional<json>& schemaPart, std::optional<json>& freePart) {
  SchemaNode child(*this);
  // The result is not needed, as Split judges the position reached: an unknown name goes to the
  // free part, is accepted below a dynamic object and is refused inside an array.
  child.OnName(name);
  std::optional<json> childSchemaPart, childFreePart;
  int result = child.Validate(value, childSchemaPart, childFreePart);
  if (result != 0) return result;
  if (childSchemaPart) {
    // The parts are extended, not replaced, so calls for several names can collect into the same
    // two objects.
    if (!schemaPart) schemaPart = json::object();
    (*schemaPart)[name] = std::move(*childSchemaPart);
  }
  if (childFreePart) {
    if (!freePart) freePart = json::object();
    (*freePart)[name] = std::move(*childFreePart);
  }
  return result;
}

int SchemaNode::Split(const json& value, Part& schemaPart, Part& freePart) {
  // Tested before IsValid because a step below a dynamic object leaves the node invalid.
  if (dynamic_) {
    schemaPart.whole = &value;
    return 0;
  }
  if (!IsValid()) {
    // An array is passed on in one piece, so a position inside it that the schema describes
    // nothing for is refused instead of being split off.
    if (inArray_) return 1;
    freePart.whole = &value;
    return 0;
  }
  switch (GetType()) {
    case Object:
      return SplitObject(value, schemaPart, freePart);
    case Array:
      if (ValidateArray(value) != 0) return 1;
      schemaPart.whole = &value;
      return 0;
    default:
      if (ValidateSimpleType(GetType(), value) != 0) return 1;
      schemaPart.whole = &value;
      return 0;
  }
}

int SchemaNode::SplitObject(const json& value, Part& schemaPart, Part& freePart) {
  if (!IsValid() || !value.is_object()) return 1;
  const json* properties = GetProperties();
  // Properties that are missing, empty or malformed refuse the value, also where patternProperties
  // alone kept the node valid.
  if (properties == nullptr || properties->empty()) return 1;
  // The default check is left out even for a read-only object: its members inherit the flag and
  // are each compared with their own default.
  for (Validator validator : MakeValidators(false, Object))
    if (int result = validator(*schema_, value); result != 0) return result;
  struct Member {
    const std::string* name;
    const json* value;
    Part described, free;
  };
  std::vector<Member> members;
  members.reserve(value.size());
  bool whole = true;  // every member described, and described whole
  // nlohmann's objects keep their members in ascending byte order of the names, so the value's
  // members and the schema's properties are walked side by side, without a lookup per member.
  auto property = properties->begin();
  // With properties b and c and members a and c, a meets b and goes to the free part, then b is
  // skipped and c matches. Both sides must be in the same order for this to work.
  for (auto member = value.begin(); member != value.end(); ++member) {
    while (property != properties->end() && property.key() < member.key()) ++property;
    Member entry{&member.key(), &member.value(), {}, {}};
    if (property != properties->end() && property.key() == member.key()) {
      SchemaNode child(property.value(), *this, property.key());
      if (int result = child.Split(member.value(), entry.described, entry.free); result != 0)
        return result;
      // A member that was split itself, or went to the free part, means this object can no longer
      // be handed on by pointer.
      if (entry.described.whole == nullptr || !entry.free.empty()) whole = false;
    } else {
      entry.free.whole = &member.value();
      whole = false;
    }
    members.push_back(std::move(entry));
  }
  // The common case, a write the schema describes entirely, copies the value once at the end.
  if (whole) {
    // An empty object also ends here, so a written {} is kept as the described part.
    schemaPart.whole = &value;
    return 0;
  }
  // If the schema knows a and b.c, {"a":1,"b":{"c":2,"x":3}} gives {"a":1,"b":{"c":2}} as the
  // described part and {"b":{"x":3}} as the free one. Each object is made at its first member, so
  // a part without members stays absent.
  for (Member& member : members) {
    if (!member.described.empty()) {
      if (!schemaPart.built) schemaPart.built = json::object();
      (*schemaPart.built)[*member.name] = *member.described.Take();
    }
    if (!member.free.empty()) {
      if (!freePart.built) freePart.built = json::object();
      (*freePart.built)[*member.name] = *member.free.Take();
    }
  }
  return 0;
}

int SchemaNode::ValidateArray(const json& value) {
  if (!IsValid()) return 1;
  if (!value.is_array()) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Value is not array",
                       u"Schema::SchemaNode::ValidateArray");
    return 1;
  }
  // A read-only array outside any other is compared with its default as a whole, so positions
  // inside an array are not compared with defaults of their own.
  for (Validator validator : MakeValidators(readOnly_ && !inArray_, Array))
    if (int result = validator(*schema_, value); result != 0) return result;
  SchemaNode item(*this);
  // Done once before the loop, as validating does not move the node. An array whose items schema
  // describes nothing is therefore refused even when it is empty.
  if (!item.OnIndex(0)) return 1;
  for (const json& element : value) {
    // The element's parts are dropped: Split hands on the array whole, so just the result counts.
    std::optional<json> scratchSchema, scratchFree;
    if (int result = item.Validate(element, scratchSchema, scratchFree); result != 0) return result;
  }
  return 0;
}

int SchemaNode::ValidateSimpleType(SchemaType type, const json& value) {
  if (!IsValid()) return 1;
  // Comes before the validators, which read the value as the schema's type without testing it
  // again.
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
