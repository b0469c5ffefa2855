// The cost of a status call while the status channel is absent: the handler tries the send, then
// appends the event to the patch storage's "statuses" value under its process lock and machine
// mutex, with its log lines. Beside it, in the same run, its floor: the same 1,000 events
// appended by plain reads, JSON appends and writes of the same registry value. Prints both and
// their ratio.
//
// Run: build/bench/updaterstatus_bench (uses a fresh machine root in /tmp).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "norv/legacy/registry.h"
#include "trabo/deploy_status_handler.h"
#include "trabo/json_text.h"
#include "trabo/patch_registry_storage.h"
#include "trabo/status_record.h"
#include "win32/registry.h"

namespace {

namespace sd = STDeployment::DeploymentStatusHandler;
constexpr int kCalls = 1000;

double g_handlerMs = 0;
double g_floorMs = 0;

sd::PatchStatus Status(int i) {
  sd::PatchStatus status{};
  status.DeploymentId.Data1 = 0x01234567;
  status.MachineId = 7;
  status.PatchId = i;
  status.State = 4;
  status.Timestamp = 1700000000 + i;
  return status;
}

void DeleteStatuses() {
  norv::registry::Registry registry;
  auto key = registry.createKey(norv::trabo::common::kPatchStorageKey);
  if (key.doesValueExist(u"statuses")) key.deleteValue(u"statuses");
}

void HandlerCalls(benchmark::State& state) {
  void* module = dlopen(DROVIK_PATH, RTLD_NOW | RTLD_LOCAL);
  auto create = module == nullptr ? nullptr
                                  : reinterpret_cast<CreateDeployStatusHandlerFunction>(
                                        dlsym(module, kCreateDeployStatusHandlerName));
  if (create == nullptr) {
    state.SkipWithError("Drovik cannot be loaded");
    return;
  }
  void* object = nullptr;
  create(sd::IID_IDeployStatus92, &object);
  auto* handler = static_cast<sd::IDeployStatus92*>(object);
  for (auto _ : state) {
    DeleteStatuses();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      const sd::PatchStatus status = Status(i);
      handler->OnlinePatchStatus(u"https://updates.example/track", &status);
    }
    g_handlerMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  handler->Release();
}

void PlainAppends(benchmark::State& state) {
  using norv::trabo::common::makeStatusRecord;
  using norv::trabo::common::Type;
  norv::registry::Registry registry;
  auto key = registry.createKey(norv::trabo::common::kPatchStorageKey);
  for (auto _ : state) {
    DeleteStatuses();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      const sd::PatchStatus status = Status(i);
      const nlohmann::json event =
          makeStatusRecord(Type::OnlinePatchStatus, &status, u"https://updates.example/track");
      nlohmann::json states = nlohmann::json::array();
      if (key.doesValueExist(u"statuses"))
        states = nlohmann::json::parse(
            norv::trabo::common::utf16ToUtf8(key.getStringValue(u"statuses")));
      states.push_back(event);
      key.setStringValue(u"statuses", norv::trabo::common::utf8ToUtf16(states.dump()));
    }
    g_floorMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
}

BENCHMARK(HandlerCalls)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainAppends)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/tolm-bench-updaterstatus-XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  setenv("TOLM_ROOT", root, 1);
  // The messaging library is there, the status channel is not: every send fails and is kept.
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    HKEY map = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Norvane\\TOLM\\Delay Loading\\100", 0,
                        nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &map, nullptr) != 0)
      return 1;
    const std::u16string path = u"\\\\?\\unix" + [] {
      std::u16string text;
      for (char c : std::string(BEXLO_PATH)) text.push_back(c == '/' ? u'\\' : char16_t(c));
      return text;
    }();
    RegSetValueExW(map, u"Bexlo.dll", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * 2));
    RegCloseKey(map);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "status calls (channel absent): %.1f ms for %d; plain read-append-writes: %.1f ms; "
      "ratio %.2f (goal within 1.5)\n",
      g_handlerMs, kCalls, g_floorMs, g_floorMs > 0 ? g_handlerMs / g_floorMs : 0.0);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
