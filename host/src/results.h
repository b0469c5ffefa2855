// The host's result vocabularies: what a plug-in object and the plug-in manager answer. Each
// has its own type so that one kind of answer cannot be read as another; they become numbers
// only where the host answers the control channel or a plug-in's callback (hoster.cpp).
#pragma once

namespace garrow {

// A plug-in object's start.
enum class [[nodiscard]] StartResult{
    kThreadStarted,   // its thread runs now
    kDelaySkipped,    // it was waiting out its delay and starts at once
    kAlreadyRunning,  // starting, waiting for dependencies or started
    kFailed,          // the thread could not be started, or the plug-in is stopping
};

// A plug-in object's stop.
enum class [[nodiscard]] StopResult{
    kHandled,   // its thread was told to stop (and has stopped where the stop is isolated)
    kNoThread,  // it was not running
};

// A plug-in object's unload.
enum class [[nodiscard]] UnloadResult{
    kUnloaded, kNotLoaded,
    kThreadPresent,  // its thread is still there; nothing was unloaded
};

// Where a plug-in object's thread is.
enum class [[nodiscard]] ThreadStatus{
    kNoThread,
    kNotStarted,  // the thread runs but the plug-in's main function has not been entered
    kStarted,
};

// The plug-in manager's answer to an operation on one plug-in.
enum class [[nodiscard]] ManagerResult{
    kDone,
    kFailed,    // refused, shutting down, or the plug-in failed
    kAlready,   // already present, already running, or already unloaded
    kNotFound,  // no plug-in of that identity in this host
};

// A plug-in as the manager reports it.
enum class [[nodiscard]] HostedStatus{
    kRunning,
    kStopped,
    kNotHosted,  // not a plug-in of this host
    kStarting,
};

}  // namespace garrow
