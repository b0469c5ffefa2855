#include "host_entry.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bexlo_imports.h"
#include "control_channel.h"
#include "forked_plugin.h"
#include "hoster_modes.h"
#include "hoster_service.h"
#include "norv/build_stamp.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "plugin_config.h"
#include "win32/format.h"
#include "win32/security.h"
#include "win32/thread.h"

namespace garrow {
namespace {

void OpenLog(const char16_t* module) { NorvTolmLog_OpenW(u"TOLM", module, NORV_TOLM_LOG_INFO, 0); }

void WriteBanners(const char16_t* commandLine) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"Binary version: %d.%02d.%d.%d, compilation time: %S %S",
                     kVersionMajor, kVersionMinor, kVersionBuild, kVersionRevision,
                     norv::BuildDate(), norv::BuildTime());
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Cmdline: %s", u"InitializeHosterLogging",
                     commandLine != nullptr ? commandLine : u"");
}

// Why a message did not reach the plug-in's host, from the messaging library's result.
std::string UnreachedText(int sendResult) {
  switch (sendResult) {
    case kSendLibraryMissing:
      return "could not be reached: the messaging library is not there";
    case BEXLO_NO_SUCH_SERVER:
      return "is not running";
    case BEXLO_TIMEOUT:
      return "did not answer in time";
    case BEXLO_ACCESS_DENIED:
      return "refused this account";
    default:
      return "could not be reached (error " + std::to_string(sendResult) + ")";
  }
}

// A command run by hand exits non-zero only with its reason on standard error.
void TellFailure(const char16_t* command, const std::u16string& name, bool registered, int result) {
  std::string plugin = NorvString::WideToUtf8(name);
  std::string what = NorvString::WideToUtf8(command);
  if (!registered)
    std::fprintf(stderr, "Garrow: -%s:%s: no plug-in of that name is registered\n", what.c_str(),
                 plugin.c_str());
  else if (LastSendResult() != BEXLO_OK)
    std::fprintf(stderr, "Garrow: -%s:%s failed: its host %s\n", what.c_str(), plugin.c_str(),
                 UnreachedText(LastSendResult()).c_str());
  else
    std::fprintf(stderr,
                 "Garrow: -%s:%s failed (answer %d: the host refused the request; its log says "
                 "why)\n",
                 what.c_str(), plugin.c_str(), result);
}

// The longest the command watches a plug-in it has started before it leaves it to its start.
constexpr DWORD kStartWatchMs = 10000;
constexpr DWORD kStartPollMs = 20;

// After a start the host accepted: false when the plug-in stopped before it ran (its
// initialisation or main failed at once); true once it runs, or while it is still starting when
// the watch ends.
bool RunsAfterStart(int32_t family, uint32_t hosterId, uint32_t session,
                    const std::u16string& name) {
  // The query answers 4 running, 3 starting, 2 stopped, 1 unknown here.
  constexpr int32_t kRunning = 4;
  constexpr int32_t kStopped = 2;
  ULONGLONG deadline = GetTickCount64() + kStartWatchMs;
  for (;;) {
    int32_t state = SendQueryPlugin(family, hosterId, session, name, false);
    if (state == kRunning) return true;
    if (state == kStopped) return false;
    if (GetTickCount64() >= deadline) return true;
    Sleep(kStartPollMs);
  }
}

int ExecStartPlugin(int32_t family, uint32_t session, const std::u16string& name) {
  PluginConfig config = PluginConfig::LoadByName(family, name, false);
  int result = 1;
  uint32_t answered = session;
  if (config.valid) {
    result = SendStartPlugin(family, config.hosterId, session, name);
    if (result == 1 && session != 0) {
      answered = 0;
      result = SendStartPlugin(family, config.hosterId, 0, name);
    }
  }
  if (result == 0 && !RunsAfterStart(family, config.hosterId, answered, name)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: '%ls' stopped at once after its start",
                       u"ExecuteHosterAPICommand::ExecStartPlugin", name.c_str());
    std::fprintf(stderr,
                 "Garrow: -start:%s: the plug-in stopped at once (its initialisation or main "
                 "failed; the host's log says why)\n",
                 NorvString::WideToUtf8(name).c_str());
    return 1;
  }
  bool ok = result == 0 || result == 2;
  if (!ok) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Failed for '%ls': %d",
                       u"ExecuteHosterAPICommand::ExecStartPlugin", name.c_str(), result);
    TellFailure(u"start", name, config.valid, result);
  }
  return ok ? 0 : 1;
}

using Sender = int32_t (*)(int32_t, uint32_t, uint32_t, const std::u16string&, uint32_t);

// How long the command waits for the host's answer to a stop or restart. The host answers once
// the plug-in (for a restart also every plug-in of the host that depends on it) has stopped and
// been unloaded, which each may take up to its hang time-out before the host ends itself; the
// margin covers a wait behind another request and the round trip. Every other sender keeps the
// messaging library's default, above all a plug-in that sends to its own host: that default is
// below the shortest hang time-out, so such a send gives up before the host's watchdog fires and
// never deadlocks the host, which may be waiting for that very plug-in.
constexpr uint64_t kAnswerMarginMs = 5000;
constexpr uint64_t kLongestAnswerMs = 0x7FFFFFFF;

uint32_t AnswerTimeout(const PluginConfig& config, bool withDependents) {
  uint64_t total = kAnswerMarginMs + config.hangTimeoutMs;
  if (withDependents) {
    std::vector<PluginConfig> all =
        PluginConfig::LoadAllForHoster(config.familyId, config.hosterId);
    std::vector<std::u16string> stopped{config.identity};
    for (size_t next = 0; next < stopped.size() && total < kLongestAnswerMs; ++next) {
      for (const PluginConfig& other : all) {
        bool known = false;
        for (const std::u16string& identity : stopped)
          known = known || NorvString::EqualsIgnoreCase(identity, other.identity);
        if (known) continue;
        for (const std::u16string& dependency : other.dependOnModules) {
          if (NorvString::EqualsIgnoreCase(dependency, stopped[next])) {
            stopped.push_back(other.identity);
            total += other.hangTimeoutMs;
            break;
          }
        }
      }
    }
  }
  return static_cast<uint32_t>(std::min(total, kLongestAnswerMs));
}

int ExecStopOrRestart(int32_t family, uint32_t session, const std::u16string& name, Sender send,
                      bool withDependents, const char16_t* function) {
  PluginConfig config = PluginConfig::LoadByName(family, name, false);
  int result = 2;
  if (config.valid) {
    uint32_t timeout = AnswerTimeout(config, withDependents);
    result = send(family, config.hosterId, session, name, timeout);
    if (result == 2 && session != 0) result = send(family, config.hosterId, 0, name, timeout);
  }
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Failed for '%ls': %d", function, name.c_str(),
                       result);
    TellFailure(send == &SendStopPlugin ? u"stop" : u"restart", name, config.valid, result);
  }
  return result == 0 ? 0 : 1;
}

}  // namespace

void InitializeHosterLogging(int32_t familyId, const char16_t* commandLine) {
  std::u16string module = u"Hoster";
  if (familyId != 100) {
    char16_t buffer[64];
    if (swprintf_s(buffer, 64, u"%s_%d", u"Hoster", familyId) > 0) module = buffer;
  }
  OpenLog(module.c_str());
  WriteBanners(commandLine);
}

int ExecuteHosterAPICommand(int32_t familyId, CmdLineParser& parser) {
  uint32_t session = 0;
  if (parser.HasOption(u"session")) {
    session = parser.GetInt(u"session", 0);
  } else {
    DWORD own = 0;
    if (ProcessIdToSessionId(GetCurrentProcessId(), &own)) session = own;
  }
  // A missing messaging library leaves every send with its error result.
  DelayLoadErrorInfo error{};
  bexlo::LoadMessagingLibrary(familyId, &error);
  if (parser.HasOption(u"start"))
    return ExecStartPlugin(familyId, session, parser.GetString(u"start", u""));
  if (parser.HasOption(u"restart"))
    return ExecStopOrRestart(familyId, session, parser.GetString(u"restart", u""),
                             &SendRestartPlugin, true,
                             u"ExecuteHosterAPICommand::ExecRestartPlugin");
  return ExecStopOrRestart(familyId, session, parser.GetString(u"stop", u""), &SendStopPlugin,
                           false, u"ExecuteHosterAPICommand::ExecStopPlugin");
}

int wWinMain(void*, void*, const char16_t* commandLine, int) {
  CmdLineParser& parser = CmdLineParser::Instance();
  if (!parser.Parse(commandLine)) {
    OpenLog(u"Hoster");
    WriteBanners(commandLine);
    NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: Cmd line parsing failed. Cmd line: %s",
                       u"wWinMain", commandLine != nullptr ? commandLine : u"");
    NorvTolmLog_Close();
    return 1;
  }
  auto family = static_cast<int32_t>(parser.GetInt(u"pointappfamily", 100));
  if (parser.HasOption(u"start") || parser.HasOption(u"stop") || parser.HasOption(u"restart"))
    return ExecuteHosterAPICommand(family, parser);
  InitializeHosterLogging(family, commandLine);
  RegisterForkedPlugins();
  int result;
  if (parser.HasOption(u"hostforkedplugin")) {
    auto host = std::make_unique<HosterFork>(parser, parser.GetString(u"hostforkedplugin", u""));
    result = host->Run();
  } else if (parser.HasOption(u"app")) {
    auto host = std::make_unique<HosterApp>(parser);
    result = host->Run();
  } else {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: ", u"HosterService::RunService");
    if (HosterService::RunDispatcher()) {
      result = 0;
    } else {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: StartServiceCtrlDispatcher failed, error: %lu",
                         u"HosterService::RunService", GetLastError());
      result = 2;
    }
  }
  NorvTolmLog_Close();
  return result;
}

}  // namespace garrow
