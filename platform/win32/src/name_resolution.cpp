// GetAddrInfoW, FreeAddrInfoW and WSAAddressToStringW over the C library's resolver.
#include "win32/name_resolution.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win32/utf.h"

namespace {

// The two conditional cases are extensions that not every C library defines. Codes not listed,
// such as EAI_SYSTEM, are reported as WSANO_RECOVERY.
int WindowsErrorOf(int error) {
  switch (error) {
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
#endif
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_MEMORY:
      return WSA_NOT_ENOUGH_MEMORY;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    default:
      return WSANO_RECOVERY;
  }
}

// The code goes out both ways, as the return value and as the last error, so callers may check
// either.
int FailLookup(int error) {
  WSASetLastError(error);
  return error;
}

// One result and what it points to, in one allocation that FreeAddrInfoW releases.
ADDRINFOW* NewAddrInfoEntry(const addrinfo& from, const std::u16string& canonicalName) {
  // Layout: the structure, the socket address, then the UTF-16 name with its terminator. For a
  // 16-byte IPv4 address and the name "a.b", that is sizeof(ADDRINFOW) + 16 + 8. With no name, two
  // spare bytes remain.
  size_t size = sizeof(ADDRINFOW) + from.ai_addrlen + (canonicalName.size() + 1) * 2;
  // Zeroed memory leaves ai_next and ai_canonname null, which ends the list and marks a missing
  // name without further code.
  auto* bytes = static_cast<unsigned char*>(std::calloc(1, size));
  if (bytes == nullptr) return nullptr;
  auto* entry = reinterpret_cast<ADDRINFOW*>(bytes);
  entry->ai_flags = from.ai_flags;
  entry->ai_family = from.ai_family;
  entry->ai_socktype = from.ai_socktype;
  entry->ai_protocol = from.ai_protocol;
  entry->ai_addrlen = from.ai_addrlen;
  entry->ai_addr = reinterpret_cast<sockaddr*>(bytes + sizeof(ADDRINFOW));
  std::memcpy(entry->ai_addr, from.ai_addr, from.ai_addrlen);
  if (!canonicalName.empty()) {
    entry->ai_canonname = reinterpret_cast<char16_t*>(bytes + sizeof(ADDRINFOW) + from.ai_addrlen);
    std::memcpy(entry->ai_canonname, canonicalName.c_str(), (canonicalName.size() + 1) * 2);
  }
  return entry;
}

// The compared bytes include the port, so one host at two ports counts as two addresses. Lengths
// are compared first so that memcmp stays within both.
bool SameAddress(const addrinfo& a, const addrinfo& b) {
  return a.ai_family == b.ai_family && a.ai_addrlen == b.ai_addrlen &&
         std::memcmp(a.ai_addr, b.ai_addr, a.ai_addrlen) == 0;
}

}  // namespace

int GetAddrInfoW(const char16_t* node, const char16_t* service, const ADDRINFOW* hints,
                 PADDRINFOW* result) {
  if (result == nullptr) return FailLookup(WSAEINVAL);
  *result = nullptr;
  if (node == nullptr && service == nullptr) return FailLookup(WSAHOST_NOT_FOUND);
  std::string nodeText, serviceText;
  if (node != nullptr) {
    std::u16string_view wide(node);
    nodeText = win32::Utf16ToUtf8(wide);
    // A name the conversion damaged (an unpaired surrogate) names no host.
    if (win32::Utf8ToUtf16(nodeText) != wide) return FailLookup(WSAHOST_NOT_FOUND);
  }
  if (service != nullptr) serviceText = win32::Utf16ToUtf8(std::u16string_view(service));

  addrinfo request{};
  request.ai_family = AF_UNSPEC;
  if (hints != nullptr) {
    // Other hint flags are dropped without an error instead of being handed to the C library.
    request.ai_flags = hints->ai_flags & (AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST);
    request.ai_family = hints->ai_family;
    request.ai_socktype = hints->ai_socktype;
    request.ai_protocol = hints->ai_protocol;
  }
  // Without a socket type or protocol, getaddrinfo repeats each address for every kind of socket,
  // typically stream, datagram and raw. Such a request gets one entry per address instead of
  // three.
  const bool onePerAddress = request.ai_socktype == 0 && request.ai_protocol == 0;
  addrinfo* found = nullptr;
  int error = ::getaddrinfo(node != nullptr ? nodeText.c_str() : nullptr,
                            service != nullptr ? serviceText.c_str() : nullptr, &request, &found);
  if (error != 0) return FailLookup(WindowsErrorOf(error));

  // These point into the found list, so it can be released only after the last entry has been
  // copied.
  std::vector<const addrinfo*> kept;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    bool duplicate = false;
    if (onePerAddress)
      for (const addrinfo* held : kept) duplicate = duplicate || SameAddress(*held, *entry);
    if (!duplicate) kept.push_back(entry);
  }
  ADDRINFOW* head = nullptr;
  // Points at the link to fill next: first head itself, then the ai_next of the latest entry. This
  // keeps the resolver's order, which is its order of preference.
  ADDRINFOW** tail = &head;
  for (size_t i = 0; i < kept.size(); ++i) {
    std::u16string canonical;
    // The C library puts the canonical name on its first result only, so it goes to the first
    // entry of the new list.
    if (i == 0 && found->ai_canonname != nullptr)
      canonical = win32::Utf8ToUtf16(found->ai_canonname);
    ADDRINFOW* entry = NewAddrInfoEntry(*kept[i], canonical);
    if (entry == nullptr) {
      ::freeaddrinfo(found);
      // Releases the entries built so far; head is still null if the first one failed, which
      // FreeAddrInfoW accepts.
      FreeAddrInfoW(head);
      return FailLookup(WSA_NOT_ENOUGH_MEMORY);
    }
    // The entry now stands for every socket type, so it must not name the one it was copied from.
    if (onePerAddress) entry->ai_socktype = entry->ai_protocol = 0;
    *tail = entry;
    tail = &entry->ai_next;
  }
  ::freeaddrinfo(found);
  if (head == nullptr) return FailLookup(WSANO_DATA);
  *result = head;
  WSASetLastError(0);
  return 0;
}

void FreeAddrInfoW(PADDRINFOW list) {
  while (list != nullptr) {
    // Read before the block is freed. The address and name lie in that same block and need no call
    // of their own.
    ADDRINFOW* next = list->ai_next;
    std::free(list);
    list = next;
  }
}

int WSAAddressToStringW(LPSOCKADDR address, DWORD addressLength, LPWSAPROTOCOL_INFOW,
                        char16_t* text, LPDWORD length) {
  if (address == nullptr || length == nullptr) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  char buffer[INET6_ADDRSTRLEN + 32] = {};
  std::string written;
  if (address->sa_family == AF_INET) {
    // The length is checked before the cast, so no field beyond what the caller passed is read.
    if (addressLength < sizeof(sockaddr_in)) {
      WSASetLastError(WSAEFAULT);
      return SOCKET_ERROR;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // Dotted decimal, as inet_ntop writes it, without its formatting machinery: event monitors
    // write an address or two for every packet they log.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    // The bytes are in network order, so the first is the leftmost number. For 205 the lines give
    // '2', then 20 % 10 = '0', then '5'; for 7 only the last one writes. Testing the byte, not the
    // digit, keeps the inner zero of 205.
    for (int i = 0; i < 4; ++i) {
      if (i > 0) written.push_back('.');
      if (bytes[i] >= 100) written.push_back(static_cast<char>('0' + bytes[i] / 100));
      if (bytes[i] >= 10) written.push_back(static_cast<char>('0' + bytes[i] / 10 % 10));
      written.push_back(static_cast<char>('0' + bytes[i] % 10));
    }
    if (in->sin_port != 0) written += ":" + std::to_string(ntohs(in->sin_port));
  } else if (address->sa_family == AF_INET6) {
    if (addressLength < sizeof(sockaddr_in6)) {
      WSASetLastError(WSAEFAULT);
      return SOCKET_ERROR;
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buffer, sizeof buffer);
    written = buffer;
    // The scope is added before the brackets, so both parts together read "[fe80::1%3]:80". A zero
    // scope or port is left out, and without a port there are no brackets.
    if (in6->sin6_scope_id != 0) written += "%" + std::to_string(in6->sin6_scope_id);
    if (in6->sin6_port != 0) written = "[" + written + "]:" + std::to_string(ntohs(in6->sin6_port));
  } else {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  // Digits, dots, colons, brackets and '%' only: each character widens as it is.
  const DWORD needed = static_cast<DWORD>(written.size() + 1);
  if (text == nullptr || *length < needed) {
    *length = needed;
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  for (size_t i = 0; i < written.size(); ++i) text[i] = static_cast<char16_t>(written[i]);
  text[written.size()] = 0;
  *length = needed;
  return 0;
}
