// The service manager's wire format, shared by the manager, the client calls and the dispatcher:
// a frame is a little-endian u32 byte count (at most kMaxFrame) and that many bytes of fields,
// each a u32 byte count and its bytes. The first field names the request, the reply's first field
// is a decimal Windows error code. Numbers travel as decimal text, names as UTF-8. Thread-safe
// (no state); a socket is used by one reader and, under the caller's lock, one writer at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32/base.h"

namespace win32::scm::detail {

constexpr size_t kMaxFrame = 64 * 1024;
constexpr size_t kMaxFields = 8192;
// A service in the answer to "list": its name, start type, the nine status fields and the
// milliseconds until its pending recovery restart (-1: none).
constexpr size_t kListFieldsPerService = 12;

using Fields = std::vector<std::string>;

// Writes one frame; false when the peer is gone or the frame is too large.
bool WriteFrame(int fd, const Fields& fields);
// Reads one frame; nothing at end of stream, on a malformed or oversized frame, or when
// timeoutMs (-1: none) passes first.
std::optional<Fields> ReadFrame(int fd, int timeoutMs = -1);
// The fields of a frame's body (the bytes after its count); nothing when they do not split into
// whole fields, or into more than kMaxFields.
std::optional<Fields> ParseFrameBody(const std::string& body);

// Decimal fields; nothing when the text is not a 32-bit unsigned number.
std::optional<DWORD> ParseDword(const std::string& text);
std::string Num(uint64_t value);

// A connection to the manager's socket, close-on-exec; -1 (last error RPC_S_SERVER_UNAVAILABLE)
// when no manager listens.
int ConnectToManager();
// One request and its reply on a fresh connection. On failure the reply is {error}.
Fields Call(const Fields& request, int timeoutMs = 60000);

// Environment variables of a service process: the channel's descriptor number and the service.
constexpr const char* kChannelVariable = "TOLM_SCM_CHANNEL";
constexpr const char* kServiceVariable = "TOLM_SCM_SERVICE";

// The services key and its path for registry calls.
constexpr const char16_t* kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";
constexpr const char16_t* kControlKey = u"SYSTEM\\CurrentControlSet\\Control";

// True for a name the registry can hold as one key of the services key.
bool ValidServiceName(std::u16string_view name);
// The registered spelling of a service name, when a key of that name exists.
std::optional<std::u16string> RegisteredName(std::u16string_view name);

}  // namespace win32::scm::detail
