/*
 * Wraps a JSON value, owned or borrowed, so that an array's elements can be walked as a range of
 * pointers, and reads, writes and deletes values inside a JSON tree by path. The pointer table is
 * built on the first request for either end of the range and kept until it is rebuilt or another
 * element is associated. The path functions work on the tree directly and do not refresh that
 * table.
 */
#include "zendra_object.h"

#include "zendra/ipc_message.h"

namespace keltra {
namespace {

using zendra::ZendraPath;
using Json = nlohmann::json;

// Whether the value at a path may be replaced by one of the new value's kind.
bool MayReplace(const Json& old, const Json& replacement) {
  if (old.type() == replacement.type()) return true;
  // Signed, unsigned and floating-point numbers have different JSON types, so -1 may replace 5
  // only through this test.
  if (old.is_number() && replacement.is_number()) return true;
  if (old.is_null() || replacement.is_null()) return true;
  return old.is_object() && old.empty();
}

}  // namespace

ZendraObject::ZendraObject(Json value) : value_(new Json(std::move(value))) {}

ZendraObject::~ZendraObject() {
  if (owns_) delete value_;
}

// The element is borrowed and must outlive its use here; it must not lie inside an owned value,
// which is deleted first.
void ZendraObject::Associate(Json* element) {
  if (owns_) delete value_;
  value_ = element;
  owns_ = false;
  built_ = false;
}

void ZendraObject::Rebuild() {
  slots_.clear();
  if (value_->is_array())
    for (Json& element : *value_) slots_.push_back(&element);
  // The closing null slot gives even an empty array a valid end: three elements make four slots,
  // with the end at Begin() + 3.
  slots_.push_back(nullptr);
  built_ = true;
}

void ZendraObject::EnsureBuilt() {
  if (!built_) Rebuild();
}

void** ZendraObject::Begin() {
  EnsureBuilt();
  return slots_.data();
}

void** ZendraObject::End() {
  EnsureBuilt();
  return slots_.data() + slots_.size() - 1;
}

size_t ZendraObject::Position(void** iterator) const {
  if (!built_ || iterator == nullptr) return SIZE_MAX;
  // A foreign pointer is compared by the address it holds, never dereferenced before it is known
  // to be one of this table's slots.
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_.data() + i == iterator) return i == slots_.size() - 1 ? value_->size() : i;
  return SIZE_MAX;
}

int32_t KindOf(const Json& value) { return zendra::ZendraTypeOf(value); }

const Json* FindAt(const Json& root, const ZendraPath& path) {
  const Json* node = &root;
  for (const auto& segment : path.segments()) {
    node = ZendraPath::Step(segment, *node);
    if (node == nullptr) return nullptr;
  }
  return node;
}

int SetAt(Json& root, const ZendraPath& path, const Json& value) {
  if (path.empty()) {
    root = value;
    return zendra::TolmZendraSuccess;
  }
  Json* node = &root;
  for (const auto& segment : path.segments()) {
    if (segment.kind == ZendraPath::Segment::kIndex) {
      if (!node->is_array() || segment.index >= node->size()) return zendra::TolmZendraNotAllowed;
      node = &(*node)[segment.index];
      continue;
    }
    if (node->is_null()) *node = Json::object();
    if (!node->is_object()) return zendra::TolmZendraNotAllowed;
    auto it = node->find(segment.name);
    // A missing name starts as an empty object, which MayReplace lets any kind replace. Setting
    // a.b to 5 in a null root gives {}, then {a:{}}, then {a:{b:{}}}, and finally {a:{b:5}}.
    if (it == node->end()) it = node->emplace(segment.name, Json::object()).first;
    node = &*it;
  }
  if (!MayReplace(*node, value)) return zendra::TolmZendraInvalidType;
  *node = value;
  return zendra::TolmZendraSuccess;
}

int DeleteAt(Json& root, const ZendraPath& path) {
  if (path.empty()) return zendra::TolmZendraInvalidParameters;
  Json* parent = &root;
  const auto& segments = path.segments();
  // Stops one segment early, because erasing needs the container, not the value.
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    parent = ZendraPath::Step(segments[i], *parent);
    if (parent == nullptr) return zendra::TolmZendraNotFound;
  }
  const auto& last = segments.back();
  if (last.kind == ZendraPath::Segment::kName) {
    if (parent->is_object() && parent->erase(last.name) != 0) return zendra::TolmZendraSuccess;
  } else if (parent->is_array() && last.index < parent->size()) {
    // Later elements move down: erasing index 1 of [7,8,9] leaves 9 at index 1.
    parent->erase(parent->begin() + last.index);
    return zendra::TolmZendraSuccess;
  }
  return zendra::TolmZendraNotFound;
}

}  // namespace keltra
