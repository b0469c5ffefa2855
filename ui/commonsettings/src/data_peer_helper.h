// The common settings plug-in's adapter over the framework's data peer: reads, writes, fires,
// declares and observes shared variables by their text names, and remembers which names each
// object observes so that an object is never subscribed twice. Thread-safe: the settings
// client's threads set variables through it while the user-interface thread observes; a mutex
// guards the peer pointer and the observed names.
#pragma once

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QVariant>

class IDataPeer;
class QObject;

namespace cadrel {

class DataPeerHelper {
 public:
  DataPeerHelper() = default;
  ~DataPeerHelper();
  DataPeerHelper(const DataPeerHelper&) = delete;
  DataPeerHelper& operator=(const DataPeerHelper&) = delete;

  void setPeer(IDataPeer* peer);
  // Hands the peer back (for the host's release) and forgets every observation without
  // unsubscribing: the host's release drops them.
  IDataPeer* takePeer();
  bool hasPeer() const;

  // Each answers false, or `defaultValue`, without a data peer.
  QVariant get(const QString& name, const QVariant& defaultValue = QVariant()) const;
  bool set(const QString& name, const QVariant& value) const;
  bool setText(const QString& name, const QString& text) const;
  bool fire(const QString& name) const;
  bool registerVariable(const QString& name) const;
  // The declaration that answers nothing: true, false only without a data peer.
  bool registerWithoutResult(const QString& name) const;

  // Subscribes `slot` (a normalised signature without Qt's code digit) of `object` to the
  // variable; see IsValidVariableName for the names it takes.
  bool registerObserver(const QString& name, QObject* object, const char* slot);
  void dropObserver(QObject* object);

  // "@" first, exactly one "@" and one ":", two characters or more before the ":" and one or more
  // after it.
  static bool IsValidVariableName(const QString& name);

 private:
  IDataPeer* peer() const;

  mutable QMutex mutex_;
  // Guarded by mutex_: the peer (not owned) and the names each object observes.
  IDataPeer* peer_ = nullptr;
  QHash<QObject*, QSet<QString>> observed_;
};

}  // namespace cadrel
