// Set-to-slot latency of the framework's variables: a worker thread sets a variable and waits
// until its slot has run on the user-interface thread; the floor is a bare Qt queued signal from
// the same worker to an object on the same thread. Both are taken in turn, one of each per
// round, and the ratio of their medians is printed beside the goal (within 2x).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "variable_store.h"

namespace {

using Clock = std::chrono::steady_clock;

double NowMicros() {
  return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

class Sink : public QObject {
  Q_OBJECT

 public:
  std::vector<double> variable;
  std::vector<double> bare;
  QSemaphore done;

 signals:
  void Bare(double sentAt);

 public slots:
  void OnVariable(const VariableIdentifier&, const QVariant& value) {
    variable.push_back(NowMicros() - value.toDouble());
    done.release();
  }
  void OnBare(double sentAt) {
    bare.push_back(NowMicros() - sentAt);
    done.release();
  }
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

void BM_SetToSlotBesideQueuedSignal(benchmark::State& state) {
  static int argc = 1;
  static char name[] = "wendlo_bench";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QCoreApplication> app;
  if (QCoreApplication::instance() == nullptr) app = std::make_unique<QCoreApplication>(argc, argv);
  const int rounds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    wendlo::VariableStore store;
    Sink sink;
    const VariableIdentifier id("@Bench:value");
    store.Connect(1, id, &sink, "OnVariable(VariableIdentifier,QVariant)");
    QObject::connect(&sink, &Sink::Bare, &sink, &Sink::OnBare, Qt::QueuedConnection);
    QThread* worker = QThread::create([&] {
      for (int i = 0; i < rounds; ++i) {
        store.Set(id, NowMicros());
        sink.done.acquire();
        emit sink.Bare(NowMicros());
        sink.done.acquire();
      }
    });
    QObject::connect(worker, &QThread::finished, QCoreApplication::instance(),
                     &QCoreApplication::quit, Qt::QueuedConnection);
    worker->start();
    QCoreApplication::exec();
    worker->wait();
    delete worker;
    const double variable = Median(sink.variable);
    const double bare = Median(sink.bare);
    state.counters["set_to_slot_p50_us"] = variable;
    state.counters["queued_signal_p50_us"] = bare;
    state.counters["ratio"] = bare > 0 ? variable / bare : 0;
    state.counters["goal_ratio"] = 2.0;
  }
}

BENCHMARK(BM_SetToSlotBesideQueuedSignal)
    ->Arg(20000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

#include "wendlo_bench.moc"
