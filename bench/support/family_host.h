// Garrow hosts of a plug-in family for the benchmarks that run one on their machine root: the
// family's delay-load map, the host's start, its end by its own channel, and waiting for a
// plug-in's channel. Plain functions; call from one thread (they fork).
#pragma once

#include <sys/types.h>

#include <string>

namespace bench {

// Maps `name` to the library at `path` in both registry views of family `family`'s delay-load
// map.
void MapFamilyLibrary(int family, const std::u16string& name, const std::string& path);

// Starts Garrow at `garrowPath` as host `hosterId` of family `family` ("-app -pointappfamily:F
// -hosterid:H"); its pid, or -1.
pid_t StartFamilyHost(const std::string& garrowPath, int family, int hosterId);

// Asks the host that StartFamilyHost started to end (message 5 on its channel
// "TOLMHoster_F_H_0") and waits for it to exit.
void EndFamilyHost(pid_t pid, int family, int hosterId);

// Waits up to `timeoutMs` for a server of `channel` in `scope`, looking every 5 ms; false when
// none came up.
bool WaitForChannel(const char* channel, unsigned scope, int timeoutMs);

}  // namespace bench
