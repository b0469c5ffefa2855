/*
 * Plays the client-authentication service for tests by answering Bexlo requests from tables that
 * the test fills. The constructor starts the server with OnMessage as its callback and this object
 * as the context, and the destructor stops it. Setters and getters on the test's side and
 * OnMessage on the server's side share the maps and lists under lock_. A request is parsed, looked
 * up by sid and answered within one callback, so an account has to be set before its request
 * arrives.
 */
#include "fake_client_auth.h"

#include "auth/client_auth_message.h"
#include "bexlo/bexlo.h"

namespace metrics_test {

using clientauth::ClientAuthMessage;
using clientauth::ClientAuthRequestType;

FakeClientAuth::FakeClientAuth() {
  // A failed start is not thrown: server_ stays null, which running() reports and the destructor
  // skips.
  if (BexloRunServer(&server_, clientauth::kClientAuthChannel, BEXLO_SERVER_HOST,
                     &FakeClientAuth::OnMessage, this, 0) != 0)
    server_ = nullptr;
}

FakeClientAuth::~FakeClientAuth() {
  if (server_ != nullptr) BexloStopServer(server_);
}

void FakeClientAuth::SetToken(const std::string& sid, int code, const std::string& token) {
  std::lock_guard<std::mutex> guard(lock_);
  tokens_[sid] = {code, token};
}

void FakeClientAuth::SetUuid(const std::string& sid, const std::string& uuid) {
  std::lock_guard<std::mutex> guard(lock_);
  uuids_[sid] = uuid;
}

std::vector<std::string> FakeClientAuth::Refreshes() {
  std::lock_guard<std::mutex> guard(lock_);
  return refreshes_;
}

std::vector<std::string> FakeClientAuth::TokenRequests() {
  std::lock_guard<std::mutex> guard(lock_);
  return tokenRequests_;
}

int FakeClientAuth::OnMessage(unsigned type, const void* data, size_t length, HANDLE message,
                              void* context) {
  auto* self = static_cast<FakeClientAuth*>(context);
  ClientAuthMessage request;
  ClientAuthMessage reply;
  reply.type = static_cast<uint8_t>(ClientAuthRequestType::Response);
  // The type is tested first, so a body of another type is not parsed. This reply carries no sid.
  if (type != clientauth::kClientAuthMessagingType || !request.Deserialize(data, length)) {
    reply.value = clientauth::TolmClientAuthInvalidParameters;
  } else {
    std::lock_guard<std::mutex> guard(self->lock_);
    reply.sid = request.sid;
    switch (static_cast<ClientAuthRequestType>(request.type)) {
      case ClientAuthRequestType::GetToken: {
        // Recorded before the lookup, so requests for unknown accounts are listed too.
        self->tokenRequests_.push_back(request.sid);
        auto it = self->tokens_.find(request.sid);
        reply.value = it == self->tokens_.end() ? clientauth::TolmClientAuthAccountNotFound
                                                : it->second.first;
        // The token goes out with whatever code was set, also a nonzero one.
        if (it != self->tokens_.end()) reply.token = it->second.second;
        break;
      }
      case ClientAuthRequestType::GetUserInfo: {
        auto it = self->uuids_.find(request.sid);
        reply.value = it == self->uuids_.end() ? clientauth::TolmClientAuthAccountNotFound
                                               : clientauth::TolmClientAuthSuccess;
        if (it != self->uuids_.end()) reply.uuid = it->second;
        break;
      }
      case ClientAuthRequestType::RefreshNow:
        self->refreshes_.push_back(request.sid);
        // A refresh changes no table: the next token request gets the same answer until SetToken
        // is called again.
        reply.value = clientauth::TolmClientAuthTokenPending;
        break;
      default:
        reply.value = clientauth::TolmClientAuthInvalidParameters;
        break;
    }
  }
  const std::vector<uint8_t>& bytes = reply.Serialize();
  if (!bytes.empty()) BexloMessageSetResponse(message, bytes.data(), bytes.size());
  return 0;
}

}  // namespace metrics_test
