// Effective settings, deletion and read-only changes on the schema node.
#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "schema.h"
#include "storage.h"

namespace Schema {
namespace {

using nlohmann::json;

// An empty top-level document counts as absent. Without this, base values of {} would reach a
// dynamic root as a real value, and ApplyDynamic would return {} instead of the schema's default.
// The returned pointer aliases the argument.
const json* AbsentIfEmptyObject(const json& value) {
  return value.is_object() && value.empty() ? nullptr : &value;
}

zendra::ZendraPath Extended(const zendra::ZendraPath& path, const std::string& name) {
  zendra::ZendraPath extended = path;
  extended.AppendSegment(name);
  return extended;
}

SchemaType ClassOf(const json& value) { return ValueTypeToSchemaType(value.type()); }

}  // namespace

json ApplyDocument(const json& schemaDocument, const json& baseValues, const json& patch,
                   bool logErrors) {
  SchemaNode root(schemaDocument);
  return root.Apply(AbsentIfEmptyObject(baseValues), AbsentIfEmptyObject(patch),
                    zendra::ZendraPath(), logErrors);
}

json SchemaNode::Apply(const json* base, const json* patch, const zendra::ZendraPath& path,
                       bool logErrors) {
  json result;
  SchemaType type = GetType();
  // An unknown type gives null without the error line below; ApplyObject then leaves the member
  // out of its result.
  if (type == Unknown) return nullptr;
  if (type != Object) {
    result = ApplyPrimitiveOrArray(base, patch, path, logErrors);
  } else if (HasPatternProperties()) {
    NorvTolmLog_PrintW(kLevelDebug, u"%s: %hs contains unsupported patternProperties",
                       u"Schema::SchemaNode::Apply", path.ToString().c_str());
    return nullptr;
  } else {
    result = ApplyObject(base, patch, path, logErrors);
  }
  if (result.is_null() && logErrors)
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to apply schema path %hs",
                       u"Schema::SchemaNode::Apply", path.ToString().c_str());
  return result;
}

json SchemaNode::ApplyObject(const json* base, const json* patch, const zendra::ZendraPath& path,
                             bool logErrors) {
  if (dynamic()) return ApplyDynamic(base, patch, path, logErrors);
  const json* properties = GetProperties();
  if (properties == nullptr) return nullptr;
  json result = json::object();
  // The schema's properties drive the loop, not the values, so keys the schema doesn't list are
  // dropped. With integer defaults a=1 and b=2, no base and a patch of {"b":5,"c":9}, the result
  // is {"a":1,"b":5}.
  for (auto member = properties->begin(); member != properties->end(); ++member) {
    SchemaNode child(member.value(), *this, member.key());
    json value = child.Apply(GetChild(base, member.key()), GetChild(patch, member.key()),
                             Extended(path, member.key()), logErrors);
    if (!value.is_null()) result[member.key()] = std::move(value);
  }
  return result;
}

// The members of a dynamic object have no schema of their own, so base and patch are merged
// without validation. The default steps in only when the merge gives null: both are absent, or the
// patch is an explicit null.
json SchemaNode::ApplyDynamic(const json* base, const json* patch, const zendra::ZendraPath&,
                              bool) {
  json merged = MergeValues(base, patch);
  if (merged.is_null() && IsValid()) {
    const json* defaultValue = GetDefault(*schema());
    if (defaultValue != nullptr) merged = *defaultValue;
  }
  return merged;
}

json SchemaNode::ApplyPrimitiveOrArray(const json* base, const json* patch,
                                       const zendra::ZendraPath& path, bool logErrors) {
  const json* defaultValue = IsValid() ? GetDefault(*schema()) : nullptr;
  // A default is mandatory: without one the node yields null even if base or patch holds a usable
  // value.
  if (defaultValue == nullptr) {
    if (logErrors)
      NorvTolmLog_PrintW(kLevelError, u"%s: Missing default values, path: %hs",
                         u"Schema::SchemaNode::ApplyPrimitiveOrArray", path.ToString().c_str());
    return nullptr;
  }
  // Base and patch have no effect on a read-only value.
  if (readOnly()) return *defaultValue;
  bool patchValue = patch != nullptr && !patch->is_null();
  // An absent patch keeps the base, while an explicit null skips it and falls through to the
  // default. With default 1 and base 2, no patch gives 2, a null patch gives 1 and a valid patch
  // of 3 gives 3.
  if ((base != nullptr && patch == nullptr) || patchValue) {
    SchemaType type = GetType();
    // The base's type is checked before the patch is looked at, so a base of the wrong type yields
    // the default even when the patch is valid.
    if (base != nullptr && ClassOf(*base) != type) return *defaultValue;
    if (patchValue) {
      int violation = type == Array ? ValidateArray(*patch) : ValidateSimpleType(type, *patch);
      if (violation == 0) return *patch;
      // A patch that fails validation is ignored, not reported: the result is what would hold
      // without it.
      return base != nullptr ? *base : *defaultValue;
    }
    return *base;
  }
  return *defaultValue;
}

// Merges patch b over a, where a null pointer means absent and a JSON null in b means deleted. A
// null result tells the caller to leave the key out. Arrays and simple values are replaced whole;
// only objects merge member by member.
json MergeValues(const json* a, const json* b) {
  if (a == nullptr) {
    if (b == nullptr || b->is_null()) return nullptr;
    // Goes through MergeObjects even with nothing to merge into, because that strips deletion
    // marks: {"x":null,"y":1} becomes {"y":1}.
    if (b->is_object()) return MergeObjects(nullptr, *b);
    return *b;
  }
  if (b == nullptr) return *a;
  if (b->is_null()) return nullptr;
  // On a type mismatch the base wins and the patch is dropped.
  if (ClassOf(*a) != ClassOf(*b)) return *a;
  if (b->is_object()) return MergeObjects(a, *b);
  return *b;
}

json MergeObjects(const json* a, const json& b) {
  json result = json::object();
  if (a != nullptr && a->is_object())
    for (auto member = a->begin(); member != a->end(); ++member) {
      json merged = MergeValues(&member.value(), GetChild(&b, member.key()));
      if (!merged.is_null()) result[member.key()] = std::move(merged);
    }
  if (b.is_object())
    for (auto member = b.begin(); member != b.end(); ++member) {
      // A key deleted in the first pass is not in the result and so gets past this test, but its
      // null in b merges to null again and stays out. {"x":1,"y":2} with {"x":null,"z":3} gives
      // {"y":2,"z":3}.
      if (result.contains(member.key())) continue;
      json merged = MergeValues(nullptr, &member.value());
      if (!merged.is_null()) result[member.key()] = std::move(merged);
    }
  return result;
}

// Builds the patch fragment that returns this node to its defaults: null for each leaf that has a
// base or patch value, nested in objects as the schema nests them. No value means there is nothing
// to reset. With properties a and b and a base of {"a":5}, the fragment is {"a":null}.
std::optional<json> SchemaNode::MakeResetValue(const json* base, const json* patch) {
  if (GetType() == Object && dynamic()) return json(nullptr);
  if (GetType() != Object || !IsValid()) {
    if (base != nullptr || patch != nullptr) return json(nullptr);
    return std::nullopt;
  }
  const json* properties = GetProperties();
  if (properties == nullptr) return std::nullopt;
  std::optional<json> result;
  for (auto member = properties->begin(); member != properties->end(); ++member) {
    SchemaNode child(member.value(), *this, member.key());
    std::optional<json> reset =
        child.MakeResetValue(GetChild(base, member.key()), GetChild(patch, member.key()));
    if (!reset) continue;
    // Created on the first member that needs a reset, so an untouched subtree adds no empty object
    // to the patch.
    if (!result) result = json::object();
    (*result)[member.key()] = std::move(*reset);
  }
  return result;
}

bool SchemaNode::IsRequired() const {
  if (schema() == nullptr || parentSchema() == nullptr || name() == nullptr) return false;
  const json* required = GetChild(parentSchema(), kKeyRequired);
  if (required == nullptr || !required->is_array()) return false;
  for (const json& element : *required) {
    if (!element.is_string()) return false;
    if (element.get_ref<const std::string&>() == *name()) return true;
  }
  return false;
}

// Returns 0 when done, 1 when the deletion is refused (read-only, required in an array element, or
// no array to copy), and 2 when the path names nothing that can be deleted. Outside arrays the
// value is not erased from the patch but overwritten with nulls, which hide the base value from
// Apply.
int DeleteValue(const json& schemaDocument, const zendra::ZendraPath& path, const json& baseValues,
                json& patch) {
  SchemaNode node(schemaDocument);
  path.Walk(node);
  bool arrayEdit = false;
  if (!node.IsValid()) {
    if (!node.dynamic()) return 2;
    arrayEdit = node.inArray();
  } else {
    if (node.readOnly()) return 1;
    if (node.inArray()) {
      if (node.IsRequired()) return 1;
      arrayEdit = true;
    }
  }
  if (arrayEdit) {
    // An array is edited as a whole copy in the patch.
    size_t firstIndex = 0;
    // Finds the outermost array: for a path of name, index, name the loop stops at 1, and the
    // array's path is the first name alone.
    while (firstIndex < path.size() &&
           path.segments()[firstIndex].kind != zendra::ZendraPath::Segment::kIndex)
      ++firstIndex;
    zendra::ZendraPath arrayPath = path.SubPath(0, firstIndex);
    // An array already in the patch is edited in place, so earlier edits to it survive. Otherwise
    // the copy comes from the base values or, failing that, from the schema's default.
    if (arrayPath.Get(patch) == nullptr) {
      const json* source = arrayPath.Get(baseValues);
      if (source == nullptr && node.arraySchema() && *node.arraySchema() != nullptr)
        source = GetDefault(**node.arraySchema());
      if (source == nullptr) return 1;
      json copy = *source;
      if (!patch.is_object()) patch = json::object();
      bool mismatch = false;
      if (!arrayPath.SetAt(patch, copy, &mismatch)) return 1;
    }
    return path.Erase(patch) ? 0 : 2;
  }
  std::optional<json> reset = node.MakeResetValue(path.Get(baseValues), path.Get(patch));
  if (reset) {
    if (!patch.is_object()) patch = json::object();
    bool mismatch = false;
    path.SetAt(patch, *reset, &mismatch);
  }
  return 0;
}

void CompareReadOnly(SchemaNode& newNode, SchemaNode& oldNode, const zendra::ZendraPath& path,
                     const ReadOnlyChangeCallback& callback) {
  if (!newNode.IsValid()) return;
  // A node the old schema lacks counts as writable, so a newly added read-only node is reported as
  // a change.
  bool oldFlag = oldNode.IsValid() && oldNode.readOnly();
  bool newFlag = newNode.readOnly();
  if (oldFlag != newFlag)
    callback(path, newFlag);
  else if (newFlag)
    return;
  if (newNode.GetType() != Object) return;
  const json* properties = newNode.GetProperties();
  if (properties == nullptr) return;
  for (auto member = properties->begin(); member != properties->end(); ++member) {
    SchemaNode newChild(member.value(), newNode, member.key());
    // Steps a copy, because oldNode must stay at the parent for the next sibling.
    SchemaNode oldChild(oldNode);
    oldChild.OnName(member.key());
    CompareReadOnly(newChild, oldChild, Extended(path, member.key()), callback);
  }
}

void NotifyReadOnlyChanges(const json& oldSchema, const json& newSchema,
                           const zendra::ZendraPath& path, const ReadOnlyChangeCallback& callback) {
  SchemaNode newNode(newSchema);
  SchemaNode oldNode(oldSchema);
  path.Walk(newNode);
  path.Walk(oldNode);
  CompareReadOnly(newNode, oldNode, path, callback);
}

// Text that does not parse, or breaks the parser's limits with a JSON exception, becomes {}, which
// IsValidBaseNode then rejects because it has no "data".
json GetBase(const std::string& text) {
  try {
    return NorvJson::ParseOrThrow(text, zendra::kMaxStoredDepth);
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to parse: %hs", u"Schema::GetBase",
                       error.what());
    return json::object();
  }
}

bool IsValidBaseNode(const json& base) {
  const json* data = GetChild(&base, "data");
  const json* schema = GetChild(data, "eff_schema");
  const json* values = GetChild(data, "values");
  return schema != nullptr && schema->is_object() && values != nullptr && values->is_object();
}

namespace {

// Writes as it reads: a missing or non-object member is replaced by {}, and so is a non-object
// parent. The reference points into the parent, so it must not outlive that member.
json& ObjectMember(json& parent, const char* name) {
  if (!parent.is_object()) parent = json::object();
  json& member = parent[name];
  if (!member.is_object()) member = json::object();
  return member;
}

}  // namespace

json& GetEffectiveSchema(json& base) {
  return ObjectMember(ObjectMember(base, "data"), "eff_schema");
}
json& GetBaseValues(json& base) { return ObjectMember(ObjectMember(base, "data"), "values"); }

}  // namespace Schema
