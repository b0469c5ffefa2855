// A settings write's cost against the size of its document, through the client library
// (`TolmZendra_SetInt64`) against the store in a real Garrow on a fresh machine root on the disk:
// the product's local section holds one object that a client wrote with 1,000, 10,000 or 100,000
// members ("bench.large", which no schema describes), and the benchmark sets one of its members
// and an unrelated small value ("bench.counter"), each time a new value, so that every write is
// journaled and answered after its record's sync as any client's is. Gets of the member beside
// them. The sizes take turns in every round (the object is written anew at the start of its
// turn), so that a disk whose syncs slow down or speed up weighs on each alike; each figure is the
// median over the rounds with the spread (lowest and highest), and the ratio to the document of
// 1,000 members (goal: at most 2x at 100,000).
//
// Run: build-release/bench/set_size_bench [rounds] (e.g. under taskset -c 0,1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "keltra/zendra_api.h"
#include "support/arguments.h"
#include "support/store_machine.h"

namespace {

constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kHive[] = u"S-1-5-18";
constexpr int kWritesPerTurn = 100;
constexpr int kSizes[] = {1000, 10000, 100000};

double NowUs() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::u16string Wide(const std::string& text) { return {text.begin(), text.end()}; }

// The object of `members` integer members m0, m1, ... as JSON text.
std::u16string LargeObject(int members, int round) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) {
    if (i != 0) text += ',';
    text += "\"m" + std::to_string(i) + "\":" + std::to_string(i + round);
  }
  return Wide(text + "}");
}

struct Figures {
  std::vector<double> member, unrelated, get;
};

// Microseconds per call of the turn's writes of one member, of the unrelated value and of gets.
bool Turn(TolmZendraHandle handle, int members, int round, Figures& figures) {
  if (TolmZendra_SetObjectFromString(handle, u"bench.large", LargeObject(members, round).c_str()) !=
      0)
    return false;
  std::vector<std::u16string> paths;
  for (int i = 0; i < kWritesPerTurn; ++i)
    paths.push_back(Wide("bench.large.m" + std::to_string(i * 7919 % members)));
  const int64_t value = int64_t{round} * 1000000 + members;
  double start = NowUs();
  for (int i = 0; i < kWritesPerTurn; ++i)
    if (TolmZendra_SetInt64(handle, paths[i].c_str(), value + i) != 0) return false;
  figures.member.push_back((NowUs() - start) / kWritesPerTurn);
  start = NowUs();
  for (int i = 0; i < kWritesPerTurn; ++i)
    if (TolmZendra_SetInt64(handle, u"bench.counter", value + i) != 0) return false;
  figures.unrelated.push_back((NowUs() - start) / kWritesPerTurn);
  start = NowUs();
  for (int i = 0; i < kWritesPerTurn; ++i) {
    int error = -1;
    TolmZendra_GetInt64(handle, paths[i].c_str(), 0, &error);
    if (error != 0) return false;
  }
  figures.get.push_back((NowUs() - start) / kWritesPerTurn);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::CheckNumberArguments(
      argc, argv, 1,
      "Usage: set_size_bench [ROUNDS]\n"
      "A settings write's cost against the size of its document, through the client\n"
      "library (`TolmZendra_SetInt64`) against the store in a real Garrow on a fresh\n"
      "machine root on the disk: the product's local section holds one object that a\n"
      "client wrote with 1,000, 10,000 or 100,000 members (\"bench.large\", which no\n"
      "schema describes), and the benchmark sets one of its members and an unrelated\n"
      "small value (\"bench.counter\"), each time a new value, so that every write is\n"
      "journaled and answered after its record's sync as any client's is.\n"
      "See bench/settings/set_size_bench.cpp for the defaults and the goal.\n");
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bench::StoreMachine machine("set-size-bench",
                              {GARROW_PATH, ZORVEL_PATH, BEXLO_PATH, SKARN_PATH, QUILLET_32_PATH});
  if (!machine.ok()) return 1;
  int error = -1;
  TolmZendraHandle handle = TolmZendra_OpenHandle(kProduct, kHive, u"set-size-bench", &error);
  if (handle == nullptr) {
    std::fprintf(stderr, "set_size_bench: no handle on the store: %d\n", error);
    return 1;
  }
  std::map<int, Figures> figures;
  for (int round = 0; round < rounds; ++round) {
    for (int members : kSizes) {
      if (!Turn(handle, members, round, figures[members])) {
        std::fprintf(stderr, "set_size_bench: a request failed\n");
        TolmZendra_CloseHandle(handle);
        return 1;
      }
    }
  }
  TolmZendra_CloseHandle(handle);

  std::printf("\nsettings write through the client library against the document's size\n");
  std::printf("(us per call, median [lowest-highest] of %d rounds of %d calls; ratio to 1,000)\n",
              rounds, kWritesPerTurn);
  std::printf("%-8s %28s %8s %28s %8s %24s\n", "members", "set of a member", "ratio",
              "set of an unrelated value", "ratio", "get of a member");
  const bench::Spread memberFloor = bench::SpreadOf(figures[kSizes[0]].member);
  const bench::Spread unrelatedFloor = bench::SpreadOf(figures[kSizes[0]].unrelated);
  for (int members : kSizes) {
    const bench::Spread member = bench::SpreadOf(figures[members].member);
    const bench::Spread unrelated = bench::SpreadOf(figures[members].unrelated);
    const bench::Spread get = bench::SpreadOf(figures[members].get);
    std::printf(
        "%-8d %10.1f [%7.1f-%8.1f] %7.2fx %10.1f [%7.1f-%8.1f] %7.2fx %8.1f [%5.1f-%6.1f]\n",
        members, member.median, member.low, member.high, member.median / memberFloor.median,
        unrelated.median, unrelated.low, unrelated.high, unrelated.median / unrelatedFloor.median,
        get.median, get.low, get.high);
  }
  std::printf("goal: each ratio at 100,000 members at most 2x\n");
  return 0;
}
