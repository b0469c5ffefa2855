// A benchmark's run on a handle of the real store's machine settings: the store started on the
// prepared machine root, one handle opened for the benchmarks to use, the store stopped after
// them. Call from the benchmark's main thread.
#pragma once

#include <functional>
#include <string>

#include "keltra/zendra_api.h"

namespace bench {

// Starts the store (Garrow at `garrowPath`), runs `before` (skipped when empty; when it returns
// false the run ends, and it says why), opens a handle on the "vessa" product's machine settings
// ("S-1-5-18") as `owner`, runs `body` with it and closes it, then stops the store. `body`'s exit
// code; 1 when a step before it failed, said on stderr after `program`.
int RunOnStoreHandle(const char* program, const std::string& garrowPath, const char16_t* owner,
                     const std::function<bool()>& before,
                     const std::function<int(TolmZendraHandle)>& body);

}  // namespace bench
