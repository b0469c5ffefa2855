/*
 * Connects the messaging library's callback to a std::function. Run starts the server with the
 * object as context; for a message, IpcCallback recovers that object, lets ParseBody turn the
 * bytes into JSON and passes the body on. The handle in server_ doubles as the running flag.
 */
#include "ipc_server.h"

#include "imports.h"
#include "norv/json_bounds.h"
#include "norv/logging/log.h"

namespace corlith {

IpcServer::IpcServer(Callback callback) : callback_(std::move(callback)) {}

IpcServer::~IpcServer() { Stop(); }

void IpcServer::Run() {
  if (server_ != nullptr) return;
  HANDLE server = nullptr;
  // The library receives a raw this, so the object must keep its address until Stop. On failure
  // server_ stays null and a later Run tries again.
  int result =
      bexlo::BexloRunServer(&server, "HALVRIN_CORE_PLUGIN", 64, &IpcServer::IpcCallback, this, 0);
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to start IPC server: %d",
                       u"IpcServer::Run", result);
    return;
  }
  server_ = server;
}

void IpcServer::Stop() {
  if (server_ != nullptr) bexlo::BexloStopServer(server_);
  server_ = nullptr;
}

int IpcServer::IpcCallback(unsigned type, const void* data, size_t length, HANDLE message,
                           void* context) {
  // No exception may pass into the library that calls here: a throwing callback_ yields 1, just
  // like a refused body.
  try {
    nlohmann::json body;
    if (!ParseBody(data, length, body)) return 1;
    const char* sender = bexlo::BexloMessageGetSenderChannel(message);
    auto* self = static_cast<IpcServer*>(context);
    return self->callback_(static_cast<int>(type), body, sender != nullptr ? sender : "", message);
  } catch (...) {
    return 1;
  }
}

bool IpcServer::ParseBody(const void* data, size_t length, nlohmann::json& body) {
  body = nlohmann::json();
  // Tested before data, so a null pointer with length 0 is a valid empty request, while null with
  // length 5 is refused.
  if (length == 0) return true;
  if (data == nullptr) return false;
  try {
    const char* bytes = static_cast<const char*>(data);
    body = NorvJson::ParseOrThrow(std::string_view(bytes, length));
    return true;
  } catch (const nlohmann::json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Invalid JSON data: %hs",
                       u"IpcServer::IpcCallback", error.what());
    body = nlohmann::json();
    return false;
  }
}

}  // namespace corlith
