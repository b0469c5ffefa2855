// The scanner's messages to and from the user sessions, over the messaging library Bexlo:
// GUINotifier sends short JSON notices of a scheduled scan (started or ended, skipped for gaming
// mode, report created) to the user-interface channel of every Windows session
// ("AntivirusMsgPump_<n>"); MessagePump runs the scanner's own channel and hands every text it
// accepts to a MessageHandler. Bexlo must be bound (the client libraries) before either is used.
// Thread-safety: GUINotifier sends synchronously on the calling thread and holds no state;
// MessagePump::Start and Stop are called by the owner's thread, OnMessage and the handler run on
// Bexlo's server threads (several at once).
#pragma once

#include <QString>
#include <QVector>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "win32/base.h"

class MessagePump;

// The base of the handlers of a message pump: the channel it serves and what it does with a
// text.
class MessageHandler {
 public:
  explicit MessageHandler(QString channelName) : channelName_(std::move(channelName)) {}
  virtual ~MessageHandler() = default;
  // Called on Bexlo's server threads with the text of one accepted message.
  virtual void OnMessage(MessagePump* pump, const QString& text) = 0;
  const QString& ChannelName() const { return channelName_; }

  // Sends the text's UTF-8 bytes as a text message (id 1) to the channel; true when Bexlo
  // delivered it.
  static bool SendStringMessage(int sendMode, const QString& channelName, const QString& text);

 private:
  QString channelName_;
};

class GUINotifier {
 public:
  // The scope of the notices: from session 0 every user session, then session 0.
  static constexpr int kSendMode = 2;

  GUINotifier() = default;
  virtual ~GUINotifier() = default;

  virtual void NotifyScheduledScanning(bool start, bool flyerVisible, bool skippedInGame);
  virtual void NotifyReportCreated(const QString& path, bool malwareFound, bool allCleaned);
  virtual void NotifySkippedInGame();
  // To every session of GetActiveWindowsSessions, in that order; a failed send does not stop
  // the others.
  virtual void SendToAllSessions(const QString& notice);
  // Every session's number, whatever its state; empty (logged) when they cannot be listed.
  virtual QVector<uint32_t> GetActiveWindowsSessions();
  virtual void SendToSession(const QString& notice, uint32_t session);
  virtual void SendMessageToSessionChannel(const QString& notice, const QString& channel);
  virtual QString GetSessionChannelName(uint32_t session);
  virtual QString CreateScheduledScanningMessage(bool start, bool flyerVisible, bool skippedInGame);
  virtual QString CreateReportCreatedMessage(const QString& path, bool malwareFound,
                                             bool allCleaned);
  virtual QString CreateSkippedInGameMessage();
};

class MessagePump {
 public:
  // The longest message the pump takes, of any id.
  static constexpr size_t kMaxMessageBytes = 1000000;
  // The id of text messages (what SendStringMessage sends).
  static constexpr unsigned kTextMessage = 1;

  MessagePump() = default;
  virtual ~MessagePump();
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;

  virtual bool Start(MessageHandler* handler, const QString& channelName, int mode);
  // Stops the server and forgets the handler; logs why when there is nothing to stop.
  virtual void Stop();
  // Runs the server on the channel (mode 0, 1, 2: server flags 9, 5, 1; others 0); false
  // (logged) when Bexlo refuses, and then the handler stays remembered without a server.
  virtual bool StartTolmIpcMessagePump(MessageHandler* handler, const QString& channelName,
                                       int mode);
  virtual int RunServer(HANDLE* server, const char* name, unsigned flags,
                        int (*callback)(unsigned, const void*, size_t, HANDLE, void*),
                        void* context, int reserved);
  virtual int StopServer(HANDLE server);

  // One received message: text messages are decoded whole, others up to their first NUL
  // (ValidateInputData); what is accepted goes to the handler.
  void OnMessage(unsigned messageId, const void* data, size_t length);
  // The text of a message of another id: none (logged, or silently for one beyond the cap) when
  // it is too long, holds no NUL byte or is empty before it.
  std::optional<QString> ValidateInputData(const void* data, size_t length);
  // Whether a message's sender may reach the handler: an administrator, the scanner's own
  // account, or an account logged on to a user session (the ones the notices go to).
  static bool IsSenderAllowed(HANDLE message);

  MessageHandler* handler() const { return handler_.load(); }

 private:
  static int Callback(unsigned messageId, const void* data, size_t length, HANDLE message,
                      void* context);

  HANDLE server_ = nullptr;
  std::atomic<MessageHandler*> handler_{nullptr};
};
