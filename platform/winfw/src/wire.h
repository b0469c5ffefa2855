// The firewall service's channel: <root>/winfw/winfw.sock, frames of a 4-byte little-endian
// length and a JSON body. A request names its operation ("op") and its arguments; the answer
// carries the result ("hr") and, on success, the value. DecodeRequest is the one reader of the
// bytes a client sends. Plain functions; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "win32/base.h"

namespace winfw::wire {

// Bounds: a request (the largest rule fits many times over), an answer (the whole rule list).
constexpr size_t kMaxRequestBytes = 1 << 20;
constexpr size_t kMaxAnswerBytes = 64 << 20;
constexpr int kMaxJsonDepth = 16;

std::filesystem::path Folder();      // <root>/winfw
std::filesystem::path SocketPath();  // <root>/winfw/winfw.sock
std::filesystem::path PolicyPath();  // <root>/winfw/policy.db
std::filesystem::path FaultsPath();  // <root>/winfw/faults.json

enum class Op {
  kHello,       // the service's instance
  kPolicyGet,   // profile, name
  kPolicySet,   // profile, name, value
  kPolicyShow,  // every profile's values
  kRulesCount,
  kRulesList,        // every rule, in order
  kRuleGet,          // name
  kRuleGetProperty,  // name, property
  kRuleSetProperty,  // name, property, value
  kRuleAdd,          // rule
  kRuleRemove,       // name
  kState,            // the change counter's state
  kEnforcement,      // the packet filter's state: on or off and why, each rule's outcome
  kFilterGet,        // value: the filter's id (a number) or key (GUID text)
  kLayerGet,         // value: the layer's id
  kSubscribe,        // name: "netEvents" or "filters", value: flags; makes the connection a
                     // subscriber (on a connection of its own)
  kWait,             // value: whether the session collects network events; the queued records
  kEventInject,      // rule: a network event record to report (administrators)
  kPassEnd,          // the writer's pass open on this connection is complete
};

struct Request {
  Op op = Op::kHello;
  std::string instance;  // the service instance the caller's object belongs to; empty for any
  long profile = 0;
  std::string name;
  std::string property;
  nlohmann::json value;
  nlohmann::json rule;
  // On a change: it belongs to a writer's pass, which it opens on its connection when none is
  // open there (administrators).
  bool pass = false;
};

// Whether the operation changes the policy (administrators only).
bool IsChange(Op op);

// Decodes a request body; none, with the reason in *error, for anything that is not one
// (bad JSON, too deep, unknown operation, an argument missing or of the wrong type).
std::optional<Request> DecodeRequest(std::string_view body, std::string* error);
std::string EncodeRequest(const Request& request);

// True when the JSON text nests no deeper than `limit` (brackets inside strings do not count).
bool DepthWithin(std::string_view text, int limit);

enum class ReadResult { kFrame, kClosed, kTooLarge, kError };
// Reads one frame's body (read as its bytes arrive, never allocated from the announced length
// beyond what came). With a receive time-out on the socket, a frame that stops coming midway is
// kError; the wait for a frame's first byte goes on past it.
ReadResult ReadFrame(int fd, size_t maxBytes, std::string* body);
bool WriteFrame(int fd, std::string_view body);

// Waits awake, without sleeping, at most `spin` for the descriptor to become readable (or closed);
// whether it did. A peer on another processor answers within microseconds, and a thread that
// sleeps for its answer costs it a wake-up on each side.
bool AwaitReadable(int fd, std::chrono::microseconds spin);
// How long the two sides of a writer's pass wait awake for each other's next frame.
constexpr std::chrono::microseconds kPassSpin{250};

}  // namespace winfw::wire
