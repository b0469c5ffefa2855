// Test support for the typed model: a fresh machine with the real store (Zorvel in a real Garrow),
// a raw settings-client handle on the machine account beside the model, and the model's log.
#pragma once

#include <sys/types.h>

#include <string>

#include "keltra/zendra_api.h"
#include "plugin_store_fixture.h"

namespace model_test {

constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kMachine[] = u"S-1-5-18";

class ModelStoreTest : public store_test::StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the store and opens the raw handle.
  void Start();
  // Stops the store (the raw handle stays open).
  void Stop();

  // Raw access beside the model, as JSON texts in UTF-8; "" when nothing is stored.
  int SetJson(const std::u16string& path, const std::string& json);
  std::string GetJson(const std::u16string& path);
  static std::string GetJsonOf(TolmZendraHandle handle, const std::u16string& path);

  // The process log the model writes to, as UTF-8.
  static std::string ModelLog();
  static size_t CountInModelLog(const std::string& text);
  // Empties the log so that a check sees only what follows.
  static void ClearModelLog();

  TolmZendraHandle raw_ = nullptr;
  pid_t store_ = -1;
};

}  // namespace model_test
