// SettingsConverter keeps one settings-store hive and the scanning engine's settings in step. It
// holds an ordered table of SettingDefinition records (filled by the derived converter's
// constructor), opens a store handle and an engine platform context, subscribes on both sides to
// the keys of its table, runs every definition once at Start and then runs a definition's
// conversion whenever the store or the engine reports a change of its key. It also provides the
// compare-then-write accessors of both sides on which the conversions are built, so that a value
// written to one side and reported back by the other settles after one round.
//
// Thread-safety: the converter takes no lock around conversions (only the start's wait for the
// engine connection has one). The table is fixed before Start and only read
// afterwards; the handle and the context are set before the subscriptions that can call back.
// Conversions run on the store client's notification thread, the engine's callback thread and the
// thread that calls Start, possibly at the same time; they keep no state between calls. Start and
// Stop are called from one thread, Stop after the caller has stopped calling Start.
//
// Both client libraries (Keltra_32, kavoapi32) are bound through the delay-load resolver; the
// owner binds them (BindSettingsClient, BindEnginePlatform) before it creates a converter.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kavoapi/kavoapi.h"
#include "keltra/zendra_api.h"

namespace Norv {
class TaskScheduler;
}

// Which side reported the change: the store (convert towards the engine or the registry) or the
// engine (convert towards the store).
enum ChangedSettingStorage : int {
  ChangedSettingStorage_Zendra = 0,
  ChangedSettingStorage_KAVOAPI = 1,
};

struct SettingDefinition;
using SettingConversion = std::function<void(const SettingDefinition&, ChangedSettingStorage,
                                             TolmZendraType_enum, const void*)>;

struct SettingDefinition {
  enum Direction : int32_t {
    kBothWays = 0,
    kStoreToEngine = 1,
    kEngineToStore = 2,
    kStoreToRegistry = 3,
  };
  std::u16string storeKey;           // dotted store path; empty when none
  std::string engineKey;             // engine setting name; empty when none
  std::u16string registryValueName;  // registry mirrors only
  std::u16string registryKeyPath;    // sub-key of HKEY_LOCAL_MACHINE, registry mirrors only
  // Registry mirrors only: the key is for administrators alone (made with a descriptor that lets
  // no other account open it, below a parent that setup made), and a value of the same name that
  // the parent key held, readable by every account, is removed.
  bool registryAdminsOnly = false;
  int32_t direction = kBothWays;
  SettingConversion conversion;
};

// A value table of a name-to-number conversion (exact match).
using StringToIntTable = std::vector<std::pair<std::string, int32_t>>;

// Binds the settings client library (family 100) and the engine platform library (family 1400);
// the delay-load result (0 bound).
int BindSettingsClient();
int BindEnginePlatform();

// The store reads that honour a notification's own value.
namespace ZendraReader {
// False when the value could not be read (logged).
bool readZendraBool(TolmZendraHandle handle, const std::u16string& path, TolmZendraType_enum type,
                    const void* value, bool& result);
bool readZendraString(TolmZendraHandle handle, const std::u16string& path, TolmZendraType_enum type,
                      const void* value, std::u16string& result);
}  // namespace ZendraReader

class SettingsConverter {
 public:
  using Side = ChangedSettingStorage;
  using StringPair = std::pair<std::string, std::string>;

  SettingsConverter(Norv::TaskScheduler* scheduler, std::u16string hive);
  virtual ~SettingsConverter();
  SettingsConverter(const SettingsConverter&) = delete;
  SettingsConverter& operator=(const SettingsConverter&) = delete;

  // Opens the handle and the context, subscribes and runs the first synchronisation; a failed
  // step ends it (the step has logged) and leaves the converter idle.
  virtual void Start();
  // Ends the context and closes the handle; harmless on an idle converter.
  virtual void Stop();

  const std::u16string& hive() const { return hive_; }
  const std::vector<SettingDefinition>& definitions() const { return definitions_; }
  Norv::TaskScheduler* scheduler() const { return scheduler_; }

  // Appends a definition with empty registry strings.
  void addSetting(const std::u16string& storeKey, const std::string& engineKey, int32_t direction,
                  SettingConversion conversion);
  // Appends a store-to-registry mirror (into a key for administrators alone when `adminsOnly`).
  void addRegistryMirror(const std::u16string& storeKey, const std::u16string& registryValueName,
                         const std::u16string& registryKeyPath, SettingConversion conversion,
                         bool adminsOnly = false);

  // Adapters of the operations' two shapes (and of the name-to-number one) to the callable of a
  // definition.
  using FourArgumentOperation = void (SettingsConverter::*)(const SettingDefinition&, Side,
                                                            TolmZendraType_enum, const void*);
  using TwoArgumentOperation = void (SettingsConverter::*)(const SettingDefinition&, Side);
  SettingConversion bind(FourArgumentOperation operation);
  SettingConversion bind(TwoArgumentOperation operation);
  SettingConversion bindStringToInt(StringToIntTable table, int32_t fallback);
  SettingConversion bindDNSIsolationAllowedDomains();

  // ---- Conversion operations ------------------------------------------------------------------
  virtual void convertInt(const SettingDefinition& d, Side side, TolmZendraType_enum type,
                          const void* value);
  virtual void convertIntZendra2KAVOAPI(const SettingDefinition& d, TolmZendraType_enum type,
                                        const void* value);
  virtual void convertBoolSettingZendra2KAVOAPI(const SettingDefinition& d, Side side,
                                                TolmZendraType_enum type, const void* value);
  virtual void convertStringSettingZendra2KAVOAPI(const SettingDefinition& d, Side side,
                                                  TolmZendraType_enum type, const void* value);
  virtual void convertRealtimeScanningActionOnInfection(const SettingDefinition& d, Side side,
                                                        TolmZendraType_enum type,
                                                        const void* value);
  virtual void convertOASExcludedObjects(const SettingDefinition& d, Side side);
  virtual void convertODSExcludedObjects(const SettingDefinition& d, Side side);
  virtual void convertOASExcludedProcesses(const SettingDefinition& d, Side side);
  virtual void convertExcludedApplications(const SettingDefinition& d, Side side);
  virtual void convertSentrelApplications(const SettingDefinition& d, Side side);
  virtual void convertContentTypeRules(const SettingDefinition& d, Side side);
  virtual void convertKAVOAPIJson2Zendra(const SettingDefinition& d, Side side);
  virtual void convertKAVOAPIStringArray2Zendra(const SettingDefinition& d, Side side);
  virtual void convertKAVOAPIInt2Zendra(const SettingDefinition& d, Side side);
  virtual void convertKAVOAPIInt2ZendraBool(const SettingDefinition& d, Side side);
  virtual void convertZendraStringToKAVOAPIInt(const SettingDefinition& d, Side side,
                                               const StringToIntTable& table, int32_t fallback,
                                               TolmZendraType_enum type, const void* value);
  virtual void convertStringSettingZendra2Registry(const SettingDefinition& d, Side side,
                                                   TolmZendraType_enum type, const void* value);
  virtual void convertDNSIsolationAllowedDomains();
  virtual void convertEmailSenderList(const SettingDefinition& d, Side side,
                                      TolmZendraType_enum type, const void* value);

  // ---- Start steps and dispatch ---------------------------------------------------------------
  virtual bool initZendra();
  virtual bool initKAVOAPI();
  virtual void synchronizeAll();
  virtual void subscribeForChanges();
  virtual void onZendraSettingChanged(const std::u16string& path, TolmZendraType_enum type,
                                      const void* value);
  virtual void onKAVOAPISettingChanged(const char* json);

  // ---- Store accessors ------------------------------------------------------------------------
  // Compare-then-write: an unchanged value is not written again.
  virtual void setZendraBool(const std::u16string& path, bool value);
  virtual void setZendraString(const std::u16string& path, const std::u16string& value);
  virtual void setZendraInt64(const std::u16string& path, int64_t value);
  virtual void setZendraObject(const std::u16string& path, const std::string& json);
  virtual void setZendraObjectArray(const std::u16string& path,
                                    const std::vector<std::string>& items);
  // Short form: empty default, no notification value.
  virtual std::u16string getZendraString(const std::u16string& path, bool& error);
  virtual std::u16string getZendraString(const std::u16string& path, const std::u16string& fallback,
                                         bool& error, TolmZendraType_enum type, const void* value);
  virtual int64_t getZendraInt64(const std::u16string& path, int64_t fallback, int& error);
  virtual bool getZendraBool(const std::u16string& path, bool fallback, int& error);
  // The strings of the store array at path. error 0 when it was read whole, the store's error
  // (NotFound for no such value) when it could not be read, InvalidType when it is no array of
  // strings; with an error the list read so far, which is never to be written whole.
  virtual std::vector<std::u16string> getZendraStrArray(const std::u16string& path, int& error);
  virtual std::string getZendraObjectAsString(const std::u16string& path, int& error);
  // Elements of the store array at path: the elements themselves (no member name) or their member
  // of that name, for the elements whose filter key is true (when given) and whose compare key
  // equals `expected` (when given). error 2 after a JSON error, with the list read so far.
  virtual std::vector<std::string> getZendraExclusionsArrayAsStringArray(
      const std::u16string& path, int& error, const std::string& member,
      const std::string& filterKey, const std::string& compareKey, bool expected);
  virtual std::vector<StringPair> getZendraWTSRules(const std::u16string& path, int& error);

  // ---- Engine accessors -----------------------------------------------------------------------
  virtual std::u16string getKAVOAPIString(const std::string& key, const std::u16string& fallback,
                                          bool& ok);
  virtual std::vector<std::string> getKAVOAPIStringArray(const std::string& key, bool& ok);
  virtual void setKAVOAPIStringArray(const std::string& key, const std::vector<std::string>& items);
  virtual void setKAVOAPIArrayOfArraysOfStrings(const std::string& key,
                                                const std::vector<StringPair>& pairs);
  virtual void setKAVOAPIString(const std::string& key, const std::u16string& value);
  virtual void setKAVOAPIInteger(const std::string& key, int32_t value);

  virtual void saveArrayEnabledSettingsToKavoi(const std::u16string& enabledKey,
                                               const std::u16string& listKey,
                                               const std::string& engineKey,
                                               const std::string& member);
  virtual void convertFromZendraBoolToKAVOAPIBool(const SettingDefinition& d,
                                                  TolmZendraType_enum type, const void* value);
  virtual void convertFromZendraStringToKAVOAPIString(const SettingDefinition& d,
                                                      TolmZendraType_enum type, const void* value);
  virtual void convertFromKAVOAPIBoolToZendraBool(const SettingDefinition& d);
  virtual void convertFromKAVOAPIStringToZendraString(const SettingDefinition& d);

 protected:
  TolmZendraHandle handle() const { return handle_; }
  NORVKAVO_HANDLE context() const { return context_; }
  std::vector<SettingDefinition>& mutableDefinitions() { return definitions_; }

 private:
  static void ZendraCallback(const char16_t* path, int type, const void* value, void* context);
  static void KavoCallback(NORVKAVO_HANDLE handle, void* userData, const char* json);
  static void KavoConnected(NORVKAVO_HANDLE handle);
  // Logs the "Wrong setting convert function" line of an engine-to-store operation reached from
  // the store's side; true when the operation must stop.
  bool wrongSideForEngineToStore(const char* function, const SettingDefinition& d, Side side);
  // Writes the string value into the key of an administrators-only mirror (making it with its
  // descriptor below the existing parent) and removes the parent's value of that name; false
  // with a RegistryError code in *error.
  static bool WriteAdminsOnlyRegistryString(const std::u16string& keyPath,
                                            const std::u16string& valueName,
                                            const std::u16string& text, int* error);

  Norv::TaskScheduler* scheduler_;
  TolmZendraHandle handle_ = nullptr;
  NORVKAVO_HANDLE context_ = 0;
  std::u16string hive_;
  std::vector<SettingDefinition> definitions_;
  // The engine keeps only subscriptions made while the context is connected; the start waits for
  // the first connection (bounded) before it subscribes.
  std::mutex connectedLock_;
  std::condition_variable connectedChanged_;
  bool connected_ = false;
};
