/*
 * Keeps variables in a mutex-guarded map in memory and lets users of a peer connect slots to it.
 * Setting a value only stores it; firing a trigger only emits the change signal.
 */
#include "scanner/ui/data_peer.h"

#include <QMutexLocker>

NullDataPeer::NullDataPeer() = default;
NullDataPeer::~NullDataPeer() = default;

QVariant NullDataPeer::GetValue(const VariableIdentifier& identifier,
                                const QVariant& defaultValue) {
  QMutexLocker lock(&mutex_);
  auto found = store_.constFind(identifier);
  return found != store_.constEnd() ? *found : defaultValue;
}

bool NullDataPeer::SetValue(const VariableIdentifier& identifier, const QVariant& value,
                            int notify) {
  QMutexLocker lock(&mutex_);
  store_.insert(identifier, value);
  return true;
}

// Touches no stored value, hence no lock; `notify` has no effect here.
bool NullDataPeer::FireTrigger(const VariableIdentifier& identifier, bool notify) {
  emit NotifyValueChanged(identifier.toString());
  return true;
}

DataPeerUser::DataPeerUser(IDataPeer* dataPeer) : dataPeer_(dataPeer) {}
DataPeerUser::~DataPeerUser() = default;

// Without a peer the result is false and the null pointer is never followed.
bool DataPeerUser::ConnectVariable(const VariableIdentifier& identifier, const char* slot) {
  return dataPeer_ != nullptr && dataPeer_->ConnectVariable(identifier, this, slot);
}

void DataPeerUser::OnNotify(const VariableIdentifier& identifier) {}
