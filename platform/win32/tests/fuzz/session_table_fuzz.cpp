// Fuzz target of the machine's session table and session event record as their files are read:
// the first byte picks the file, the rest is its text. The table reads as at most kMaxSessions
// sessions with distinct ids in id order, whatever the lines; the record as its well-formed lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "win32/wts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  if (data[0] % 2 == 0) {
    std::vector<win32::wts::Session> sessions = win32::wts::ParseSessionTable(in);
    if (sessions.size() > win32::wts::kMaxSessions) std::abort();
    for (size_t i = 1; i < sessions.size(); ++i) {
      if (sessions[i - 1].id >= sessions[i].id) std::abort();
    }
  } else {
    win32::wts::ParseSessionEvents(in);
  }
  return 0;
}
