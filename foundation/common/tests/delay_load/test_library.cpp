// A small library for the resolver's tests, built three times under the names DelayTestAlpha,
// DelayTestBravo and DelayTestDeps. Each exports an empty initialisation function, a function
// that tells which file of the library was loaded, and a trivial computation; DelayTestDeps also
// takes the resolver's dependency offer and keeps what it was given.

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

#define DELAY_TEST_JOIN2(a, b) a##b
#define DELAY_TEST_JOIN(a, b) DELAY_TEST_JOIN2(a, b)
#define DELAY_TEST_EXPORT(suffix) DELAY_TEST_JOIN(DELAY_TEST_LIBRARY, suffix)
#define EXPORTED extern "C" __attribute__((visibility("default")))

EXPORTED void DELAY_TEST_EXPORT(_DelayLoadInitialize)() {}

// The POSIX path of the file this copy was loaded from.
EXPORTED const char* DELAY_TEST_EXPORT(_Where)() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&DELAY_TEST_EXPORT(_Where)), &info) == 0) return "";
  return info.dli_fname != nullptr ? info.dli_fname : "";
}

EXPORTED int DELAY_TEST_EXPORT(_Add)(int a, int b) { return a + b; }

#if defined(DELAY_TEST_WITH_DEPENDENCIES)
namespace {

// The block as a library that takes the offer sees it: size, family, executable-folder flag and,
// in the longer forms, the preferred folder.
#pragma pack(push, 4)
struct DependencyBlock {
  uint32_t size;
  int32_t family;
  uint32_t searchExecutableFolder;
  const char16_t* preferredFolder;
};
#pragma pack(pop)

DependencyBlock lastBlock;
int blockCount = 0;

}  // namespace

// Keeps the block: its first three fields, and the folder pointer when the size says it is there.
EXPORTED void NORVDelayLoadDependencies(const void* block) {
  uint32_t size = 0;
  std::memcpy(&size, block, sizeof(size));
  lastBlock = DependencyBlock{};
  std::memcpy(&lastBlock, block, size > 12 ? sizeof(lastBlock) : (size < 12 ? size : 12));
  ++blockCount;
}

// How many offers arrived; the last one goes to *block.
EXPORTED int DelayTestDeps_Blocks(void* block) {
  std::memcpy(block, &lastBlock, sizeof(lastBlock));
  return blockCount;
}
#endif
