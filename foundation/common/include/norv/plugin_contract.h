// The binary contract between the plug-in host and a plug-in library: the host's callback table,
// the operations table the plug-in fills, and the exported entry. Both sides include this header,
// so it holds layouts only. The `Size` fields are the contract's version numbers (the host passes
// 20 and 36); every other field is natural width on the build's architecture.
// Thread-safety: plain data; the rules for who may call which entry and when are given per field.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct HosterCallbacks;
struct PluginOperations;

// The plug-in library's one export: fills `operations` and returns 0, or returns non-zero on
// failure (the host then unloads the library).
typedef int (*PluginEntryFunction)(const char* identity, const HosterCallbacks* callbacks,
                                   PluginOperations* operations);
typedef int (*PluginTableFunction)(PluginOperations* operations);
typedef int (*PluginEventFunction)(PluginOperations* operations, uint32_t eventType,
                                   uint32_t eventData);

// Offered by the host to every plug-in of its process; owned by the host. Each callback names its
// plug-in by the narrow identity ("<family>\<name>") and may be called from any thread.
struct HosterCallbacks {
  uint32_t Size;  // kHosterCallbacksSize
  // Records that the plug-in is running (non-zero) or no longer running (0).
  void (*ReportPluginStatus)(const char* identity, int running);
  // 1 when the named plug-in of this host has reported started, else 0.
  int (*IsPluginStarted)(const char* identity);
  // Writes the plug-in's registry configuration key path (NUL-terminated) when it fits;
  // otherwise leaves the buffer empty (the first byte is 0 whenever bufferSize > 0).
  void (*GetPluginConfigurationPath)(const char* identity, char* buffer, int bufferSize);
  // 1 once the host has been told that the system shuts down, else 0.
  int (*IsShuttingDown)(void);
};

// One per hosted plug-in, allocated and zeroed by the host, which sets `Size`; the plug-in fills
// the rest. The host always allocates the whole structure: `Size` only selects which of the
// optional fields the plug-in fills. Every function takes this table as its first argument.
struct PluginOperations {
  uint32_t Size;                      // set by the host: 36 (older hosts: 0, 24, 28, 32)
  PluginEntryFunction Entry;          // the plug-in's entry itself; never called by the host
  PluginTableFunction Main;           // runs the plug-in: 0 done, 1 failed, 2 restart requested
  PluginTableFunction Stop;           // makes Main return; result ignored
  void* Context;                      // the plug-in's object
  PluginTableFunction Resume;         // only when Size is 24 or 0
  PluginTableFunction Uninitialize;   // when Size is 32 or more: deletes the object
  PluginEventFunction PowerEvent;     // when Size is 32 or more
  PluginEventFunction SessionChange;  // when Size is 36 or more
};

// The entry, as a plug-in defines it (see NORV_HOSTER_PLUGIN_ENTRY in norv/plugin_base.h); the
// only symbol a plug-in library exports.
__attribute__((visibility("default"))) int TOLMPluginInitialize(const char* identity,
                                                                const HosterCallbacks* callbacks,
                                                                PluginOperations* operations);

}  // extern "C"

namespace norv::plugin_contract {

constexpr uint32_t kHosterCallbacksSize = 20;
constexpr uint32_t kPluginOperationsSize = 36;  // what the host passes
// Older table versions that a plug-in still serves.
constexpr uint32_t kPluginOperationsSizeResumeOnly = 24;
constexpr uint32_t kPluginOperationsSizeNoResume = 28;
constexpr uint32_t kPluginOperationsSizeNoSessionChange = 32;
// Below this version the plug-in deletes its own object at the end of Main, under its
// process-wide mutex, since the table has no Uninitialize entry.
constexpr uint32_t kPluginOperationsSizeWithUninitialize = 32;

// Names the host looks the entry up by, in this order.
constexpr const char* kPluginEntryName = "TOLMPluginInitialize";
constexpr const char* kPluginEntryDecoratedName = "_TOLMPluginInitialize@12";

// Power event of an automatic resume from sleep.
constexpr uint32_t kPowerEventResumeAutomatic = 18;

// Results of Main.
constexpr int kPluginMainDone = 0;
constexpr int kPluginMainFailed = 1;
constexpr int kPluginMainRestart = 2;

}  // namespace norv::plugin_contract

#if defined(__x86_64__)
static_assert(offsetof(HosterCallbacks, Size) == 0);
static_assert(offsetof(HosterCallbacks, ReportPluginStatus) == 8);
static_assert(offsetof(HosterCallbacks, IsPluginStarted) == 16);
static_assert(offsetof(HosterCallbacks, GetPluginConfigurationPath) == 24);
static_assert(offsetof(HosterCallbacks, IsShuttingDown) == 32);
static_assert(sizeof(HosterCallbacks) == 40);
static_assert(offsetof(PluginOperations, Size) == 0);
static_assert(offsetof(PluginOperations, Entry) == 8);
static_assert(offsetof(PluginOperations, Main) == 16);
static_assert(offsetof(PluginOperations, Stop) == 24);
static_assert(offsetof(PluginOperations, Context) == 32);
static_assert(offsetof(PluginOperations, Resume) == 40);
static_assert(offsetof(PluginOperations, Uninitialize) == 48);
static_assert(offsetof(PluginOperations, PowerEvent) == 56);
static_assert(offsetof(PluginOperations, SessionChange) == 64);
static_assert(sizeof(PluginOperations) == 72);
#endif
