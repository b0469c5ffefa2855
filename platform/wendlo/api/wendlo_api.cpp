/*
 * Lets a caller fire variables of the framework through its control channel, holding only an
 * opaque peer pointer. Creating a peer first sends a list command and registers the pointer only
 * if the reply decodes; firing looks the pointer up, checks the name and sends a trigger command;
 * deleting unregisters and frees it. The set of peers is shared between threads under one mutex,
 * which is not held while a message is sent.
 */
#include "wendlo_api.h"

#include <memory>
#include <mutex>
#include <set>

#include "bexlo/bexlo.h"
#include "control_protocol.h"

namespace {

// The peers handed out; anything else a caller passes is not one.
struct Peer {
  int32_t family;
};

// The lock and the set are allocated and never destroyed, so they stay usable while the process
// runs its exit-time destructors.
std::mutex& PeersLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::set<Peer*>& Peers() {
  static auto* peers = new std::set<Peer*>;
  return *peers;
}

// Compares the pointer's value without dereferencing it, so a deleted or foreign pointer can be
// tested.
bool Known(void* peer) {
  std::lock_guard lock(PeersLock());
  return Peers().count(static_cast<Peer*>(peer)) != 0;
}

struct Answer {
  // Stays -1 when no message could be created, which WendloApi_IncreaseValueEx then returns as 100
  // - 1 = 99.
  int sent = -1;
  int code = -1;
  QByteArray response;
};

Answer Send(wendlo::ControlCommand command, const QByteArray& payload) {
  Answer answer;
  HANDLE reply = nullptr;
  if (BexloCreateMessage(&reply) != 0) return answer;
  BexloSendOptions options{sizeof(BexloSendOptions), 20000, nullptr, nullptr, nullptr, 0};
  answer.sent =
      BexloSend(wendlo::kControlChannel, BEXLO_SCOPE_USER_SESSION, static_cast<unsigned>(command),
                payload.constData(), static_cast<size_t>(payload.size()), reply, &options);
  if (answer.sent == 0) {
    answer.code = BexloMessageGetReturnCode(reply);
    size_t length = 0;
    const void* bytes = BexloMessageGetResponse(reply, &length);
    // The bytes are copied before the message is deleted; a reply above the limit leaves the
    // response empty but keeps the code.
    if (bytes != nullptr && length <= wendlo::kMaxControlReply)
      answer.response = QByteArray(static_cast<const char*>(bytes), static_cast<int>(length));
  }
  BexloDeleteMessage(reply);
  return answer;
}

}  // namespace

void WendloApi_DelayLoadStub() {}

void* WendloApi_CreateDataPeer(void*, int32_t family, int32_t) {
  if (BexloIsServerRunning(wendlo::kControlChannel, BEXLO_SCOPE_USER_SESSION) == 0) return nullptr;
  // The framework must answer as the framework does: a list of its variables.
  const Answer answer = Send(wendlo::ControlCommand::kList, {});
  if (answer.sent != 0 || answer.code != wendlo::kControlOk ||
      !wendlo::DecodeListReply(answer.response.constData(),
                               static_cast<size_t>(answer.response.size())))
    return nullptr;
  auto* peer = new Peer{family};
  std::lock_guard lock(PeersLock());
  Peers().insert(peer);
  return peer;
}

int32_t WendloApi_IncreaseValueEx(void* peer, const char* identifier) {
  if (peer == nullptr || identifier == nullptr || !Known(peer)) return 1;
  const QString name = QString::fromUtf8(identifier);
  if (!wendlo::IsVariableName(name)) return wendlo::kControlMalformed;
  wendlo::ControlRequest request;
  request.command = wendlo::ControlCommand::kTrigger;
  request.identifier = VariableIdentifier(name);
  const Answer answer = Send(request.command, wendlo::EncodeControlRequest(request));
  if (answer.sent != 0) return 100 + answer.sent;
  return answer.code;
}

void WendloApi_DeleteDataPeer(void* peer) {
  if (peer == nullptr) return;
  std::lock_guard lock(PeersLock());
  auto it = Peers().find(static_cast<Peer*>(peer));
  if (it == Peers().end()) return;
  delete *it;
  Peers().erase(it);
}
