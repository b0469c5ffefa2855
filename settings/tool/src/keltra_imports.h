// The settings client library and the messaging library as the tool binds them: through the
// delay-load map of family 100, at the moment a command needs them.
#pragma once

#include <cstdint>

#include "norv/delay_load.h"

namespace tindle::keltra {
// Declares typed entry points for two DLLs, so that command code calls them like ordinary
// functions. Each library has an initialize import that the tool hands to DelayLoadLibrary before
// it calls another function of that library. The pointer from TolmZendra_OpenHandle is then the
// first argument of the setters and the reader until TolmZendra_CloseHandle takes it back.
NORV_DELAY_LOAD_LIBRARY(kKeltra, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kKeltra, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kKeltra, void*(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, bool), TolmZendra_SetBool);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, int64_t), TolmZendra_SetInt64);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, const char16_t*), TolmZendra_SetString);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, const char16_t*),
                  TolmZendra_SetObjectFromString);
// The caller hands the returned text back through TolmZendra_FreeString once it has parsed it.
NORV_DELAY_IMPORT(kKeltra, char*(void*, const char16_t*, int*), TolmZendra_GetObjectAsStringUtf8);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_FreeString);
NORV_DELAY_IMPORT(kKeltra, const char16_t*(int), TolmZendra_ErrorAsString);
}  // namespace tindle::keltra

namespace tindle::bexlo {
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo, int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSend);
// The message made here goes into BexloSend as the reply, is read by BexloMessageGetReturnCode and
// ends in BexloDeleteMessage.
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*), BexloCreateMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloDeleteMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageGetReturnCode);
}  // namespace tindle::bexlo
