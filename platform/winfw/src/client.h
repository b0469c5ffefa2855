// A process's connection to the firewall service, shared by every object of the process and made
// again when the service went. A Binding is what one object knows of the service: the instance it
// was made against, so that an object outliving a restart of the service is told so. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "wire.h"

namespace winfw::client {

// Where the policy stood just before a request went out: the connection it went over and the
// policy's generation then.
struct Mark {
  bool valid = false;  // false when the service publishes no generation this process can read
  unsigned long long connection = 0;
  uint64_t generation = 0;
};

// Sends one request and reads its answer: the answer's result, or kServiceGone when no service
// listens (or it went during the call). *answer gets the whole answer; *mark (when given) where
// the policy stood before the request was sent.
HRESULT Call(const wire::Request& request, nlohmann::json* answer, Mark* mark = nullptr);

// Whether nothing in the policy has changed since the mark was taken: the connection it was
// taken on is still open to the same service and the generation is the same. False whenever
// that cannot be known, so that the caller asks the service.
bool Unchanged(const Mark& mark);

// A writer's pass of this process (the policy's passes; they nest): the changes sent from the
// first BeginPass to the last EndPass carry the pass, which the first of them opens on the
// connection. The last EndPass tells the service that the pass is complete when it was opened on
// the connection still kept (one that was lost ended it there); its result, S_OK when there was
// nothing to tell. While a pass is open each call waits for its answer awake for a moment
// (wire::kPassSpin) before it sleeps.
void BeginPass();
HRESULT EndPass();
// Whether a pass of this process is open.
bool InPass();

class Binding {
 public:
  Binding() = default;
  Binding(const Binding& other);
  Binding& operator=(const Binding&) = delete;

  // Bound to the instance running now (when one runs).
  static Binding Current();
  // Sends the request in the name of this binding's instance (binding to the one that runs when
  // none was known yet); the answer's result.
  HRESULT Call(wire::Request request, nlohmann::json* answer, Mark* mark = nullptr);

 private:
  mutable std::mutex mutex_;
  std::string instance_;  // guarded by mutex_
};

}  // namespace winfw::client
