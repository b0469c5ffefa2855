// The helper's way to the scanning engine: ScanApiWrapper binds the engine platform library
// kavoapi32 (family 1400), keeps one platform context for the whole process, runs each
// quarantine task in an engine session of its own and hands the finished task to its handler;
// it also reads and writes engine settings. JSON goes through json-c, bound by the program.
// Thread-safety: tasks are started and settings used from one thread (the request worker); the
// engine's callbacks run on the platform library's threads and only clear the process-wide
// context (atomically) and complete their own task.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kavoapi/kavoapi.h"
#include "quarantine_tasks.h"

struct json_object;

namespace gorvath {

// One excluded application of the engine: its category and family.
using AppsExclusion = std::pair<std::string, std::u16string>;

class ScanApiWrapper {
 public:
  ScanApiWrapper() = default;
  ScanApiWrapper(const ScanApiWrapper&) = delete;
  ScanApiWrapper& operator=(const ScanApiWrapper&) = delete;
  // Uninitialises the process-wide context (and any the engine's disconnects left behind).
  virtual ~ScanApiWrapper();

  // LoadDll, then EnsureContext.
  virtual bool Initialize();
  virtual uint32_t QueryApiVersion();
  // Query (command 5) and QueryEx (command 9) of an engine key; *result is null on failure and
  // otherwise the parsed answer, released by the caller.
  virtual bool Query(const std::string& key, json_object** result);
  // The integer engine property "kavo.prop.<name>".
  virtual bool QuerySetting(const std::string& name, int* value);
  // Takes the value over in every case.
  virtual bool SetSetting(const std::string& key, json_object* value);
  virtual bool SetSettingInt(const std::string& name, int value);
  virtual bool ReadAppsExclusions(std::vector<AppsExclusion>* list);
  virtual bool WriteAppsExclusions(const std::vector<AppsExclusion>& list);
  // False when the task could not be started; otherwise the handler hears of its end.
  virtual bool StartListTask(ScanApiTaskEventHandler* handler);
  virtual bool StartRestoreTask(ScanApiTaskEventHandler* handler, const QuarantineItem& item);
  virtual bool StartDeleteTask(ScanApiTaskEventHandler* handler, uint32_t id);
  virtual bool LoadDll();
  virtual void UnloadDll();
  virtual bool EnsureContext();
  virtual NORVKAVO_HANDLE ScanApi_InitiateScanningPlatformContext();
  virtual NORVKAVO_Status ScanApi_CreateScanningSession(NORVKAVO_HANDLE context, std::string* name);
  virtual bool QueryEx(const std::string& key, json_object** result);
  virtual bool QueryInformation(const std::string& key, json_object** result, uint32_t command);
  // Takes the task over: destroyed at once when it cannot be started, else by its completion.
  virtual bool StartTask(ScanApiTaskEventHandler* handler, ScanApiTask* task);
  virtual bool SetupCallAndLog_NORVKAVO_ExecuteCommand(ScanApiTask* task);

  // "NORVQuarantine-<tick>-<counter>", the process-wide counter then incremented.
  static std::string MakeSessionName();
  // The task's command text: "sess", "methd", the task's own members, "par".
  static std::string ScanApi_SetUpRequestParamsInTaskParamsStruct(ScanApiTask* task,
                                                                  const std::string& session);
  // What QuerySetting makes of a query's answer (not taken over).
  static bool SettingFromQueryResult(const std::string& name, json_object* result, int* value);
  // The process-wide context, 0 while none is held.
  static NORVKAVO_HANDLE CurrentContext();
};

}  // namespace gorvath
