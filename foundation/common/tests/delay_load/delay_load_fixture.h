// The resolver tests' machine: a fresh root per test, the built test libraries copied into its
// folders, the delay-load registry map written per family, and a watch on the resolver's
// operating-system calls. Used from the test's main thread; the watch may be called from any.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "norv/delay_load.h"
#include "win32_testing.h"

namespace delay_load_testing {

namespace fs = std::filesystem;

// Records the calls the resolver makes and passes them on.
class WatchedCalls : public DelayLoadSystemCalls {
 public:
  struct KeyOpen {
    std::u16string subKey;
    REGSAM access;
  };

  LSTATUS RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access,
                        PHKEY result) override;
  HMODULE LoadLibraryW(LPCWSTR fileName) override;

  std::vector<KeyOpen> KeyOpens();
  std::vector<std::u16string> Loads();
  // A hook run inside every LoadLibraryW, before the load.
  void SetDuringLoad(std::function<void(const std::u16string&)> hook);

 private:
  std::mutex mutex_;  // guards everything below
  std::vector<KeyOpen> keyOpens_;
  std::vector<std::u16string> loads_;
  std::function<void(const std::u16string&)> duringLoad_;
};

class DelayLoadTest : public win32::testing::MachineTest {
 public:
  // The built file of a test library or probe module ("DelayTestBravo", "DelayProbeOne").
  static fs::path BuiltFile(std::string_view name);
  static fs::path ExecutableFolder();
  // Copies a built test library into a Windows folder of the machine under `fileName`
  // (".so" of the same base name as a ".dll"); returns the copy's POSIX path.
  fs::path Place(std::string_view library, std::u16string_view windowsFolder,
                 std::string_view fileName = {});
  // Writes the value `valueName` under the delay-load key of `family` in `view`.
  static void Map(int family, std::u16string_view valueName, DWORD type, std::u16string_view text,
                  REGSAM view = 0);
  static void MapBytes(int family, std::u16string_view valueName, DWORD type, const void* data,
                       DWORD size, REGSAM view = 0);
  static std::u16string FamilyKey(int family);
  static bool IsLoaded(const fs::path& file);  // by the dynamic linker, at this path
  static bool SameFile(const char* where, const fs::path& expected);

 protected:
  void SetUp() override;
  void TearDown() override;

  WatchedCalls calls_;

 private:
  DelayLoadSystemCalls* previous_ = nullptr;
};

// A probe module loaded into the test process.
class Probe {
 public:
  explicit Probe(std::string_view name);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  int Load(const char* which, int family, DelayLoadErrorInfo* error = nullptr);
  const char* Where(const char* which);
  int SetOption(int option, int enabled);
  int Unload(const char* which);
  int DependencyBlocks(DelayLoadDependencyInfo* block);
  // Unloads the module (its resolver ends with it); true when it is gone from the process.
  bool Close();

 private:
  void* Symbol(const char* name);
  void* handle_ = nullptr;
  fs::path file_;
};

}  // namespace delay_load_testing
