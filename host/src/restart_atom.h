// The host's restart marker: a name that, once added, is found by every later host of the same
// account in the same session until that session's window station ends or the machine restarts,
// as a global atom of the window station is. The machine has no atom table, so the marker is a
// small file tagged with the boot and the session's logged-on account:
//   <root>/atoms/                          root, 1777: every account adds its own table, none
//                                          removes another's
//   <root>/atoms/<uid>/                    the account's, 0700: its tables
//   <root>/atoms/<uid>/<session>_<name>    the account's, 0600: "<boot> <session user>"
// No link is followed, only regular files and folders of the expected owner and mode are used; a
// folder of the wrong owner or mode is taken back when the caller is root and refused with a log
// line otherwise (the marker then counts as absent). Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace garrow {

// True when the marker exists already for this session in this boot; otherwise adds it (when its
// folder can be trusted) and returns false.
bool FindOrAddRestartAtom(const std::u16string& name, uint32_t sessionId);

}  // namespace garrow
