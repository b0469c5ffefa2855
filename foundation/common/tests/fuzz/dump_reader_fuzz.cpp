// libFuzzer target for the crash dump reader: the input is the dump file, read and printed as
// dumpread does. Dumps come from processes that crashed, so every size and count in them is
// outside input: nothing may crash, hang or allocate beyond what the file holds (tolm_fuzz; run
// it with scripts/fuzz, which keeps it below 512 MiB).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "dump_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An in-memory regular file, named by its descriptor.
  const int fd = ::memfd_create("dump", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (written == size) {
    norv::crashdump::Dump dump;
    std::string error;
    if (norv::crashdump::ReadDump("/proc/self/fd/" + std::to_string(fd), &dump, &error)) {
      norv::crashdump::Symbolizer symbolizer;
      norv::crashdump::PrintOptions options;
      options.memory = true;
      std::ostringstream out;
      norv::crashdump::PrintDump(dump, symbolizer, options, out);
    }
  }
  ::close(fd);
  return 0;
}
