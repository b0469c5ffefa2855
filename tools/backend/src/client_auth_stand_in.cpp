// A stand-in for the client-authentication service on "CLIENT_AUTH_SERVICE", for as long as the
// product has no service of its own: it hands every account the bearer token the simulator
// expects, so that the settings store (and every later service) can reach the simulator on a
// machine of its own. Requests are answered on the messaging library's threads.
#include <mutex>
#include <stdexcept>
#include <string>

#include "auth/client_auth_message.h"
#include "bexlo/bexlo.h"
#include "simulator.h"

namespace backend {
namespace {

using clientauth::ClientAuthMessage;
using clientauth::ClientAuthRequestType;

// The token handed out when the simulator expects none in particular.
constexpr char kAnyToken[] = "simulator-token";

struct StandIn {
  Simulator* simulator = nullptr;
  HANDLE server = nullptr;
};

StandIn g_standIn;

int OnMessage(unsigned type, const void* data, size_t length, HANDLE message, void* context) {
  auto* standIn = static_cast<StandIn*>(context);
  ClientAuthMessage request;
  ClientAuthMessage reply;
  reply.type = static_cast<uint8_t>(ClientAuthRequestType::Response);
  if (type != clientauth::kClientAuthMessagingType || !request.Deserialize(data, length)) {
    reply.value = clientauth::TolmClientAuthInvalidParameters;
  } else {
    reply.sid = request.sid;
    switch (static_cast<ClientAuthRequestType>(request.type)) {
      case ClientAuthRequestType::GetToken:
        standIn->simulator->WithState(
            [&](nlohmann::json& state) {
              std::string token = state.value("token", "");
              reply.token = token.empty() ? kAnyToken : token;
            },
            false);
        reply.value = clientauth::TolmClientAuthSuccess;
        break;
      case ClientAuthRequestType::GetUserInfo:
        reply.uuid = "simulator-" + request.sid;
        reply.value = clientauth::TolmClientAuthSuccess;
        break;
      case ClientAuthRequestType::Login:
      case ClientAuthRequestType::SetUserProfileName:
      case ClientAuthRequestType::GetUserProfileName:
      case ClientAuthRequestType::RefreshNow:
      case ClientAuthRequestType::SetPermanentToken:
        reply.value = clientauth::TolmClientAuthSuccess;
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

}  // namespace

void StartClientAuthStandIn(Simulator& simulator) {
  g_standIn.simulator = &simulator;
  int code = BexloRunServer(&g_standIn.server, clientauth::kClientAuthChannel, BEXLO_SERVER_HOST,
                            &OnMessage, &g_standIn, 0);
  if (code != 0)
    throw std::runtime_error(std::string("cannot serve ") + clientauth::kClientAuthChannel +
                             " (messaging error " + std::to_string(code) +
                             (code == 183 ? ": the channel is served already" : "") + ")");
}

void StopClientAuthStandIn() {
  if (g_standIn.server != nullptr) BexloStopServer(g_standIn.server);
  g_standIn.server = nullptr;
}

}  // namespace backend
