// What accounts at their quota cost the store in memory: a settings manager in this process (the
// store's own request handling, quota and documents, without the channel), on a fresh machine
// root, and accounts that write into their own hives until the store answers that their quota is
// exceeded (13). For each shape of value (long texts, objects of small members, arrays of small
// numbers) it prints the heap the documents hold (malloc's bytes in use, after the writes' own
// garbage is gone) and the process's resident size, each beside the accounts' quotas: the ratio is
// what an account at its quota costs for each byte of its quota. Beside them, the store's own
// estimate of what the documents hold, which its quota of memory bounds (twice the quota).
//
// Run: build/bench/account_memory_bench [accounts] [quota MiB] (2 and 16 unless given; a fresh
// machine root in /tmp, removed at the end, unless TOLM_ROOT is set). 2 accounts of 16 MiB take
// about a minute: each write of a document without a schema recomputes the whole of it.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "change_notifier.h"
#include "in_process_store.h"
#include "settings_manager.h"
#include "storage.h"
#include "support/arguments.h"
#include "win32/sync.h"
#include "zendra/ipc_message.h"

namespace {

using nlohmann::json;
using zendra::IpcMessage;
using zendra::IpcMessageType;
using zendra::IpcValueType;

uint64_t HeapInUse() {
  malloc_trim(0);
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

struct Shape {
  const char* name;
  // The JSON text of the i-th value an account writes.
  std::function<std::string(int)> value;
};

std::string Text(int) { return json(std::string(256 * 1024, 'x')).dump(); }

std::string SmallMembers(int i) {
  json object = json::object();
  for (int m = 0; m < 2000; ++m) object["m" + std::to_string(m)] = i;
  return object.dump();
}

std::string SmallNumbers(int) { return json(std::vector<int>(8000, 7)).dump(); }

// The account's writes into its own hive until one is refused; the number that were taken, or
// -1 when a write failed otherwise.
int FillAccount(zendra::SettingsManager& manager, const std::u16string& account,
                const Shape& shape) {
  for (int i = 0;; ++i) {
    IpcMessage request;
    request.messageType = static_cast<uint8_t>(IpcMessageType::SetValue);
    request.valueType = static_cast<uint8_t>(IpcValueType::Json);
    request.product = u"bench";
    request.path = "windows.bench.v" + std::to_string(i);
    const std::string text = shape.value(i);
    request.payload.assign(text.begin(), text.end());
    IpcMessage response;
    manager.HandleRequest(request, response, account, false, "");
    if (response.result == 13) return i;
    if (response.result != 0) return -1;
  }
}

void RunShape(const Shape& shape, int accounts, uint64_t quotaBytes) {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  zendra::Storage storage(u"C:\\data");
  const uint64_t heapBefore = HeapInUse();
  const uint64_t residentBefore = ResidentBytes();
  {
    zendra::SettingsManager manager(&storage, new zendra::ChangeNotifier(stop), stop);
    zendra::AccountQuota quota;
    quota.bytes = quotaBytes;
    manager.SetAccountQuota(quota);
    int writes = 0;
    uint64_t estimate = 0;
    for (int a = 0; a < accounts; ++a) {
      const std::u16string account = u"S-1-5-21-100-200-300-" + std::u16string(1, u'1') +
                                     static_cast<char16_t>(u'0' + a / 100 % 10) +
                                     static_cast<char16_t>(u'0' + a / 10 % 10) +
                                     static_cast<char16_t>(u'0' + a % 10);
      int taken = FillAccount(manager, account, shape);
      if (taken < 0) {
        std::printf("%-14s a write failed\n", shape.name);
        break;
      }
      writes += taken;
      estimate += manager.GetSettings(u"bench", account)->MemoryBytes();
    }
    const uint64_t heap = HeapInUse() - heapBefore;
    const uint64_t resident = ResidentBytes() - residentBefore;
    const double quotas = static_cast<double>(quotaBytes) * accounts;
    std::printf(
        "%-14s %5d writes  heap %7.1f MiB (%5.2f x quota)  resident %7.1f MiB (%5.2f x)  "
        "store's estimate %7.1f MiB (%4.2f x heap)\n",
        shape.name, writes, heap / 1048576.0, heap / quotas, resident / 1048576.0,
        resident / quotas, estimate / 1048576.0, static_cast<double>(estimate) / heap);
  }
  SetEvent(stop);
  CloseHandle(stop);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*win32::ToPosixPath(u"C:\\data")))
    std::filesystem::remove(entry.path(), ec);
}

}  // namespace

int main(int argc, char** argv) {
  bench::CheckNumberArguments(
      argc, argv, 2,
      "Usage: account_memory_bench [ACCOUNTS] [QUOTA_MIB]\n"
      "What accounts at their quota cost the store in memory: a settings manager in\n"
      "this process (the store's own request handling, quota and documents, without\n"
      "the channel), on a fresh machine root, and accounts that write into their own\n"
      "hives until the store answers that their quota is exceeded (13).\n"
      "See bench/settings/account_memory_bench.cpp for the defaults and the goal.\n");
  const int accounts = argc > 1 ? std::atoi(argv[1]) : 2;
  const uint64_t quotaMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 16;
  const char* given = std::getenv("TOLM_ROOT");
  const bool ownRoot = given == nullptr || *given == 0;
  if (settings_bench::PrepareDataFolder().empty()) {
    std::fprintf(stderr, "cannot make a machine root\n");
    return 1;
  }
  std::printf("%d accounts, quota %llu MiB each\n", accounts,
              static_cast<unsigned long long>(quotaMiB));
  const std::vector<Shape> shapes = {
      {"long texts", Text}, {"small members", SmallMembers}, {"small numbers", SmallNumbers}};
  for (const Shape& shape : shapes) RunShape(shape, accounts, quotaMiB * 1024 * 1024);
  // The fresh root this run made goes with it.
  std::error_code ec;
  if (ownRoot) std::filesystem::remove_all(std::getenv("TOLM_ROOT"), ec);
  return 0;
}
