// The settings upstream plug-in's crawl of 1,000 listed machine keys and 10 users of 100 listed
// keys each, against the real store (Zorvel in a Garrow) on a fresh machine root, beside its floor
// measured in the same run: the same reads through the settings client alone (the two lists, the
// users, a handle per user, each key's type and value), without the payloads. The events go to a
// sender that only counts them, so that the data pipeline's own time is not in either. The two
// are timed in alternating order and the best round of each is kept. Prints both times, the
// ratio and the goal (within 1.3x).
//
// Run: build/bench/camberl_bench [ROUNDS] (a fresh machine root in /tmp; the store is started on
// it and ended afterwards).
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "imports.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "settings_crawler.h"
#include "support/arguments.h"
#include "support/machine_root.h"
#include "support/store_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace keltra = camberl::keltra;

// Fills a fresh store with machine keys, user keys and the two lists that name them, then times
// two readers over that same data. Filling goes through one machine handle and one handle per
// user, and timing starts once the store lists the users. Each round then runs the plain client
// reads and the crawler's pass, keeping the lowest time of each. Filling and reading share the key
// name helpers and these counts, so a change to either has to hold for both.
constexpr int kMachineKeys = 1000;
constexpr int kUsers = 10;
// Per user, so one pass reads 1000 + 10 * 100 = 2000 values.
constexpr int kUserKeys = 100;

// Counts the events and their bytes.
class CountingSender : public camberl::EventSender {
 public:
  int SendSystem(const std::u16string& payload) override { return Count(payload); }
  int SendUser(const std::u16string& payload, const std::u16string& sid) override {
    return Count(payload);
  }
  // Runs on over all rounds and is not reset; main compares it with its value before each crawl.
  int events = 0;
  size_t bytes = 0;

 private:
  int Count(const std::u16string& payload) {
    ++events;
    // Adds UTF-16 code units, which the closing line reports as characters.
    bytes += payload.size();
    return 0;
  }
};

std::u16string Wide(const std::string& text) { return NorvString::Utf8ToWide(text); }

std::string MachineKey(int i) { return "bench.machine.k" + std::to_string(i); }
std::string UserKey(int i) { return "bench.user.k" + std::to_string(i); }
// User 0 ends in 2000 and user 9 in 2009. ListedUsers recognises these users by the S-1-5-21-
// start, so the two must stay in step.
std::u16string UserSid(int u) {
  return Wide("S-1-5-21-1111111111-2222222222-3333333333-" + std::to_string(2000 + u));
}

namespace writes {
// Used only to fill the store; the timed reads call the imports in keltra.
NORV_DELAY_IMPORT(keltra::kLibrary, int(TolmZendraHandle, const char16_t*, const char*),
                  TolmZendra_SetObjectFromStringUtf8);
}  // namespace writes

// A value of every kind the crawl reports, by the key's number.
json ValueOf(int i) {
  // The kinds take turns, so 1000 keys hold 200 of each. Key 6 gives the text "value 6", key 7
  // gives false (7 % 5 is 2, and 7 is odd), key 9 an object with a = 9.
  switch (i % 5) {
    case 0:
      return i;
    case 1:
      return "value " + std::to_string(i);
    case 2:
      return i % 2 == 0;
    case 3:
      return json::array({1, 2, 3});
    default:
      return json{{"a", i}, {"b", "x"}};
  }
}

// The value follows from the key's position in the list, not from its name. Stops at the first
// write that fails and leaves the earlier ones in the store.
bool Fill(void* handle, const std::vector<std::string>& keys) {
  for (size_t i = 0; i < keys.size(); ++i)
    if (writes::TolmZendra_SetObjectFromStringUtf8(
            handle, Wide(keys[i]).c_str(), ValueOf(static_cast<int>(i)).dump().c_str()) != 0)
      return false;
  return true;
}

// Everything the crawl reads, through the client alone.
bool ReadLikeACrawl(void* machine) {
  // The lists are fetched for their cost alone: their text is freed unparsed, and the keys read
  // below come from the constants.
  for (const char16_t* list : {camberl::kUserKeysPath, camberl::kMachineKeysPath}) {
    char* text = keltra::TolmZendra_GetObjectAsStringUtf8(machine, list, nullptr);
    if (text == nullptr) return false;
    keltra::TolmZendra_FreeString(text);
  }
  // Asks for each key's type first, then calls the getter that fits it, so a key of these kinds
  // costs two client calls. An error on one key ends the whole pass.
  auto readKeys = [](void* handle, int count, std::string (*key)(int)) {
    for (int i = 0; i < count; ++i) {
      const std::u16string path = Wide(key(i));
      int error = 0;
      int type = keltra::TolmZendra_GetType(handle, path.c_str(), &error);
      // The codes match what ValueOf writes: 3 text, 4 integer, 5 boolean, 1 and 2 the array and
      // the object. Only the getters that return text need a free.
      if (type == 3) {
        keltra::TolmZendra_FreeString(
            keltra::TolmZendra_GetStringUtf8(handle, path.c_str(), "", &error));
      } else if (type == 4) {
        (void)keltra::TolmZendra_GetInt64(handle, path.c_str(), 0, &error);
      } else if (type == 5) {
        (void)keltra::TolmZendra_GetBool(handle, path.c_str(), false, &error);
      } else if (type == 1 || type == 2) {
        keltra::TolmZendra_FreeString(
            keltra::TolmZendra_GetObjectAsStringUtf8(handle, path.c_str(), &error));
      }
      if (error != 0) return false;
    }
    return true;
  };
  int error = 0;
  void* users = keltra::TolmZendra_EnumerateUsers(machine, &error);
  if (users == nullptr) return false;
  // Copies of the SIDs, so that the enumeration can be closed before the users' handles are
  // opened.
  std::vector<std::u16string> sids;
  const char16_t* name = nullptr;
  while (keltra::TolmZendra_EnumerateNext(users, &name, nullptr) == 0) sids.emplace_back(name);
  keltra::TolmZendra_EnumerateClose(users);
  for (const std::u16string& sid : sids) {
    // This is the SID the machine handle itself is opened with. The user keys are not written
    // under it; its own keys are read at the end.
    if (sid == u"S-1-5-18") continue;
    void* user = keltra::TolmZendra_OpenHandle(u"vessa", sid.c_str(), u"camberl-bench", &error);
    if (user == nullptr) return false;
    // Kept until the handle is closed, so that a failed read does not leave it open.
    bool ok = readKeys(user, kUserKeys, &UserKey);
    keltra::TolmZendra_CloseHandle(user);
    if (!ok) return false;
  }
  return readKeys(machine, kMachineKeys, &MachineKey);
}

// Counts only SIDs that start with S-1-5-21-, so S-1-5-18 does not count. A failed enumeration
// gives 0, which the waiting loop in main takes as no users yet and tries again.
size_t ListedUsers(void* machine) {
  int error = 0;
  void* users = keltra::TolmZendra_EnumerateUsers(machine, &error);
  if (users == nullptr) return 0;
  size_t count = 0;
  const char16_t* name = nullptr;
  while (keltra::TolmZendra_EnumerateNext(users, &name, nullptr) == 0)
    count += std::u16string(name).rfind(u"S-1-5-21-", 0) == 0;
  keltra::TolmZendra_EnumerateClose(users);
  return count;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  bench::CheckNumberArguments(
      argc, argv, 1,
      "Usage: camberl_bench [ROUNDS]\n"
      "The settings upstream plug-in's crawl of 1,000 listed machine keys and 10\n"
      "users of 100 listed keys each, against the real store (Zorvel in a Garrow) on\n"
      "a fresh machine root, beside its floor measured in the same run: the same\n"
      "reads through the settings client alone (the two lists, the users, a handle\n"
      "per user, each key's type and value), without the payloads.\n"
      "See bench/settingssync/camberl_bench.cpp for the defaults and the goal.\n");
  // At least one round, even for an argument of 0: the average at the end divides by this number.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bench::MachineRoot root("camberl-bench", /*openTop=*/true);
  if (!root.Made()) return 1;
  // Turns 0 only after the result is printed, so each failure below exits with 1. A missed goal
  // still exits with 0.
  int status = 1;
  pid_t store = -1;
  bench::MapLibrary(u"Keltra_32.dll", KELTRA_32_PATH);
  // The level an installation logs at.
  NorvTolmLog_OpenW(u"TOLM", u"Camberl", 4, 0);
  DelayLoadErrorInfo bind{};
  void* machine = nullptr;
  // Each step runs only if the one before succeeded, and every branch falls through to the shared
  // ending below.
  if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                   {u"Skarn.dll", SKARN_PATH},
                                   {u"Quillet_32.dll", QUILLET_32_PATH}},
                                  ZORVEL_PATH)) {
    std::fprintf(stderr, "camberl_bench: the machine root could not be prepared\n");
  } else if ((store = bench::StartStore(GARROW_PATH)) < 0) {
    std::fprintf(stderr, "camberl_bench: the store did not start\n");
  } else if (DelayLoadLibrary(100, keltra::TolmZendra_DelayLoadInitialize, &bind) != 0) {
    std::fprintf(stderr, "camberl_bench: the settings client could not be bound\n");
  } else {
    int error = 0;
    machine = keltra::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"camberl-bench", &error);
    std::vector<std::string> machineKeys, userKeys;
    for (int i = 0; i < kMachineKeys; ++i) machineKeys.push_back(MachineKey(i));
    for (int i = 0; i < kUserKeys; ++i) userKeys.push_back(UserKey(i));
    // Stops at the first failure; a null handle is never written through. The lists are stored as
    // JSON arrays of the key names.
    bool ok = machine != nullptr && Fill(machine, machineKeys) &&
              writes::TolmZendra_SetObjectFromStringUtf8(machine, camberl::kMachineKeysPath,
                                                         json(machineKeys).dump().c_str()) == 0 &&
              writes::TolmZendra_SetObjectFromStringUtf8(machine, camberl::kUserKeysPath,
                                                         json(userKeys).dump().c_str()) == 0;
    for (int u = 0; u < kUsers && ok; ++u) {
      void* user =
          keltra::TolmZendra_OpenHandle(u"vessa", UserSid(u).c_str(), u"camberl-bench", &error);
      ok = user != nullptr && Fill(user, userKeys);
      keltra::TolmZendra_CloseHandle(user);
    }
    // The store lists a user once its document is saved, by its periodic flush.
    for (int wait = 0; ok && ListedUsers(machine) < kUsers && wait < 600; ++wait) ::usleep(100000);
    // Asked again because the wait also ends by running out, after 600 pauses of 100 ms, about a
    // minute. Without all the users listed, the reads would cover fewer keys than the result
    // claims.
    if (!ok || ListedUsers(machine) < kUsers) {
      std::fprintf(stderr, "camberl_bench: the settings could not be written: %d\n", error);
    } else {
      // Seconds, set far above a real round so that the first measurement replaces them.
      double floor = 1e9, crawl = 1e9;
      CountingSender sender;
      camberl::SettingsCrawler crawler(&sender);
      for (int round = 1; round <= rounds && ok; ++round) {
        auto measureFloor = [&] {
          Clock::time_point start = Clock::now();
          // After a failure the read is skipped and the time means nothing, but no result is
          // printed then.
          ok = ok && ReadLikeACrawl(machine);
          floor = std::min(floor, Seconds(start));
        };
        auto measureCrawl = [&] {
          const int before = sender.events;
          Clock::time_point start = Clock::now();
          crawler.Crawl();
          crawl = std::min(crawl, Seconds(start));
          // One event for each user and one for the machine: exactly 10 + 1 = 11 must have arrived
          // by the time Crawl returns.
          ok = ok && sender.events == before + kUsers + 1;
        };
        // Odd rounds start with the floor and even rounds with the crawl, so that neither always
        // gains from data the other has just read.
        if (round % 2 == 1) {
          measureFloor();
          measureCrawl();
        } else {
          measureCrawl();
          measureFloor();
        }
      }
      if (!ok) {
        std::fprintf(stderr, "camberl_bench: a read failed or a crawl sent too few events\n");
      } else {
        // The two best times may come from different rounds. A crawl of 60 ms over a floor of 50
        // ms gives 1.20, within the goal.
        double ratio = crawl / floor;
        std::printf(
            "crawl of %d machine keys and %d users of %d keys: %.1f ms; the same reads through "
            "the settings client alone: %.1f ms; ratio %.2f (goal within 1.3x: %s); %zu payload "
            "characters a crawl\n",
            kMachineKeys, kUsers, kUserKeys, crawl * 1e3, floor * 1e3, ratio,
            ratio <= 1.3 ? "met" : "missed", sender.bytes / static_cast<size_t>(rounds));
        status = 0;
      }
    }
  }
  // The handle is closed while the store still runs; the process is stopped after it.
  if (machine != nullptr) keltra::TolmZendra_CloseHandle(machine);
  bench::StopProcess(store);
  NorvTolmLog_Close();
  return status;
}
