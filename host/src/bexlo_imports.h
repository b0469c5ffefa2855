// The messaging library's functions as the host binds them: through the delay-load resolver, so
// that the library is found by the family's registry map (the host turns the program-folder search
// off) and nothing is loaded before the host asks for it. Thread-safe (see norv/delay_load.h).
#pragma once

#include "bexlo/bexlo.h"
#include "norv/delay_load.h"

namespace garrow::bexlo {

NORV_DELAY_LOAD_LIBRARY(kLibrary, "Bexlo.dll", DelayUnload::kSupported);
NORV_DELAY_IMPORT(kLibrary, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary, int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, int),
                  BexloRunServer);
NORV_DELAY_IMPORT(kLibrary, int(HANDLE), BexloStopServer);
NORV_DELAY_IMPORT(kLibrary,
                  int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSend);
NORV_DELAY_IMPORT(kLibrary,
                  int(const char*, uint32_t, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSendToSession);
NORV_DELAY_IMPORT(kLibrary, int(HANDLE*), BexloCreateMessage);
NORV_DELAY_IMPORT(kLibrary, int(HANDLE), BexloDeleteMessage);
NORV_DELAY_IMPORT(kLibrary, int(HANDLE), BexloMessageGetReturnCode);
NORV_DELAY_IMPORT(kLibrary, const void*(HANDLE, size_t*), BexloMessageGetResponse);
NORV_DELAY_IMPORT(kLibrary, int(HANDLE, const void*, size_t), BexloMessageSetResponse);
NORV_DELAY_IMPORT(kLibrary, int(HANDLE), BexloMessageIsClientAdmin);
NORV_DELAY_IMPORT(kLibrary, int(HANDLE), BexloMessageIsClientCurrentUser);

// Binds the library for the family (the program-folder search off); 0, or the resolver's code
// with the library name in error.
int LoadMessagingLibrary(int32_t familyId, DelayLoadErrorInfo* error);

}  // namespace garrow::bexlo
