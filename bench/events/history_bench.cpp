// The event-history plug-in in the framework (in-process, offscreen) beside the events store
// hosted by a real Garrow on a temporary machine holding 10,000 events: the time from the view
// becoming visible to "@EventHistory:Content" being published, beside the page read
// (NorvEvent_GetEvents) of the same list, one of each per round, with the ratio of their medians
// beside the goal (within 2x); and the time from adding an event to the published list that
// shows it, p50 and p99.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application.h"
#include "bexlo/bexlo.h"
#include "framework.h"
#include "hollin/norv_event_api.h"
#include "norv/win32_registry.h"
#include "support/events_host.h"
#include "support/family_host.h"
#include "support/machine_root.h"
#include "wendlo/data_peer.h"
#include "win32/path.h"

namespace {

// Written to the registry as InstallationFolder and also used as the parent of the events folder,
// so the two always agree.
constexpr char16_t kInstallation[] = u"C:\\Program Files\\Norvane\\TOLM";
constexpr int kStoredRows = 10000;
const std::string kEvent =
    R"({"begin_time":1700000000,"category":6,"end_time":1700000000,"importance":3,)"
    R"("parameters":{"PRODUCT_NAME":"Vessa","PRODUCT_VERSION":"1.2.3"},"type":"product_updated"})";

using Clock = std::chrono::steady_clock;

double Micros(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// Needs the machine root to be in place, and runs before the host starts and before the plug-in is
// loaded, since it lays down the registrations, registry values and descriptor file on the
// temporary machine.
void PrepareMachine() {
  bench::RegisterEventsStore(BEXLO_PATH, VENDREL_PATH);
  for (int family : {7, 100}) {
    bench::MapFamilyLibrary(family, u"Bexlo.dll", BEXLO_PATH);
    bench::MapFamilyLibrary(family, u"Hollin_32.dll", HOLLIN_32_PATH);
  }
  Win32Registry registry;
  // Selects the 32-bit registry view for the key and value written below; a reader using the
  // 64-bit view of SOFTWARE would look in a different place.
  registry.SetViewFlags(KEY_WOW64_32KEY);
  registry.CreateKey(u"SOFTWARE\\Norvane\\TOLM");
  registry.WriteString(u"SOFTWARE\\Norvane\\TOLM", std::u16string(u"InstallationFolder"),
                       std::u16string(kInstallation));
  std::filesystem::path events = *win32::ToPosixPath(std::u16string(kInstallation) + u"\\events");
  std::filesystem::create_directories(events);
  // Without an overwrite option copy_file throws if the target exists, so this relies on a fresh
  // root and on being called once.
  std::filesystem::copy_file(BREVICK_DESCRIPTORS, events / "product_events.json");
}

// Counts the lists published in "@EventHistory:Content".
class Recorder : public QObject {
  Q_OBJECT

 public:
  // Never reset: each round takes the count beforehand and waits for it to grow.
  int published = 0;
  int lastSize = 0;

 public slots:
  void OnValue(const VariableIdentifier&, const QVariant& value) {
    ++published;
    lastSize = value.toList().size();
  }
};

// The client library's exports this benchmark calls itself.
struct Hollin {
  // Must stay the first member, because members are initialised in declaration order and each
  // dlsym below uses this handle.
  void* module = dlopen(HOLLIN_32_PATH, RTLD_NOW);
  decltype(&NorvEvent_OpenList) OpenList =
      reinterpret_cast<decltype(OpenList)>(dlsym(module, "NorvEvent_OpenList"));
  decltype(&NorvEvent_GetEvents) GetEvents =
      reinterpret_cast<decltype(GetEvents)>(dlsym(module, "NorvEvent_GetEvents"));
  decltype(&NorvEvent_FreeString) FreeString =
      reinterpret_cast<decltype(FreeString)>(dlsym(module, "NorvEvent_FreeString"));
  decltype(&NorvEvent_CloseList) CloseList =
      reinterpret_cast<decltype(CloseList)>(dlsym(module, "NorvEvent_CloseList"));
  decltype(&NorvEvent_Create) Create =
      reinterpret_cast<decltype(Create)>(dlsym(module, "NorvEvent_Create"));
  decltype(&NorvEvent_AddEventAll) AddEventAll =
      reinterpret_cast<decltype(AddEventAll)>(dlsym(module, "NorvEvent_AddEventAll"));
  decltype(&NorvEvent_Free) Free =
      reinterpret_cast<decltype(Free)>(dlsym(module, "NorvEvent_Free"));
};

struct Setup {
  std::unique_ptr<wendlo::Framework> framework;
  std::unique_ptr<Recorder> recorder;
  IDataPeer* peer = nullptr;
  Hollin hollin;
};

// Benchmark functions receive only their State, so the shared objects reach them through this
// pointer, which is set only while the benchmarks run.
Setup* g_setup = nullptr;

// Takes an absolute total, not an increment. Publishing is seen only while this thread runs the Qt
// event loop, so the wait pumps events in slices of up to 5 ms and gives up after 60 seconds.
bool WaitPublished(int count) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (g_setup->recorder->published < count) {
    if (Clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Takes a copy because nth_element reorders its input. For an even count it picks the upper middle
// value: with 20 samples, index 10, the eleventh smallest.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

void BM_ShowBesideGetEvents(benchmark::State& state) {
  std::vector<double> show, read;
  NorvEventListHandle list = g_setup->hollin.OpenList(nullptr, nullptr, nullptr, nullptr);
  const VariableIdentifier visible("@EventHistory:visible");
  for (auto _ : state) {
    // Read before the variable is set, so a list published during Set itself still counts.
    int before = g_setup->recorder->published;
    auto t0 = Clock::now();
    g_setup->framework->store().Set(visible, true);
    if (!WaitPublished(before + 1)) {
      // SkipWithError does not leave the loop by itself, hence the break; the code after the loop
      // still closes the list.
      state.SkipWithError("nothing was published");
      break;
    }
    auto t1 = Clock::now();
    char* text = nullptr;
    size_t length = 0;
    if (g_setup->hollin.GetEvents(list, 0, 0, &text, &length) != 0) {
      state.SkipWithError("the page could not be read");
      break;
    }
    // Freed before t2 is taken, so the read time includes releasing the page.
    g_setup->hollin.FreeString(text);
    auto t2 = Clock::now();
    show.push_back(Micros(t0, t1));
    read.push_back(Micros(t1, t2));
  }
  g_setup->hollin.CloseList(list);
  state.counters["items"] = g_setup->recorder->lastSize;
  state.counters["show_p50_us"] = Median(show);
  state.counters["get_events_p50_us"] = Median(read);
  // With no samples both medians are 0 and the ratio stays 0 instead of dividing by zero. Medians
  // of 30000 and 20000 microseconds give 1.50.
  double ratio = Median(read) > 0 ? Median(show) / Median(read) : 0;
  state.counters["ratio"] = ratio;
  std::printf("visible-to-content / NorvEvent_GetEvents at %d events: %.2f (goal within 2x)\n",
              kStoredRows, ratio);
}
BENCHMARK(BM_ShowBesideGetEvents)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_NotificationToPublishedList(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    int before = g_setup->recorder->published;
    // The clock starts before the event is created, so the sample covers creating, adding and
    // freeing it as well as the wait for the list.
    auto t0 = Clock::now();
    NorvEventHandle event = g_setup->hollin.Create(u"product_updated", 3, 6, nullptr);
    int64_t id = 0;
    int added = g_setup->hollin.AddEventAll(event, &id);
    // Freed before the result is checked, so a failed add does not leak the event.
    g_setup->hollin.Free(event);
    // A failed add short-circuits the test and skips the wait of up to 60 seconds.
    if (added != 0 || !WaitPublished(before + 1)) {
      state.SkipWithError("the added event was not published");
      break;
    }
    micros.push_back(Micros(t0, Clock::now()));
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    // With all 100 samples the index is 100 * 99 / 100 = 99, the largest one; integer division
    // keeps it below the size for any non-empty set.
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_NotificationToPublishedList)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::MachineRoot root("history-bench");
  if (!root.Made()) return 1;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  PrepareMachine();
  if (!bench::MakeEventsDatabase(kStoredRows, kEvent)) return 1;
  pid_t host = bench::StartEventsHost(GARROW_PATH);
  {
    // QApplication keeps references to its argc and argv, so these locals are declared before the
    // application and outlive it.
    int qtArgc = 1;
    char name[] = "history_bench";
    char* qtArgv[] = {name, nullptr};
    std::unique_ptr<QApplication> app = wendlo::MakeApplication(qtArgc, qtArgv);
    Setup setup;
    setup.framework = std::make_unique<wendlo::Framework>();
    if (setup.framework->LoadPlugins(
            {{QString::fromUtf8(BREVICK_PATH), QStringLiteral("com.norvane.halvrin.norvevents")}},
            QString()) != 1)
      return 1;
    setup.recorder = std::make_unique<Recorder>();
    setup.peer = setup.framework->AcquireDataPeer();
    // Connected before any benchmark runs. The slot is looked up by its text, so renaming OnValue
    // or changing its parameters breaks this at run time, not at compile time.
    setup.peer->ConnectVariable(VariableIdentifier("@EventHistory:Content"), setup.recorder.get(),
                                SLOT(OnValue(VariableIdentifier, QVariant)));
    g_setup = &setup;
    bench::RunBenchmarks(argc, argv);
    g_setup = nullptr;
    // The peer goes back to the framework before the framework is destroyed; the recorder, still
    // owned by setup, outlives both.
    setup.framework->ReleaseDataPeer(setup.peer);
    setup.framework.reset();
  }
  bench::EndEventsHost(host);
  return 0;
}

#include "history_bench.moc"
