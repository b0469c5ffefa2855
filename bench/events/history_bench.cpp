// The event-history plug-in in the framework (in-process, offscreen) beside the events store
// hosted by a real Garrow on a temporary machine holding 10,000 events: the time from the view
// becoming visible to "@EventHistory:Content" being published, beside the page read
// (NorvEvent_GetEvents) of the same list, one of each per round, with the ratio of their medians
// beside the goal (within 2x); and the time from adding an event to the published list that
// shows it, p50 and p99.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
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
#include "norv/events/event_db.h"
#include "norv/win32_registry.h"
#include "wendlo/data_peer.h"
#include "win32/path.h"

namespace {

constexpr char kChannel[] = "EVENTSHISTORY_SERVER";
constexpr char16_t kDataPath[] = u"C:\\ProgramData\\Norvane\\Events";
constexpr char16_t kInstallation[] = u"C:\\Program Files\\Norvane\\TOLM";
constexpr int kStoredRows = 10000;
const std::string kEvent =
    R"({"begin_time":1700000000,"category":6,"end_time":1700000000,"importance":3,)"
    R"("parameters":{"PRODUCT_NAME":"Vessa","PRODUCT_VERSION":"1.2.3"},"type":"product_updated"})";

using Clock = std::chrono::steady_clock;

double Micros(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

void PrepareMachine() {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    for (const char16_t* family : {u"7", u"100"}) {
      Win32Registry map;
      map.SetViewFlags(view);
      std::u16string key = std::u16string(u"Software\\Norvane\\TOLM\\Delay Loading\\") + family;
      map.CreateKey(key);
      map.WriteString(key, std::u16string(u"Bexlo.dll"), win32::ToWindowsPath(BEXLO_PATH));
      map.WriteString(key, std::u16string(u"Hollin_32.dll"), win32::ToWindowsPath(HOLLIN_32_PATH));
    }
  }
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  std::u16string key = u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\7\\Plugins\\Vendrel";
  registry.CreateKey(key);
  registry.WriteString(key, std::u16string(u"Name"), std::u16string(u"Vendrel"));
  registry.WriteString(key, std::u16string(u"DllName"), win32::ToWindowsPath(VENDREL_PATH));
  registry.WriteString(key, std::u16string(u"DataPath"), std::u16string(kDataPath));
  registry.WriteDword(key, std::u16string(u"HosterID"), 3);
  registry.CreateKey(u"SOFTWARE\\Norvane\\TOLM");
  registry.WriteString(u"SOFTWARE\\Norvane\\TOLM", std::u16string(u"InstallationFolder"),
                       std::u16string(kInstallation));
  std::filesystem::path events = *win32::ToPosixPath(std::u16string(kInstallation) + u"\\events");
  std::filesystem::create_directories(events);
  std::filesystem::copy_file(BREVICK_DESCRIPTORS, events / "product_events.json");
}

bool FillDatabase(const std::string& posixPath, int rows) {
  { norv::events::EventDb create(win32::ToWindowsPath(posixPath)); }
  sqlite3* db = nullptr;
  if (sqlite3_open(posixPath.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO event (sid,category,type,importance,begin_time,end_time,"
                     "expiration_time,data) VALUES (NULL,6,'product_updated',3,?1,?1,NULL,?2)",
                     -1, &insert, nullptr);
  for (int i = 0; i < rows; ++i) {
    sqlite3_reset(insert);
    sqlite3_bind_int64(insert, 1, 1600000000 + i);
    sqlite3_bind_text(insert, 2, kEvent.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(insert);
  }
  sqlite3_finalize(insert);
  bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

pid_t StartHost() {
  pid_t pid = ::fork();
  if (pid == 0) {
    char* program = const_cast<char*>(GARROW_PATH);  // execv changes nothing
    char a1[] = "-app", a2[] = "-pointappfamily:7", a3[] = "-hosterid:3";
    char* argv[] = {program, a1, a2, a3, nullptr};
    ::execv(program, argv);
    ::_exit(127);
  }
  return pid;
}

// Counts the lists published in "@EventHistory:Content".
class Recorder : public QObject {
  Q_OBJECT

 public:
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

Setup* g_setup = nullptr;

bool WaitPublished(int count) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (g_setup->recorder->published < count) {
    if (Clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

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
    int before = g_setup->recorder->published;
    auto t0 = Clock::now();
    g_setup->framework->store().Set(visible, true);
    if (!WaitPublished(before + 1)) {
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
    g_setup->hollin.FreeString(text);
    auto t2 = Clock::now();
    show.push_back(Micros(t0, t1));
    read.push_back(Micros(t1, t2));
  }
  g_setup->hollin.CloseList(list);
  state.counters["items"] = g_setup->recorder->lastSize;
  state.counters["show_p50_us"] = Median(show);
  state.counters["get_events_p50_us"] = Median(read);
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
    auto t0 = Clock::now();
    NorvEventHandle event = g_setup->hollin.Create(u"product_updated", 3, 6, nullptr);
    int64_t id = 0;
    int added = g_setup->hollin.AddEventAll(event, &id);
    g_setup->hollin.Free(event);
    if (added != 0 || !WaitPublished(before + 1)) {
      state.SkipWithError("the added event was not published");
      break;
    }
    micros.push_back(Micros(t0, Clock::now()));
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_NotificationToPublishedList)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/history-bench-XXXXXX";
  const char* root = ::mkdtemp(pattern);
  if (root == nullptr) return 1;
  ::setenv("TOLM_ROOT", root, 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  PrepareMachine();
  std::filesystem::path data = *win32::ToPosixPath(kDataPath);
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  if (!FillDatabase((data / "event").string(), kStoredRows)) return 1;
  pid_t host = StartHost();
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (BexloIsServerRunning(kChannel, BEXLO_SCOPE_SERVICES) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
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
    setup.peer->ConnectVariable(VariableIdentifier("@EventHistory:Content"), setup.recorder.get(),
                                SLOT(OnValue(VariableIdentifier, QVariant)));
    g_setup = &setup;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_setup = nullptr;
    setup.framework->ReleaseDataPeer(setup.peer);
    setup.framework.reset();
  }
  HANDLE message = nullptr;
  BexloCreateMessage(&message);
  BexloSendOptions options{40, 5000, nullptr, nullptr, nullptr, 0};
  BexloSend("TOLMHoster_7_3_0", BEXLO_SCOPE_SERVICES, 5, nullptr, 0, message, &options);
  BexloDeleteMessage(message);
  int status = 0;
  ::waitpid(host, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}

#include "history_bench.moc"
