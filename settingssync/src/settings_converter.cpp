// The converter's start, subscriptions, dispatch of both sides' notifications and the accessors
// of store and engine on which the conversions are built.
#include "settingssync/settings_converter.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "imports.h"
#include "log.h"
#include "readers.h"

using namespace settingssync;

namespace {

// DelayLoadLibrary takes a family number together with the matching initialiser: 100 goes with the
// settings client and 1400 with the engine platform. The two must be changed in pairs.
constexpr int kFamilyClients = 100;
constexpr int kFamilyEngine = 1400;
constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kClientName[] = u"settings_converter";
// Upper bound of the wait in initKAVOAPI. 10000 ms means that Start can hold its caller for ten
// seconds; running out of time is logged and does not fail the start.
constexpr int kConnectWaitMs = 10000;

// A code that has no text comes out as "Unknown", so callers can put the result into a log line
// without testing for null.
std::string ErrorText(int code) {
  const char16_t* text = keltra::TolmZendra_ErrorAsString(code);
  return text != nullptr ? Narrow(text) : std::string("Unknown");
}

// Takes a text of the settings client and frees it.
std::u16string TakeStoreText(char16_t* text) {
  // The copy has to come before the free, because the client's buffer is gone afterwards. A null
  // text becomes an empty string, so callers need the error code to tell a failed read from a
  // stored empty value.
  std::u16string result = text != nullptr ? std::u16string(text) : std::u16string();
  keltra::TolmZendra_FreeString(text);
  return result;
}

}  // namespace

// Hands back DelayLoadLibrary's code unchanged. The plug-in takes 0 as bound and gives up on any
// other value, since without the store there is nothing to convert.
int BindSettingsClient() {
  return DelayLoadLibrary(kFamilyClients, keltra::TolmZendra_DelayLoadInitialize, nullptr);
}

// Same contract as the binding of the settings client, but the plug-in answers a failure by trying
// again later. It must have returned 0 before a converter's Start, which calls into the engine
// library.
int BindEnginePlatform() {
  return DelayLoadLibrary(kFamilyEngine, kavo::NORVKAVO_DelayLoadInitialize, nullptr);
}

// ---- Store reads that honour a notification ---------------------------------------------------

bool ZendraReader::readZendraBool(TolmZendraHandle handle, const std::u16string& path,
                                  TolmZendraType_enum type, const void* value, bool& result) {
  // A notified value of the expected type is taken as it is and saves a read of the store. The
  // type test guards the cast: another type, or None with a null value as synchronizeAll passes
  // it, falls through to the read below.
  if (type == TolmZendraType_Bool && value != nullptr) {
    result = *static_cast<const uint8_t*>(value) != 0;
    return true;
  }
  int error = 0;
  // result is assigned even when the read fails, so callers have to go by the return value. The
  // false passed here is merely the default given to the client.
  result = keltra::TolmZendra_GetBool(handle, path.c_str(), false, &error);
  if (error != 0) {
    SYNC_LOG(3, "%s: Failed reading zendra setting(%s): %s", "ZendraReader::readZendraBool",
             Narrow(path).c_str(), ErrorText(error).c_str());
    return false;
  }
  return true;
}

// Follows the same two paths as readZendraBool. When type says String, value must point to a
// null-terminated UTF-16 text, because the assignment copies up to the terminator.
bool ZendraReader::readZendraString(TolmZendraHandle handle, const std::u16string& path,
                                    TolmZendraType_enum type, const void* value,
                                    std::u16string& result) {
  if (type == TolmZendraType_String && value != nullptr) {
    result = static_cast<const char16_t*>(value);
    return true;
  }
  int error = 0;
  // The text passes through TakeStoreText before the error is tested, so that it is released on
  // the failing path too.
  result = TakeStoreText(keltra::TolmZendra_GetString(handle, path.c_str(), u"", &error));
  if (error != 0) {
    SYNC_LOG(2, "%s: Failed reading zendra setting(%s): %s", "ZendraReader::readZendraString",
             Narrow(path).c_str(), ErrorText(error).c_str());
    return false;
  }
  return true;
}

// ---- Construction and table -------------------------------------------------------------------

SettingsConverter::SettingsConverter(Norv::TaskScheduler* scheduler, std::u16string hive)
    : scheduler_(scheduler), hive_(std::move(hive)) {}

// Stop clears whatever it closes, so this call does nothing more when the owner has already
// stopped the converter.
SettingsConverter::~SettingsConverter() { Stop(); }

// Appends one row to the table that subscribing, the first synchronisation and both dispatchers
// walk. Rows have to be added before Start: a later one has missed subscribeForChanges and gets no
// subscription. Keys may repeat, and every matching row then runs its own conversion.
void SettingsConverter::addSetting(const std::u16string& storeKey, const std::string& engineKey,
                                   int32_t direction, SettingConversion conversion) {
  SettingDefinition definition;
  definition.storeKey = storeKey;
  definition.engineKey = engineKey;
  definition.direction = direction;
  definition.conversion = std::move(conversion);
  definitions_.push_back(std::move(definition));
}

// Makes a row without an engine key. Its direction, kStoreToRegistry, lets it be subscribed and
// synchronised from the store like a store-to-engine row, while the engine's dispatcher passes it
// by. The value name comes before the key path in this parameter list.
void SettingsConverter::addRegistryMirror(const std::u16string& storeKey,
                                          const std::u16string& registryValueName,
                                          const std::u16string& registryKeyPath,
                                          SettingConversion conversion, bool adminsOnly) {
  SettingDefinition definition;
  definition.storeKey = storeKey;
  definition.registryValueName = registryValueName;
  definition.registryKeyPath = registryKeyPath;
  definition.registryAdminsOnly = adminsOnly;
  definition.direction = SettingDefinition::kStoreToRegistry;
  definition.conversion = std::move(conversion);
  definitions_.push_back(std::move(definition));
}

// Wraps a member function in the uniform conversion signature. This form passes on the notified
// type and value, so the operation can use them instead of reading again. The closure holds a bare
// this and must not be called once the converter is gone.
SettingConversion SettingsConverter::bind(FourArgumentOperation operation) {
  return [this, operation](const SettingDefinition& d, Side side, TolmZendraType_enum type,
                           const void* value) { (this->*operation)(d, side, type, value); };
}

// For operations that take no notified value. Type and value are dropped here, so the operation
// has to fetch what it needs from the store or the engine itself.
SettingConversion SettingsConverter::bind(TwoArgumentOperation operation) {
  return [this, operation](const SettingDefinition& d, Side side, TolmZendraType_enum,
                           const void*) { (this->*operation)(d, side); };
}

// The closure owns its copy of the table, so the caller's table need not outlive this call. Table
// and fallback stay fixed for the row; the definition, side, type and value come with each change.
SettingConversion SettingsConverter::bindStringToInt(StringToIntTable table, int32_t fallback) {
  return [this, table = std::move(table), fallback](const SettingDefinition& d, Side side,
                                                    TolmZendraType_enum type, const void* value) {
    convertZendraStringToKAVOAPIInt(d, side, table, fallback, type, value);
  };
}

// Drops all four arguments: the conversion gets no hint of which key changed and computes the
// engine's domain list afresh each time. That lets several rows share it.
SettingConversion SettingsConverter::bindDNSIsolationAllowedDomains() {
  return [this](const SettingDefinition&, Side, TolmZendraType_enum, const void*) {
    convertDNSIsolationAllowedDomains();
  };
}

// ---- Start and stop ---------------------------------------------------------------------------

void SettingsConverter::Start() {
  // Each step needs the one before it, since conversions read and write through handle_ and the
  // engine. If the engine part fails, handle_ stays open until Stop closes it.
  if (!initZendra()) return;
  if (!initKAVOAPI()) return;
  // Subscribing comes before the first full pass, so that a change made between the two still
  // arrives as a notification. The other way round it would go unseen until that key changed
  // again.
  subscribeForChanges();
  synchronizeAll();
}

// Ends the engine context first, because conversions started by the engine's notifications still
// use handle_. Both members are reset after closing, which makes a second call do nothing, and
// either may be unset after a start that failed halfway.
void SettingsConverter::Stop() {
  if (context_ != 0) {
    kavo::NORVKAVO_UninitializeScanningPlatformContext(context_);
    context_ = 0;
  }
  if (handle_ != nullptr) {
    keltra::TolmZendra_CloseHandle(handle_);
    handle_ = nullptr;
  }
}

// Opens the store for this converter's hive. handle_ is assigned on success alone, so after a
// failure Stop finds nothing to close.
bool SettingsConverter::initZendra() {
  int error = 0;
  TolmZendraHandle handle =
      keltra::TolmZendra_OpenHandle(kProduct, hive_.c_str(), kClientName, &error);
  if (handle == nullptr || error != 0) {
    // A handle that came together with an error is closed here, because handle_ does not receive
    // it and Stop could not close it later.
    if (handle != nullptr) keltra::TolmZendra_CloseHandle(handle);
    SYNC_LOG(2, "%s: Failed to init zendra: %s", "SettingsConverter::initZendra",
             ErrorText(error).c_str());
    return false;
  }
  handle_ = handle;
  return true;
}

// Opens the engine context and then waits until KavoConnected reports the connection. The result
// is false just when the initialisation itself fails; a wait that runs out still gives true, and
// Start goes on to subscribe and synchronise.
bool SettingsConverter::initKAVOAPI() {
  NORVKAVO_PlatformParameters parameters{};
  parameters.size = 24;
  parameters.version = 2;
  parameters.options = "ASYNC=1";
  // KavoConnected receives nothing but a handle and finds the converter again through this user
  // data, so it has to be in place before the context is initialised.
  parameters.userData = this;
  parameters.connected = &SettingsConverter::KavoConnected;
  NORVKAVO_Status status = kavo::NORVKAVO_InitializeScanningPlatformContext(&parameters, &context_);
  if (status != NORVKAVO_OK) {
    // Drops whatever the failed call may have left in context_, so that Stop does not uninitialise
    // a context that was not opened.
    context_ = 0;
    SYNC_LOG(2, "%s: NORVKAVO_InitializeScanningPlatformContext error: %d",
             "SettingsConverter::initKAVOAPI", static_cast<int>(status));
    return false;
  }
  // Subscriptions sent before the engine has answered the context's introduction are refused and
  // not kept by the library; wait for it, so that a converter started beside a running engine
  // follows every key. An engine that does not answer in time leaves the subscriptions to fail
  // with their lines, as a missing engine does.
  std::unique_lock lock(connectedLock_);
  // The predicate covers an engine that connected before the wait began: connected_ is then
  // already true and the wait ends at once. It also sends a spurious wake-up back to waiting.
  if (!connectedChanged_.wait_for(lock, std::chrono::milliseconds(kConnectWaitMs),
                                  [this] { return connected_; }))
    SYNC_LOG(3, "%s: Engine not connected after %d ms", "SettingsConverter::initKAVOAPI",
             kConnectWaitMs);
  return true;
}

// Wakes the wait in initKAVOAPI. The flag is set under connectedLock_, the lock the waiter holds
// while it tests the predicate. Without it the flag could change between that test and the sleep,
// the wake-up would be lost, and the start would sit out the whole ten seconds.
void SettingsConverter::KavoConnected(NORVKAVO_HANDLE handle) {
  auto* self = static_cast<SettingsConverter*>(kavo::NORVKAVO_QueryUserData(handle));
  if (self == nullptr) return;
  std::lock_guard lock(self->connectedLock_);
  self->connected_ = true;
  self->connectedChanged_.notify_all();
}

// Registers one callback for the context and then subscribes row by row. Store-to-engine and
// registry rows are subscribed in the store, engine-to-store rows with the engine, and both-ways
// rows on both sides. A refused subscription is logged and the loop goes on, so it does not cost
// the other rows theirs.
void SettingsConverter::subscribeForChanges() {
  constexpr const char* kFunction = "SettingsConverter::subscribeForChanges";
  NORVKAVO_CallbackCommand callback{};
  callback.size = 12;
  callback.callback = reinterpret_cast<void*>(&SettingsConverter::KavoCallback);
  callback.userData = this;
  // The callback is set before the first subscription, so that a notification for a freshly
  // subscribed key already has a receiver.
  NORVKAVO_Status status =
      kavo::NORVKAVO_ExecuteCommand(context_, NORVKAVO_CMD_SET_SETTING_CALLBACK, &callback, 12);
  if (status != NORVKAVO_OK)
    SYNC_LOG(2, "%s: NORVKAVO_ExecuteCommand (set setting cb) FAILED: %d", kFunction,
             static_cast<int>(status));
  for (const SettingDefinition& d : definitions_) {
    if (!d.storeKey.empty() && d.direction != SettingDefinition::kEngineToStore) {
      int result = keltra::TolmZendra_Subscribe(handle_, d.storeKey.c_str(), &ZendraCallback, this);
      if (result != 0)
        SYNC_LOG(3, "%s: Failed to subscribe for %s", kFunction, Narrow(d.storeKey).c_str());
    }
    if (!d.engineKey.empty() && (d.direction == SettingDefinition::kBothWays ||
                                 d.direction == SettingDefinition::kEngineToStore)) {
      // For the key kavo.prop.sensor.en the text is {"sub" :["kavo.prop.sensor.en"]}. The key goes
      // in without escaping, so engine keys must not contain quotes or backslashes.
      std::string text = "{\"sub\" :[\"" + d.engineKey + "\"]}";
      NORVKAVO_TextCommand subscription{8, text.c_str()};
      status = kavo::NORVKAVO_ExecuteCommand(context_, NORVKAVO_CMD_SUBSCRIBE, &subscription, 8);
      if (status != NORVKAVO_OK)
        SYNC_LOG(2, "%s: NORVKAVO_ExecuteCommand (changeSettingsSubs) FAILED: %d", kFunction,
                 static_cast<int>(status));
    }
  }
}

// Runs each conversion once as though its source had just changed. The source of a both-ways row
// is the store, so at start a stored value wins over a differing one in the engine. Type None with
// a null value tells the conversion that it has to read the value itself.
void SettingsConverter::synchronizeAll() {
  for (const SettingDefinition& d : definitions_) {
    // Rows without a store key or a conversion have nothing to synchronise and are left out.
    if (d.storeKey.empty() || !d.conversion) continue;
    SettingDefinition copy = d;
    copy.conversion(copy,
                    d.direction == SettingDefinition::kEngineToStore ? ChangedSettingStorage_KAVOAPI
                                                                     : ChangedSettingStorage_Zendra,
                    TolmZendraType_None, nullptr);
  }
}

// ---- Notifications ----------------------------------------------------------------------------

void SettingsConverter::ZendraCallback(const char16_t* path, int type, const void* value,
                                       void* context) {
  // context is the this pointer given to the store when subscribing. A null path is turned away
  // here because building a std::u16string from null is undefined behaviour.
  if (path == nullptr || context == nullptr) return;
  static_cast<SettingsConverter*>(context)->onZendraSettingChanged(
      path, static_cast<TolmZendraType_enum>(type), value);
}

void SettingsConverter::KavoCallback(NORVKAVO_HANDLE, void* userData, const char* json) {
  // userData is the this pointer from the callback command. json may be null;
  // onKAVOAPISettingChanged treats that as an empty text.
  if (userData == nullptr) return;
  static_cast<SettingsConverter*>(userData)->onKAVOAPISettingChanged(json);
}

void SettingsConverter::onZendraSettingChanged(const std::u16string& path, TolmZendraType_enum type,
                                               const void* value) {
  SYNC_LOG(4, "%s: %s (%d)", "SettingsConverter::onZendraSettingChanged", Narrow(path).c_str(),
           static_cast<int>(type));
  // None is the mark synchronizeAll uses for "no value given, read it yourself", so a notification
  // of that type is not passed on to the conversions.
  if (type == TolmZendraType_None) return;
  // The loop does not end at the first match, because one store key may drive several rows.
  // windows.mossel2.current_proxy, for example, feeds both the isolation domain list and the
  // engine's proxy setting.
  for (const SettingDefinition& d : definitions_) {
    // Engine-to-store rows are passed by: their store value is written by this converter, and must
    // not be taken for a new input.
    if (d.storeKey != path || d.direction == SettingDefinition::kEngineToStore || !d.conversion)
      continue;
    // The conversion is called on a copy, so it works with strings of its own and not with the
    // table's element.
    SettingDefinition copy = d;
    copy.conversion(copy, ChangedSettingStorage_Zendra, type, value);
  }
}

// The engine's notification carries the names of changed keys without using their values here, so
// conversions get type None and null and read the engine themselves. One notification may name
// several keys, and each is matched against the whole table. A text that cannot be parsed is
// dropped as a whole.
void SettingsConverter::onKAVOAPISettingChanged(const char* json) {
  constexpr const char* kFunction = "SettingsConverter::onKAVOAPISettingChanged";
  std::string text = json != nullptr ? json : "";
  std::vector<std::string> names;
  std::string error;
  if (!ChangedNames(text, names, error)) {
    SYNC_LOG(3, "%s: Invalid json '%hs' - %hs", kFunction, text.c_str(), error.c_str());
    return;
  }
  if (names.empty()) return;
  // The log line shows the last name alone, although all of them are dispatched below.
  SYNC_LOG(4, "%s: Changed setting: %S", kFunction, Wide(names.back()).c_str());
  for (const std::string& name : names) {
    for (const SettingDefinition& d : definitions_) {
      if (d.engineKey != name || !d.conversion) continue;
      // A store-to-engine row can carry the same engine key, but its engine value is the
      // converter's own output and must not flow back into the store.
      if (d.direction != SettingDefinition::kBothWays &&
          d.direction != SettingDefinition::kEngineToStore)
        continue;
      SettingDefinition copy = d;
      copy.conversion(copy, ChangedSettingStorage_KAVOAPI, TolmZendraType_None, nullptr);
    }
  }
}

// ---- Store reads ------------------------------------------------------------------------------

std::u16string SettingsConverter::getZendraString(const std::u16string& path, bool& error) {
  // With an empty fallback the result looks the same for a failed read and for a stored empty
  // text; error is what tells them apart.
  return getZendraString(path, u"", error, TolmZendraType_None, nullptr);
}

std::u16string SettingsConverter::getZendraString(const std::u16string& path,
                                                  const std::u16string& fallback, bool& error,
                                                  TolmZendraType_enum type, const void* value) {
  // error is set on both outcomes, so callers need not initialise it. On failure the fallback is
  // returned, and not whatever the read left in result.
  error = false;
  std::u16string result;
  if (!ZendraReader::readZendraString(handle_, path, type, value, result)) {
    error = true;
    return fallback;
  }
  return result;
}

// Returns the client's answer whether or not the read worked and leaves the judgement to error.
// Comparing the result with the fallback does not show a failure, since the stored number may
// happen to be the same.
int64_t SettingsConverter::getZendraInt64(const std::u16string& path, int64_t fallback,
                                          int& error) {
  error = 0;
  int64_t value = keltra::TolmZendra_GetInt64(handle_, path.c_str(), fallback, &error);
  if (error != 0)
    SYNC_LOG(5, "%s: Failed reading zendra setting(%s): %s", "SettingsConverter::getZendraInt64",
             Narrow(path).c_str(), ErrorText(error).c_str());
  return value;
}

// Takes no notified value and asks the store each time. That suits conversions that combine
// several keys, where the notification belongs to just one of them.
bool SettingsConverter::getZendraBool(const std::u16string& path, bool fallback, int& error) {
  error = 0;
  bool value = keltra::TolmZendra_GetBool(handle_, path.c_str(), fallback, &error);
  if (error != 0)
    SYNC_LOG(3, "%s: %s cannot be read: %s", "SettingsConverter::getZendraBool",
             Narrow(path).c_str(), ErrorText(error).c_str());
  return value;
}

// Gives the object as one text, ready for the JSON readers and for the comparison in
// setZendraObject. The text means something only when error is 0.
std::string SettingsConverter::getZendraObjectAsString(const std::u16string& path, int& error) {
  error = 0;
  std::u16string text =
      TakeStoreText(keltra::TolmZendra_GetObjectAsString(handle_, path.c_str(), &error));
  if (error != 0)
    SYNC_LOG(4, "%s: Cannot get object from '%s'. Err=%s",
             "SettingsConverter::getZendraObjectAsString", Narrow(path).c_str(),
             ErrorText(error).c_str());
  return Narrow(text);
}

// Reads the array element by element. A bad element is skipped and recorded in error, so good
// elements can come back together with an error. Of three elements with an unreadable second one,
// the first and third are returned and error is not 0.
std::vector<std::u16string> SettingsConverter::getZendraStrArray(const std::u16string& path,
                                                                 int& error) {
  constexpr const char* kFunction = "SettingsConverter::getZendraStrArray";
  std::vector<std::u16string> items;
  error = 0;
  TolmZendraObject array = keltra::TolmZendra_GetObject(handle_, path.c_str(), &error);
  if (array == nullptr) {
    // No object counts as a failure even if the client gave no code, so error is made nonzero. A
    // missing key is reported through error too, but without a log line.
    if (error == 0) error = TolmZendraError_GenericFailure;
    if (error != TolmZendraError_NotFound)
      SYNC_LOG(3, "%s: '%ls' cannot be read: %s", kFunction, path.c_str(),
               ErrorText(error).c_str());
    return items;
  }
  // From here on the array object has to be deleted on each way out, and every item that was
  // obtained is deleted within its own round of the loop.
  if (!keltra::TolmZendra_ObjectIsArray(array)) {
    SYNC_LOG(3, "%s: '%ls' is not array!", kFunction, path.c_str());
    keltra::TolmZendra_DeleteObject(array);
    error = TolmZendraError_InvalidType;
    return items;
  }
  for (intptr_t i = 0; i < keltra::TolmZendra_ArrayGetSize(array); ++i) {
    int itemError = 0;
    TolmZendraObject item =
        keltra::TolmZendra_ArrayGetItem(array, static_cast<size_t>(i), &itemError);
    if (item == nullptr || itemError != 0) {
      SYNC_LOG(3, "%s: Error getting value %d from %ls", kFunction, static_cast<int>(i),
               path.c_str());
      if (item != nullptr) keltra::TolmZendra_DeleteObject(item);
      error = itemError != 0 ? itemError : TolmZendraError_GenericFailure;
      continue;
    }
    int stringError = 0;
    char16_t* text = keltra::TolmZendra_ObjectGetString(item, u"", u"", &stringError);
    // Taking the text also frees it. When the text is missing or came with an error, error is set
    // just if it is still 0, so an earlier failure is not overwritten by this one.
    if (text != nullptr && stringError == 0)
      items.push_back(TakeStoreText(text));
    else if (error == 0)
      error = stringError != 0 ? stringError : TolmZendraError_InvalidType;
    // A text that came with an error did not go through TakeStoreText above and still has to be
    // freed.
    if (text != nullptr && stringError != 0) keltra::TolmZendra_FreeString(text);
    keltra::TolmZendra_DeleteObject(item);
  }
  keltra::TolmZendra_DeleteObject(array);
  return items;
}

// Leaves the choice of entries to ReadStringList, which gets the member and filter arguments
// unchanged. error holds the client's code when the object could not be read and 2 when its text
// could not be parsed. In the second case the list is returned as the reader left it, so error
// must be tested before the list is used.
std::vector<std::string> SettingsConverter::getZendraExclusionsArrayAsStringArray(
    const std::u16string& path, int& error, const std::string& member, const std::string& filterKey,
    const std::string& compareKey, bool expected) {
  std::vector<std::string> items;
  std::string text = getZendraObjectAsString(path, error);
  if (error != 0) return items;
  std::string description;
  if (!ReadStringList(text, member, filterKey, compareKey, expected, items, description)) {
    SYNC_LOG(3, "%s: JSON parse error: %hs - '%hs'",
             "SettingsConverter::getZendraExclusionsArrayAsStringArray", description.c_str(),
             text.c_str());
    error = 2;
  }
  return items;
}

// Same error contract as the exclusions reader, with pairs of strings as the result.
std::vector<SettingsConverter::StringPair> SettingsConverter::getZendraWTSRules(
    const std::u16string& path, int& error) {
  std::vector<StringPair> rules;
  std::string text = getZendraObjectAsString(path, error);
  if (error != 0) return rules;
  std::string description;
  if (!ReadContentTypeRules(text, rules, description)) {
    SYNC_LOG(3, "%s: JSON parse error: %hs", "SettingsConverter::getZendraWTSRules",
             description.c_str());
    error = 2;
  }
  return rules;
}

// ---- Store writes (compare first) -------------------------------------------------------------

namespace {
// The first text takes the function name; the second takes function, path and error text, in that
// order. setZendraObject words its own failure line because it adds the value.
constexpr const char* kIgnoreLine = "%s: Ignore zendra write because value already correct";
constexpr const char* kFailedWriteLine = "%s: Failed to write %s. Err=%s";
}  // namespace

// Writes when the stored value differs or could not be read. A both-ways setting can come back as
// a notification from the other side, and skipping an equal value ends that exchange.
void SettingsConverter::setZendraBool(const std::u16string& path, bool value) {
  constexpr const char* kFunction = "SettingsConverter::setZendraBool";
  int error = 0;
  // The default passed here is value itself, so a returned default would look like a correct
  // value. The test of error is what keeps a failed read from suppressing the write.
  bool current = keltra::TolmZendra_GetBool(handle_, path.c_str(), value, &error);
  if (error == 0 && current == value) {
    SYNC_LOG(5, kIgnoreLine, kFunction);
    return;
  }
  int result = keltra::TolmZendra_SetBool(handle_, path.c_str(), value);
  if (result != 0)
    SYNC_LOG(2, kFailedWriteLine, kFunction, Narrow(path).c_str(), ErrorText(result).c_str());
}

void SettingsConverter::setZendraString(const std::u16string& path, const std::u16string& value) {
  constexpr const char* kFunction = "SettingsConverter::setZendraString";
  bool error = false;
  std::u16string current = getZendraString(path, error);
  // A failed read gives an empty text, which could equal an empty value; it therefore does not
  // count as a match and the write is tried.
  if (!error && current == value) {
    SYNC_LOG(5, kIgnoreLine, kFunction);
    return;
  }
  int result = keltra::TolmZendra_SetString(handle_, path.c_str(), value.c_str());
  if (result != 0)
    SYNC_LOG(2, kFailedWriteLine, kFunction, Narrow(path).c_str(), ErrorText(result).c_str());
}

void SettingsConverter::setZendraInt64(const std::u16string& path, int64_t value) {
  constexpr const char* kFunction = "SettingsConverter::setZendraInt64";
  int error = 0;
  // The fallback 0 may equal the value to be written, so a match counts only when the read worked
  // as well.
  int64_t current = getZendraInt64(path, 0, error);
  if (error == 0 && current == value) {
    SYNC_LOG(5, kIgnoreLine, kFunction);
    return;
  }
  int result = keltra::TolmZendra_SetInt64(handle_, path.c_str(), value);
  if (result != 0)
    SYNC_LOG(2, kFailedWriteLine, kFunction, Narrow(path).c_str(), ErrorText(result).c_str());
}

// Compares text, not structure: the same object with other spacing or another order of members
// counts as different and is written again.
void SettingsConverter::setZendraObject(const std::u16string& path, const std::string& json) {
  constexpr const char* kFunction = "SettingsConverter::setZendraObject";
  int error = 0;
  std::string current = getZendraObjectAsString(path, error);
  if (error == 0 && current == json) {
    SYNC_LOG(5, kIgnoreLine, kFunction);
    return;
  }
  std::string narrowPath = Narrow(path);
  SYNC_LOG(4, "%s: Writing %s", kFunction, narrowPath.c_str());
  SYNC_LOG(5, "%s: Writing '%s', value='%hs'", kFunction, narrowPath.c_str(), json.c_str());
  int result = keltra::TolmZendra_SetObjectFromString(handle_, path.c_str(), Wide(json).c_str());
  if (result != 0)
    SYNC_LOG(2, "%s: Failed to write '%s', value='%hs'. Error=%s", kFunction, narrowPath.c_str(),
             json.c_str(), ErrorText(result).c_str());
}

// Shares the comparison in setZendraObject, which sees the text made by ObjectArrayJson. The same
// items in another order can therefore lead to a write.
void SettingsConverter::setZendraObjectArray(const std::u16string& path,
                                             const std::vector<std::string>& items) {
  setZendraObject(path, ObjectArrayJson(items));
}

// ---- Engine accessors -------------------------------------------------------------------------

namespace {

// Serves a log line. The items a and b give a,b and an empty list gives an empty text; commas
// inside an item are not escaped, so the result cannot be split back reliably.
std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ',';
    text += items[i];
  }
  return text;
}

// The engine's string list; false when it could not be read.
bool ReadEngineMultiString(const std::string& key, std::vector<std::u16string>& items,
                           NORVKAVO_Status& status) {
  NORVKAVO_MultiString* record = nullptr;
  status = kavo::NORVKAVO_GetSettingMultiString(key.c_str(), &record);
  if (status != NORVKAVO_OK) return false;
  // Cleared only after a successful read, so on failure the caller's list stays as it was. A null
  // record with a good status reads as an empty list.
  items.clear();
  if (record != nullptr) {
    // A null entry becomes an empty string and is not skipped, which keeps count and positions the
    // same as in the engine's record.
    for (uint32_t i = 0; i < record->count; ++i)
      items.emplace_back(record->strings[i] != nullptr ? record->strings[i] : u"");
    // The record belongs to the engine library's allocator and goes back through its own free
    // function. The strings have been copied by then.
    kavo::NORVKAVO_FreeMemory(0, record);
  }
  return true;
}

// Writes the list as a multi-string record.
NORVKAVO_Status WriteEngineMultiString(const std::string& key,
                                       const std::vector<std::u16string>& items) {
  size_t count = items.size();
  // Record and pointer array form one block sized by the number of items. It is allocated here and
  // therefore released with std::free, also after a failed set call.
  void* memory = std::calloc(1, NORVKAVO_MULTISTRING_BYTES(count));
  if (memory == nullptr) return NORVKAVO_FAILED;
  auto* record = static_cast<NORVKAVO_MultiString*>(memory);
  record->size = 16;
  record->count = static_cast<uint32_t>(count);
  // Grows by 4 for each string: three strings give 12 + 4 * 3 = 24 and an empty list gives 12. The
  // lengths of the texts do not count.
  record->recordSize = static_cast<uint32_t>(12 + 4 * count);
  // The record just points into items, so the strings must stay unchanged until the set call has
  // returned.
  for (size_t i = 0; i < count; ++i) record->strings[i] = items[i].c_str();
  NORVKAVO_Status status = kavo::NORVKAVO_SetSettingMultiString(key.c_str(), record);
  std::free(memory);
  return status;
}

}  // namespace

// Sets ok on both outcomes. A null value with a good status is an empty string and not a failure,
// so the fallback is not used for it.
std::u16string SettingsConverter::getKAVOAPIString(const std::string& key,
                                                   const std::u16string& fallback, bool& ok) {
  char16_t* value = nullptr;
  NORVKAVO_Status status = kavo::NORVKAVO_GetSettingString(key.c_str(), &value);
  if (status != NORVKAVO_OK) {
    ok = false;
    SYNC_LOG(2, "%s: NORVKAVO_GetSettingString(%S) FAILED: %d",
             "SettingsConverter::getKAVOAPIString", Wide(key).c_str(), static_cast<int>(status));
    return fallback;
  }
  ok = true;
  std::u16string result = value != nullptr ? std::u16string(value) : std::u16string();
  kavo::NORVKAVO_FreeMemory(0, value);
  return result;
}

// Writes when the engine's value differs or could not be read. A failed read has already been
// logged by getKAVOAPIString, and the write is tried all the same.
void SettingsConverter::setKAVOAPIString(const std::string& key, const std::u16string& value) {
  bool ok = false;
  std::u16string current = getKAVOAPIString(key, u"", ok);
  if (ok && current == value) return;
  NORVKAVO_Status status = kavo::NORVKAVO_SetSettingString(key.c_str(), value.c_str());
  if (status != NORVKAVO_OK)
    SYNC_LOG(2, "%s: NORVKAVO_SetSettingString(%S) FAILED: %d",
             "SettingsConverter::setKAVOAPIString", Wide(key).c_str(), static_cast<int>(status));
}

// Writes without reading first, unlike the string and list setters, so an unchanged number is sent
// to the engine again.
void SettingsConverter::setKAVOAPIInteger(const std::string& key, int32_t value) {
  NORVKAVO_Status status = kavo::NORVKAVO_SetSettingInt(key.c_str(), value);
  if (status != NORVKAVO_OK)
    SYNC_LOG(2, "%s: NORVKAVO_SetSettingInt(%S) FAILED: %d", "SettingsConverter::setKAVOAPIInteger",
             Wide(key).c_str(), static_cast<int>(status));
}

void SettingsConverter::setKAVOAPIStringArray(const std::string& key,
                                              const std::vector<std::string>& items) {
  constexpr const char* kFunction = "SettingsConverter::setKAVOAPIStringArray";
  SYNC_LOG(4, "%s: Writing %S, size:: %d", kFunction, Wide(key).c_str(),
           static_cast<int>(items.size()));
  std::vector<std::u16string> wide;
  wide.reserve(items.size());
  for (const std::string& item : items) wide.push_back(Wide(item));
  std::vector<std::u16string> current;
  NORVKAVO_Status status = NORVKAVO_OK;
  // Order and duplicates count in this comparison: a, b against b, a is a difference. An empty
  // list against an empty engine list is a match and writes nothing.
  if (ReadEngineMultiString(key, current, status) && current == wide) return;
  status = WriteEngineMultiString(key, wide);
  if (status != NORVKAVO_OK)
    SYNC_LOG(2, "%s: Failed to write %S (%s), err=%d", kFunction, Wide(key).c_str(),
             Joined(items).c_str(), static_cast<int>(status));
}

// Hands the list to the engine as JSON text and compares it in the same form. If the engine
// returns an equal list with other spacing, the texts differ and it is written again.
void SettingsConverter::setKAVOAPIArrayOfArraysOfStrings(const std::string& key,
                                                         const std::vector<StringPair>& pairs) {
  constexpr const char* kFunction = "SettingsConverter::setKAVOAPIArrayOfArraysOfStrings";
  SYNC_LOG(4, "%s: Writing %S, size:: %d", kFunction, Wide(key).c_str(),
           static_cast<int>(pairs.size()));
  std::string text = PairArrayJson(pairs);
  char* current = nullptr;
  NORVKAVO_Status status = kavo::NORVKAVO_QuerySettingValue(key.c_str(), &current);
  std::string currentText = status == NORVKAVO_OK && current != nullptr ? current : "";
  if (current != nullptr) kavo::NORVKAVO_FreeMemory(0, current);
  // The status is tested along with the text, because a failed query also leaves currentText
  // empty.
  if (status == NORVKAVO_OK && currentText == text) return;
  status = kavo::NORVKAVO_SetSettingArray(key.c_str(), text.c_str());
  if (status != NORVKAVO_OK)
    SYNC_LOG(2, "%s: Failed to write %S (%S), err=%d", kFunction, Wide(key).c_str(),
             Wide(text).c_str(), static_cast<int>(status));
}

// Asks for the value as JSON text, not as the multi-string record used by setKAVOAPIStringArray.
// ok turns false when either the query or the parsing fails.
std::vector<std::string> SettingsConverter::getKAVOAPIStringArray(const std::string& key,
                                                                  bool& ok) {
  constexpr const char* kFunction = "SettingsConverter::getKAVOAPIStringArray";
  std::vector<std::string> items;
  char* text = nullptr;
  NORVKAVO_Status status = kavo::NORVKAVO_QuerySettingValue(key.c_str(), &text);
  if (status != NORVKAVO_OK) {
    SYNC_LOG(2, "%s: Failed to read %S. err=%d", kFunction, Wide(key).c_str(),
             static_cast<int>(status));
    ok = false;
    return items;
  }
  std::string json = text != nullptr ? text : "";
  if (text != nullptr) kavo::NORVKAVO_FreeMemory(0, text);
  std::string error;
  ok = ReadEngineStringArray(json, items, error);
  if (!ok) {
    SYNC_LOG(3, "%s: JSON error: %hs", kFunction, error.c_str());
    // Removes what was parsed before the error, so a failure gives an empty list and not a part of
    // one.
    items.clear();
  }
  return items;
}

// Guard for conversions that run from the engine to the store. True means that the call came from
// the store's side; the log line names both keys, which leads to the table row in question.
bool SettingsConverter::wrongSideForEngineToStore(const char* function, const SettingDefinition& d,
                                                  Side side) {
  if (side == ChangedSettingStorage_KAVOAPI) return false;
  SYNC_LOG(2, "%s: Wrong setting convert function for %s, %S!!!", function, d.engineKey.c_str(),
           d.storeKey.c_str());
  return true;
}
