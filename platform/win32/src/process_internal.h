// What the process calls and the start of every program share.
#pragma once

namespace win32::detail {

// The variable that hands a child the channel of its whole exit code: "FD.PID".
inline constexpr char kExitCodeVariable[] = "TOLM_EXIT_CODE";

}  // namespace win32::detail
