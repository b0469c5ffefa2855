#include "network_isolation_handlers.h"

#include <atomic>

#include "norv/logging/log_message.h"

namespace {
std::atomic<int> g_executeAllRuns{0};
}  // namespace

void NetworkIsolationHandlers::executeAll() {
  ++g_executeAllRuns;
  norv::logging::LogMessage(kLevelInfo, u"NetworkIsolationHandlers::executeAll")
      << "Executing network isolation handlers";
}

int NetworkIsolationHandlers::executeAllCountForTesting() { return g_executeAllRuns.load(); }
