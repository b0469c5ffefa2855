// The libraries the history plug-in binds through the delay-load map at start: the messaging
// library (also for the messages of event actions) and the events client library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bexlo/bexlo.h"
#include "norv/delay_load.h"

namespace brevick_imports {

// ref id, event text, its length, hint, context.
using ListCallback = void (*)(int64_t, const char*, size_t, unsigned, void*);

NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo, int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSend);

NORV_DELAY_LOAD_LIBRARY(kHollin, "Hollin_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kHollin, void(), NorvEvent_DelayLoadInitialize);
NORV_DELAY_IMPORT(kHollin, void*(void*, ListCallback, void*, int*), NorvEvent_OpenList);
NORV_DELAY_IMPORT(kHollin, int(void*, size_t, size_t, char**, size_t*), NorvEvent_GetEvents);
NORV_DELAY_IMPORT(kHollin, int(void*), NorvEvent_CloseList);
NORV_DELAY_IMPORT(kHollin, void(char*), NorvEvent_FreeString);

}  // namespace brevick_imports
