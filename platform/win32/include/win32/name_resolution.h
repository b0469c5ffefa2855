// Windows Sockets name resolution over the C library's resolver (so the hosts file, resolv.conf and
// name service switch that the process sees): GetAddrInfoW and FreeAddrInfoW, and the text form
// of socket addresses, WSAAddressToStringW, as Windows writes it. Address families and socket
// addresses are the system's own (AF_INET, AF_INET6, sockaddr_in, sockaddr_in6), so a result's
// address goes to the system's socket calls as it is. Thread-safe.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>

#include "win32/base.h"
#include "win32/system.h"

struct ADDRINFOW {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  char16_t* ai_canonname;
  sockaddr* ai_addr;
  ADDRINFOW* ai_next;
};
using PADDRINFOW = ADDRINFOW*;
using LPSOCKADDR = sockaddr*;
using LPWSAPROTOCOL_INFOW = void*;  // never read: the family comes from the address

constexpr int SOCKET_ERROR = -1;
constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
constexpr int WSAEINVAL = 10022;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSATYPE_NOT_FOUND = 10109;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// Resolves `node` (and `service`) as the C library does, the flags AI_PASSIVE, AI_CANONNAME and
// AI_NUMERICHOST of `hints` passed on. Without hints, or with a socket type and protocol of 0,
// each address comes once with socket type and protocol 0, as Windows gives it. 0 with the list
// in *result (free it with FreeAddrInfoW), or a Windows Sockets error, also the thread's
// WSAGetLastError: WSAHOST_NOT_FOUND (11001) for a name that does not exist (also a node that is
// not valid UTF-16), WSATRY_AGAIN when no name server answered, WSANO_RECOVERY, WSANO_DATA,
// WSAEAFNOSUPPORT, WSATYPE_NOT_FOUND, WSAESOCKTNOSUPPORT, WSAEINVAL, WSA_NOT_ENOUGH_MEMORY.
int GetAddrInfoW(const char16_t* node, const char16_t* service, const ADDRINFOW* hints,
                 PADDRINFOW* result);
void FreeAddrInfoW(PADDRINFOW list);

// The text of an IPv4 or IPv6 socket address as Windows writes it: "1.2.3.4", "1.2.3.4:80",
// "fe80::1%2", "[fe80::1%2]:80" (the port only when not 0, the scope only when not 0). *length is
// the buffer's size in characters; on success the characters written with the NUL. SOCKET_ERROR
// with WSAEFAULT and *length the size needed when the buffer is short (or a null buffer), with
// WSAEFAULT for an address length shorter than its family's record, WSAEINVAL for another family
// or a null address or length.
int WSAAddressToStringW(LPSOCKADDR address, DWORD addressLength, LPWSAPROTOCOL_INFOW protocolInfo,
                        char16_t* text, LPDWORD length);
