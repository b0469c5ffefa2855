// Runs every input of a fuzz target's committed corpus through its entry once, as a test of the
// normal build: the arguments are corpus folders (or single files). A failed check in the target
// aborts the process, which fails the test; an empty corpus fails too. The process works on a
// throw-away machine root of its own (TOLM_ROOT), removed at exit, so that a target whose parser
// logs or reads the machine never makes or changes the default root.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::vector<std::filesystem::path> Inputs(const char* argument) {
  std::vector<std::filesystem::path> inputs;
  std::error_code error;
  if (std::filesystem::is_directory(argument, error)) {
    for (const auto& entry : std::filesystem::directory_iterator(argument, error)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
  } else {
    inputs.emplace_back(argument);
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

// Points TOLM_ROOT at a new empty folder below the temporary folder, removed at exit; false when
// none could be made.
bool EnterThrowAwayRoot(const char* program) {
  static std::string root;
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  root = (temp / (std::filesystem::path(program).filename().string() + "-XXXXXX")).string();
  if (::mkdtemp(root.data()) == nullptr) return false;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  return ::setenv("TOLM_ROOT", root.c_str(), 1) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS-FOLDER-OR-FILE...\n", argv[0]);
    return 2;
  }
  if (!EnterThrowAwayRoot(argv[0])) {
    std::fprintf(stderr, "%s: no machine root could be made\n", argv[0]);
    return 1;
  }
  if (LLVMFuzzerInitialize != nullptr && LLVMFuzzerInitialize(&argc, &argv) != 0) {
    std::fprintf(stderr, "%s: the fuzz target's initialisation failed\n", argv[0]);
    return 1;
  }
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& input : Inputs(argv[i])) {
      std::ifstream file(input, std::ios::binary);
      if (!file) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], input.c_str());
        return 1;
      }
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
      // A copy of exactly the input's size, so that a read past its end is seen by the sanitizer.
      std::vector<uint8_t> exact(bytes);
      LLVMFuzzerTestOneInput(exact.data(), exact.size());
      ++count;
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "%s: no inputs in the corpus\n", argv[0]);
    return 1;
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
