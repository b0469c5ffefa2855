/*
 * Keeps shared variables and passes their changes from any thread to connected slots on the
 * store's own thread. Set and Fire append to one queue and post a single drain event; the event
 * handler takes the notifications out in order and delivers each to the observer and then to the
 * slots. One non-recursive mutex guards the maps, the queue and the callbacks, and it is released
 * before foreign code runs, so observers, slots and the fallback may call back into the store.
 * Connections and declarations are recorded per owner, so that an owner's share can be dropped at
 * once.
 */
#include "variable_store.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMutexLocker>
#include <QThread>
#include <algorithm>

namespace wendlo {

namespace {

// Taken from Qt's registry so that it differs from other registered event types that may be posted
// to the object.
const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Accepts exactly the parameter lists that Deliver knows how to fill, so the two must be changed
// together.
bool TakesArguments(const QMetaMethod& method) {
  const int identifierType = qMetaTypeId<VariableIdentifier>();
  switch (method.parameterCount()) {
    case 0:
      return true;
    case 1:
      return method.parameterType(0) == identifierType ||
             method.parameterType(0) == QMetaType::QVariant;
    case 2:
      return method.parameterType(0) == identifierType &&
             method.parameterType(1) == QMetaType::QVariant;
    default:
      return false;
  }
}

}  // namespace

VariableStore::VariableStore(QObject* parent) : QObject(parent) {
  // A queued invocation finds the argument's type by this name in order to copy it, so the name
  // must match the one given to Q_ARG in Deliver.
  qRegisterMetaType<VariableIdentifier>("VariableIdentifier");
}

VariableStore::~VariableStore() = default;

QVariant VariableStore::Get(const VariableIdentifier& identifier,
                            const QVariant& defaultValue) const {
  // Copied under the lock and called after it is released: a fallback that reads the store would
  // otherwise block on the mutex its own thread holds.
  std::function<QVariant(const VariableIdentifier&)> fallback;
  {
    QMutexLocker lock(&mutex_);
    auto found = values_.constFind(identifier);
    // A stored value wins even if it is an invalid QVariant; the fallback and the default serve
    // variables without an entry.
    if (found != values_.constEnd()) return found.value();
    fallback = fallback_;
  }
  if (fallback) {
    QVariant value = fallback(identifier);
    if (value.isValid()) return value;
  }
  return defaultValue;
}

void VariableStore::SetFallback(std::function<QVariant(const VariableIdentifier&)> fallback) {
  // A Get on another thread may have copied the previous function already and can still call it
  // after this returns, so whatever that function refers to must outlive such calls.
  QMutexLocker lock(&mutex_);
  fallback_ = std::move(fallback);
}

void VariableStore::Set(const VariableIdentifier& identifier, const QVariant& value) {
  Enqueue({identifier, value, false});
}

void VariableStore::Fire(const VariableIdentifier& identifier) {
  Enqueue({identifier, QVariant(), true});
}

void VariableStore::Enqueue(Notification notification) {
  // The store's thread is the one that empties the queue, so it would wait for itself if it waited
  // for room. Other threads wait while 65536 notifications are pending; the wait releases the
  // mutex, and the value is not stored until there is room.
  const bool onOwnThread = QThread::currentThread() == thread();
  QMutexLocker lock(&mutex_);
  while (!onOwnThread && pending_.size() >= kMaxPending) room_.wait(&mutex_);
  // The value is stored and the notification queued under one lock, so that the notifications of
  // one variable arrive in the order its values were stored.
  if (!notification.trigger) values_.insert(notification.identifier, notification.value);
  pending_.push_back(std::move(notification));
  // One event serves a whole batch: three calls in a row queue three notifications but post once,
  // and the handler goes on until the queue is empty.
  if (!drainPosted_) {
    drainPosted_ = true;
    QCoreApplication::postEvent(this, new QEvent(kDrainEvent));
  }
}

bool VariableStore::event(QEvent* e) {
  if (e->type() != kDrainEvent) return QObject::event(e);
  // One notification at a time under the lock: a slot that runs a nested event loop then drains
  // the next ones in their order instead of overtaking those still held here.
  for (;;) {
    Notification next;
    {
      QMutexLocker lock(&mutex_);
      if (pending_.empty()) {
        // Cleared under the same lock that found the queue empty. Otherwise a call in between
        // could queue its notification, see the flag still set and post nothing, leaving it
        // undelivered.
        drainPosted_ = false;
        break;
      }
      next = std::move(pending_.front());
      pending_.pop_front();
      // Each removal makes room for one; the woken threads test the size again, and those that
      // still find the queue full go back to waiting.
      room_.wakeAll();
    }
    // Outside the lock's scope, because Deliver takes the mutex itself and runs slots that may
    // call Set or Connect.
    Deliver(next);
  }
  return true;
}

void VariableStore::Deliver(const Notification& notification) {
  QVector<Connection> targets;
  std::function<void(const VariableIdentifier&, const QVariant&, bool)> observer;
  {
    QMutexLocker lock(&mutex_);
    // A snapshot: a slot connected or disconnected while these targets run counts from the next
    // notification on.
    targets = connections_.value(notification.identifier);
    observer = observer_;
  }
  if (observer) observer(notification.identifier, notification.value, notification.trigger);
  for (const Connection& c : targets) {
    QObject* receiver = c.receiver.data();
    // The receiver was destroyed without being disconnected; its entry stays in the map until it
    // is removed.
    if (receiver == nullptr) continue;
    // A receiver on this thread runs before the next notification is taken; one on another thread
    // gets copies of the arguments through its own event loop.
    const Qt::ConnectionType how = receiver->thread() == QThread::currentThread()
                                       ? Qt::DirectConnection
                                       : Qt::QueuedConnection;
    const int identifierType = qMetaTypeId<VariableIdentifier>();
    switch (c.method.parameterCount()) {
      case 0:
        c.method.invoke(receiver, how);
        break;
      case 1:
        if (c.method.parameterType(0) == identifierType) {
          c.method.invoke(receiver, how, Q_ARG(VariableIdentifier, notification.identifier));
        } else {
          // For a fired trigger this is an invalid QVariant.
          c.method.invoke(receiver, how, Q_ARG(QVariant, notification.value));
        }
        break;
      // Two parameters, as Connect lets no longer list through.
      default:
        c.method.invoke(receiver, how, Q_ARG(VariableIdentifier, notification.identifier),
                        Q_ARG(QVariant, notification.value));
        break;
    }
  }
}

bool VariableStore::Connect(uint64_t owner, const VariableIdentifier& identifier, QObject* receiver,
                            const QByteArray& signature) {
  if (receiver == nullptr || identifier.isEmpty() || signature.isEmpty()) return false;
  // Brings the text to the form the meta-object uses, so that spacing or a const reference in the
  // caller's spelling does not matter to the lookup or to the duplicate test below.
  const QByteArray normalized = QMetaObject::normalizedSignature(signature.constData());
  const int index = receiver->metaObject()->indexOfMethod(normalized.constData());
  if (index < 0) return false;
  QMetaMethod method = receiver->metaObject()->method(index);
  if (!TakesArguments(method)) return false;
  QMutexLocker lock(&mutex_);
  // May create an empty list, which is filled before returning: a duplicate can be found only in a
  // list that already has entries. All checks that can fail therefore come first.
  QVector<Connection>& list = connections_[identifier];
  for (const Connection& c : list) {
    if (c.owner == owner && c.receiver == receiver && c.signature == normalized) return true;
  }
  list.push_back({owner, receiver, method, normalized});
  return true;
}

bool VariableStore::Disconnect(uint64_t owner, const VariableIdentifier& identifier,
                               QObject* receiver, const QByteArray& signature) {
  const QByteArray normalized = QMetaObject::normalizedSignature(signature.constData());
  QMutexLocker lock(&mutex_);
  auto found = connections_.find(identifier);
  if (found == connections_.end()) return false;
  QVector<Connection>& list = found.value();
  auto gone = std::remove_if(list.begin(), list.end(), [&](const Connection& c) {
    return c.owner == owner && c.receiver == receiver && c.signature == normalized;
  });
  const bool removed = gone != list.end();
  list.erase(gone, list.end());
  // No empty lists are left behind, here or in DisconnectAll.
  if (list.isEmpty()) connections_.erase(found);
  return removed;
}

void VariableStore::DisconnectAll(uint64_t owner, QObject* receiver) {
  QMutexLocker lock(&mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    QVector<Connection>& list = it.value();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Connection& c) {
                                // With a receiver given, the owner's entries whose receivers are
                                // already destroyed go as well.
                                return c.owner == owner &&
                                       (receiver == nullptr || c.receiver == receiver ||
                                        c.receiver.isNull());
                              }),
               list.end());
    // Erasing invalidates the iterator, so the loop continues from the one erase returns.
    it = list.isEmpty() ? connections_.erase(it) : std::next(it);
  }
}

bool VariableStore::IsConnected(const VariableIdentifier& identifier) const {
  QMutexLocker lock(&mutex_);
  auto found = connections_.find(identifier);
  if (found == connections_.end()) return false;
  for (const Connection& connection : found.value())
    if (!connection.receiver.isNull()) return true;
  return false;
}

bool VariableStore::Declare(uint64_t owner, const VariableIdentifier& identifier) {
  if (identifier.isEmpty()) return false;
  QMutexLocker lock(&mutex_);
  QVector<uint64_t>& owners = declared_[identifier];
  // Each owner counts once however often it declares, so a single Undeclare takes its declaration
  // back.
  if (!owners.contains(owner)) owners.push_back(owner);
  return true;
}

bool VariableStore::Undeclare(uint64_t owner, const VariableIdentifier& identifier) {
  QMutexLocker lock(&mutex_);
  auto found = declared_.find(identifier);
  if (found == declared_.end() || !found.value().contains(owner)) return false;
  // The name stays declared while another owner remains: with owners 1 and 2, removing 1 leaves 2
  // and the entry. A stored value is not touched.
  found.value().removeAll(owner);
  if (found.value().isEmpty()) declared_.erase(found);
  return true;
}

void VariableStore::DropOwner(uint64_t owner) {
  // Called before the lock is taken, since it locks the same non-recursive mutex. Values the owner
  // has set stay in the store.
  DisconnectAll(owner, nullptr);
  QMutexLocker lock(&mutex_);
  for (auto it = declared_.begin(); it != declared_.end();) {
    it.value().removeAll(owner);
    it = it.value().isEmpty() ? declared_.erase(it) : std::next(it);
  }
}

QVector<VariableIdentifier> VariableStore::Names() const {
  QVector<VariableIdentifier> names;
  {
    QMutexLocker lock(&mutex_);
    for (auto it = values_.constBegin(); it != values_.constEnd(); ++it) names.push_back(it.key());
    for (auto it = declared_.constBegin(); it != declared_.constEnd(); ++it) {
      // A variable both declared and holding a value was added by the loop above.
      if (!values_.contains(it.key())) names.push_back(it.key());
    }
  }
  // Sorts the local copy after the lock is released, so other threads do not wait for the text
  // conversions.
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return a.toString() < b.toString(); });
  return names;
}

void VariableStore::SetObserver(
    std::function<void(const VariableIdentifier&, const QVariant&, bool)> observer) {
  QMutexLocker lock(&mutex_);
  observer_ = std::move(observer);
}

}  // namespace wendlo
