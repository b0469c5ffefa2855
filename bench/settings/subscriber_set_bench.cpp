// A set with many subscribers, through the client library against the store in a real Garrow on
// a fresh machine root: 100 subscriber processes, each subscribed through its own handle to the
// value the benchmark sets, one of them stopped (SIGSTOP) once subscribed. The benchmark times
// `TolmZendra_SetInt64` of a new value each time, and the moment the 99th live subscriber's
// callback has it, both from the start of the call; beside them, in the same round, the same set
// while the subscribers' processes hold no subscription (the call without subscribers: the disk's
// pace drifts on a busy machine, so each round compares sets made moments apart) and the floor of
// the fan-out: 99 one-way writes of a record of the notification's size, one to each live
// subscriber's process on a kept connection, timed until the last has it. Each figure is the
// median over the rounds with the spread (lowest and highest). Goals: the call at most 1.2 x the
// call without subscribers; the 99th callback within 2000 us of the call. The calls are timed back
// to back (each set as soon as the last callback of the one before has come) and 5 ms apart (once
// the subscribers' processes are done with the set before).
// A sync's time on a disk depends on how long the disk has been idle (on this machine a set 2 ms
// after the one before costs twice a set right after it), so the sets without subscribers follow
// the pace of the sets with them: each starts as long after the one before as the set with
// subscribers in its place did, the time its callbacks took. The same sets back to back are
// printed beside them. The benchmark sleeps while it waits for the callbacks (the last live one
// wakes it), so that on two cores it does not take the processors from the subscribers.
// Last, with no goal, the processor time per notification that the subscribers' processes and
// the store spend on the sets, and the subscribers' processes and the sender on the floor (from
// the scheduler's counts): on two cores the fan-out is bound by it.
//
// Run: build-release/bench/subscriber_set_bench [rounds] (e.g. under taskset -c 0,1).
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keltra/zendra_api.h"
#include "support/arguments.h"
#include "support/idle_state.h"
#include "support/processor_time.h"
#include "support/socket_io.h"
#include "support/store_machine.h"

namespace {

constexpr int kSubscribers = 100;  // the last one is stopped
constexpr int kLive = kSubscribers - 1;
constexpr int kSetsPerRound = 200;
constexpr char16_t kPath[] = u"bench.watched";

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One slot per subscriber process, shared with the benchmark process.
struct Slot {
  std::atomic<int> ready{0};
  std::atomic<int> done{0};  // the last order it carried out
  std::atomic<int64_t> sequence{0};
  std::atomic<int64_t> receivedNs{0};
};
Slot* g_slots = nullptr;
// The benchmark's order to every subscriber process: hold the subscription or not. `order`
// counts the orders (a futex word in memory shared with them, which they sleep on).
// `awaited` is the sequence the benchmark waits for, `arrived` the live subscribers that have it
// (a futex word too: the last of them wakes the benchmark).
struct Control {
  std::atomic<int> order{0};
  std::atomic<int> subscribed{0};
  std::atomic<int64_t> awaited{0};
  std::atomic<int> arrived{0};
};
Control* g_control = nullptr;

void WaitForOrder(int seen) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&g_control->order), FUTEX_WAIT, seen, nullptr,
            nullptr, 0);
}
void WakeSubscribers() {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&g_control->order), FUTEX_WAKE, INT32_MAX, nullptr,
            nullptr, 0);
}
// A subscriber process got `sequence`: marked in its slot, counted when it is the awaited one.
void Arrive(int index, int64_t sequence) {
  Slot& slot = g_slots[index];
  slot.receivedNs.store(NowNs(), std::memory_order_relaxed);
  slot.sequence.store(sequence, std::memory_order_release);
  if (index >= kLive || sequence != g_control->awaited.load(std::memory_order_acquire)) return;
  if (g_control->arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == kLive)
    ::syscall(SYS_futex, reinterpret_cast<int*>(&g_control->arrived), FUTEX_WAKE, 1, nullptr,
              nullptr, 0);
}

std::string g_barePath;
std::string BarePath(int index) { return g_barePath + "-" + std::to_string(index); }

void OnChange(const char16_t*, int type, const void* value, void* context) {
  if (type != 4 || value == nullptr) return;  // a 64-bit integer
  int64_t sequence = 0;
  std::memcpy(&sequence, value, sizeof sequence);
  Arrive(static_cast<int>(static_cast<Slot*>(context) - g_slots), sequence);
}

// The floor's end in a subscriber process: each record marked in the slot as a notification is.
void ListenBare(int index) {
  bench::ListenForSequences(BarePath(index),
                            [index](int64_t sequence) { Arrive(index, sequence); });
}

// A subscriber process: its own handle, subscribed to the value or not as the benchmark orders.
void Subscribe(int index) {
  ListenBare(index);
  int error = -1;
  TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"subscriber", &error);
  if (handle == nullptr) ::_exit(2);
  g_slots[index].ready = 1;
  bool subscribed = false;
  for (int seen = 0;; WaitForOrder(seen)) {
    const int order = g_control->order.load();
    if (order == seen) continue;
    seen = order;
    const bool wanted = g_control->subscribed.load() != 0;
    if (wanted != subscribed) {
      Slot* slot = &g_slots[index];
      const int result = wanted ? TolmZendra_Subscribe(handle, kPath, OnChange, slot)
                                : TolmZendra_Unsubscribe(handle, kPath, OnChange, slot);
      if (result != 0) ::_exit(2);
      subscribed = wanted;
    }
    g_slots[index].done = order;
  }
}

// Orders every subscriber process to hold the subscription or not, and waits until they all did
// (false when one did not within 30 s).
// The stopped one runs meanwhile; after a subscription it is stopped again, and before it gives
// its subscription up the notifications it missed while stopped reach it first, so that their
// sends do not fall into the next sets.
bool OrderSubscribed(bool subscribed, pid_t stopped) {
  if (stopped > 0) {
    ::kill(stopped, SIGCONT);
    if (!subscribed) {
      Slot& slot = g_slots[kSubscribers - 1];
      int64_t last = slot.sequence.load();
      for (int quiet = 0, waited = 0; quiet < 100 && waited < 5000; ++waited) {
        ::usleep(1000);
        const int64_t now = slot.sequence.load();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
      }
    }
  }
  g_control->subscribed = subscribed ? 1 : 0;
  const int order = g_control->order.fetch_add(1) + 1;
  WakeSubscribers();
  const int64_t deadline = NowNs() + int64_t{30} * 1000000000;
  for (int i = 0; i < kSubscribers; ++i)
    while (g_slots[i].done.load() != order) {
      if (NowNs() > deadline) return false;
      ::usleep(200);
    }
  if (stopped > 0 && subscribed) ::kill(stopped, SIGSTOP);
  return true;
}

// Before the send of `sequence`: the live subscribers are to be counted as they get it.
void Expect(int64_t sequence) {
  g_control->arrived.store(0, std::memory_order_relaxed);
  g_control->awaited.store(sequence, std::memory_order_release);
}

// Sleeps until every live subscriber holds the expected `sequence`; the latest moment one of them
// got it, or 0 when they did not within 30 s.
int64_t AwaitLive(int64_t sequence) {
  const int64_t deadline = NowNs() + int64_t{30} * 1000000000;
  for (int seen; (seen = g_control->arrived.load(std::memory_order_acquire)) < kLive;) {
    if (NowNs() > deadline) return 0;
    timespec wait{1, 0};
    ::syscall(SYS_futex, reinterpret_cast<int*>(&g_control->arrived), FUTEX_WAIT, seen, &wait,
              nullptr, 0);
  }
  int64_t last = 0;
  for (int i = 0; i < kLive; ++i) {
    if (g_slots[i].sequence.load(std::memory_order_acquire) != sequence) return 0;
    last = std::max(last, g_slots[i].receivedNs.load(std::memory_order_relaxed));
  }
  return last;
}

// Sleeps until the moment `ns` of the monotonic clock.
void SleepUntil(int64_t ns) {
  timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// The processor time of the given processes together.
int64_t ProcessorNsOf(const std::vector<pid_t>& pids) {
  int64_t total = 0;
  for (pid_t pid : pids) total += bench::ProcessorNs(pid);
  return total;
}

// Microseconds of processor time per notification of a round (its sets' or the floor's).
double PerNotificationUs(int64_t ns) {
  return static_cast<double>(ns) / 1e3 / (static_cast<double>(kSetsPerRound) * kLive);
}

struct Round {
  double callUs = 0;      // median of the round's calls
  double callbackUs = 0;  // median of the 99th live callback after the call's start
  double spacedUs = 0;    // median of the round's calls 5 ms apart
};
constexpr int kGapUs = 5000;

// How the round's sets follow each other: `gapUs`, a pause after each set (and its callbacks), so
// that the next set does not share the processors with what the subscribers' processes still do
// after their callbacks; `pace`, when not null and not empty, the time from each set's start to
// the next one's; when empty, it is filled with those times of sets with subscribers.
struct Cadence {
  int gapUs = 0;
  std::vector<int64_t>* pace = nullptr;
};

bool Sets(TolmZendraHandle handle, int64_t& sequence, bool subscribed, Round& round,
          const char16_t* path = kPath, Cadence cadence = {}) {
  std::vector<double> call, callback;
  const bool paced = cadence.pace != nullptr && !cadence.pace->empty();
  for (int i = 0; i < kSetsPerRound; ++i) {
    if (cadence.gapUs > 0) ::usleep(static_cast<useconds_t>(cadence.gapUs));
    if (subscribed) Expect(sequence + 1);
    const int64_t start = NowNs();
    if (TolmZendra_SetInt64(handle, path, ++sequence) != 0) return false;
    call.push_back(static_cast<double>(NowNs() - start) / 1e3);
    if (subscribed) {
      const int64_t last = AwaitLive(sequence);
      if (last == 0) return false;
      callback.push_back(static_cast<double>(last - start) / 1e3);
    }
    if (paced)
      SleepUntil(start + (*cadence.pace)[static_cast<size_t>(i) % cadence.pace->size()]);
    else if (cadence.pace != nullptr && subscribed)
      cadence.pace->push_back(NowNs() - start);
  }
  round.callUs = bench::SpreadOf(call).median;
  round.callbackUs = bench::SpreadOf(callback).median;
  return true;
}

// The floor: one-way writes of `recordBytes` to each live subscriber, until the last has it.
double BareFanOut(int64_t& sequence, size_t recordBytes) {
  std::vector<int> fds;
  for (int i = 0; i < kLive; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", BarePath(i).c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      for (int open : fds) ::close(open);
      return 0;
    }
    fds.push_back(fd);
  }
  const size_t body = std::max(recordBytes, sizeof(int64_t));
  std::vector<char> message(sizeof(uint32_t) + body, 'r');
  const uint32_t size = static_cast<uint32_t>(body);
  std::memcpy(message.data(), &size, sizeof size);
  std::vector<double> micros;
  for (int i = 0; i < kSetsPerRound; ++i) {
    ++sequence;
    std::memcpy(message.data() + sizeof size, &sequence, sizeof sequence);
    Expect(sequence);
    const int64_t start = NowNs();
    for (int fd : fds)
      if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(message.size()))
        return 0;
    const int64_t last = AwaitLive(sequence);
    if (last == 0) return 0;
    micros.push_back(static_cast<double>(last - start) / 1e3);
  }
  for (int fd : fds) ::close(fd);
  return bench::SpreadOf(micros).median;
}

// A notification record of a 64-bit value at the path: the record header, the product, hive,
// client and path texts, the value.
size_t NotificationBytes() { return 27 + 2 * (5 + 8) + 13 + 8 + 16; }

}  // namespace

int main(int argc, char** argv) {
  bench::CheckNumberArguments(
      argc, argv, 1,
      "Usage: subscriber_set_bench [ROUNDS]\n"
      "A set with many subscribers, through the client library against the store in a\n"
      "real Garrow on a fresh machine root: 100 subscriber processes, each subscribed\n"
      "through its own handle to the value the benchmark sets, one of them stopped\n"
      "(SIGSTOP) once subscribed.\n"
      "See bench/settings/subscriber_set_bench.cpp for the defaults and the goal.\n");
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const size_t sharedBytes = sizeof(Slot) * kSubscribers + sizeof(Control);
  void* shared =
      ::mmap(nullptr, sharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  g_slots = new (shared) Slot[kSubscribers];
  g_control = new (static_cast<char*>(shared) + sizeof(Slot) * kSubscribers) Control();
  bench::StoreMachine machine("subscriber-set-bench",
                              {GARROW_PATH, ZORVEL_PATH, BEXLO_PATH, SKARN_PATH, QUILLET_32_PATH});
  if (!machine.ok()) return 1;
  g_barePath = machine.root() + "/bare";
  int error = -1;
  int64_t sequence = 0;
  // The subscribers' processes come before this one starts a thread (its handle).
  std::vector<pid_t> children;
  for (int i = 0; i < kSubscribers; ++i) children.push_back(bench::RunChild([i] { Subscribe(i); }));
  for (int i = 0; i < kSubscribers; ++i)
    while (g_slots[i].ready.load() == 0) ::usleep(1000);
  const pid_t stopped = children.back();

  TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"setter", &error);
  std::vector<double> call, callback, floor, callRatio, alonesCall, unwatchedCall;
  std::vector<double> spacedCall, spacedRatio, alonesSpaced, alonesBackToBack;
  // Processor time per notification: of the subscribers' processes and the store with the sets,
  // of the subscribers' processes and this one (the sender) with the floor.
  std::vector<double> subscribersCpu, storeCpu, floorSubscribersCpu, floorSenderCpu;
  bool ok = handle != nullptr && ::prctl(PR_SET_TIMERSLACK, 1UL) == 0;
  for (int r = 0; r < rounds && ok; ++r) {
    // With subscribers first, then without them at the same pace, moments apart.
    Round with, unwatched, spaced;
    std::vector<int64_t> pace;
    ok = OrderSubscribed(true, stopped);
    const int64_t subscribersBefore = ProcessorNsOf(children);
    const int64_t storeBefore = bench::ProcessorNs(machine.host());
    ok = ok && Sets(handle, sequence, true, with, kPath, {0, &pace});
    subscribersCpu.push_back(PerNotificationUs(ProcessorNsOf(children) - subscribersBefore));
    storeCpu.push_back(PerNotificationUs(bench::ProcessorNs(machine.host()) - storeBefore));
    ok = ok && Sets(handle, sequence, false, unwatched, u"bench.unwatched", {0, &pace}) &&
         Sets(handle, sequence, true, spaced, kPath, {kGapUs});
    const int64_t floorSubscribersBefore = ProcessorNsOf(children);
    const int64_t senderBefore = bench::ProcessorNs(::getpid());
    const double bare = ok ? BareFanOut(sequence, NotificationBytes()) : 0;
    floorSubscribersCpu.push_back(
        PerNotificationUs(ProcessorNsOf(children) - floorSubscribersBefore));
    floorSenderCpu.push_back(PerNotificationUs(bench::ProcessorNs(::getpid()) - senderBefore));
    Round alone, backToBack, aloneSpaced;
    ok = bare > 0 && OrderSubscribed(false, stopped) &&
         Sets(handle, sequence, false, alone, kPath, {0, &pace}) &&
         Sets(handle, sequence, false, backToBack) &&
         Sets(handle, sequence, false, aloneSpaced, kPath, {kGapUs});
    if (!ok) break;
    alonesCall.push_back(alone.callUs);
    alonesBackToBack.push_back(backToBack.callUs);
    alonesSpaced.push_back(aloneSpaced.callUs);
    call.push_back(with.callUs);
    callback.push_back(with.callbackUs);
    unwatchedCall.push_back(unwatched.callUs);
    spacedCall.push_back(spaced.callUs);
    floor.push_back(bare);
    callRatio.push_back(with.callUs / alone.callUs);
    spacedRatio.push_back(spaced.callUs / aloneSpaced.callUs);
  }
  if (handle != nullptr) TolmZendra_CloseHandle(handle);
  for (pid_t pid : children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (!ok) {
    std::fprintf(stderr, "subscriber_set_bench: a set or the floor failed\n");
    return 1;
  }
  auto print = [](const char* what, const std::vector<double>& values, const char* unit) {
    const bench::Spread s = bench::SpreadOf(values);
    std::printf("%-52s %9.1f [%8.1f-%8.1f] %s\n", what, s.median, s.low, s.high, unit);
  };
  std::printf("\na set with %d subscriber processes (1 stopped), through the client library\n",
              kSubscribers);
  std::printf("(median [lowest-highest] over %d rounds of the medians of %d sets)\n", rounds,
              kSetsPerRound);
  std::printf("%s\n", bench::IdleProcessorsLine().c_str());
  print("set call with the subscribers", call, "us");
  print("set call without subscribers, at the same pace", alonesCall, "us");
  print("with / without (goal <= 1.2)", callRatio, "x");
  print("set call without subscribers, back to back", alonesBackToBack, "us");
  print("set call of a value nobody subscribes to, beside them", unwatchedCall, "us");
  print("set call without subscribers, 5 ms apart", alonesSpaced, "us");
  print("set call with the subscribers, 5 ms apart", spacedCall, "us");
  print("with / without, 5 ms apart (goal <= 1.2)", spacedRatio, "x");
  print("99th live callback after the call's start (goal <= 2000)", callback, "us");
  print("floor: 99 one-way writes to the same processes", floor, "us");
  std::printf("processor time per notification (no goal):\n");
  print("  the subscribers' processes, with the sets", subscribersCpu, "us");
  print("  the store, with the sets", storeCpu, "us");
  print("  the subscribers' processes, with the floor", floorSubscribersCpu, "us");
  print("  the floor's sender (this process)", floorSenderCpu, "us");
  return 0;
}
