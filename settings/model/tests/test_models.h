// Small settings trees for the model's tests: a root with an own property and two top-level
// groups, one of which holds a nested group.
#pragma once

#include <string>

#include "zendra_settings/property.h"

namespace model_test {

using ZendraSettings::Model;
using ZendraSettings::Property;

class LeafGroup : public Model {
 public:
  static constexpr char16_t kClassName[] = u"LeafGroup";
  LeafGroup() { Register(&depth); }
  Property<int64_t> depth{u"model.tree.a.leaf.depth", 0};
};

class GroupA : public Model {
 public:
  static constexpr char16_t kClassName[] = u"GroupA";
  GroupA() { Register(&flag, &name, &leaf); }
  Property<bool> flag{u"model.tree.a.flag", false};
  Property<std::u16string> name{u"model.tree.a.name", u"none"};
  LeafGroup leaf;
};

class GroupB : public Model {
 public:
  static constexpr char16_t kClassName[] = u"GroupB";
  GroupB() { Register(&count, &items); }
  Property<int> count{u"model.tree.b.count", 1};
  Property<ZendraSettings::StringList> items{u"model.tree.b.items", {}};
};

class TestRoot : public Model {
 public:
  static constexpr char16_t kClassName[] = u"TestRoot";
  TestRoot() { Register(&own, &a, &b); }
  void OnElevatedLoad(TolmZendraHandle handle) override {
    ++elevatedLoads;
    elevatedLoadHandle = handle;
  }
  Property<bool> own{u"model.tree.own", true};
  GroupA a;
  GroupB b;
  int elevatedLoads = 0;
  TolmZendraHandle elevatedLoadHandle = nullptr;
};

}  // namespace model_test
