// The back-end simulator's fault scripts: one rule per line, naming an endpoint and what its
// next requests get instead of (or on top of) the normal answer. The same text is read from a
// script file at start and from the control endpoint while the simulator runs.
//
//   # comment
//   ENDPOINT [times=N] [status=CODE] [delay=MS] [hold=MS] [close] [wrong-cert] [no-etag]
//            [header=NAME:VALUE]... [body-size=BYTES] [body=TEXT TO THE END OF THE LINE]
//
// ENDPOINT is an endpoint name ("settings.get", "settings.patch", "node.patch", ...) or "*" for
// every endpoint. Not thread-safe; the simulator guards its rules with its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace backend {

struct FaultRule {
  std::string endpoint;
  int times = -1;                 // requests it applies to; -1: until cleared
  std::optional<int> status;      // answer with this status instead of the endpoint
  uint32_t delayMs = 0;           // wait before answering
  uint32_t holdMs = 0;            // make and log the answer, then hold it back before sending
  bool close = false;             // close the connection without an answer
  bool wrongCertificate = false;  // present another certificate in the next handshakes
  bool dropEtag = false;          // remove the ETag header of the normal answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<uint64_t> bodySize;  // a body of this many bytes ('x' filled)
};

// Largest script, line, delay and generated body the simulator accepts.
constexpr size_t kMaxScriptBytes = 1 << 20;
constexpr size_t kMaxScriptLine = 64 * 1024;
constexpr uint32_t kMaxDelayMs = 10 * 60 * 1000;
constexpr uint64_t kMaxBodySize = 64ull << 20;

// Parses a whole script; false with `error` naming the line and what is wrong, leaving `rules`
// as it was.
bool ParseFaultScript(const std::string& text, std::vector<FaultRule>& rules, std::string& error);

// The script line of a rule (for the state report and the request log).
std::string FormatFaultRule(const FaultRule& rule);

}  // namespace backend
