/*
 * Ties the shared platform context to the task session and passes the users' handlers on to the
 * context's signals. start() brings the platform context up, and stop(), which the destructor runs
 * too, takes it down again.
 */
#include "kavo_api/kavo_api_provider.h"

#include <utility>

#include "norv/legacy/logging.h"

namespace norv::kavo_api {

// context_ is declared, and so built, before session_: the session connects to the context's
// signals while it is being constructed.
KavoApiProvider::KavoApiProvider(const std::string& sessionName)
    : context_(std::make_shared<impl::KavoSharedContext>(sessionName)),
      session_(std::make_shared<KavoSession>(context_)) {
  NORV_LOG_SCOPE("norv::kavo_api::KavoApiProvider::KavoApiProvider");
}

KavoApiProvider::~KavoApiProvider() {
  NORV_LOG_SCOPE("norv::kavo_api::KavoApiProvider::~KavoApiProvider");
  stop();
}

void KavoApiProvider::addConnectedHandler(std::function<void()> handler) {
  NORV_LOG_SCOPE("norv::kavo_api::KavoApiProvider::addConnectedHandler");
  context_->signals().connected.connect(std::move(handler));
}

void KavoApiProvider::addDisconnectedHandler(std::function<void()> handler) {
  NORV_LOG_SCOPE("norv::kavo_api::KavoApiProvider::addDisconnectedHandler");
  context_->signals().disconnected.connect(std::move(handler));
}

void KavoApiProvider::addQuarantineChangedHandler(std::function<void()> handler) {
  NORV_LOG_SCOPE("norv::kavo_api::KavoApiProvider::addQuarantineChangedHandler");
  context_->signals().quarantineChanged.connect(std::move(handler));
}

std::shared_ptr<IKavoSession> KavoApiProvider::session() {
  NORV_LOG_SCOPE("norv::kavo_api::KavoApiProvider::session");
  return session_;
}

bool KavoApiProvider::start() {
  NORV_LOG_SCOPE("norv::kavo_api::KavoApiProvider::start");
  return context_->initContext();
}

void KavoApiProvider::stop() {
  NORV_LOG_SCOPE("norv::kavo_api::KavoApiProvider::stop");
  // The cancels go out on the context's handle, which uninitContext() sets to 0, so they have to
  // be sent first.
  session_->cancelAllTasks();
  context_->uninitContext();
}

}  // namespace norv::kavo_api
