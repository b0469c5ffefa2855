// The libraries the store plug-in binds through the delay-load map at start: the messaging
// library and, for the installation event, the settings client.
#pragma once

#include <cstdint>

#include "bexlo/bexlo.h"
#include "norv/delay_load.h"

namespace vendrel_imports {

// Each entry spells out the function's type, which has to agree with what the library exports,
// since calls go through a pointer of that type.
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, int),
                  BexloRunServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloStopServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE, const void*, size_t), BexloMessageSetResponse);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientAdmin);
NORV_DELAY_IMPORT(kBexlo, PSID(HANDLE), BexloMessageGetClientSID);
NORV_DELAY_IMPORT(kBexlo, void(PSID), BexloMessageFreeSID);
NORV_DELAY_IMPORT(kBexlo, const char*(HANDLE), BexloMessageGetSenderChannel);
// The options parameter is an untyped pointer, so the compiler does not check what is passed. The
// notifier passes a BexloSendOptions32 and fills in its Size first.
NORV_DELAY_IMPORT(kBexlo, int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSend);

// The store tests map this exact library name to the library they load, so a rename has to be made
// there too.
NORV_DELAY_LOAD_LIBRARY(kKeltra, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kKeltra, void(), TolmZendra_DelayLoadInitialize);
// Returns null on failure and reports the reason through the last parameter. A handle that was
// opened is given back with TolmZendra_CloseHandle.
NORV_DELAY_IMPORT(kKeltra, void*(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kKeltra, int64_t(void*, const char16_t*, int64_t, int*), TolmZendra_GetInt64);
NORV_DELAY_IMPORT(kKeltra, const char16_t*(int), TolmZendra_ErrorAsString);

}  // namespace vendrel_imports
