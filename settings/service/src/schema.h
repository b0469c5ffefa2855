// The settings schema: a small subset of JSON Schema (types, properties, items, required, enum,
// number, string and array limits, default) with two extensions, "readonly" and "dynamic". A
// SchemaNode walks the effective schema along a settings path; Validate checks a written value
// and splits it into the part the schema describes and the part it does not. The schema document
// is only read; nodes point into it and must not outlive it.
// Thread-safe for concurrent checks of one schema document (nodes are per call; compiled patterns
// are shared under a lock).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zendra/zendra_path.h"

namespace Schema {

enum SchemaType : uint32_t {
  Object = 0,
  Array = 1,
  String = 2,
  Number = 3,
  Boolean = 4,
  Unknown = 5,
};

extern const std::string kKeyDefault;
extern const std::string kKeyRequired;

// 0 accepted, 1 violation.
using Validator = int (*)(const nlohmann::json& schema, const nlohmann::json& value);

SchemaType GetSchemaType(const nlohmann::json& schema);
SchemaType ValueTypeToSchemaType(nlohmann::json::value_t kind);
bool ReadFlag(const nlohmann::json& schema, const std::string& key);
const nlohmann::json* GetChild(const nlohmann::json* value, const std::string& name);
const nlohmann::json* GetDefault(const nlohmann::json& schema);
// The checks of a node, in order; the list lives as long as the process.
const std::vector<Validator>& MakeValidators(bool checkDefault, SchemaType type);
// True when any schema object on the walked part of the path says "readonly": true.
bool IsReadOnly(const nlohmann::json& schemaDocument, const zendra::ZendraPath& path);

class SchemaNode : public zendra::ZendraPath::ZendraPathWalker {
 public:
  // The root node of a schema document.
  explicit SchemaNode(const nlohmann::json& schemaDocument);
  // A child node for a schema object below `parent`; `name` is the schema's own member name and
  // lives as long as the schema document.
  SchemaNode(const nlohmann::json& schema, const SchemaNode& parent, const std::string& name);
  SchemaNode(const SchemaNode&) = default;
  SchemaNode& operator=(const SchemaNode&) = default;
  virtual ~SchemaNode() = default;

  bool IsValid() override { return schema_ != nullptr; }
  bool OnIndex(uint32_t index) override;
  bool OnName(const std::string& name) override;

  SchemaType GetType();
  const nlohmann::json* GetProperties();
  const nlohmann::json* GetItems();
  bool HasPatternProperties() const;
  std::set<std::string> GetPropertyNames();

  // Checks the value at this node's position; 0 with the parts filled, or 1.
  int Validate(const nlohmann::json& value, std::optional<nlohmann::json>& schemaPart,
               std::optional<nlohmann::json>& freePart);
  int ValidateObject(const nlohmann::json& value, std::optional<nlohmann::json>& schemaPart,
                     std::optional<nlohmann::json>& freePart);
  int ValidateProperty(const std::string& name, const nlohmann::json& value,
                       std::optional<nlohmann::json>& schemaPart,
                       std::optional<nlohmann::json>& freePart);
  int ValidateArray(const nlohmann::json& value);
  int ValidateSimpleType(SchemaType type, const nlohmann::json& value);

  // The effective value at this node from the base value and the patch value (null pointers
  // when absent); null when the node contributes nothing.
  nlohmann::json Apply(const nlohmann::json* base, const nlohmann::json* patch,
                       const zendra::ZendraPath& path, bool logErrors);
  nlohmann::json ApplyObject(const nlohmann::json* base, const nlohmann::json* patch,
                             const zendra::ZendraPath& path, bool logErrors);
  nlohmann::json ApplyDynamic(const nlohmann::json* base, const nlohmann::json* patch,
                              const zendra::ZendraPath& path, bool logErrors);
  nlohmann::json ApplyPrimitiveOrArray(const nlohmann::json* base, const nlohmann::json* patch,
                                       const zendra::ZendraPath& path, bool logErrors);
  // What a patch must hold below this node so that every value it or the base holds falls back
  // to its default; absent when nothing needs resetting.
  std::optional<nlohmann::json> MakeResetValue(const nlohmann::json* base,
                                               const nlohmann::json* patch);
  // The parent schema's "required" names this node.
  bool IsRequired() const;

  const nlohmann::json* schema() const { return schema_; }
  const nlohmann::json* parentSchema() const { return parentSchema_; }
  const std::optional<const nlohmann::json*>& arraySchema() const { return arraySchema_; }
  bool isRoot() const { return isRoot_; }
  bool inArray() const { return inArray_; }
  bool readOnly() const { return readOnly_; }
  bool dynamic() const { return dynamic_; }
  // The member name of this position, null for the root and array items.
  const std::string* name() const { return name_; }

 private:
  struct Part;
  int Split(const nlohmann::json& value, Part& schemaPart, Part& freePart);
  int SplitObject(const nlohmann::json& value, Part& schemaPart, Part& freePart);
  void RefreshFlags();
  void Normalize();
  void Invalidate();
  void ClearCaches();

  const nlohmann::json* schema_ = nullptr;
  const nlohmann::json* parentSchema_ = nullptr;
  std::optional<const nlohmann::json*> arraySchema_;
  bool isRoot_ = false;
  bool inArray_ = false;
  bool readOnly_ = false;
  bool dynamic_ = false;
  const std::string* name_ = nullptr;  // points into the schema document
  std::optional<SchemaType> type_;
  std::optional<const nlohmann::json*> properties_;
  std::optional<const nlohmann::json*> items_;
};

// The effective settings of a schema, base values and patch (empty objects count as absent).
nlohmann::json ApplyDocument(const nlohmann::json& schemaDocument, const nlohmann::json& baseValues,
                             const nlohmann::json& patch, bool logErrors);
// A merge-patch step that never lets a value of another type class replace one.
nlohmann::json MergeValues(const nlohmann::json* a, const nlohmann::json* b);
nlohmann::json MergeObjects(const nlohmann::json* a, const nlohmann::json& b);
// Records the deletion of the value at the path in the patch: 0 recorded, 1 violation, 2 not a
// schema path or nothing to erase.
int DeleteValue(const nlohmann::json& schemaDocument, const zendra::ZendraPath& path,
                const nlohmann::json& baseValues, nlohmann::json& patch);

using ReadOnlyChangeCallback = std::function<void(const zendra::ZendraPath& path, bool readOnly)>;
// Reports every object member and leaf at or below the path whose read-only flag differs between
// the two schema documents, each with its new flag.
void NotifyReadOnlyChanges(const nlohmann::json& oldSchema, const nlohmann::json& newSchema,
                           const zendra::ZendraPath& path, const ReadOnlyChangeCallback& callback);
void CompareReadOnly(SchemaNode& newNode, SchemaNode& oldNode, const zendra::ZendraPath& path,
                     const ReadOnlyChangeCallback& callback);

// A base document parsed strictly; an empty object (with a warning) when the text is not JSON.
nlohmann::json GetBase(const std::string& text);
// data.eff_schema and data.values are both objects.
bool IsValidBaseNode(const nlohmann::json& base);
// data.eff_schema and data.values, each level made an empty object when missing or not an object.
nlohmann::json& GetEffectiveSchema(nlohmann::json& base);
nlohmann::json& GetBaseValues(nlohmann::json& base);

}  // namespace Schema
