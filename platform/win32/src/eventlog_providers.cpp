// Installed event providers: their declarations in the machine hive, where only administrators
// write, under the publishers' key of the original platform. Each provider's key holds its name
// (the default value), "Fields\<type>" (value → name of its keywords, levels and channels) and
// "Events" (one value per event id: its descriptor and field declarations).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "eventlog_internal.h"
#include "win32/identity.h"
#include "win32/owners.h"
#include "win32/registry.h"
#include "win32/utf.h"

namespace win32::eventlog {
namespace {

// Keeps provider declarations in the registry and answers queries about them. InstallProvider and
// UninstallProvider change the tree and demand an administrator's effective uid; FindProvider and
// InstalledProviders rebuild declarations from it through ReadProvider. Nothing is cached between
// calls, so the registry is the only shared state. The writing and reading helpers form pairs that
// must agree on format: WriteNamedValues with ReadNamedValues, and EventText with ParseEventText.
// TdhEnumerateProviderFieldInformation looks up a provider and packs one of its lists into the
// caller's buffer.
constexpr char16_t kPublishers[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Publishers";
// Added to the access mask of every open and create here, so that readers and writers meet in the
// 64-bit view of the registry.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// Must name the same key that InstallProvider creates and UninstallProvider deletes in two steps,
// publishers first and then GuidToText, or installed providers would not be found.
std::u16string ProviderKey(const GUID& guid) {
  return std::u16string(kPublishers) + u"\\" + GuidToText(guid);
}

std::u16string Decimal(ULONGLONG value) { return Utf8ToUtf16(std::to_string(value)); }

// The size is in bytes and counts the closing NUL, so "abc" is stored as 8 bytes. The readers
// below strip that NUL again.
LSTATUS SetString(HKEY key, const std::u16string& name, const std::u16string& value) {
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// Every value of a key as (name, text) pairs; REG_SZ values only.
std::vector<std::pair<std::u16string, std::u16string>> StringValues(HKEY key) {
  std::vector<std::pair<std::u16string, std::u16string>> values;
  for (DWORD index = 0;; ++index) {
    char16_t name[256];
    // Set anew on each pass, as is size, because the call replaces the capacity with the length it
    // found.
    DWORD nameChars = 256;
    DWORD type = 0;
    std::vector<BYTE> data(8192);
    DWORD size = static_cast<DWORD>(data.size());
    LSTATUS rc = RegEnumValueW(key, index, name, &nameChars, nullptr, &type, data.data(), &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // A value that can't be read or has another type is passed over, and the enumeration goes on
    // with the next index.
    if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
    // size is in bytes and may include the stored NUL, which is trimmed next so that it doesn't
    // become part of the text.
    std::u16string text(reinterpret_cast<const char16_t*>(data.data()), size / sizeof(char16_t));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    values.emplace_back(std::u16string(name, nameChars), text);
  }
  return values;
}

// Accepts a whole string or nothing: "12ab", an empty text and a number beyond 64 bits all give
// nullopt. Base 0 lets the prefix choose the base, which the hex keyword from EventText needs:
// "0x10" is 16, but "010" is octal and gives 8.
std::optional<ULONGLONG> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // strtoull accepts a leading minus and wraps the result, so "-1" has to be refused by its text.
  if (errno != 0 || *end != 0 || text[0] == '-') return std::nullopt;
  return value;
}

// "version=0;channel=9;level=1;opcode=0;task=0;keyword=0x8000000000000000;fields=a:Int64,b:..."
std::u16string EventText(const EventDeclaration& event) {
  const EVENT_DESCRIPTOR& d = event.descriptor;
  char keyword[32];
  std::snprintf(keyword, sizeof keyword, "0x%016llx", static_cast<unsigned long long>(d.Keyword));
  std::ostringstream out;
  // The one-byte members are widened to unsigned because a stream would print a UCHAR as a
  // character.
  out << "version=" << unsigned{d.Version} << ";channel=" << unsigned{d.Channel}
      << ";level=" << unsigned{d.Level} << ";opcode=" << unsigned{d.Opcode} << ";task=" << d.Task
      << ";keyword=" << keyword << ";fields=";
  for (size_t i = 0; i < event.fields.size(); ++i)
    out << (i ? "," : "") << event.fields[i].name << ':' << FieldTypeName(event.fields[i].type);
  return Utf8ToUtf16(out.str());
}

// Reads what EventText writes, with the parts in any order. One malformed part rejects the whole
// event, while an unknown key is ignored as long as its value is a number.
std::optional<EventDeclaration> ParseEventText(USHORT id, const std::string& text) {
  EventDeclaration event;
  event.descriptor.Id = id;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ';')) {
    auto eq = part.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string key = part.substr(0, eq), value = part.substr(eq + 1);
    // Handled before the numeric keys because its value is a list. An empty list, as in "fields=",
    // adds nothing and is valid.
    if (key == "fields") {
      std::istringstream list(value);
      std::string item;
      while (std::getline(list, item, ',')) {
        auto colon = item.find(':');
        if (colon == std::string::npos) return std::nullopt;
        // Only the first colon splits the item, so "a:win:Int64" gives the name "a" and the type
        // text "win:Int64", which FieldTypeFromName accepts.
        auto type = FieldTypeFromName(item.substr(colon + 1));
        if (!type) return std::nullopt;
        event.fields.push_back({item.substr(0, colon), *type});
      }
      continue;
    }
    auto number = ParseNumber(value);
    if (!number) return std::nullopt;
    EVENT_DESCRIPTOR& d = event.descriptor;
    if (key == "version")
      d.Version = static_cast<UCHAR>(*number);
    else if (key == "channel")
      d.Channel = static_cast<UCHAR>(*number);
    else if (key == "level")
      d.Level = static_cast<UCHAR>(*number);
    else if (key == "opcode")
      d.Opcode = static_cast<UCHAR>(*number);
    else if (key == "task")
      d.Task = static_cast<USHORT>(*number);
    else if (key == "keyword")
      d.Keyword = *number;
  }
  return event;
}

// The registry value's name is the number and its data is the label. A missing key gives an empty
// list, which is how WriteNamedValues leaves an empty one. Entries whose name isn't a number are
// dropped.
std::vector<NamedValue> ReadNamedValues(HKEY provider, int type) {
  std::vector<NamedValue> out;
  UniqueKey key;
  std::u16string sub = u"Fields\\" + Decimal(static_cast<ULONGLONG>(type));
  if (RegOpenKeyExW(provider, sub.c_str(), 0, KEY_READ | kView, key.out()) != ERROR_SUCCESS)
    return out;
  for (auto& [name, text] : StringValues(key.get())) {
    if (auto value = ParseNumber(Utf16ToUtf8(name))) out.push_back({*value, text});
  }
  return out;
}

std::optional<ProviderDeclaration> ReadProvider(const GUID& guid) {
  UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ProviderKey(guid).c_str(), 0, KEY_READ | kView,
                    key.out()) != ERROR_SUCCESS)
    return std::nullopt;
  ProviderDeclaration provider;
  provider.guid = guid;
  char16_t name[1024] = {};
  // The size passed is one character short of the zeroed array, so the text still ends in a NUL
  // when the value fills it.
  DWORD size = sizeof name - sizeof(char16_t);
  DWORD type = 0;
  // The default value holds the provider's name. Without a readable REG_SZ there, the provider
  // counts as not found.
  if (RegQueryValueExW(key.get(), u"", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return std::nullopt;
  provider.name.assign(name, size / sizeof(char16_t));
  while (!provider.name.empty() && provider.name.back() == u'\0') provider.name.pop_back();
  provider.keywords = ReadNamedValues(key.get(), EventKeywordInformation);
  provider.levels = ReadNamedValues(key.get(), EventLevelInformation);
  provider.channels = ReadNamedValues(key.get(), EventChannelInformation);
  UniqueKey events;
  // A provider without an "Events" key is still valid and simply has no events.
  if (RegOpenKeyExW(key.get(), u"Events", 0, KEY_READ | kView, events.out()) == ERROR_SUCCESS) {
    for (auto& [id, text] : StringValues(events.get())) {
      auto number = ParseNumber(Utf16ToUtf8(id));
      // An event id is 16 bits wide; a larger number would be cut by the cast below and pass for
      // another id.
      if (!number || *number > 0xFFFF) continue;
      // An event that doesn't parse is left out, and the rest of the provider is kept.
      if (auto event = ParseEventText(static_cast<USHORT>(*number), Utf16ToUtf8(text)))
        provider.events.push_back(*event);
    }
  }
  return provider;
}

LSTATUS WriteNamedValues(HKEY provider, int type, const std::vector<NamedValue>& values) {
  if (values.empty()) return ERROR_SUCCESS;
  UniqueKey key;
  std::u16string sub = u"Fields\\" + Decimal(static_cast<ULONGLONG>(type));
  LSTATUS rc = RegCreateKeyExW(provider, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | kView,
                               nullptr, key.out(), nullptr);
  for (const auto& v : values) {
    // Once a step fails, rc keeps that first error and the remaining writes are skipped. Two
    // entries with the same number share one registry value, so the later name stays.
    if (rc == ERROR_SUCCESS) rc = SetString(key.get(), Decimal(v.value), v.name);
  }
  return rc;
}

}  // namespace

std::optional<ProviderDeclaration> FindProvider(const GUID& guid) { return ReadProvider(guid); }

// Replaces the whole declaration rather than merging: the old tree goes first, so that keywords or
// events dropped from the new declaration don't linger.
DWORD InstallProvider(const ProviderDeclaration& provider) {
  if (!identity::IsAdministratorUid(::geteuid())) return ERROR_ACCESS_DENIED;
  if (provider.name.empty()) return ERROR_INVALID_PARAMETER;
  UniqueKey publishers;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPublishers, 0, nullptr, 0,
                               KEY_ALL_ACCESS | kView, nullptr, publishers.out(), nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  std::u16string name = GuidToText(provider.guid);
  rc = RegDeleteTreeW(publishers.get(), name.c_str());
  // A missing key only means that the provider wasn't installed before.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return static_cast<DWORD>(rc);
  UniqueKey key;
  rc = RegCreateKeyExW(publishers.get(), name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | kView,
                       nullptr, key.out(), nullptr);
  if (rc == ERROR_SUCCESS) rc = SetString(key.get(), u"", provider.name);
  if (rc == ERROR_SUCCESS)
    rc = WriteNamedValues(key.get(), EventKeywordInformation, provider.keywords);
  if (rc == ERROR_SUCCESS) rc = WriteNamedValues(key.get(), EventLevelInformation, provider.levels);
  if (rc == ERROR_SUCCESS)
    rc = WriteNamedValues(key.get(), EventChannelInformation, provider.channels);
  UniqueKey events;
  if (rc == ERROR_SUCCESS)
    rc = RegCreateKeyExW(key.get(), u"Events", 0, nullptr, 0, KEY_ALL_ACCESS | kView, nullptr,
                         events.out(), nullptr);
  for (const auto& event : provider.events) {
    // The id is the value's name, so of two events with the same id the later one is kept.
    if (rc == ERROR_SUCCESS)
      rc = SetString(events.get(), Decimal(event.descriptor.Id), EventText(event));
  }
  // Removes a half-written provider so that readers don't find it. Both handles are released
  // before their keys are deleted. The declaration that was there before is not restored.
  if (rc != ERROR_SUCCESS) {
    key.Reset();
    events.Reset();
    RegDeleteTreeW(publishers.get(), name.c_str());
  }
  return static_cast<DWORD>(rc);
}

DWORD UninstallProvider(const GUID& guid) {
  if (!identity::IsAdministratorUid(::geteuid())) return ERROR_ACCESS_DENIED;
  UniqueKey publishers;
  LSTATUS rc =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPublishers, 0, KEY_ALL_ACCESS | kView, publishers.out());
  // Unlike in InstallProvider, a missing key is not excused here: the caller gets the error.
  if (rc == ERROR_SUCCESS) rc = RegDeleteTreeW(publishers.get(), GuidToText(guid).c_str());
  return static_cast<DWORD>(rc);
}

std::vector<ProviderDeclaration> InstalledProviders() {
  std::vector<ProviderDeclaration> out;
  UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPublishers, 0, KEY_READ | kView, key.out()) !=
      ERROR_SUCCESS)
    return out;
  for (DWORD index = 0;; ++index) {
    char16_t name[256];
    DWORD chars = 256;
    LSTATUS rc = RegEnumKeyExW(key.get(), index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;
    // Subkeys that aren't named by a GUID, or that ReadProvider can't read, are left out without
    // failing the list.
    auto guid = GuidFromText(std::u16string_view(name, chars));
    if (!guid) continue;
    if (auto provider = ReadProvider(*guid)) out.push_back(std::move(*provider));
  }
  return out;
}

// The pointer leads into provider.events, so it is good only while that provider lives and its
// list is unchanged.
const EventDeclaration* FindEvent(const ProviderDeclaration& provider, USHORT id) {
  for (const auto& event : provider.events) {
    if (event.descriptor.Id == id) return &event;
  }
  return nullptr;
}

}  // namespace win32::eventlog

using win32::eventlog::FindProvider;

ULONG TdhEnumerateProviderFieldInformation(LPGUID providerId, EVENT_FIELD_TYPE fieldType,
                                           PPROVIDER_FIELD_INFOARRAY buffer, ULONG* bufferSize) {
  // bufferSize is required even for a size query, but buffer may be null. A field type within the
  // range but without a stored list passes here and ends as ERROR_NOT_FOUND below.
  if (providerId == nullptr || bufferSize == nullptr || fieldType < EventKeywordInformation ||
      fieldType >= EventInformationMax)
    return ERROR_INVALID_PARAMETER;
  auto provider = FindProvider(*providerId);
  if (!provider) return ERROR_NOT_FOUND;
  // Points into the local provider, so the names must be copied into the buffer before returning.
  const std::vector<win32::eventlog::NamedValue>* values = nullptr;
  switch (fieldType) {
    case EventKeywordInformation:
      values = &provider->keywords;
      break;
    case EventLevelInformation:
      values = &provider->levels;
      break;
    case EventChannelInformation:
      values = &provider->channels;
      break;
    default:
      break;
  }
  if (values == nullptr || values->empty()) return ERROR_NOT_FOUND;
  // The header, one entry per value, then the names (UTF-16 with NUL) the entries point at.
  const size_t header = offsetof(PROVIDER_FIELD_INFOARRAY, FieldInfoArray);
  size_t namesAt = header + values->size() * sizeof(PROVIDER_FIELD_INFO);
  size_t total = namesAt;
  // Each name counts its NUL in two-byte units: "Low" takes 8 bytes and "High" 10.
  for (const auto& v : *values) total += (v.name.size() + 1) * sizeof(char16_t);
  // Callers can ask with a null buffer, allocate the size reported and call again. Nothing is
  // written to the buffer when it is too small.
  if (buffer == nullptr || *bufferSize < total) {
    *bufferSize = static_cast<ULONG>(total);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  auto* bytes = reinterpret_cast<unsigned char*>(buffer);
  buffer->NumberOfElements = static_cast<ULONG>(values->size());
  buffer->FieldType = fieldType;
  size_t at = namesAt;
  for (size_t i = 0; i < values->size(); ++i) {
    // The name is given as an offset from the start of the buffer, not as a pointer. With "Low"
    // first, the second entry's offset is 8 more than the first's.
    PROVIDER_FIELD_INFO info{static_cast<ULONG>(at), 0, (*values)[i].value};
    std::memcpy(bytes + header + i * sizeof info, &info, sizeof info);
    size_t nameBytes = ((*values)[i].name.size() + 1) * sizeof(char16_t);
    std::memcpy(bytes + at, (*values)[i].name.c_str(), nameBytes);
    at += nameBytes;
  }
  *bufferSize = static_cast<ULONG>(total);
  return ERROR_SUCCESS;
}
