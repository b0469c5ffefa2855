// The action center's per-session request channel: popup and close requests of other processes,
// carried out on the user-interface thread by the display manager. Lives on the user-interface
// thread; the channel's callbacks only queue HandleIpcRequestSlot there.
#pragma once

#include <QObject>
#include <QString>

class IDataPeer;

namespace brindor {

class DisplayManager;

class ApiEventsManager : public QObject {
  Q_OBJECT

 public:
  ApiEventsManager();
  ~ApiEventsManager() override;

  bool Initialize(IDataPeer* dataPeer, DisplayManager* displayManager);

 public slots:
  void HandleIpcRequestSlot(int msgId, QString data);

 private:
  IDataPeer* dataPeer_ = nullptr;
  DisplayManager* displayManager_ = nullptr;
};

}  // namespace brindor
