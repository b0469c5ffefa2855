// The texts of the callers' commands (launch, cancel, subscribe, query, set, update channel):
// any text gives a command or a CommandError, never a crash or an uncaught exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  using namespace kavo::commands;
  auto guarded = [&](auto&& read) {
    try {
      read();
    } catch (const CommandError&) {
    }
  };
  guarded([&] { (void)ParseLaunch(text); });
  guarded([&] { (void)ParseCancel(text); });
  guarded([&] { (void)ParseSubscription(text); });
  guarded([&] { (void)ParseQuery(text); });
  guarded([&] {
    SetSetting set = ParseSetSetting(text);
    (void)NestedChange(set.key, set.value).dump();
  });
  guarded([&] { (void)ParseChannelSubscription(text); });
  return 0;
}
