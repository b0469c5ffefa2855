// The client core's channel "HALVRIN_CORE_PLUGIN": JSON requests whose id is the messaging type,
// handed to the plug-in's callback on the messaging library's threads.
// Thread-safe: Run and Stop come from the plug-in thread; the callback from the library's threads.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "win32/base.h"

namespace corlith {

class IpcServer {
 public:
  // (request id, body, sender channel, message) -> return code.
  using Callback = std::function<int(int type, const nlohmann::json& body,
                                     const std::string& sender, HANDLE message)>;
  explicit IpcServer(Callback callback);
  virtual ~IpcServer();

  // Serves the channel; IsRunning tells whether it does (a failure is logged).
  void Run();
  void Stop();
  bool IsRunning() const { return server_ != nullptr; }

  static int IpcCallback(unsigned type, const void* data, size_t length, HANDLE message,
                         void* context);
  // A request's body: empty for no bytes, else the bytes as JSON of bounded nesting. False (and
  // logged) for bytes that are not such JSON; the request is then refused.
  static bool ParseBody(const void* data, size_t length, nlohmann::json& body);

 private:
  Callback callback_;
  HANDLE server_ = nullptr;
};

}  // namespace corlith
