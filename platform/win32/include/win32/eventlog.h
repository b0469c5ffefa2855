// The event log: event providers (EventRegister, EventWrite, EventUnregister, EventEnabled) and
// the trace-data helper's provider query (TdhEnumerateProviderFieldInformation), over logs kept
// below the machine root, with the calls the `eventlog` tool reads, installs and clears through.
//
// Providers are installed from a manifest by an administrator (their declarations live in the
// machine hive). Each account writes its own log, <root>/eventlog/<SID>.db (SQLite, owned by the
// account and readable by every account), so no writer can pose as another; a log keeps its
// newest records up to a size bound. Writing for a provider that is not installed records
// nothing. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32/base.h"
#include "win32/guid.h"

using UCHAR = uint8_t;
using REGHANDLE = ULONGLONG;
using PREGHANDLE = REGHANDLE*;

struct EVENT_DESCRIPTOR {
  USHORT Id;
  UCHAR Version;
  UCHAR Channel;
  UCHAR Level;
  UCHAR Opcode;
  USHORT Task;
  ULONGLONG Keyword;
};
using PEVENT_DESCRIPTOR = EVENT_DESCRIPTOR*;
using PCEVENT_DESCRIPTOR = const EVENT_DESCRIPTOR*;

struct EVENT_DATA_DESCRIPTOR {
  ULONGLONG Ptr;  // the field's bytes
  ULONG Size;
  ULONG Reserved;
};
using PEVENT_DATA_DESCRIPTOR = EVENT_DATA_DESCRIPTOR*;

inline void EventDataDescCreate(PEVENT_DATA_DESCRIPTOR descriptor, const void* data, ULONG size) {
  descriptor->Ptr = reinterpret_cast<ULONGLONG>(data);
  descriptor->Size = size;
  descriptor->Reserved = 0;
}

struct EVENT_FILTER_DESCRIPTOR {
  ULONGLONG Ptr;
  ULONG Size;
  ULONG Type;
};
using PEVENT_FILTER_DESCRIPTOR = EVENT_FILTER_DESCRIPTOR*;

using PENABLECALLBACK = void (*)(LPCGUID sourceId, ULONG isEnabled, UCHAR level,
                                 ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword,
                                 PEVENT_FILTER_DESCRIPTOR filterData, PVOID callbackContext);

// The largest event EventWrite takes (its fields together), as on the original platform.
constexpr ULONG kEventMaxDataBytes = 65535;
constexpr DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;

// A registration handle for the provider, whether or not it is installed (as the original
// platform, which records nothing for a provider no session listens to). The callback is kept
// but never called: no trace session enables providers here. ERROR_INVALID_PARAMETER for null
// arguments; ERROR_NO_SYSTEM_RESOURCES past 2048 registrations of one process.
ULONG EventRegister(LPCGUID providerId, PENABLECALLBACK enableCallback, PVOID callbackContext,
                    PREGHANDLE regHandle);
// ERROR_INVALID_HANDLE for a handle that is not registered.
ULONG EventUnregister(REGHANDLE regHandle);
// Appends one record to the calling account's log when the provider is installed; ERROR_SUCCESS
// without a record when it is not. ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER (null
// descriptor, or null data with a count), ERROR_ARITHMETIC_OVERFLOW (more than 65535 bytes),
// ERROR_ACCESS_DENIED (the account's log is another account's), or the log's error.
ULONG EventWrite(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor, ULONG userDataCount,
                 PEVENT_DATA_DESCRIPTOR userData);
// TRUE when the handle's provider is installed.
BOOLEAN EventEnabled(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor);
BOOLEAN EventProviderEnabled(REGHANDLE regHandle, UCHAR level, ULONGLONG keyword);

// The trace-data helper's view of an installed provider's declarations.
enum EVENT_FIELD_TYPE {
  EventKeywordInformation = 0,
  EventLevelInformation = 1,
  EventChannelInformation = 2,
  EventTaskInformation = 3,
  EventOpcodeInformation = 4,
  EventInformationMax = 5,
};

struct PROVIDER_FIELD_INFO {
  ULONG NameOffset;         // from the start of the array: a UTF-16 name
  ULONG DescriptionOffset;  // 0: none
  ULONGLONG Value;
};

struct PROVIDER_FIELD_INFOARRAY {
  ULONG NumberOfElements;
  EVENT_FIELD_TYPE FieldType;
  PROVIDER_FIELD_INFO FieldInfoArray[1];
};
using PPROVIDER_FIELD_INFOARRAY = PROVIDER_FIELD_INFOARRAY*;

// Fills the buffer with the provider's declared fields of that type. ERROR_INSUFFICIENT_BUFFER
// (122) with *bufferSize set when the buffer is null or too small; ERROR_NOT_FOUND when the
// provider is not installed or declares no field of that type; ERROR_INVALID_PARAMETER for a null
// GUID or size, or an unknown type.
ULONG TdhEnumerateProviderFieldInformation(LPGUID providerId, EVENT_FIELD_TYPE fieldType,
                                           PPROVIDER_FIELD_INFOARRAY buffer, ULONG* bufferSize);

namespace win32::eventlog {

// The types a manifest gives an event's fields; a field without a declaration is kBinary.
enum class FieldType : uint8_t {
  kBinary = 0,
  kUnicodeString = 1,
  kAnsiString = 2,
  kInt8 = 3,
  kUInt8 = 4,
  kInt16 = 5,
  kUInt16 = 6,
  kInt32 = 7,
  kUInt32 = 8,
  kInt64 = 9,
  kUInt64 = 10,
  kFloat = 11,
  kDouble = 12,
  kBoolean = 13,
  kGuid = 14,
  kFileTime = 15,
};
// "UnicodeString", "Int64", ... (the manifest's names, with or without "win:").
std::optional<FieldType> FieldTypeFromName(std::string_view name);
const char* FieldTypeName(FieldType type);

struct FieldDeclaration {
  std::string name;
  FieldType type = FieldType::kBinary;
};

struct EventDeclaration {
  EVENT_DESCRIPTOR descriptor{};
  std::vector<FieldDeclaration> fields;
};

struct NamedValue {
  ULONGLONG value = 0;
  std::u16string name;
};

struct ProviderDeclaration {
  GUID guid{};
  std::u16string name;
  std::vector<NamedValue> channels;
  std::vector<NamedValue> levels;
  std::vector<NamedValue> keywords;
  std::vector<EventDeclaration> events;
};

// Installs (or replaces) a provider's declarations. ERROR_ACCESS_DENIED unless an administrator
// runs it; ERROR_INVALID_PARAMETER for an empty name.
DWORD InstallProvider(const ProviderDeclaration& provider);
// ERROR_FILE_NOT_FOUND when it is not installed.
DWORD UninstallProvider(const GUID& guid);
// The installed providers, by GUID.
std::vector<ProviderDeclaration> InstalledProviders();
std::optional<ProviderDeclaration> FindProvider(const GUID& guid);

// One field of a record as it was written.
struct Field {
  std::string name;  // from the declaration; empty for an undeclared field
  FieldType type = FieldType::kBinary;
  std::string bytes;
};

struct Record {
  std::u16string account;  // the SID of the log's owner: the writing account
  int64_t sequence = 0;    // in the account's log
  int64_t time = 0;        // 100-ns units since 1970-01-01 UTC
  GUID provider{};
  std::u16string providerName;
  EVENT_DESCRIPTOR descriptor{};
  uint32_t processId = 0;
  uint32_t threadId = 0;
  std::vector<Field> fields;
};

struct Filter {
  std::optional<std::u16string> provider;  // name (without regard to case) or GUID text
  std::optional<USHORT> id;
  std::optional<UCHAR> maxLevel;  // records of this level or a more severe one (lower number)
  std::optional<int64_t> since;   // 100-ns units since 1970, inclusive
  std::optional<int64_t> until;   // exclusive
  std::optional<std::u16string> account;
};

// Every readable log's records that pass the filter, in time order (then account, sequence).
// A log whose file is not its account's own is skipped and named in *skipped.
std::vector<Record> ReadRecords(const Filter& filter, std::vector<std::string>* skipped = nullptr);

// Empties the calling account's log, or with an account another account's (administrators only:
// ERROR_ACCESS_DENIED otherwise); all logs when account is "*".
DWORD ClearLog(const std::optional<std::u16string>& account = std::nullopt);

// Gives an account the names of its log, as root does when the account logs on: files another
// account holds there are taken away (with a line on stderr), the live log's files are made the
// account's when it has none yet and its readers' copy published when there is none, so that no
// other account can take their names first.
// ERROR_ACCESS_DENIED for a caller other than root.
DWORD ClaimAccountLog(uid_t uid);

// A field's value as text: strings as they are, numbers in decimal, GUIDs braced, times ISO 8601,
// anything else (and a field whose size does not fit its type) in hexadecimal.
std::string FieldText(const Field& field);

// Encoding of a record's fields in its log (outside bytes for a reader of another account's
// log): Decode gives none for anything malformed.
std::string EncodeFields(const std::vector<Field>& fields);
std::optional<std::vector<Field>> DecodeFields(std::string_view bytes);

// The size bound of each log, in bytes of field data and record overhead.
constexpr int64_t kLogMaxBytes = 4 * 1024 * 1024;

}  // namespace win32::eventlog
