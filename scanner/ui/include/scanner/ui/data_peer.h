// How the scanner's parts publish and read named user-interface variables through the
// framework's data-peer interface: the null data peer of the console scanner (an in-memory store
// of values that no window sees) and the base of the parts that hold a peer.
// Thread-safety: NullDataPeer is thread-safe (the main thread, the cleaner thread and the engine
// adapter's threads call it at once); a DataPeerUser is used by its owner's thread.
#pragma once

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariant>

#include "wendlo/data_peer.h"
#include "wendlo/variable_identifier.h"

// The console scanner's peer: values live in a hash map, guarded by a mutex; nothing is ever
// shown, connected or removed. Reads give copies.
class NullDataPeer : public QObject, public IDataPeer {
  Q_OBJECT

 public:
  NullDataPeer();
  ~NullDataPeer() override;

  bool Reserved1(const VariableIdentifier&, const QVariant&) override { return true; }
  bool Reserved2(const VariableIdentifier&, const QVariant&, int) override { return true; }
  QVariant GetValue(const VariableIdentifier& identifier, const QVariant& defaultValue) override;
  // Stores the value (replacing an earlier one); the flag is not used. True.
  bool SetValue(const VariableIdentifier& identifier, const QVariant& value, int notify) override;
  // Emits NotifyValueChanged with the identifier's text form; stores nothing. True.
  bool FireTrigger(const VariableIdentifier& identifier, bool notify) override;
  bool UndeclareVariable(const VariableIdentifier&) override { return true; }
  bool DeclareVariable(const VariableIdentifier&) override { return true; }
  bool DisconnectAll(QObject*) override { return true; }
  bool DisconnectVariable(const VariableIdentifier&, QObject*, const char*) override {
    return true;
  }
  // True; nothing is connected, since no window ever changes a value.
  bool ConnectVariable(const VariableIdentifier&, QObject*, const char*) override { return true; }
  bool Reserved6(const VariableIdentifier&) override { return true; }
  bool SubscribeVariable(const VariableIdentifier&, QObject*, const char*) override { return true; }
  void DeclareVariableQuietly(const VariableIdentifier&) override {}
  bool Reserved9(const VariableIdentifier&) override { return true; }
  bool Reserved10(const VariableIdentifier&, const QVariant&, int, int) override { return true; }
  bool Reserved11(const VariableIdentifier&, QObject*, const char*) override { return true; }
  bool Reserved12(const VariableIdentifier&, const QVariant&, int, int) override { return true; }
  void Reserved13() override {}
  bool Reserved14(const VariableIdentifier&) override { return true; }
  QVariant Reserved15(const VariableIdentifier&, const QVariant&, int) override {
    return QVariant();
  }
  bool Reserved16(const VariableIdentifier&, const QVariant&, int, int) override { return true; }
  bool Reserved17(const VariableIdentifier&, const QVariant&, int) override { return true; }

 signals:
  void NotifyValueChanged(const QString& identifier);

 private:
  QMutex mutex_;                               // guards store_
  QHash<VariableIdentifier, QVariant> store_;  // only grows
};

// The base of the parts that use a data peer (not owned; it outlives them).
class DataPeerUser : public QObject {
  Q_OBJECT

 public:
  explicit DataPeerUser(IDataPeer* dataPeer);
  ~DataPeerUser() override;

  // Declares the part's variables.
  virtual void Initialize() = 0;
  // Connects the variable to one of this object's slots through the peer.
  bool ConnectVariable(const VariableIdentifier& identifier, const char* slot);

 public slots:
  void OnNotify(const VariableIdentifier& identifier);

 protected:
  IDataPeer* dataPeer_;
};
