// The store calls and conversions of the seven value types of Property<T>. Read and Write run with
// the property's mutex held (by Load and Save); OnValueChanged takes it itself.
#include "zendra_settings/property.h"

#include <limits>

#include "norv/string.h"

namespace ZendraSettings {
namespace {

// Seconds that still fit in 64-bit ticks.
constexpr int64_t kLargestSeconds = std::numeric_limits<int64_t>::max() / kTicksPerSecond;

bool SecondsFit(int64_t seconds) {
  return seconds >= -kLargestSeconds && seconds <= kLargestSeconds;
}

// Takes ownership of a string returned by the client.
template <typename Char>
std::basic_string<Char> TakeString(Char* text) {
  std::basic_string<Char> result =
      text != nullptr ? std::basic_string<Char>(text) : std::basic_string<Char>();
  TolmZendra_FreeString(text);
  return result;
}

}  // namespace

StringList ReadStringList(TolmZendraObject array) {
  StringList list;
  if (array == nullptr) return list;
  for (TolmZendraIterator slot = TolmZendra_ArrayBegin(array); slot < TolmZendra_ArrayEnd(array);
       ++slot) {
    ZendraObject element(TolmZendra_CreateObject());
    if (TolmZendra_IteratorGetAssociatedObject(slot, element.object) != 0) continue;
    int error = 0;
    std::u16string text = TakeString(TolmZendra_ObjectGetString(element.object, u"", u"", &error));
    if (error == 0) list.push_back(std::move(text));
  }
  return list;
}

namespace {

bool JsonSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// One string from its opening quote; false for what the fast reading leaves to the full parser.
bool ReadJsonString(const char16_t*& p, std::u16string* out) {
  if (*p != u'"') return false;
  ++p;
  const char16_t* run = p;
  while (true) {
    const char16_t c = *p;
    // The end of the text, a raw control character, or a surrogate (whose conversion the full
    // parser decides).
    if (c < 0x20 || (c >= 0xd800 && c <= 0xdfff)) return false;
    if (c == u'"') {
      out->append(run, p);
      ++p;
      return true;
    }
    if (c != u'\\') {
      ++p;
      continue;
    }
    out->append(run, p);
    char16_t unit;
    switch (p[1]) {
      case u'"':
      case u'\\':
      case u'/':
        unit = p[1];
        break;
      case u'b':
        unit = u'\b';
        break;
      case u'f':
        unit = u'\f';
        break;
      case u'n':
        unit = u'\n';
        break;
      case u'r':
        unit = u'\r';
        break;
      case u't':
        unit = u'\t';
        break;
      case u'u': {
        int value = 0;
        for (int i = 2; i < 6; ++i) {
          const int digit = HexValue(p[i]);
          if (digit < 0) return false;
          value = value * 16 + digit;
        }
        // A surrogate escape pairs with the next one (or fails), and the client cuts a string at
        // a NUL: the full parser decides both.
        if (value == 0 || (value >= 0xd800 && value <= 0xdfff)) return false;
        unit = static_cast<char16_t>(value);
        p += 4;
        break;
      }
      default:
        return false;
    }
    out->push_back(unit);
    p += 2;
    run = p;
  }
}

}  // namespace

bool ParseStringArray(const char16_t* text, StringList* list) {
  if (text == nullptr) return false;
  const char16_t* p = text;
  while (JsonSpace(*p)) ++p;
  if (*p++ != u'[') return false;
  StringList read;
  while (JsonSpace(*p)) ++p;
  if (*p == u']') {
    ++p;
  } else {
    while (true) {
      std::u16string item;
      if (!ReadJsonString(p, &item)) return false;
      read.push_back(std::move(item));
      while (JsonSpace(*p)) ++p;
      if (*p == u']') {
        ++p;
        break;
      }
      if (*p++ != u',') return false;
      while (JsonSpace(*p)) ++p;
    }
  }
  while (JsonSpace(*p)) ++p;
  if (*p != 0) return false;
  *list = std::move(read);
  return true;
}

// ---- bool ----------------------------------------------------------------------------------

template <>
int Property<bool>::Read(TolmZendraHandle handle) {
  int error = 0;
  bool result = TolmZendra_GetBool(handle, path.c_str(), false, &error);
  if (error == 0) value_ = result;
  return error;
}
template <>
int Property<bool>::Write(TolmZendraHandle handle) {
  return TolmZendra_SetBool(handle, path.c_str(), value_);
}
template <>
void Property<bool>::OnValueChanged(const void* value) {
  std::lock_guard lock(mutex_);
  value_ = *static_cast<const uint8_t*>(value) != 0;
  state_ = PropertyState::Synced;
}

// ---- int -----------------------------------------------------------------------------------

template <>
int Property<int>::Read(TolmZendraHandle handle) {
  int error = 0;
  int32_t result = TolmZendra_GetInt32(handle, path.c_str(), 0, &error);
  if (error == 0) value_ = result;
  return error;
}
template <>
int Property<int>::Write(TolmZendraHandle handle) {
  return TolmZendra_SetInt32(handle, path.c_str(), value_);
}
template <>
void Property<int>::OnValueChanged(const void* value) {
  const int64_t notified = *static_cast<const int64_t*>(value);
  // A value the read would refuse is refused here too, rather than cut to its low 32 bits.
  if (notified < std::numeric_limits<int32_t>::min() ||
      notified > std::numeric_limits<int32_t>::max()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: '%ls' notified value %lld out of range, kept",
                       FunctionName(u"OnValueChanged").c_str(), path.c_str(),
                       static_cast<long long>(notified));
    return;
  }
  std::lock_guard lock(mutex_);
  value_ = static_cast<int>(notified);
  state_ = PropertyState::Synced;
}

// ---- 64-bit int ----------------------------------------------------------------------------

template <>
int Property<int64_t>::Read(TolmZendraHandle handle) {
  int error = 0;
  int64_t result = TolmZendra_GetInt64(handle, path.c_str(), 0, &error);
  if (error == 0) value_ = result;
  return error;
}
template <>
int Property<int64_t>::Write(TolmZendraHandle handle) {
  return TolmZendra_SetInt64(handle, path.c_str(), value_);
}
template <>
void Property<int64_t>::OnValueChanged(const void* value) {
  std::lock_guard lock(mutex_);
  value_ = *static_cast<const int64_t*>(value);
  state_ = PropertyState::Synced;
}

// ---- UTF-8 string --------------------------------------------------------------------------

template <>
int Property<std::string>::Read(TolmZendraHandle handle) {
  int error = 0;
  std::string result = TakeString(TolmZendra_GetStringUtf8(handle, path.c_str(), "", &error));
  if (error == 0) value_ = std::move(result);
  return error;
}
template <>
int Property<std::string>::Write(TolmZendraHandle handle) {
  return TolmZendra_SetStringUtf8(handle, path.c_str(), value_.c_str());
}
template <>
void Property<std::string>::OnValueChanged(const void* value) {
  // Real UTF-16: a surrogate pair becomes one four-byte sequence, as the store holds it.
  std::string text = NorvString::WideToUtf8(static_cast<const char16_t*>(value));
  std::lock_guard lock(mutex_);
  value_ = std::move(text);
  state_ = PropertyState::Synced;
}

// ---- wide string ---------------------------------------------------------------------------

template <>
int Property<std::u16string>::Read(TolmZendraHandle handle) {
  int error = 0;
  std::u16string result = TakeString(TolmZendra_GetString(handle, path.c_str(), u"", &error));
  if (error == 0) value_ = std::move(result);
  return error;
}
template <>
int Property<std::u16string>::Write(TolmZendraHandle handle) {
  return TolmZendra_SetString(handle, path.c_str(), value_.c_str());
}
template <>
void Property<std::u16string>::OnValueChanged(const void* value) {
  std::u16string text(static_cast<const char16_t*>(value));
  std::lock_guard lock(mutex_);
  value_ = std::move(text);
  state_ = PropertyState::Synced;
}

// ---- time point ----------------------------------------------------------------------------

template <>
int Property<TimePoint>::Read(TolmZendraHandle handle) {
  int error = 0;
  int64_t seconds = TolmZendra_GetInt64(handle, path.c_str(), 0, &error);
  if (error != 0) return error;
  // Seconds beyond the range of 64-bit ticks are refused as a value of another kind.
  if (!SecondsFit(seconds)) return TolmZendraError_InvalidType;
  value_ = TimePoint(TimePoint::duration(seconds * kTicksPerSecond));
  return 0;
}
template <>
int Property<TimePoint>::Write(TolmZendraHandle handle) {
  // Integer division truncates toward zero: 1.9 s is 1, -1.9 s is -1.
  return TolmZendra_SetInt64(handle, path.c_str(),
                             value_.time_since_epoch().count() / kTicksPerSecond);
}
template <>
void Property<TimePoint>::OnValueChanged(const void* value) {
  const int64_t seconds = *static_cast<const int64_t*>(value);
  if (!SecondsFit(seconds)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: '%ls' notified value %lld out of range, kept",
                       FunctionName(u"OnValueChanged").c_str(), path.c_str(),
                       static_cast<long long>(seconds));
    return;
  }
  std::lock_guard lock(mutex_);
  value_ = TimePoint(TimePoint::duration(seconds * kTicksPerSecond));
  state_ = PropertyState::Synced;
}

// ---- list of wide strings ------------------------------------------------------------------

template <>
int Property<StringList>::Read(TolmZendraHandle handle) {
  int error = 0;
  // The stored text, read straight into the list when it is a plain array of strings (the usual
  // case), which spares the client's parse into an object and a detached object per element.
  char16_t* text = TolmZendra_GetObjectAsString(handle, path.c_str(), &error);
  // Nothing stored or a value of another kind empties the list; when the store could not answer
  // the list keeps what it held, so that a later save cannot replace the stored list.
  if (!IsListAnswer(error)) {
    TolmZendra_FreeString(text);
    return error;
  }
  StringList list;
  if (error != 0 || text == nullptr) {
    value_ = StringList();
  } else if (ParseStringArray(text, &list)) {
    value_ = std::move(list);
  } else {
    int parseError = 0;
    ZendraObject object(TolmZendra_CreateObjectFromString(text, &parseError));
    // A stored text that does not parse (or was not UTF-8, which the client hands over as an
    // empty text) is a failed read, as the client's own object read reports it.
    if (object.object == nullptr) {
      TolmZendra_FreeString(text);
      return TolmZendraError_GenericFailure;
    }
    value_ = TolmZendra_ObjectIsArray(object.object) ? ReadStringList(object.object) : StringList();
  }
  TolmZendra_FreeString(text);
  return 0;
}
template <>
int Property<StringList>::Write(TolmZendraHandle handle) {
  ZendraObject array(TolmZendra_CreateArray());
  for (const std::u16string& text : value_) {
    ZendraObject element(TolmZendra_CreateObject());
    TolmZendra_ObjectSetString(element.object, u"", text.c_str());
    TolmZendra_ArrayPushBack(array.object, element.object);
  }
  return TolmZendra_SetObject(handle, path.c_str(), array.object);
}
template <>
void Property<StringList>::OnValueChanged(const void* value) {
  std::lock_guard lock(mutex_);
  int error = 0;
  ZendraObject object(
      TolmZendra_CreateObjectFromString(static_cast<const char16_t*>(value), &error));
  value_ = ReadStringList(object.object);
  state_ = PropertyState::Synced;
}

}  // namespace ZendraSettings
