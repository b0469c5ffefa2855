// The entries of the host's own threads (plug-in threads, the stop thread, system-event and
// message-loop threads, the service's main function): an exception that reaches one is logged
// and ends that thread's work there, never the process through std::terminate. Thread-safe.
#pragma once

#include <utility>

#include "norv/logging/log.h"
#include "win32/boundary.h"

namespace garrow {

template <typename Body>
void RunThreadEntry(const char16_t* function, Body&& body) noexcept {
  win32::AtThreadEntry(std::forward<Body>(body), [function](DWORD code) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: An exception ended the thread (error %lu)",
                       function, code);
  });
}

}  // namespace garrow
