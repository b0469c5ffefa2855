// The faults of the sanitizer reports' test, compiled with the test main's library as the
// product's sources are.
#include <climits>
#include <cstdlib>
#include <string>

#include "win32_testing.h"

namespace win32::testing {

namespace {
void* volatile leakedBlock = nullptr;
}  // namespace

void CommitSanitizerFault(const std::string& fault) {
  if (fault == "use-after-free") {
    char* volatile block = new char[8];
    delete[] block;
    block[0] = 1;
  } else if (fault == "leak") {
    leakedBlock = std::malloc(4096);
    leakedBlock = nullptr;
  } else if (fault == "undefined") {
    volatile int largest = INT_MAX;
    volatile int sum = largest + 1;
    (void)sum;
  }
}

}  // namespace win32::testing
