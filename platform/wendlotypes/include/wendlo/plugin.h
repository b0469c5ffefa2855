// What the framework's loader and its interface plug-ins agree on: the plug-in interface each
// plug-in object answers, the host object given to its Initialize, and the two exports every
// plug-in library carries. Thread-safety: the framework calls IPlugIn and IHost on its
// user-interface thread only; a data peer the host hands out may be used from any thread.
#pragma once

#include <QtPlugin>

class IDataPeer;
class QObject;

// The interface identifier a plug-in object answers in its qt_metacast.
#define WENDLO_IPLUGIN_IID "com.nor-vane.WENDLO.IPlugIn/1.0"

// The framework as a plug-in sees it, by position: 1 acquire, 2 release, 3 configuration,
// 4 configuration reloads, 5 event-loop start.
class IHost {
 public:
  virtual ~IHost() = default;
  // A new data peer of the plug-in's own, or null. Released once with ReleaseDataPeer.
  virtual IDataPeer* AcquireDataPeer() = 0;
  // Takes back a peer from AcquireDataPeer and drops its connections; a pointer it did not hand
  // out, or one already released, is ignored.
  virtual void ReleaseDataPeer(IDataPeer* peer) = 0;
  // The framework's configuration for the calling plug-in (a map; empty when it has none).
  virtual QVariant GetConfiguration() = 0;
  // After this, `slot` (Qt's SLOT form) of `receiver` runs on every configuration reload. False
  // for a null receiver or a slot it does not have.
  virtual bool ConnectConfigurationUpdated(QObject* receiver, const char* slot) = 0;
  // `slot` (Qt's SLOT form, no arguments) of `receiver` runs once, when the event loop runs.
  virtual bool InvokeWhenEventLoopReady(QObject* receiver, const char* slot) = 0;
};

// The interface a plug-in object answers as WENDLO_IPLUGIN_IID; the framework destroys the
// object when it ends.
class IPlugIn {
 public:
  virtual ~IPlugIn() = default;
  // Called once on the user-interface thread; false means the plug-in did not start.
  virtual bool Initialize(IHost* host) = 0;
};

Q_DECLARE_INTERFACE(IPlugIn, WENDLO_IPLUGIN_IID)
