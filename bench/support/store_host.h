// A machine root for benchmarks that run the settings store in a real host: libraries in the
// delay-load map, the store registered as a host plug-in, and Garrow started on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace bench {

// The store's data folder in the machine root, as its registration names it.
inline constexpr char16_t kStoreDataPath[] = u"C:\\ProgramData\\Norvane\\Zendra";

// Maps `name` to the library at `path` in both registry views of the delay-load map.
void MapLibrary(const std::u16string& name, const std::string& path);

struct MappedLibrary {
  const char16_t* name;
  const char* path;
};

// Maps `libraries`, creates the store's data folder (owner only) and registers Zorvel at
// `zorvelPath` as the host's store plug-in for the "vessa" product. False when the registration
// could not be written.
bool PrepareStoreMachine(std::initializer_list<MappedLibrary> libraries,
                         const std::string& zorvelPath);

// Registers the plug-in library at `path` as `name` in host 0 of family 100, beside the store;
// with `afterStore` it starts after the store ("100\\Zendra"), with `dataPath` that is its data
// folder. False when it could not be written.
bool RegisterPlugin(const std::u16string& name, const std::string& path, bool afterStore,
                    const std::u16string& dataPath = {});

// The product's log level; 4 is info, as an installation logs. False when it could not be written.
bool SetLogLevel(uint32_t level);

// Starts Garrow at `garrowPath` as the host ("-app"), killed when this process dies; its pid.
pid_t StartGarrow(const std::string& garrowPath);

// StartGarrow, then waits up to 30 s for the store's channel; -1 when it did not come up.
pid_t StartStore(const std::string& garrowPath);

}  // namespace bench
