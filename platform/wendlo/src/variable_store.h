// The framework's shared user-interface variables: their values, the peers that declared them and
// the slots connected to them. Set and Fire may be called from any thread; every call queues one
// notification, delivered on the store's thread (the user-interface thread) to the slots
// connected at delivery time, in the order the calls were made. Thread-safe; the store object
// itself lives on the user-interface thread.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMetaMethod>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QVector>
#include <QWaitCondition>
#include <cstdint>
#include <deque>
#include <functional>

#include "wendlo/variable_identifier.h"

namespace wendlo {

class VariableStore : public QObject {
 public:
  // Notifications waiting for the user-interface thread; a setter on another thread waits for
  // room beyond this, the user-interface thread itself never waits.
  static constexpr size_t kMaxPending = 65536;

  explicit VariableStore(QObject* parent = nullptr);
  ~VariableStore() override;

  QVariant Get(const VariableIdentifier& identifier, const QVariant& defaultValue) const;
  // Stores the value and queues a notification, also for a value equal to the one held.
  void Set(const VariableIdentifier& identifier, const QVariant& value);
  // Queues a notification carrying no stored value.
  void Fire(const VariableIdentifier& identifier);

  // Connects `signature` (normalised or not, without Qt's leading code digit) of `receiver` for
  // `owner`. False for a null receiver, an empty identifier, a method the receiver lacks or one
  // whose arguments are not (), (VariableIdentifier), (QVariant) or (VariableIdentifier,
  // QVariant). Connecting the same slot twice keeps one connection.
  bool Connect(uint64_t owner, const VariableIdentifier& identifier, QObject* receiver,
               const QByteArray& signature);
  bool Disconnect(uint64_t owner, const VariableIdentifier& identifier, QObject* receiver,
                  const QByteArray& signature);
  // Drops the owner's connections of `receiver`, or all of the owner's for a null receiver.
  void DisconnectAll(uint64_t owner, QObject* receiver);

  bool Declare(uint64_t owner, const VariableIdentifier& identifier);
  bool Undeclare(uint64_t owner, const VariableIdentifier& identifier);
  // Forgets everything the owner declared and connected.
  void DropOwner(uint64_t owner);

  // Whether a slot is connected to the variable now (some plug-in answers it).
  bool IsConnected(const VariableIdentifier& identifier) const;

  // The identifiers that hold a value or are declared, sorted by their text form.
  QVector<VariableIdentifier> Names() const;

  // Gives the value of a variable that holds none, before the caller's default (the framework's
  // texts). Called without the store's lock, from any thread.
  void SetFallback(std::function<QVariant(const VariableIdentifier&)> fallback);

  // Called on the user-interface thread for every notification before the slots run.
  void SetObserver(std::function<void(const VariableIdentifier&, const QVariant&, bool)> observer);

 protected:
  bool event(QEvent* e) override;

 private:
  struct Connection {
    uint64_t owner;
    QPointer<QObject> receiver;
    QMetaMethod method;
    QByteArray signature;
  };
  struct Notification {
    VariableIdentifier identifier;
    QVariant value;
    bool trigger;
  };

  void Enqueue(Notification notification);
  void Deliver(const Notification& notification);

  mutable QMutex mutex_;
  // Guarded by mutex_: everything below.
  QWaitCondition room_;
  QHash<VariableIdentifier, QVariant> values_;
  QHash<VariableIdentifier, QVector<uint64_t>> declared_;
  QHash<VariableIdentifier, QVector<Connection>> connections_;
  std::deque<Notification> pending_;
  bool drainPosted_ = false;
  std::function<void(const VariableIdentifier&, const QVariant&, bool)> observer_;
  std::function<QVariant(const VariableIdentifier&)> fallback_;
};

}  // namespace wendlo
