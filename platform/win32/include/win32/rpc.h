// UUIDs as the RPC runtime makes them: UuidCreate draws a random (version 4) UUID from the
// kernel's random source, UuidToStringW/A give its canonical lower-case text, freed with
// RpcStringFreeW/A. Thread-safe: every function may be called from any thread.
#pragma once

#include "win32/base.h"
#include "win32/guid.h"

using RPC_STATUS = LONG;
using RPC_WSTR = char16_t*;
using RPC_CSTR = unsigned char*;

constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
constexpr RPC_STATUS RPC_S_UUID_NO_ADDRESS = 1739;

static_assert(sizeof(UUID) == 16);

// RPC_S_OK with a fresh UUID; RPC_S_INVALID_ARG for a null pointer; RPC_S_UUID_NO_ADDRESS when
// the random source fails (the UUID is then left untouched).
RPC_STATUS UuidCreate(UUID* uuid);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case, allocated for the caller; RPC_S_OK,
// RPC_S_INVALID_ARG (null argument) or RPC_S_OUT_OF_MEMORY.
RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text);
RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text);
// Frees a text of UuidToString and sets the pointer to null; a null text is ignored. RPC_S_OK,
// or RPC_S_INVALID_ARG for a null pointer.
RPC_STATUS RpcStringFreeW(RPC_WSTR* text);
RPC_STATUS RpcStringFreeA(RPC_CSTR* text);
