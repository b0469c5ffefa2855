// Fuzz target of the stored message list's loader: any bytes that parse as JSON load into a list
// of valid messages without throwing, the list saves to an array that loads back to the same
// list, a post settled after its write is what its text loads to, and the list operations run
// over what was loaded. Built with libFuzzer (TOLM_FUZZ); the unit tests replay seeds through the
// same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "actioncenter/model.h"
#include "norv/json_bounds.h"

namespace {

int FuzzListLoader(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  AC::Json stored = NorvJson::Parse(text);
  // The direct reader of the text agrees with the loader of the parsed document.
  AC::MessageList direct;
  bool directIsList = direct.LoadText(text);
  if (stored.is_discarded()) {
    if (directIsList || direct.GetCount() != 0) std::abort();
    return 0;
  }
  AC::MessageList list;
  bool isArray = list.Load(stored);
  if (isArray != stored.is_array() || directIsList != isArray) std::abort();
  if (direct.Save() != list.Save() || direct.SaveText() != AC::DumpJson(list.Save())) std::abort();
  // A post settled after its write is the list its stored text loads to, for a new id and for
  // the id of the first loaded message.
  std::u16string postedIds[] = {u"a",
                                direct.GetCount() != 0 ? direct.Messages()[0]->GetId() : u"b"};
  for (const std::u16string& id : postedIds) {
    auto added = std::make_shared<AC::MessageStandard>();
    added->SetId(id);
    added->SetImportance(3);
    added->SetFamilyId(1);
    added->SetTitle(std::u16string(u"t") + char16_t(0xD800));
    added->SetHtmlContent(u"h");
    AC::MessageList posted;
    posted.LoadText(text);
    posted.AddOrUpdate(added, 1);
    std::string written = posted.SaveText();
    posted.SettleAsStored(added);
    AC::MessageList reloaded;
    if (!reloaded.LoadText(written) || posted.SaveText() != reloaded.SaveText()) std::abort();
  }
  for (const AC::MessagePtr& message : list.Messages())
    if (!message->IsValid() || message->GetType() != AC::kTypeStandard) std::abort();
  AC::Json saved = list.Save();
  if (!saved.is_array() || saved.size() != static_cast<size_t>(list.GetCount())) std::abort();
  AC::MessageList again;
  again.Load(AC::Json::parse(AC::DumpJson(saved)));
  if (again.GetCount() != list.GetCount() || again.Save() != saved) std::abort();
  AC::IdSet ids;
  for (const AC::MessagePtr& message : list.Messages()) ids.insert(message->GetId());
  list.PruneIds(ids);
  (void)list.FindFirstActiveNotIn(ids);
  (void)list.HasAutoPopupMessage();
  (void)list.GetActiveCount();
  list.SortByImportance();
  list.Merge(again);
  list.RemoveResolved();
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzListLoader(data, size);
}
#endif

#ifdef TOLM_FUZZ_REPLAY
#include <gtest/gtest.h>

#include <vector>

TEST(ListLoaderFuzz, SeedsReplayThroughTheFuzzEntry) {
  std::vector<std::string> seeds = {
      "",
      "{}",
      "[1, null, \"x\", []]",
      R"([{"type":1,"id":"a","importance":3,"family_id":7,"title":"t","html_content":"h"}])",
      R"([{"type":1,"id":"a","importance":1e300,"family_id":-1,"title":"t","html_content":"h",)"
      R"("display_timestamp":18446744073709551615,"button_data":[{"label":""},7,{"label":"x",)"
      R"("action_type":5}],"icon_data":{"path_type":1}}])",
      R"([{"type":1,"id":"b","importance":6,"family_id":1,"title":"\ud800","html_content":"h",)"
      R"("icon_data":[],"button_data":{}}, {"type":"1"}])",
      std::string(100000, '['),
      std::string(128, '[') + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'),
      R"([{"type":1,"id":"d","importance":3,"family_id":1,"title":"t","html_content":"h",)"
      R"("button_data":[{"label":"a","label":{"x":1}}],"icon_data":{"path_type":1,"path":"p"},)"
      R"("icon_data":{"path_type":1},"title":"\u0001\"\\/\u007f\ud83d\ude00","id":"e"}])",
      R"([{"type":1,"id":"f","importance":3,"family_id":1,"title":"t","html_content":"h",)"
      R"("button_data":[{"label":"ok"}],"button_data":7,"flags":4294967296,"type":1.0}, 1])",
  };
  for (const auto& seed : seeds)
    EXPECT_EQ(FuzzListLoader(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
