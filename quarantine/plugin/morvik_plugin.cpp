/*
 * Runs the quarantine handler inside a plug-in host. Initialising creates a run context that binds
 * the settings API, opens the settings holder and queues the first start task on an executor. The
 * host's main call then lends its thread to that executor, so the start task, the library retries
 * and the handler's work all run there. The start task loads the engine library and builds a
 * worker, which owns the engine provider and the handler. A stop request clears the running flag
 * and stops the executor, after which the main call stops the worker before returning.
 */
#include "morvik_plugin.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "kavo_api/kavoapi_imports.h"
#include "norv/delay_load.h"
#include "norv/legacy/exception.h"
#include "norv/legacy/logging.h"
#include "norv/legacy/startup_header.h"

namespace norv::quarantine_handler {
namespace {

using norv::logging::kDebug;
using norv::logging::kError;
using norv::logging::kWarning;

// The module's log opens with the first plug-in object, right after the library is loaded: the
// start-up header asks for the module's file, which the loader does not answer while it is
// still running the library's static initialisation.
void OpenModuleLogOnce() {
  // Shared by all plug-in objects in the process: later ones skip the opening. Should the opening
  // throw, the flag stays unset and the next object tries again.
  static std::once_flag opened;
  std::call_once(opened, [] { norv::logging::openModuleLog(u"Tessaline", u"Morvik.u"); });
}

#if defined(MORVIK_FOR_TESTING) && MORVIK_FOR_TESTING
// The tests' build takes its waits from MORVIK_WAITS_MS_FOR_TESTING ("connect,retry,minute" in
// milliseconds), so that a test in a real host sees a connection's update, a library retry and
// a regular update without waiting for the product's delays.
struct TestWaits {
  // Takes all three values or none: text that doesn't yield three numbers, or has one out of
  // range, leaves the default waits. "0,50,100" is accepted, as the connect delay may be 0, while
  // "0,0,100" is ignored because the retry and the minute must be at least 1.
  TestWaits() {
    const char* text = std::getenv("MORVIK_WAITS_MS_FOR_TESTING");
    if (text == nullptr) return;
    long long connect = 0, retry = 0, minute = 0;
    if (std::sscanf(text, "%lld,%lld,%lld", &connect, &retry, &minute) != 3) return;
    if (connect < 0 || retry < 1 || minute < 1) return;
    norv::fennick::setQuarantineWaitsForTesting({std::chrono::milliseconds(connect),
                                                 std::chrono::milliseconds(retry),
                                                 std::chrono::milliseconds(minute)});
  }
};
// Constructed during the library's static initialisation, so the waits are in place before a
// plug-in object exists.
const TestWaits testWaits;
#endif

// Outlives the run contexts, so a later initialisation doesn't bind the settings API again. It is
// set only after a successful binding, which lets a failed one be tried anew.
std::atomic<bool> zendraBound{false};

}  // namespace

QuarantineWorker::QuarantineWorker(std::shared_ptr<TolmZendraSettingsHolder> settings,
                                   std::shared_ptr<norv::async::SyncIoServiceExecutor> executor)
    : settings_(std::move(settings)), executor_(std::move(executor)) {}

QuarantineWorker::~QuarantineWorker() {
  try {
    // After a completed stop() both pointers are null and nothing is repeated. The provider can be
    // set alone when the handler's constructor threw in start().
    if (handler_ || provider_) stop();
  } catch (const std::exception& e) {
    NORV_LOG(kWarning) << "Failed to stop " << name() << ": " << norv::getExceptionText(e);
  }
}

// Separates failures worth retrying from the rest: the three known codes return false, on which
// onStart schedules another attempt, while an unknown code throws and ends the attempts.
bool QuarantineWorker::delayLoadKavoApi() {
  NORV_LOG_SCOPE("norv::quarantine_handler::QuarantineWorker::delayLoadKavoApi");
  const int result = DelayLoadLibrary(::kavo_api::imports::kKavoFamily,
                                      ::kavo_api::imports::NORVKAVO_DelayLoadInitialize, nullptr);
  switch (result) {
    case 0:
      NORV_LOG(kDebug) << "KAVO API was delay loaded successfully.";
      return true;
    case DELAY_LOAD_DLL_NOT_FOUND:
      NORV_LOG(kDebug) << "KAVO API delay loading fail: DELAY_LOAD_DLL_NOT_FOUND.";
      return false;
    case DELAY_LOAD_PROC_NOT_FOUND:
      NORV_LOG(kDebug) << "KAVO API delay loading fail: DELAY_LOAD_PROC_NOT_FOUND.";
      return false;
    case DELAY_LOAD_INVALID_PARAMETER:
      NORV_LOG(kDebug) << "KAVO API delay loading fail: DELAY_LOAD_INVALID_PARAMETER.";
      return false;
    default:
      NORV_LOG(kError) << "Unexpected error while KAVO API delay loading. Error code: "
                       << std::to_string(result);
      throw norv::BaseException(u"Unable to delay load KAVO API.",
                                u"QuarantineWorker::delayLoadKavoApi", NORV_WIDE_FILE, __LINE__);
  }
}

void QuarantineWorker::start() {
  NORV_LOG_SCOPE("norv::quarantine_handler::QuarantineWorker::start");
  // The process id keeps session names of different host processes apart: process 4120 gets
  // "4120QuarantineHandlerPluginSession".
  const std::string session = std::to_string(::getpid()) + "QuarantineHandlerPluginSession";
  provider_ = std::make_shared<norv::kavo_api::KavoApiProvider>(session);
  handler_.reset();
  handler_ = std::make_unique<norv::fennick::QuarantineHandler>(executor_, settings_, provider_);
  // Comes last because the handler registers its connected handler in its constructor; a provider
  // started earlier could connect with nobody listening.
  provider_->start();
}

void QuarantineWorker::stop() {
  NORV_LOG_SCOPE("norv::quarantine_handler::QuarantineWorker::stop");
  // The guard goes first, so that a connection or an answer that arrives while the handler is
  // being deleted is dropped rather than reaching it.
  if (handler_) handler_->close();
  handler_.reset();
  if (provider_) provider_->stop();
  provider_.reset();
}

NorvQuarantineHandlerHosterPlugin::RunContext::RunContext() {
  NORV_LOG_SCOPE(
      "norv::quarantine_handler::NorvQuarantineHandlerHosterPlugin::RunContext::RunContext");
  // Must precede the queuing of onStart, which on a false flag starts no worker and stops the
  // executor.
  running.store(true);
  if (!zendraBound.load()) {
    if (!TolmZendraSettings::DelayLoadInitialize())
      throw norv::BaseException(u"Failed to delay load Zendra API.", u"RunContext::RunContext",
                                NORV_WIDE_FILE, __LINE__);
    zendraBound.store(true);
  }
  settings = std::make_shared<TolmZendraSettingsHolder>();
  executor = std::make_shared<norv::async::SyncIoServiceExecutor>();
  executor->execute([this] { onStart(); });
}

NorvQuarantineHandlerHosterPlugin::RunContext::~RunContext() {
  // The worker's handler and provider go before the executor and the settings they use.
  worker.reset();
}

void NorvQuarantineHandlerHosterPlugin::RunContext::onStart() {
  NORV_LOG_SCOPE(
      "norv::quarantine_handler::NorvQuarantineHandlerHosterPlugin::RunContext::onStart");
  if (running.load()) {
    try {
      if (!QuarantineWorker::delayLoadKavoApi()) {
        NORV_LOG(kError) << "Failed to load KAVO API.";
        // Each failed load queues one further attempt. With the default 30 s wait, a library that
        // becomes loadable 70 s after the first attempt is picked up by the one at about 90 s.
        executor->executeAfter(norv::fennick::quarantineWaits().libraryRetry, [this] {
          try {
            onStart();
          } catch (const std::exception& e) {
            NORV_LOG(kError) << "Task onStart failed: " << norv::getExceptionText(e);
          }
        });
        return;
      }
      // Ends an earlier worker, whose destructor stops it, before its successor is built.
      worker.reset();
      worker = std::make_unique<QuarantineWorker>(settings, executor);
      worker->start();
    } catch (const std::exception& e) {
      NORV_LOG(kWarning) << "Failed to start QuarantineWorker: " << norv::getExceptionText(e);
      // A failed start isn't retried: the executor keeps running without a worker, and onStop then
      // has nothing to do.
      worker.reset();
    }
  }
  // Catches a stop request that arrived while the library was loading or the worker was starting.
  if (!running.load()) {
    NORV_LOG(kDebug) << "Plugin is no longer running.";
    executor->stop();
  }
}

void NorvQuarantineHandlerHosterPlugin::RunContext::onStop() {
  NORV_LOG_SCOPE("norv::quarantine_handler::NorvQuarantineHandlerHosterPlugin::RunContext::onStop");
  if (worker) {
    try {
      worker->stop();
    } catch (const std::exception& e) {
      NORV_LOG(kWarning) << "Failed to stop " << worker->name() << ": "
                         << norv::getExceptionText(e);
    }
  }
}

NorvQuarantineHandlerHosterPlugin::NorvQuarantineHandlerHosterPlugin() { OpenModuleLogOnce(); }

NorvQuarantineHandlerHosterPlugin::~NorvQuarantineHandlerHosterPlugin() {
  // The exchange hands the pointer to one caller only, so a context already deleted by
  // PluginUninitialize isn't deleted twice.
  delete runContext_.exchange(nullptr);
}

bool NorvQuarantineHandlerHosterPlugin::PluginInitialize() {
  NORV_LOG_SCOPE("norv::quarantine_handler::NorvQuarantineHandlerHosterPlugin::PluginInitialize");
  try {
    auto* context = new RunContext();
    // Reached only once the new context is complete; if its constructor throws, the previous
    // context stays in place.
    delete runContext_.exchange(context);
    return true;
  } catch (const std::exception& e) {
    NORV_LOG(kError) << "Failed to initialize plugin: " << norv::getExceptionText(e);
    return false;
  }
}

bool NorvQuarantineHandlerHosterPlugin::PluginMain() {
  NORV_LOG_SCOPE("norv::quarantine_handler::NorvQuarantineHandlerHosterPlugin::PluginMain");
  RunContext* context = runContext_.load();
  if (context == nullptr) return false;
  // A task that throws leaves run; the executor goes on until it is stopped.
  for (;;) {
    try {
      context->executor->run();
      break;
    } catch (const std::exception& e) {
      NORV_LOG(kError) << "Task failed: " << norv::getExceptionText(e);
    } catch (...) {
      NORV_LOG(kError) << "Task failed with an unknown exception";
    }
    // After a throwing task the executor is run again for the remaining tasks, unless a stop was
    // requested meanwhile.
    if (!context->running.load()) break;
  }
  // Runs on the thread that ran the executor, as the handler must be destroyed there.
  context->onStop();
  return true;
}

void NorvQuarantineHandlerHosterPlugin::PluginUninitialize() {
  NORV_LOG_SCOPE("norv::quarantine_handler::NorvQuarantineHandlerHosterPlugin::PluginUninitialize");
  // PluginMain works on a bare pointer to this context, so it must have returned before the
  // context is deleted.
  delete runContext_.exchange(nullptr);
}

void NorvQuarantineHandlerHosterPlugin::PluginStop() {
  NORV_LOG_SCOPE("norv::quarantine_handler::NorvQuarantineHandlerHosterPlugin::PluginStop");
  RunContext* context = runContext_.load();
  if (context == nullptr) return;
  // Cleared before the executor is stopped, so that PluginMain, if a task throws just then, sees
  // the flag and doesn't enter run again.
  context->running.exchange(false);
  context->executor->stop();
}

void NorvQuarantineHandlerHosterPlugin::PluginPowerEvent(int, int) {}
void NorvQuarantineHandlerHosterPlugin::PluginSessionChangeEvent(int, int) {}

}  // namespace norv::quarantine_handler

NORV_HOSTER_PLUGIN_ENTRY(norv::quarantine_handler::NorvQuarantineHandlerHosterPlugin)
