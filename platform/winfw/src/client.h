// A process's connection to the firewall service, shared by every object of the process and made
// again when the service went. A Binding is what one object knows of the service: the instance it
// was made against, so that an object outliving a restart of the service is told so. Thread-safe.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "wire.h"

namespace winfw::client {

// Sends one request and reads its answer: the answer's result, or kServiceGone when no service
// listens (or it went during the call). *answer gets the whole answer.
HRESULT Call(const wire::Request& request, nlohmann::json* answer);

class Binding {
 public:
  Binding() = default;
  Binding(const Binding& other);
  Binding& operator=(const Binding&) = delete;

  // Bound to the instance running now (when one runs).
  static Binding Current();
  // Sends the request in the name of this binding's instance (binding to the one that runs when
  // none was known yet); the answer's result.
  HRESULT Call(wire::Request request, nlohmann::json* answer);

 private:
  mutable std::mutex mutex_;
  std::string instance_;  // guarded by mutex_
};

}  // namespace winfw::client
