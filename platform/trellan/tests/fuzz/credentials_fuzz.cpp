// The credentials' file, read back from the disk: any bytes give credentials or an exception, and
// credentials parse again to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    trellan::Credentials credentials =
        trellan::Parse(std::string(reinterpret_cast<const char*>(data), size));
    std::string again = trellan::Serialize(credentials);
    if (trellan::Serialize(trellan::Parse(again)) != again) std::abort();
  } catch (const std::exception&) {
  }
  return 0;
}
