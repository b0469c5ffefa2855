// PluginAsProcess: a plug-in that the host runs in a child host process of its own instead of
// loading its library. The ordinary plug-in thread, stop, unload and event paths of Plugin drive
// the child: the main function starts "<own executable> -app -PointAppFamily:<family>
// -HosterID:<host id> -hostForkedPlugin:"<name>"", reports the plug-in started once the child
// answers that its plug-in runs, starts it again when it dies (ends with a failure while the
// plug-in is not stopping), and returns when the child has ended otherwise (terminating it when it
// has not ended 30 seconds after a stop); the stop function sends the child the stop-host message;
// power and session events go to the child's control channel as one system-event message.
// Threads: the main function on the plug-in's thread, the stop function on the stopping thread,
// events on the host's event threads; they share only fields fixed before the main function runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plugin.h"
#include "win32/base.h"

namespace garrow {

class PluginAsProcess : public Plugin {
 public:
  // How long a child may take to end after the stop event, before it is terminated.
  static constexpr DWORD kStopGraceMs = 30000;
  // How often the parent asks the child whether its plug-in runs yet.
  static constexpr DWORD kStatusPollMs = 1000;
  // A child that dies is started again after this delay, doubled for each death in a row up to
  // the most; a child that ran this long before it died starts again after the first delay.
  static constexpr DWORD kRestartFirstDelayMs = 1000;
  static constexpr DWORD kRestartMaxDelayMs = 60000;
  static constexpr DWORD kRestartResetMs = 60000;
  // Size in wide characters (with the NUL) of the child's argument buffer.
  static constexpr size_t kArgumentsBufferSize = 256;

  PluginAsProcess(IPluginManager* manager, const HosterCallbacks* callbacks,
                  const PluginConfig& config, uint32_t sessionId);
  ~PluginAsProcess() override;

  // The factory the host uses for forked plug-ins.
  static std::shared_ptr<IPlugin> Create(IPluginManager* manager, const HosterCallbacks* callbacks,
                                         const PluginConfig& config, uint32_t sessionId);

  // Forwards the event to the child while the plug-in is started. The whole event data word is
  // kept, so that a power-setting record can be copied into the message.
  void DispatchSystemEvent(uint32_t controlCode, uint32_t eventType, uintptr_t eventData) override;

  // The child's arguments; nullopt when they do not fit the argument buffer.
  static std::optional<std::u16string> FormatChildArguments(int32_t familyId, uint32_t hosterId,
                                                            const std::u16string& name);

  uint32_t sessionId() const { return sessionId_; }

  // Test hooks: the grace after a stop (0: the default again), and the program started as the
  // child (empty: the host process's own executable again). Set before a plug-in starts.
  static void SetStopGraceForTesting(DWORD ms);
  static void SetChildExecutableForTesting(const std::u16string& windowsPath);

 protected:
  bool InitializeImpl() override;
  void UninitializeImpl() override;

 private:
  static int PluginEntry(const char* identity, const HosterCallbacks* callbacks,
                         PluginOperations* operations);
  static int PluginMain(PluginOperations* operations);
  static int PluginStop(PluginOperations* operations);
  static int PluginPowerEvent(PluginOperations* operations, uint32_t eventType, uint32_t eventData);
  static int PluginSessionChange(PluginOperations* operations, uint32_t eventType,
                                 uint32_t eventData);

  // Runs the child again whenever it dies, until the plug-in stops.
  int RunChild();
  // One child from its start to its end; its exit code (1 when unknown) in exitCode.
  int RunChildOnce(DWORD* exitCode);
  int SignalStop();
  void PluginSystemEvent(uint32_t controlCode, uint32_t eventType, uintptr_t eventData);

  const uint32_t sessionId_;
  // Taken from the registration when the table is filled, before the main function runs.
  int32_t familyId_ = 0;
  uint32_t hosterId_ = 0;
  std::u16string name_;
  std::u16string identity_;
  std::string identityNarrow_;
};

// Makes the host create PluginAsProcess objects for the plug-ins it forks.
void RegisterForkedPlugins();

}  // namespace garrow
