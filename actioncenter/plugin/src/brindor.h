// The action-center interface plug-in: shows the notification messages that components post
// through the action-center client library, decides when they pop up, keeps the user's
// dismissals and answers the session's popup and close requests. The framework loads it into the
// user interface of each logged-on user; it lives on the user-interface thread.
#pragma once

#include <QObject>

#include "wendlo/plugin.h"

class IDataPeer;

namespace brindor {
class ApiEventsManager;
class DisplayManager;
class MessageStorage;
}  // namespace brindor

class Brindor : public QObject, public IPlugIn {
  Q_OBJECT
  Q_INTERFACES(IPlugIn)

 public:
  Brindor();
  // Stops the channel, drops the window and its variables, closes the settings handles and hands
  // the data peer back.
  ~Brindor() override;

  bool Initialize(IHost* host) override;

  brindor::MessageStorage* StorageForTesting() const { return storage_; }

 private:
  IHost* host_ = nullptr;
  IDataPeer* dataPeer_ = nullptr;
  brindor::DisplayManager* displayManager_ = nullptr;
  brindor::MessageStorage* storage_ = nullptr;
  brindor::ApiEventsManager* channelManager_ = nullptr;
};
