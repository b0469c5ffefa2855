// The overlay's membership test of a local path against 100 protected folders, beside what every
// such test costs at least: opening a store handle, reading the effective list and closing the
// handle, through the settings client in the same run against the same store (Zorvel in Garrow).
// Usage: overlay_bench [CALLS] [ROUNDS]. Each round times CALLS membership tests and CALLS floor
// reads, alternating; prints the medians per call, their ratio and the goal (1.5x at most).
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "keltra/zendra_api.h"
#include "support/arguments.h"
#include "support/machine_root.h"
#include "support/store_host.h"
#include "win32/module.h"
#include "win32/shellext.h"
#include "win32/utf.h"

namespace {

// Times an in-process overlay object against direct settings-client reads that go to the same
// running store. main makes the machine root, prepares and starts the store, and only then calls
// Run, which needs a live store to open a handle. Run writes the folder list and switches the icon
// on before it loads the overlay module, checks one miss and one hit, then times three loops per
// round and compares their medians.
constexpr CLSID kOverlay = {
    0x6A4C1F32, 0x8E0B, 0x4D7A, {0x9C, 0x51, 0x2B, 0x3E, 0x8F, 0x0D, 0x7A, 0x14}};
// Run writes the list under this path and reads it back under the same path in both comparison
// loops.
constexpr char16_t kEffective[] = u"status.windows.access_control.protected_paths.add_paths";

// Takes a copy, so sorting leaves the caller's samples in round order. An even count gives the
// upper middle value: four samples yield index 2, the third smallest. The vector must not be
// empty, which main ensures by rejecting rounds below 1.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int Run(long calls, int rounds) {
  int error = -1;
  TolmZendraHandle raw = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"OverlayBench", &error);
  if (raw == nullptr) return 1;
  std::string folders = "[";
  // Builds a JSON array of strings, with a comma before each entry but the first. Four backslashes
  // in the source are two in the text, which JSON reads as one, so the entries run from
  // C:\Users\A\Protected0 to C:\Users\A\Protected99.
  for (int i = 0; i < 100; ++i)
    folders += (i ? ",\"" : "\"") + std::string("C:\\\\Users\\\\A\\\\Protected") +
               std::to_string(i) + "\"";
  folders += "]";
  if (TolmZendra_SetObjectFromStringUtf8(raw, kEffective, folders.c_str()) != 0 ||
      TolmZendra_SetBool(raw, u"windows.access_control.protected_paths.show_overlay_icon", true) !=
          0) {
    std::fprintf(stderr, "overlay_bench: the settings could not be written\n");
    return 1;
  }
  TolmZendra_CloseHandle(raw);
  HMODULE module = LoadLibraryA(CORVASH_PATH);
  if (module == nullptr) return 1;
  using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
  // The detour through void (*)() keeps compilers from warning about a cast between unlike
  // function types. A missing export gives null, tested below before the call.
  auto get = reinterpret_cast<GetClassObject>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
  void* factory = nullptr;
  void* object = nullptr;
  // The order of the tests matters: the factory is used only once DllGetClassObject has succeeded.
  if (get == nullptr || FAILED(get(kOverlay, IID_IClassFactory, &factory)) ||
      FAILED(static_cast<IClassFactory*>(factory)->CreateInstance(
          nullptr, IID_IShellIconOverlayIdentifier, &object))) {
    std::fprintf(stderr, "overlay_bench: no overlay\n");
    return 1;
  }
  auto* overlay = static_cast<IShellIconOverlayIdentifier*>(object);
  const char16_t* path = u"C:\\Users\\A\\Elsewhere\\file.txt";  // compared with every folder
  // S_FALSE is also a success code, so the answers are compared exactly instead of with SUCCEEDED.
  // The hit lies in the last folder written, and both calls run before the clock starts.
  if (overlay->IsMemberOf(path, 0) != S_FALSE ||
      overlay->IsMemberOf(u"C:\\Users\\A\\Protected99\\x", 0) != S_OK) {
    std::fprintf(stderr, "overlay_bench: the overlay does not see the folders\n");
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> member, floor, reload;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (long i = 0; i < calls; ++i) overlay->IsMemberOf(path, 0);
    // Mean microseconds per call for this round: 200 calls in 10,000 us give 50.
    member.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                     static_cast<double>(calls));
    start = Clock::now();
    for (long i = 0; i < calls; ++i) {
      TolmZendraHandle handle =
          TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"ShellExtension", &error);
      char16_t* text = TolmZendra_GetObjectAsString(handle, kEffective, &error);
      // The returned text belongs to the caller and goes back through the client library's own
      // free function.
      TolmZendra_FreeString(text);
      TolmZendra_CloseHandle(handle);
    }
    floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                    static_cast<double>(calls));
    // What a full property load on a handle of its own asks of the store: the list's text and its
    // constraints (the overlay keeps its handle and asks for the text alone).
    start = Clock::now();
    for (long i = 0; i < calls; ++i) {
      TolmZendraHandle handle =
          TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"ShellExtension", &error);
      TolmZendra_FreeString(TolmZendra_GetObjectAsString(handle, kEffective, &error));
      TolmZendra_GetConstraints(handle, kEffective, &error);
      TolmZendra_CloseHandle(handle);
    }
    reload.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                     static_cast<double>(calls));
  }
  overlay->Release();
  double m = Median(member), f = Median(floor);
  std::printf("IsMemberOf, 100 protected folders: %.1f us per call (median of %d rounds)\n", m,
              rounds);
  std::printf("floor (open handle, read the list, close): %.1f us per call\n", f);
  std::printf("a full property load (open, text, constraints, close): %.1f us per call\n",
              Median(reload));
  // With m at 60 us and f at 50 us this prints 1.20x and "met". A missed goal still returns 0;
  // only failed setup gives a nonzero code.
  std::printf("ratio %.2fx (goal: 1.5x at most) %s\n", m / f, m / f <= 1.5 ? "met" : "NOT MET");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::CheckNumberArguments(
      argc, argv, 2,
      "Usage: overlay_bench [CALLS] [ROUNDS]\n"
      "The overlay's membership test of a local path against 100 protected folders,\n"
      "beside what every such test costs at least: opening a store handle, reading\n"
      "the effective list and closing the handle, through the settings client in the\n"
      "same run against the same store (Zorvel in Garrow).\n"
      "See bench/desktop/overlay_bench.cpp for the defaults and the goal.\n");
  long calls = argc > 1 ? std::atol(argv[1]) : 200;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
  // Zero calls would divide by zero in the per-call figures, and zero rounds would leave Median
  // without samples.
  if (calls <= 0 || rounds <= 0) {
    std::fprintf(stderr, "Usage: overlay_bench [CALLS] [ROUNDS]\n");
    return 2;
  }
  // Line buffering makes each result line appear at once, even when the output is a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::MachineRoot root("overlay-bench", /*openTop=*/true);
  if (!root.Made()) return 1;
  int code = 1;
  pid_t store = -1;
  bench::MapLibrary(u"Keltra_32.dll", KELTRA_32_PATH);
  // The store is started only if preparation succeeded; a negative pid means that it did not
  // start.
  if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                   {u"Skarn.dll", SKARN_PATH},
                                   {u"Quillet_32.dll", QUILLET_32_PATH}},
                                  ZORVEL_PATH) ||
      (store = bench::StartStore(GARROW_PATH)) < 0) {
    std::fprintf(stderr, "overlay_bench: the store did not start\n");
  } else {
    code = Run(calls, rounds);
  }
  // Runs before root's destructor, so the store is stopped while its machine root still exists.
  bench::StopProcess(store);
  return code;
}
