// The action center's per-session request channel "ActionCenter.<session>": popup (3501) and
// close (3502) requests of other processes, carried out on the user-interface thread by the
// display manager. Only the session's user and administrators are served. Lives on the
// user-interface thread; the channel's callbacks only queue HandleIpcRequestSlot there.
#pragma once

#include <QObject>
#include <QString>
#include <cstddef>
#include <optional>
#include <string>

#include "win32/base.h"

class IDataPeer;

namespace brindor {

class DisplayManager;

inline constexpr int kRequestPopup = 3501;
inline constexpr int kRequestClose = 3502;
// The longest request payload taken: the UTF-16 text of the longest message id.
inline constexpr size_t kMaxRequestBytes = 256;

// The message id a request's payload carries: UTF-16LE code units, an odd last byte ignored;
// none for a payload over kMaxRequestBytes. Reads no more than `length` bytes of `data`.
std::optional<std::u16string> DecodeRequestPayload(const void* data, size_t length);

class ApiEventsManager : public QObject {
  Q_OBJECT

 public:
  ApiEventsManager();
  // Stops the channel: once it returns, no request reaches this object.
  ~ApiEventsManager() override;

  // Starts the session's channel; false (logged) when the messaging library or the channel
  // cannot be had.
  bool Initialize(IDataPeer* dataPeer, DisplayManager* displayManager);

  // The channel's callback: on a thread of the messaging library.
  static int OnIpcMessage(unsigned msgId, const void* data, size_t length, HANDLE message,
                          void* context);

 public slots:
  void HandleIpcRequestSlot(int msgId, QString data);

 private:
  IDataPeer* dataPeer_ = nullptr;
  DisplayManager* displayManager_ = nullptr;
  HANDLE server_ = nullptr;
};

}  // namespace brindor
