/*
 * Forwards a plug-in's variable calls to the shared store. Reads, writes and triggers pass without
 * the owner number, while declarations and connections carry it, so that the destructor can drop
 * them together. Connecting and disconnecting convert the slot text in the same way, so the same
 * text names the same connection.
 */
#include "data_peer.h"

#include <cstring>

namespace wendlo {

// "1OnShow()" gives "OnShow()". For an empty text the test of the first character already fails,
// so the second one is not read.
QByteArray SlotSignature(const char* slot) {
  // Qt's SLOT() puts "1" before a slot's signature and SIGNAL() "2" before a signal's; a
  // variable may be connected to either kind of method.
  if (slot == nullptr || (slot[0] != '1' && slot[0] != '2') || slot[1] == '\0') return {};
  return QByteArray(slot + 1);
}

FrameworkDataPeer::~FrameworkDataPeer() { store_->DropOwner(owner_); }

QVariant FrameworkDataPeer::GetValue(const VariableIdentifier& identifier,
                                     const QVariant& defaultValue) {
  return store_->Get(identifier, defaultValue);
}

// The last argument is ignored. True means that the identifier was not empty and the value was
// passed on, not that the value changed.
bool FrameworkDataPeer::SetValue(const VariableIdentifier& identifier, const QVariant& value, int) {
  if (identifier.isEmpty()) return false;
  store_->Set(identifier, value);
  return true;
}

bool FrameworkDataPeer::FireTrigger(const VariableIdentifier& identifier, bool) {
  if (identifier.isEmpty()) return false;
  store_->Fire(identifier);
  return true;
}

bool FrameworkDataPeer::UndeclareVariable(const VariableIdentifier& identifier) {
  return store_->Undeclare(owner_, identifier);
}

bool FrameworkDataPeer::DeclareVariable(const VariableIdentifier& identifier) {
  return store_->Declare(owner_, identifier);
}

void FrameworkDataPeer::DeclareVariableQuietly(const VariableIdentifier& identifier) {
  store_->Declare(owner_, identifier);
}

bool FrameworkDataPeer::DisconnectAll(QObject* receiver) {
  if (receiver == nullptr) return false;
  store_->DisconnectAll(owner_, receiver);
  return true;
}

bool FrameworkDataPeer::DisconnectVariable(const VariableIdentifier& identifier, QObject* receiver,
                                           const char* slot) {
  return store_->Disconnect(owner_, identifier, receiver, SlotSignature(slot));
}

bool FrameworkDataPeer::ConnectVariable(const VariableIdentifier& identifier, QObject* receiver,
                                        const char* slot) {
  return store_->Connect(owner_, identifier, receiver, SlotSignature(slot));
}

// Takes the bare signature, "OnShow()", and so bypasses SlotSignature, which would turn a text
// without the leading digit into an empty one.
bool FrameworkDataPeer::SubscribeVariable(const VariableIdentifier& identifier, QObject* receiver,
                                          const char* signature) {
  if (signature == nullptr) return false;
  return store_->Connect(owner_, identifier, receiver, QByteArray(signature));
}

}  // namespace wendlo
