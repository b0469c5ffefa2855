/*
 * Wraps the settings client so that callers handle C++ strings and vectors instead of raw
 * pointers. LoadZendraLibrary comes first, as the other functions call through the imports it
 * binds. Objects are held by ObjectHolder and texts pass through TakeString, so both are given
 * back to the client on each path. Failures end in the log or in an empty result, not in an
 * exception of their own.
 */
#include "zendra_access.h"

#include "norv/logging/log_message.h"

namespace fwkeltra {

int LoadZendraLibrary(DelayLoadErrorInfo* error) {
  return DelayLoadLibrary(100, TolmZendra_DelayLoadInitialize, error);
}

// Not null even for a code the client has no name for, so the result can be streamed into a log
// line directly.
const char16_t* ErrorName(int code) {
  const char16_t* name = TolmZendra_ErrorAsString(code);
  return name != nullptr ? name : u"Unknown";
}

// The text is copied before it is freed; the caller's pointer is dead afterwards.
std::u16string TakeString(char16_t* text) {
  std::u16string result = text != nullptr ? std::u16string(text) : std::u16string();
  if (text != nullptr) TolmZendra_FreeString(text);
  return result;
}

std::string TakeString(char* text) {
  std::string result = text != nullptr ? std::string(text) : std::string();
  if (text != nullptr) TolmZendra_FreeString(text);
  return result;
}

}  // namespace fwkeltra

namespace Zendra {

using norv::logging::LogMessage;

void setBool(bool value, void* handle, const std::u16string& key) {
  static constexpr const char16_t* kFunction = u"Zendra::setBool";
  LogMessage(kLevelDebug, kFunction) << key << "->" << (value ? "true" : "false");
  int result = fwkeltra::TolmZendra_SetBool(handle, key.c_str(), value);
  if (result != 0)
    LogMessage(kLevelWarning, kFunction)
        << "Failed to write " << key << ":" << fwkeltra::ErrorName(result);
}

void setString(void* handle, const std::u16string& key, const std::u16string& value) {
  static constexpr const char16_t* kFunction = u"Zendra::setString";
  LogMessage(kLevelDebug, kFunction) << key << " -> " << value;
  int result = fwkeltra::TolmZendra_SetString(handle, key.c_str(), value.c_str());
  if (result != 0)
    LogMessage(kLevelWarning, kFunction)
        << "Failed to write " << key << ": " << fwkeltra::ErrorName(result);
}

std::vector<std::u16string> getStrArrayFromObject(void* object, const std::u16string& member) {
  static constexpr const char16_t* kFunction = u"Zendra::getStrArrayFromObject";
  std::vector<std::u16string> result;
  int error = 0;
  fwkeltra::ObjectHolder array(
      fwkeltra::TolmZendra_ObjectGetObject(object, member.c_str(), &error));
  if (!array) {
    LogMessage(kLevelDebug, kFunction)
        << "Error getting " << member << ": " << fwkeltra::ErrorName(error != 0 ? error : 1);
    return result;
  }
  if (!fwkeltra::TolmZendra_ObjectIsArray(array.get())) {
    LogMessage(kLevelWarning, kFunction) << member << " is not array!";
    return result;
  }
  // The size is signed; zero or a negative value leaves the loop unentered and the list empty.
  intptr_t size = fwkeltra::TolmZendra_ArrayGetSize(array.get());
  for (intptr_t index = 0; index < size; ++index) {
    fwkeltra::ObjectHolder item(
        fwkeltra::TolmZendra_ArrayGetItem(array.get(), static_cast<size_t>(index), &error));
    // A missing item is left out, so the result can be shorter than the array and its positions
    // can shift.
    if (!item) {
      LogMessage(kLevelWarning, kFunction)
          << "Error getting value " << static_cast<long long>(index) << " from " << member;
      continue;
    }
    result.push_back(
        fwkeltra::TakeString(fwkeltra::TolmZendra_ObjectGetString(item.get(), u"", u"", &error)));
  }
  return result;
}

std::vector<std::u16string> getStrArray(void* handle, const std::u16string& path, int* error) {
  int result = 0;
  fwkeltra::ObjectHolder object(fwkeltra::TolmZendra_GetObject(handle, path.c_str(), &result));
  // An object counts as 0 whatever the client reported, and no object is never 0: a result of 0
  // becomes 1. A value that is no array still gives 0, with an empty list.
  if (error != nullptr) *error = object ? 0 : (result != 0 ? result : 1);
  if (!object) return {};
  return getStrArrayFromObject(object.get(), u"");
}

}  // namespace Zendra
