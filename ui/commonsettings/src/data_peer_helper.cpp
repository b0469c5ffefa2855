/*
 * Lets callers name shared variables by text and turns each name into a VariableIdentifier for the
 * framework's data peer. Reads, writes, triggers and declarations copy the peer pointer under the
 * mutex and then call the peer unlocked. Subscribing and dropping hold the mutex across the peer's
 * call, because observed_ must stay in step with it.
 */
#include "data_peer_helper.h"

#include <QDebug>
#include <QMutexLocker>

#include "wendlo/data_peer.h"
#include "wendlo/variable_identifier.h"

namespace cadrel {

// The keys are plain pointers, so an observer destroyed earlier must have gone through
// dropObserver, or the peer would be handed a dangling one.
DataPeerHelper::~DataPeerHelper() {
  QMutexLocker lock(&mutex_);
  if (peer_ == nullptr) return;
  for (auto it = observed_.begin(); it != observed_.end(); ++it) peer_->DisconnectAll(it.key());
}

// Names already in observed_ stay, so takePeer must come before a change of peer; otherwise
// registerObserver would take them as subscribed with the new one.
void DataPeerHelper::setPeer(IDataPeer* peer) {
  QMutexLocker lock(&mutex_);
  peer_ = peer;
}

IDataPeer* DataPeerHelper::takePeer() {
  QMutexLocker lock(&mutex_);
  IDataPeer* peer = peer_;
  peer_ = nullptr;
  observed_.clear();
  return peer;
}

bool DataPeerHelper::hasPeer() const {
  QMutexLocker lock(&mutex_);
  return peer_ != nullptr;
}

// The peer's own calls run outside the lock: a setter on another thread may wait for the
// user-interface thread, which must then still be able to use the helper.
IDataPeer* DataPeerHelper::peer() const {
  QMutexLocker lock(&mutex_);
  return peer_;
}

QVariant DataPeerHelper::get(const QString& name, const QVariant& defaultValue) const {
  IDataPeer* peer = this->peer();
  if (peer == nullptr) return defaultValue;
  return peer->GetValue(VariableIdentifier(name), defaultValue);
}

bool DataPeerHelper::set(const QString& name, const QVariant& value) const {
  IDataPeer* peer = this->peer();
  return peer != nullptr && peer->SetValue(VariableIdentifier(name), value, 0);
}

bool DataPeerHelper::setText(const QString& name, const QString& text) const {
  return set(name, QVariant(text));
}

bool DataPeerHelper::fire(const QString& name) const {
  IDataPeer* peer = this->peer();
  return peer != nullptr && peer->FireTrigger(VariableIdentifier(name), false);
}

bool DataPeerHelper::registerVariable(const QString& name) const {
  IDataPeer* peer = this->peer();
  return peer != nullptr && peer->DeclareVariable(VariableIdentifier(name));
}

bool DataPeerHelper::registerWithoutResult(const QString& name) const {
  IDataPeer* peer = this->peer();
  if (peer == nullptr) return false;
  peer->DeclareVariableQuietly(VariableIdentifier(name));
  return true;
}

bool DataPeerHelper::IsValidVariableName(const QString& name) {
  if (!name.startsWith(QLatin1Char('@'))) return false;
  if (name.count(QLatin1Char('@')) != 1 || name.count(QLatin1Char(':')) != 1) return false;
  const int colon = name.indexOf(QLatin1Char(':'));
  // The "@" counts towards the two characters: "@a:b" passes with its colon at 2, "@:b" fails with
  // 1, and "@ab:" fails because the colon is last.
  return colon >= 2 && colon < name.size() - 1;
}

bool DataPeerHelper::registerObserver(const QString& name, QObject* object, const char* slot) {
  if (!IsValidVariableName(name)) {
    qWarning() << "DataPeerHelper::registerObserver() Invalid name of shared variable: " << name;
    return false;
  }
  QMutexLocker lock(&mutex_);
  if (peer_ == nullptr) {
    qWarning() << "DataPeerHelper::registerObserver() DataPeer is null.";
    return false;
  }
  QSet<QString>& names = observed_[object];
  // The slot is not compared: a second slot of the same object for the same name gets true but is
  // not connected.
  if (names.contains(name)) {
    qDebug() << "m_observedVariables contains " + name + ", variable not subscribed again.";
    return true;
  }
  if (!peer_->SubscribeVariable(VariableIdentifier(name), object, slot)) {
    qCritical() << "DataPeerHelper::registerObserver(), failed to Subscribe: " << name;
    return false;
  }
  // Noted only after the peer accepted, so a failed subscription can be tried again.
  names.insert(name);
  return true;
}

void DataPeerHelper::dropObserver(QObject* object) {
  QMutexLocker lock(&mutex_);
  observed_.remove(object);
  if (peer_ != nullptr) peer_->DisconnectAll(object);
}

}  // namespace cadrel
