// Internals shared by the crash handler (crash_dump.cpp) and the dump writer
// (crash_dump_writer.cpp). Everything here may run inside a signal handler or while other threads
// are stopped, so it uses no heap, no locks and only system calls that are safe there.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "norv/crash_dump_format.h"
#include "norv/crash_dumper.h"

namespace norv::crashdump::detail {

pid_t CurrentThreadId();

// A one-shot flag that threads can wait on from signal handlers (a futex word).
void SetFlag(int* flag);
bool FlagIsSet(const int* flag);
// Waits until the flag is set or the time passed (CLOCK_MONOTONIC); true when it is set.
bool WaitForFlag(int* flag, uint64_t milliseconds);
uint64_t MonotonicMilliseconds();
void SleepMilliseconds(uint64_t milliseconds);

// What the writer keeps of each thread of the process: registers and frames, saved by the thread
// itself in its crash or snapshot handler.
inline constexpr size_t kMaxFrames = 64;
inline constexpr size_t kMaxThreads = 1024;

struct ThreadSlot {
  int tid;         // 0 = free; claimed with an atomic compare-and-set
  int state;       // kSlot...
  uint32_t flags;  // kThreadRegisters | kThreadCrashed | kThreadFrames
  uint32_t frameCount;
  uint64_t registers[kRegisterCount];
  uint64_t frames[kMaxFrames];
};

inline constexpr int kSlotEmpty = 0;
inline constexpr int kSlotRegisters = 1;  // registers saved, frames not yet
inline constexpr int kSlotComplete = 2;

// The slot of a thread, claimed when it has none; null when the table is full.
ThreadSlot* SlotForThread(pid_t tid);
ThreadSlot* FindSlot(pid_t tid);
// Saves the interrupted context's registers and the frames the unwinder finds above it.
void CaptureThread(ThreadSlot* slot, const ucontext_t* context, bool crashed);

// Allocates the thread table (once, when crash dumping is enabled). False when out of memory.
bool PrepareThreadTable();

// The one dump request of the process (the writer reads it once it is posted).
struct DumpRequest {
  int kind;
  const char* posixPath;  // null: no file is written
  bool hasException;
  CrashException exception;
  DWORD crashingThreadId;
  DWORD dumpThreadId;  // filled in by the writer
  CrashCallback callback;
  void* callbackContext;
};

// Stops every other thread of the process (they save their context and wait), writes the dump
// file the request names, and lets them go on. False when the file could not be created.
bool WriteDump(DumpRequest& request);

// Limit on how long the crash handler waits for the dump.
uint64_t WaitLimitMilliseconds();

}  // namespace norv::crashdump::detail
