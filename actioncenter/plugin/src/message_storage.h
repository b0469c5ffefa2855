// The action-center plug-in's view of the stored messages: the machine's and the user's own lists
// merged into one ordered list, kept current from settings notifications, the user's dismissals
// and the set of messages shown since the display manager last cleared it. The notification
// threads of the settings client reload the list; every other call comes from the user-interface
// thread. The lock serialises all of them.
#pragma once

#include <QObject>
#include <mutex>
#include <optional>
#include <string>

#include "actioncenter/model.h"

class IDataPeer;

namespace brindor {

class MessageStorage : public QObject {
  Q_OBJECT

 public:
  // `userAccount` is the account whose own list and dismissals are kept: the empty text, which
  // the settings store takes as the caller's own; another account's SID only for an
  // administrator's measurements.
  explicit MessageStorage(std::u16string userAccount = std::u16string());
  // Closes both settings handles, which ends their notifications.
  ~MessageStorage() override;

  // Loads the settings client, opens the machine and the user handle, subscribes both lists and
  // loads them. False (logged) without a data peer, a settings client or a handle.
  bool Initialize(IDataPeer* dataPeer);
  // What Initialize does once it has a data peer: the settings client, both handles, the
  // subscriptions (unless `subscribe` is false, for a measurement that reloads by itself) and the
  // first full load.
  bool Open(bool subscribe = true);

  // Reloads and merges the lists; `full` also reads the dismiss list and writes the user's list
  // back without its resolved messages. The given texts are used instead of reading the store.
  virtual bool LoadDataFromZendra(bool full, const std::optional<std::string>& machine,
                                  const std::optional<std::string>& user);
  // A notification's reload: prunes the shown set and emits MessagesChanged().
  virtual void OnSettingsChanged(const std::optional<std::string>& machine,
                                 const std::optional<std::string>& user);

  int GetPopupDelay();
  bool IsPopupBlocked();
  bool HasAutoPopupMessages();
  int GetActiveCount();
  AC::MessagePtr FindMessage(const std::u16string& id);
  AC::MessagePtr GetNextMessage();
  void MarkShown(const std::u16string& id);
  void ClearShown();
  void RemoveResolved();
  // True when the message's dismissed mark changed (and the dismiss list was written).
  bool SetDismiss(const AC::MessagePtr& message, bool dismiss);

  // For tests and the benchmark: the shown set and the dismiss list as they are.
  AC::IdSet ShownForTesting();
  AC::DismissList DismissListForTesting();

 signals:
  void MessagesChanged();

 private:
  // The stored value's JSON text, or none (not stored, or a read error, which is logged).
  std::optional<std::string> LoadZendraObject(void* handle, const char16_t* path,
                                              bool* notFound = nullptr);
  void SaveZendraObject(void* handle, const char16_t* path, const std::string& text);
  void* OpenZendraHandle(const char16_t* account);
  void Subscribe(void* handle, void (*callback)(const char16_t*, int, const void*, void*));
  void LoadDismissList();
  // A stored list as last loaded from its text. A reload usually follows a change of one of the
  // two lists: the other one's unchanged text gives the messages loaded before instead of being
  // parsed again. Guarded by lock_.
  struct LoadedList {
    bool valid = false;
    bool isArray = false;
    std::string text;
    AC::MessageList messages;
  };
  static const AC::MessageList& LoadCached(LoadedList& cache, const std::string& text,
                                           bool* isArray);
  void LogCounts();

  AC::MessageList messages_;   // guarded by lock_
  AC::DismissList dismissed_;  // guarded by lock_
  AC::IdSet shown_;            // guarded by lock_
  LoadedList machineLoaded_;   // guarded by lock_
  LoadedList userLoaded_;      // guarded by lock_
  IDataPeer* dataPeer_ = nullptr;
  void* machine_ = nullptr;
  void* user_ = nullptr;
  const std::u16string userAccount_;
  std::recursive_mutex lock_;
};

}  // namespace brindor
