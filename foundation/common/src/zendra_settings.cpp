/*
 * Wraps the C functions of a delay-loaded settings client in an object that owns one client
 * handle. A constructor opens the handle, the getters, setters and subscription calls pass it on
 * with a path, and the destructor closes it. Their status codes go through Keep, and
 * LastErrorAsString turns the value of LastError into text. Notifications travel the other way:
 * the client calls the static OnNotification with the listener pointer given to Subscribe, and
 * that listener receives the change. DelayLoadInitialize loads the library ahead of use and
 * remembers success for the whole process.
 */
#include "norv/zendra_settings.h"

#include <atomic>

#include "norv/delay_load.h"

namespace keltra_imports {
// The signatures below are written by hand, and the compiler cannot compare them with the library,
// so a change on either side must be repeated on the other.
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Keltra_32.dll", DelayUnload::kNotSupported);
using Callback = void (*)(const char16_t*, int, const void*, void*);
NORV_DELAY_IMPORT(kLibrary, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary, void*(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kLibrary, void*(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenElevatedHandle);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kLibrary, bool(void*, const char16_t*, bool, int*), TolmZendra_GetBool);
NORV_DELAY_IMPORT(kLibrary, int32_t(void*, const char16_t*, int32_t, int*), TolmZendra_GetInt32);
NORV_DELAY_IMPORT(kLibrary, int64_t(void*, const char16_t*, int64_t, int*), TolmZendra_GetInt64);
// The returned text belongs to the caller and must go back through TolmZendra_FreeString;
// ClientText takes care of that.
NORV_DELAY_IMPORT(kLibrary, char16_t*(void*, const char16_t*, const char16_t*, int*),
                  TolmZendra_GetString);
NORV_DELAY_IMPORT(kLibrary, char16_t*(void*, const char16_t*, int*), TolmZendra_GetObjectAsString);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, int*), TolmZendra_GetConstraints);
// The two trailing int pointers are the constraints and then the status. They share a type, so
// swapping them would compile without a complaint.
NORV_DELAY_IMPORT(kLibrary, bool(void*, const char16_t*, bool, int*, int*),
                  TolmZendra_GetBoolAndConstraints);
NORV_DELAY_IMPORT(kLibrary, int32_t(void*, const char16_t*, int32_t, int*, int*),
                  TolmZendra_GetInt32AndConstraints);
NORV_DELAY_IMPORT(kLibrary, char16_t*(void*, const char16_t*, const char16_t*, int*, int*),
                  TolmZendra_GetStringAndConstraints);
NORV_DELAY_IMPORT(kLibrary, char16_t*(void*, const char16_t*, int*, int*),
                  TolmZendra_GetObjectAsStringAndConstraints);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_FreeString);
// Setters return their status directly, whereas the getters return the value and report the status
// through their last pointer.
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, bool), TolmZendra_SetBool);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, int64_t), TolmZendra_SetInt64);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, const char16_t*), TolmZendra_SetString);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, const char16_t*),
                  TolmZendra_SetObjectFromString);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, Callback, void*), TolmZendra_Subscribe);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, Callback, void*), TolmZendra_Unsubscribe);
NORV_DELAY_IMPORT(kLibrary, const char16_t*(int), TolmZendra_ErrorAsString);
}  // namespace keltra_imports

namespace {

// Reported by this wrapper itself for a null listener, without calling the client.
constexpr TolmZendraSettings::ErrorCode kInvalidParameters = 2;
// Notifications of this type or of kTypeConstraints carry no setting value, so OnNotification does
// not pass their value on.
constexpr int kTypeNone = 0;
constexpr int kTypeConstraints = 100;

// Releases a text the client returned, on every path out of the caller.
class ClientText {
 public:
  // Takes ownership of the text, so the pointer must come from the client and must not be freed
  // elsewhere.
  explicit ClientText(char16_t* text) : text_(text) {}
  ~ClientText() { keltra_imports::TolmZendra_FreeString(text_); }
  // A copy would hold the same pointer, and the text would be freed twice.
  ClientText(const ClientText&) = delete;
  ClientText& operator=(const ClientText&) = delete;
  // Valid only while this object lives; the getters copy the text into their own string before it
  // goes.
  const char16_t* get() const { return text_; }

 private:
  char16_t* text_;
};

// Goes from false to true once and never back. Two threads may both find it false and both try to
// load; each then stores the same value.
std::atomic<bool> g_bound{false};

}  // namespace

// A constructor has no return value, so a failed open is not thrown here but recorded through
// Keep; callers have to look at the last error afterwards.
TolmZendraSettings::TolmZendraSettings(const std::u16string& product, const std::u16string& hive,
                                       const std::u16string& client) {
  ErrorCode result = 0;
  handle_ =
      keltra_imports::TolmZendra_OpenHandle(product.c_str(), hive.c_str(), client.c_str(), &result);
  Keep(result);
}

// The unnamed Elevated parameter only selects this overload. The handle comes from a different
// open function but is used and closed like an ordinary one.
TolmZendraSettings::TolmZendraSettings(const std::u16string& product, const std::u16string& hive,
                                       const std::u16string& client, Elevated) {
  ErrorCode result = 0;
  handle_ = keltra_imports::TolmZendra_OpenElevatedHandle(product.c_str(), hive.c_str(),
                                                          client.c_str(), &result);
  Keep(result);
}

// Adds nothing but the tag that picks the elevated open; the base destructor closes the handle.
TolmZendraElevatedSettings::TolmZendraElevatedSettings(const std::u16string& product,
                                                       const std::u16string& hive,
                                                       const std::u16string& client)
    : TolmZendraSettings(product, hive, client, Elevated{}) {}

TolmZendraSettings::~TolmZendraSettings() {
  // A null handle means that nothing was opened, so there is nothing to close.
  if (handle_ == nullptr) return;
  keltra_imports::TolmZendra_CloseHandle(handle_);
  handle_ = nullptr;
}

bool TolmZendraSettings::DelayLoadInitialize() {
  if (g_bound.load()) return true;
  // Any result but 0 is a failure. The flag then stays false, so the next call tries again.
  if (DelayLoadLibrary(100, keltra_imports::TolmZendra_DelayLoadInitialize, nullptr) != 0)
    return false;
  g_bound.store(true);
  return true;
}

// The incoming value doubles as the default handed to the client, so it must be initialised before
// the call. It is then overwritten with whatever the client returns, even when the status is an
// error.
TolmZendraSettings::ErrorCode TolmZendraSettings::GetBool(const std::u16string& path, bool& value) {
  ErrorCode result = 0;
  value = keltra_imports::TolmZendra_GetBool(handle_, path.c_str(), value, &result);
  return Keep(result);
}

TolmZendraSettings::ErrorCode TolmZendraSettings::GetInt32(const std::u16string& path,
                                                           int32_t& value) {
  ErrorCode result = 0;
  // A caller that sets value to 30 beforehand passes 30 as the default for this path.
  value = keltra_imports::TolmZendra_GetInt32(handle_, path.c_str(), value, &result);
  return Keep(result);
}

TolmZendraSettings::ErrorCode TolmZendraSettings::GetInt64(const std::u16string& path,
                                                           int64_t& value) {
  ErrorCode result = 0;
  value = keltra_imports::TolmZendra_GetInt64(handle_, path.c_str(), value, &result);
  return Keep(result);
}

// Unlike the numeric getters, this one leaves value untouched unless the status is 0 and a text
// came back, so a caller's preset text survives a failure.
TolmZendraSettings::ErrorCode TolmZendraSettings::GetString(const std::u16string& path,
                                                            std::u16string& value) {
  ErrorCode result = 0;
  // The wrapper frees the client's text even if the copy into value throws.
  ClientText text(keltra_imports::TolmZendra_GetString(handle_, path.c_str(), u"", &result));
  if (result == 0 && text.get() != nullptr) value = text.get();
  return Keep(result);
}

TolmZendraSettings::ErrorCode TolmZendraSettings::GetObjectAsString(const std::u16string& path,
                                                                    std::u16string& json) {
  ErrorCode result = 0;
  ClientText text(keltra_imports::TolmZendra_GetObjectAsString(handle_, path.c_str(), &result));
  // Status 0 with a null text leaves json as it was and still returns 0.
  if (result == 0 && text.get() != nullptr) json = text.get();
  return Keep(result);
}

// The incoming value is not used as a default here, and it is overwritten whatever the status.
TolmZendraSettings::ErrorCode TolmZendraSettings::GetConstraints(const std::u16string& path,
                                                                 int& value) {
  ErrorCode result = 0;
  value = keltra_imports::TolmZendra_GetConstraints(handle_, path.c_str(), &result);
  return Keep(result);
}

// Fetches value and constraint flags in one client call; two separate calls could see the setting
// change in between.
TolmZendraSettings::ErrorCode TolmZendraSettings::GetBool(const std::u16string& path, bool& value,
                                                          int& constraints) {
  ErrorCode result = 0;
  value = keltra_imports::TolmZendra_GetBoolAndConstraints(handle_, path.c_str(), value,
                                                           &constraints, &result);
  return Keep(result);
}

TolmZendraSettings::ErrorCode TolmZendraSettings::GetInt32(const std::u16string& path,
                                                           int32_t& value, int& constraints) {
  ErrorCode result = 0;
  value = keltra_imports::TolmZendra_GetInt32AndConstraints(handle_, path.c_str(), value,
                                                            &constraints, &result);
  return Keep(result);
}

TolmZendraSettings::ErrorCode TolmZendraSettings::GetString(const std::u16string& path,
                                                            std::u16string& value,
                                                            int& constraints) {
  ErrorCode result = 0;
  // The client writes constraints directly, so the test that protects value below does not cover
  // it.
  ClientText text(keltra_imports::TolmZendra_GetStringAndConstraints(handle_, path.c_str(), u"",
                                                                     &constraints, &result));
  if (result == 0 && text.get() != nullptr) value = text.get();
  return Keep(result);
}

TolmZendraSettings::ErrorCode TolmZendraSettings::GetObjectAsString(const std::u16string& path,
                                                                    std::u16string& json,
                                                                    int& constraints) {
  ErrorCode result = 0;
  // The object call takes no default, so constraints directly follows the path.
  ClientText text(keltra_imports::TolmZendra_GetObjectAsStringAndConstraints(
      handle_, path.c_str(), &constraints, &result));
  if (result == 0 && text.get() != nullptr) json = text.get();
  return Keep(result);
}

TolmZendraSettings::ErrorCode TolmZendraSettings::SetBool(const std::u16string& path, bool value) {
  const ErrorCode result = keltra_imports::TolmZendra_SetBool(handle_, path.c_str(), value);
  return Keep(result);
}

// The imports contain no 32-bit setter, so an int32_t is widened and stored through this call.
TolmZendraSettings::ErrorCode TolmZendraSettings::SetInt64(const std::u16string& path,
                                                           int64_t value) {
  const ErrorCode result = keltra_imports::TolmZendra_SetInt64(handle_, path.c_str(), value);
  return Keep(result);
}

TolmZendraSettings::ErrorCode TolmZendraSettings::SetString(const std::u16string& path,
                                                            const std::u16string& value) {
  const ErrorCode result =
      keltra_imports::TolmZendra_SetString(handle_, path.c_str(), value.c_str());
  return Keep(result);
}

// The text is passed on without being parsed here; malformed JSON can only show up as a status
// from the client.
TolmZendraSettings::ErrorCode TolmZendraSettings::SetObjectFromString(const std::u16string& path,
                                                                      const std::u16string& json) {
  const ErrorCode result =
      keltra_imports::TolmZendra_SetObjectFromString(handle_, path.c_str(), json.c_str());
  return Keep(result);
}

// The client keeps the raw listener pointer as its context and no ownership is taken, so the
// listener must stay alive while notifications can still arrive.
TolmZendraSettings::ErrorCode TolmZendraSettings::Subscribe(const std::u16string& path,
                                                            TolmZendraSettingsListener* listener) {
  // OnNotification drops deliveries with a null context, so such a subscription would never report
  // anything.
  if (listener == nullptr) return Keep(kInvalidParameters);
  const ErrorCode result =
      keltra_imports::TolmZendra_Subscribe(handle_, path.c_str(), &OnNotification, listener);
  return Keep(result);
}

// Path, callback and listener must be the ones given to Subscribe, since together they are all the
// client receives to identify the subscription.
TolmZendraSettings::ErrorCode TolmZendraSettings::Unsubscribe(
    const std::u16string& path, TolmZendraSettingsListener* listener) {
  if (listener == nullptr) return Keep(kInvalidParameters);
  const ErrorCode result =
      keltra_imports::TolmZendra_Unsubscribe(handle_, path.c_str(), &OnNotification, listener);
  return Keep(result);
}

// Does not go through Keep, so asking for the text leaves the recorded error alone. The client's
// string is copied and not freed.
std::u16string TolmZendraSettings::LastErrorAsString() const {
  const char16_t* name = keltra_imports::TolmZendra_ErrorAsString(LastError());
  // Building a string from a null pointer is undefined, so a code without a name gives an empty
  // text.
  return name != nullptr ? std::u16string(name) : std::u16string();
}

void TolmZendraSettings::OnNotification(const char16_t* path, int type, const void* value,
                                        void* context) {
  // The cast is valid because Subscribe accepts exactly this pointer type: a derived listener is
  // converted to its base before it becomes a void pointer.
  auto* listener = static_cast<TolmZendraSettingsListener*>(context);
  // Checked before the try block because constructing the string from a null path would be
  // undefined behaviour, which no catch can stop.
  if (listener == nullptr || path == nullptr) return;
  // Nothing may unwind into the client's notification thread: a listener's exception (or a
  // failed copy of the path) ends this one delivery.
  try {
    // A type of 100 goes to OnSettingRemoved even with a non-null value, as does any type whose
    // value is null. Otherwise value is passed on uncopied, with type telling the listener how to
    // read it.
    std::u16string changed(path);
    // The client hands the constraint flags along with a change of constraints; that is still
    // a notification without a setting value.
    if (value != nullptr && type != kTypeNone && type != kTypeConstraints)
      listener->OnSettingChanged(changed, type, value);
    else
      listener->OnSettingRemoved(changed);
  } catch (...) {
  }
}
