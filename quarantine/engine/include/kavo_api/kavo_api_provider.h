// The quarantine plug-in's way to the scanning engine: one provider owns the shared context (the
// platform context and the scanning session's name) and the session that launches and tracks
// the engine tasks. Its users attach connected and disconnected handlers and take the session.
// Thread-safety: created, started, stopped and destroyed on the plug-in's thread; handlers run on
// the platform's threads.
#pragma once

#include <boost/core/noncopyable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "kavo_api/kavo_session.h"
#include "kavo_api/kavo_shared_context.h"

namespace norv::kavo_api {

class IKavoApiProvider {
 public:
  virtual ~IKavoApiProvider() = default;
  // Connected for the life of the context; never disconnected.
  virtual void addConnectedHandler(std::function<void()> handler) = 0;
  virtual void addDisconnectedHandler(std::function<void()> handler) = 0;
  virtual std::shared_ptr<IKavoSession> session() = 0;
};

class KavoApiProvider : public IKavoApiProvider, boost::noncopyable {
 public:
  explicit KavoApiProvider(const std::string& sessionName);
  // Runs stop().
  ~KavoApiProvider() override;

  void addConnectedHandler(std::function<void()> handler) override;
  void addDisconnectedHandler(std::function<void()> handler) override;
  std::shared_ptr<IKavoSession> session() override;
  // Called on a platform thread when the engine announces that its quarantine's items changed;
  // kept for the life of the context, as the connected handlers are.
  void addQuarantineChangedHandler(std::function<void()> handler);

  // True when the platform context is up (the engine library must be bound already).
  bool start();
  // Cancels the accepted tasks without calling their handlers, then ends the platform context;
  // nothing to do when it is not up.
  void stop();

 private:
  // The session goes first: it holds the context too, which so goes last.
  std::shared_ptr<impl::KavoSharedContext> context_;
  std::shared_ptr<KavoSession> session_;
};

}  // namespace norv::kavo_api
