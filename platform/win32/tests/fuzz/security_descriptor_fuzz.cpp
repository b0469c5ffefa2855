// Fuzz target for the security-descriptor readers: SDDL text, the self-relative binary form a
// file keeps (which its owner can write), and Windows command-line splitting (tolm_fuzz; run it
// with scripts/fuzz). The first byte picks the reader; what a reader accepts must survive a round
// trip. It works in a throw-away machine root, removed at exit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_machine_root.h"
#include "win32/process.h"
#include "win32/sddl.h"
#include "win32/utf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return win32::fuzzing::EnterThrowAwayMachineRoot("security-descriptor-fuzz");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  size_t length = size - 1;
  switch (data[0] % 3) {
    case 0: {
      std::u16string text =
          win32::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(body), length));
      auto parsed = win32::security::ParseSddl(text);
      if (!parsed) break;
      auto bytes = win32::security::ToBinary(*parsed);
      auto back = win32::security::FromBinary(bytes.data(), bytes.size());
      if (!back || back->dacl != parsed->dacl || back->sacl != parsed->sacl) std::abort();
      auto again = win32::security::ParseSddl(win32::security::ToSddl(*back));
      if (!again || again->dacl != parsed->dacl) std::abort();
      break;
    }
    case 1: {
      if (length == 0) break;  // a size of 0 means "unknown" to the reader
      if (auto parsed = win32::security::FromBinary(body, length)) {
        auto bytes = win32::security::ToBinary(*parsed);
        if (!win32::security::FromBinary(bytes.data(), bytes.size())) std::abort();
      }
      break;
    }
    default: {
      std::u16string line(length / 2, u'\0');
      std::memcpy(line.data(), body, line.size() * sizeof(char16_t));
      auto args = win32::process::SplitCommandLine(line);
      for (size_t i = 1; i < args.size(); ++i) {
        auto split =
            win32::process::SplitCommandLine(u"p " + win32::process::QuoteArgument(args[i]));
        if (split.size() != 2 || split[1] != args[i]) std::abort();
      }
      break;
    }
  }
  return 0;
}
