/*
 * Gives the resolver tests a machine to search and a record of what the resolver asked of it.
 * SetUp puts the watching calls in place of the resolver's system calls; from then on each key
 * open and library load is noted under a mutex and passed on to the base class. Tests copy built
 * libraries into Windows folders and write registry values that name them, then compare the file
 * that was bound with the copy. Probe does the same work through a separately loaded module, whose
 * exported functions it looks up by name at each call.
 */
#include "delay_load_fixture.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "probe_api.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/utf.h"

namespace delay_load_testing {

LSTATUS WatchedCalls::RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access,
                                    PHKEY result) {
  {
    // The lock covers only the note, not the call that follows. The key is recorded whether or not
    // opening it succeeds.
    std::lock_guard lock(mutex_);
    keyOpens_.push_back({subKey != nullptr ? std::u16string(subKey) : std::u16string(), access});
  }
  return DelayLoadSystemCalls::RegOpenKeyExW(root, subKey, options, access, result);
}

HMODULE WatchedCalls::LoadLibraryW(LPCWSTR fileName) {
  std::function<void(const std::u16string&)> hook;
  std::u16string name = fileName != nullptr ? std::u16string(fileName) : std::u16string();
  {
    std::lock_guard lock(mutex_);
    loads_.push_back(name);
    hook = duringLoad_;
  }
  // The hook was copied under the lock and runs after its release, so it may use this object
  // itself, and loads on several threads can be inside it at once.
  if (hook) hook(name);
  return DelayLoadSystemCalls::LoadLibraryW(fileName);
}

std::vector<WatchedCalls::KeyOpen> WatchedCalls::KeyOpens() {
  std::lock_guard lock(mutex_);
  return keyOpens_;
}

std::vector<std::u16string> WatchedCalls::Loads() {
  std::lock_guard lock(mutex_);
  return loads_;
}

void WatchedCalls::SetDuringLoad(std::function<void(const std::u16string&)> hook) {
  std::lock_guard lock(mutex_);
  duringLoad_ = std::move(hook);
}

void DelayLoadTest::SetUp() {
  MachineTest::SetUp();
  // The earlier calls object is kept so that TearDown can put it back.
  previous_ = SetDelayLoadSystemCallsForTesting(&calls_);
}

void DelayLoadTest::TearDown() {
  // Bindings are state of the process: the next test in it starts from nothing bound.
  DelayLoadResetForTesting();
  // The reset comes first, while the watching object is still installed. The pointer must then be
  // put back before the fixture is destroyed, since calls_ is a member of it.
  SetDelayLoadSystemCallsForTesting(previous_);
  MachineTest::TearDown();
}

fs::path DelayLoadTest::BuiltFile(std::string_view name) {
  struct Entry {
    std::string_view name;
    const char* path;
  };
  static const Entry kBuilt[] = {
      {"DelayTestAlpha", DELAY_TEST_ALPHA}, {"DelayTestBravo", DELAY_TEST_BRAVO},
      {"DelayTestDeps", DELAY_TEST_DEPS},   {"DelayProbeOne", DELAY_PROBE_ONE},
      {"DelayProbeTwo", DELAY_PROBE_TWO},   {"DelayProbeEarlier", DELAY_PROBE_EARLIER},
      {"DelayProbe64", DELAY_PROBE_64},     {"DelayProbe64Older", DELAY_PROBE_64_OLDER},
  };
  for (const Entry& entry : kBuilt)
    if (entry.name == name) return entry.path;
  // An unknown name fails the test and yields an empty path; it does not stop the caller.
  ADD_FAILURE() << "no built file " << name;
  return {};
}

fs::path DelayLoadTest::ExecutableFolder() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

fs::path DelayLoadTest::Place(std::string_view library, std::u16string_view windowsFolder,
                              std::string_view fileName) {
  auto folder = win32::ToPosixPath(windowsFolder);
  EXPECT_TRUE(folder.has_value());
  if (!folder) return {};
  fs::create_directories(*folder);
  // Without a file name the copy is called after the library: "DelayTestBravo" becomes
  // "DelayTestBravo.so".
  fs::path target =
      *folder / (fileName.empty() ? std::string(library) + ".so" : std::string(fileName));
  fs::copy_file(BuiltFile(library), target, fs::copy_options::overwrite_existing);
  return target;
}

std::u16string DelayLoadTest::FamilyKey(int family) {
  // Family 0 selects a key without a number; other families get a subkey named by their decimal
  // number, such as "1400".
  if (family == 0) return u"Software\\Vantorel\\Norvane\\Delay Loading";
  return u"Software\\Norvane\\TOLM\\Delay Loading\\" + win32::Utf8ToUtf16(std::to_string(family));
}

void DelayLoadTest::MapBytes(int family, std::u16string_view valueName, DWORD type,
                             const void* data, DWORD size, REGSAM view) {
  HKEY key = nullptr;
  std::u16string keyPath = FamilyKey(family);
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS | view, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // A string view need not end in a null character, so the name is copied before it is passed as a
  // C string.
  std::u16string name(valueName);
  EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void DelayLoadTest::Map(int family, std::u16string_view valueName, DWORD type,
                        std::u16string_view text, REGSAM view) {
  std::u16string data(text);
  data.push_back(u'\0');
  // A multi-string list ends with an extra null. The text "ab" is written as 3 units (6 bytes) for
  // REG_SZ and as 4 units (8 bytes) for REG_MULTI_SZ.
  if (type == REG_MULTI_SZ) data.push_back(u'\0');
  MapBytes(family, valueName, type, data.data(), static_cast<DWORD>(data.size() * sizeof(char16_t)),
           view);
}

bool DelayLoadTest::IsLoaded(const fs::path& file) {
  // RTLD_NOLOAD returns a handle only if the file is already loaded, so asking does not load it.
  // The handle still counts as a reference, which the dlclose below gives back.
  void* handle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

bool DelayLoadTest::SameFile(const char* where, const fs::path& expected) {
  struct stat a {
  }, b{};
  // Device and inode are compared, not path text, so two spellings of one file match while two
  // copies of the same library do not. A null path or a failed stat counts as different.
  return where != nullptr && ::stat(where, &a) == 0 && ::stat(expected.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Probe::Probe(std::string_view name) : file_(DelayLoadTest::BuiltFile(name)) {
  handle_ = ::dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle_, nullptr) << ::dlerror();
}

Probe::~Probe() {
  if (handle_ == nullptr) return;
  // The reset must run before the module is closed: afterwards its resolver is gone and the
  // libraries it bound would stay loaded for later tests.
  if (auto reset = reinterpret_cast<ProbeResetFunction>(::dlsym(handle_, "Probe_Reset"))) reset();
  ::dlclose(handle_);
}

bool Probe::Close() {
  // Without a reset: the module's end must leave its libraries loaded.
  if (handle_ != nullptr) ::dlclose(handle_);
  // With the handle cleared, the destructor does nothing and later lookups fail the test without
  // calling dlsym.
  handle_ = nullptr;
  return !DelayLoadTest::IsLoaded(file_);
}

void* Probe::Symbol(const char* name) {
  void* symbol = handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
  EXPECT_NE(symbol, nullptr) << name;
  return symbol;
}

int Probe::Load(const char* which, int family, DelayLoadErrorInfo* error) {
  auto f = reinterpret_cast<ProbeLoadFunction>(Symbol("Probe_Load"));
  // The value -100 marks an export that was not found, apart from the -1 a probe returns for an
  // operation its flavour lacks.
  return f != nullptr ? f(which, family, error) : -100;
}

const char* Probe::Where(const char* which) {
  auto f = reinterpret_cast<ProbeWhereFunction>(Symbol("Probe_Where"));
  return f != nullptr ? f(which) : nullptr;
}

int Probe::SetOption(int option, int enabled) {
  auto f = reinterpret_cast<ProbeSetOptionFunction>(Symbol("Probe_SetOption"));
  return f != nullptr ? f(option, enabled) : -100;
}

int Probe::Unload(const char* which) {
  auto f = reinterpret_cast<ProbeUnloadFunction>(Symbol("Probe_Unload"));
  return f != nullptr ? f(which) : -100;
}

int Probe::DependencyBlocks(DelayLoadDependencyInfo* block) {
  auto f = reinterpret_cast<ProbeDependencyBlocksFunction>(Symbol("Probe_DependencyBlocks"));
  return f != nullptr ? f(block) : -100;
}

}  // namespace delay_load_testing
