// Tressick, the gaming-mode library: whether a user is playing in an active user session, so
// that background work can step aside. The state is kept per session and account below the
// machine root (set with the `tressick` tool); every call reads it afresh. Thread-safe.
#pragma once

extern "C" {

// Does nothing; resolving it proves the library is loaded (the delay-load entry).
__attribute__((visibility("default"))) void NORVGamingMode_Initialize();
// 1 while gaming mode is on in an active user session, else 0.
__attribute__((visibility("default"))) int NORVGamingMode_GetState();
// The process id of the full-screen application in the foreground of an active user session
// (set with `tressick fullscreen`), else 0.
__attribute__((visibility("default"))) unsigned NORVGamingMode_GetActiveFullScreenApplicationPID();

}  // extern "C"
