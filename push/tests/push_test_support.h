// Test support of the push plug-in's tests: an RSA key pair made for the test, the simulator's
// certificate entered into the machine (trusted, and pinned or not), and the files in which
// client processes of the tests report what their Skarn sessions received. Not thread-safe.
#pragma once

#include <string>
#include <vector>

#include "backend_process.h"

namespace push_test {

struct KeyPair {
  std::string privatePem;
  std::string publicPem;
};
// A fresh RSA key pair of `bits` bits.
KeyPair MakeKeyPair(unsigned bits = 2048);

// Enters the simulator's certificate into the machine root as a trusted root and, with `pin`, as
// the pinned certificate.
void InstallCertificate(const backend::testing::BackendProcess& backend, bool pin);

// One line a client process wrote: its session index, what it was ("registered", "message",
// "pns", ...) and the text.
struct Mark {
  int session = -1;
  std::string what;
  std::string text;
};
std::vector<Mark> ReadMarks(const std::string& file);
// Appends one line (O_APPEND, so that the lines of several threads stay whole).
void AppendMark(const std::string& file, int session, const std::string& what,
                const std::string& text);

}  // namespace push_test
