// Random UUIDs and their canonical text. The bytes come from getrandom(2), which blocks only
// until the kernel's pool is first initialised at boot.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "win32/rpc.h"

namespace {

// Creates random version 4 UUIDs, writes them as text and frees that text. FillRandom repeats
// getrandom until the buffer is full, going on after a signal or a short read; UuidCreate then
// sets the fixed bits. The wide and narrow string calls share the templates ToString and Free,
// which must stay a malloc and free pair.
bool FillRandom(void* buffer, size_t size) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t got = ::getrandom(bytes + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

constexpr size_t kTextLength = 36;

// The 36 characters of the canonical form, without a terminator.
void Format(const UUID& uuid, char (&out)[kTextLength + 1]) {
  std::snprintf(out, sizeof(out), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(uuid.Data1), uuid.Data2, uuid.Data3, uuid.Data4[0],
                uuid.Data4[1], uuid.Data4[2], uuid.Data4[3], uuid.Data4[4], uuid.Data4[5],
                uuid.Data4[6], uuid.Data4[7]);
}

template <typename Char>
RPC_STATUS ToString(const UUID* uuid, Char** text) {
  if (uuid == nullptr || text == nullptr) return RPC_S_INVALID_ARG;
  char narrow[kTextLength + 1];
  Format(*uuid, narrow);
  auto* out = static_cast<Char*>(std::malloc((kTextLength + 1) * sizeof(Char)));
  if (out == nullptr) return RPC_S_OUT_OF_MEMORY;
  // Runs up to and including index 36, so the terminator is copied too.
  for (size_t i = 0; i <= kTextLength; ++i) out[i] = static_cast<Char>(narrow[i]);
  *text = out;
  return RPC_S_OK;
}

// Clears the caller's pointer, so a second call frees null, which does nothing.
template <typename Char>
RPC_STATUS Free(Char** text) {
  if (text == nullptr) return RPC_S_INVALID_ARG;
  std::free(*text);
  *text = nullptr;
  return RPC_S_OK;
}

}  // namespace

RPC_STATUS UuidCreate(UUID* uuid) {
  if (uuid == nullptr) return RPC_S_INVALID_ARG;
  // Drawn into a local, so *uuid is untouched when no random bytes can be had.
  UUID drawn;
  if (!FillRandom(&drawn, sizeof(drawn))) return RPC_S_UUID_NO_ADDRESS;
  // Replaces the top four bits, so 0xABCD becomes 0x4BCD; the next line turns a byte 0xFF into
  // 0xBF.
  drawn.Data3 = static_cast<uint16_t>((drawn.Data3 & 0x0FFF) | 0x4000);   // version 4
  drawn.Data4[0] = static_cast<uint8_t>((drawn.Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  *uuid = drawn;
  return RPC_S_OK;
}

RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text) { return ToString(uuid, text); }
RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text) { return ToString(uuid, text); }
RPC_STATUS RpcStringFreeW(RPC_WSTR* text) { return Free(text); }
RPC_STATUS RpcStringFreeA(RPC_CSTR* text) { return Free(text); }
