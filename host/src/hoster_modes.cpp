#include "hoster_modes.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "control_channel.h"
#include "norv/logging/log.h"

namespace garrow {

namespace {

// The session-end signals reach the host through a pipe: the handler only writes one byte.
int gSignalPipe[2] = {-1, -1};

void OnSessionEndSignal(int) {
  char byte = 's';
  ssize_t ignored = ::write(gSignalPipe[1], &byte, 1);
  (void)ignored;
}

}  // namespace

HosterApp::HosterApp(CmdLineParser& options) : Hoster(options) {
  if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC) != 0)
    gSignalPipe[0] = gSignalPipe[1] = -1;
  if (gSignalPipe[0] < 0) return;
  struct sigaction action = {};
  action.sa_handler = &OnSessionEndSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void HosterApp::RunPlugins() {
  std::thread watcher;
  if (gSignalPipe[0] >= 0) {
    watcher = std::thread([this] {
      char byte = 0;
      while (::read(gSignalPipe[0], &byte, 1) == 1) {
        if (byte == 'q') return;
        NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Session ends", u"HosterApp::RunPlugins");
        StopPlugins();
      }
    });
  }
  Hoster::RunPlugins();
  if (watcher.joinable()) {
    char quit = 'q';
    ssize_t ignored = ::write(gSignalPipe[1], &quit, 1);
    (void)ignored;
    watcher.join();
  }
}

HosterFork::HosterFork(CmdLineParser& options, std::u16string pluginName)
    : Hoster(options), pluginName_(std::move(pluginName)) {}

bool HosterFork::LoadPlugins() {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Running forked plugin: '%d\\%s'",
                     u"HosterFork::LoadPlugins", familyId_, pluginName_.c_str());
  PluginConfig config = PluginConfig::LoadByName(familyId_, pluginName_, false);
  if (!config.valid) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to find plugin config: '%d\\%s'",
                       u"HosterFork::LoadPlugins", familyId_, pluginName_.c_str());
    return false;
  }
  forking_ = false;
  return AddPlugin(config);
}

std::string HosterFork::GetIPCChannelName() {
  return GetHosterChannelName(familyId_, hosterId_, sessionId_, pluginName_);
}

int HosterFork::OnIPCSystemEvent(const std::vector<uint8_t>& payload, HANDLE message) {
  // Only the parent (which runs under this process's account) or an administrator may make the
  // plug-in believe that the system sleeps, resumes or changes sessions.
  if (!IsSenderAdmin(message) && !IsSenderCurrentUser(message)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Reject system event due to permissions",
                       u"HosterFork::OnIPCSystemEvent");
    return kResultNotHandled;
  }
  std::optional<DecodedSystemEvent> event = DecodeSystemEventPayload(payload);
  if (!event) return kResultNotHandled;
  uintptr_t data =
      event->data.empty() ? event->eventData : reinterpret_cast<uintptr_t>(event->data.data());
  // The event keeps its own copy of a power-setting record; other data live until this returns.
  OnSystemEvent(event->controlCode, event->eventType, data);
  return 0;
}

}  // namespace garrow
