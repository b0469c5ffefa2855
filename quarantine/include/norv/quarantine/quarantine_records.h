// The JSON records of the quarantine plug-in that describe the engine's quarantined items and
// the handler's requests to the engine: the item with its enumerations (object type by number,
// infection type by name), and the quarantine request with its items. Not thread-safe: a
// record belongs to the thread that uses it; the mapper tables are built once, thread-safely.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "norv/quarantine/json_structs.h"

namespace norv::json_structs {

namespace quarantine_item {

// The object type of an item, also the object type of its quarantine table row.
enum class Type : int32_t { Unknown = 0, File = 1, Mime = 2, Spyware = 3, SystemVirus = 4 };
// The infection type of an item.
enum class InfType : int32_t { None = 0, Virus = 1, System = 2, Spyware = 3, Riskware = 4 };

// Object types travel as numbers, each of 0 to 4 as itself.
struct TypeMapper {
  using Enum = Type;
  using Name = int64_t;
  static const std::vector<std::pair<Enum, Name>>& table();
};

// Infection types travel by name: "", "virus", "system", "spyware", "riskware".
struct InfTypeMapper {
  using Enum = InfType;
  using Name = std::string;
  static const std::vector<std::pair<Enum, Name>>& table();
};

}  // namespace quarantine_item

// One quarantined item as the engine reports it.
struct QuarantineItem : JsonRecord {
  JsonVarBase<int64_t> qrid{"qrid"};  // the engine's quarantine id
  JsonVarEnum<quarantine_item::TypeMapper> type{"type"};
  JsonVarEnum<quarantine_item::InfTypeMapper> itype{"itype"};
  JsonVarBase<int64_t> size{"size"};        // bytes
  JsonVarBase<std::string> time{"time"};    // local time of quarantining, "YYYY-MM-DD hh:mm:ss"
  JsonVarBase<std::string> iname{"iname"};  // infection name
  JsonVarBase<std::vector<std::string>> content{"content"};  // the paths the item holds

  template <class Self, class Visitor>
  static void visitMembers(Self& self, Visitor&& visit) {
    visit(self.qrid);
    visit(self.type);
    visit(self.itype);
    visit(self.size);
    visit(self.time);
    visit(self.iname);
    visit(self.content);
  }
};

namespace quarantine_request {

enum class Type : int32_t { ContentUpdate = 1, Restore = 2, Delete = 3 };

// Request types travel as numbers.
struct TypeMapper {
  using Enum = Type;
  using Name = int64_t;
  static const std::vector<std::pair<Enum, Name>>& table();
};

// One item of a restore or delete: the engine's quarantine id (the table row's object id) and
// the row's object type.
struct Item : JsonRecord {
  JsonVarBase<int64_t> id{"id"};
  JsonVarEnum<quarantine_item::TypeMapper> type{"type"};

  template <class Self, class Visitor>
  static void visitMembers(Self& self, Visitor&& visit) {
    visit(self.id);
    visit(self.type);
  }
};

struct Params : JsonRecord {
  JsonVarBase<std::vector<Item>> items{"items"};

  template <class Self, class Visitor>
  static void visitMembers(Self& self, Visitor&& visit) {
    visit(self.items);
  }
};

}  // namespace quarantine_request

// A request of the handler to the engine quarantine. Both parameter members use the key "rv";
// the type says which one counts (the first for a restore, the second for a delete).
struct QuarantineRequest : JsonRecord {
  JsonVarEnum<quarantine_request::TypeMapper> type{"rl"};
  JsonVarBase<quarantine_request::Params> restoreParams{"rv"};
  JsonVarBase<quarantine_request::Params> deleteParams{"rv"};

  template <class Self, class Visitor>
  static void visitMembers(Self& self, Visitor&& visit) {
    visit(self.type);
    visit(self.restoreParams);
    visit(self.deleteParams);
  }
};

}  // namespace norv::json_structs
