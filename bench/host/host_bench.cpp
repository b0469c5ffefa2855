// How long a host takes from its start until every one of 20 trivial plug-ins reports started,
// when each plug-in depends on the one before it (so the chain is released one by one).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "norv/win32_registry.h"
#include "support/family_host.h"
#include "support/machine_root.h"
#include "win32/path.h"

namespace {

constexpr int kPlugins = 20;
const char kChannel[] = "TOLMHoster_7_3_0";

// Widening char by char is enough because the text is plain ASCII. The same name is the registry
// key, the Name value and the payload of the status question.
std::u16string Name(int i) {
  std::string text = "Chain" + std::to_string(i);
  return std::u16string(text.begin(), text.end());
}

// Registers the chain so that Chain0 depends on Chain1 and so on up to Chain19, which depends on
// nothing. Chain19 can therefore start first and Chain0 last.
void PrepareMachine() {
  bench::MapFamilyLibrary(7, u"Bexlo.dll", BEXLO_PATH);
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  for (int i = 0; i < kPlugins; ++i) {
    std::u16string key = u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\7\\Plugins\\" + Name(i);
    registry.CreateKey(key);
    registry.WriteString(key, std::u16string(u"Name"), Name(i));
    registry.WriteString(key, std::u16string(u"DllName"),
                         win32::ToWindowsPath(HOST_TEST_PLUGIN_PATH));
    // Must match the last argument given to StartFamilyHost below.
    registry.WriteDword(key, std::u16string(u"HosterID"), 3);
    // Registered last-first, so that the manager has to order the chain itself.
    if (i + 1 < kPlugins)
      registry.WriteMultiString(key, std::u16string(u"DependOnModules"),
                                std::vector<std::u16string>{u"7\\" + Name(i + 1)});
  }
}

// Sends one message and returns the answer's code. Failures come back as negative numbers: -2000
// when no message could be created, -1000 minus the result when the send failed with a positive
// result.
int Send(unsigned messageId, const std::u16string& name) {
  std::vector<uint8_t> payload;
  if (!name.empty()) {
    // The payload is a four-byte little-endian length in bytes, then the UTF-16 text, low byte
    // first. Chain0 has 6 characters, so it starts with 0C 00 00 00 and then 43 00 for the C.
    uint32_t n = static_cast<uint32_t>(name.size() * 2);
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(n >> (8 * i)));
    for (char16_t c : name) {
      payload.push_back(static_cast<uint8_t>(c));
      payload.push_back(static_cast<uint8_t>(c >> 8));
    }
  }
  HANDLE message = nullptr;
  if (BexloCreateMessage(&message) != 0) return -2000;
  BexloSendOptions32 options{24, 5000, 0, 0, 0, 0};
  int result =
      BexloSend(kChannel, BEXLO_SCOPE_MACHINE, messageId,
                payload.empty() ? nullptr : payload.data(), payload.size(), message, &options);
  int answer = result == 0 ? BexloMessageGetReturnCode(message) : -1000 - result;
  BexloDeleteMessage(message);
  return answer;
}

void BM_HostStartToAllStarted(benchmark::State& state) {
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = bench::StartFamilyHost(GARROW_PATH, 7, 3);
    bool started = false;
    auto deadline = begin + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      bool all = true;
      // An answer of 4 counts as started; a failed send doesn't, so polling can begin before the
      // host is listening. The loop stops at the first plug-in that isn't ready, and as Chain0 is
      // asked first, a waiting round usually costs one message.
      for (int i = 0; i < kPlugins && all; ++i) all = Send(4, Name(i)) == 4;
      if (all) {
        started = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken before the host is told to end, so its shutdown isn't part of the time.
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    Send(5, u"");
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked only after waitpid, so that leaving the loop early doesn't leave the host process
    // behind.
    if (!started) {
      state.SkipWithError("the plug-ins did not all start");
      break;
    }
  }
}
// Manual time makes the library report the value from SetIterationTime, not the whole loop body
// with its shutdown and wait.
BENCHMARK(BM_HostStartToAllStarted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  bench::MachineRoot root("host-bench");
  if (!root.Made()) return 1;
  // Done once, before any host starts; all iterations read the same registrations.
  PrepareMachine();
  bench::RunBenchmarks(argc, argv);
  return 0;
}
