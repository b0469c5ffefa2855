// The layout of a crash dump file (docs/crash-dump-format.md): a file header followed by records,
// each a record header and its payload, padded to 8 bytes; an end record closes a complete dump.
// Little-endian, fixed-width fields. Plain data, used by the writer and by readers; thread-safe.
#pragma once

#include <cstdint>

namespace norv::crashdump {

inline constexpr char kMagic[8] = {'N', 'O', 'R', 'V', 'D', 'M', 'P', '\0'};
inline constexpr uint32_t kVersion = 1;

// Dump kinds as the file records them.
inline constexpr uint32_t kKindSmall = 0;
inline constexpr uint32_t kKindFull = 1;

struct FileHeader {
  char magic[8];        // kMagic
  uint32_t version;     // kVersion
  uint32_t headerSize;  // sizeof(FileHeader); records start here
  uint32_t kind;        // kKindSmall or kKindFull
  uint32_t flags;       // kHeaderHasException
  uint64_t timeUnixNs;  // when the dump was started (CLOCK_REALTIME)
  uint32_t processId;
  uint32_t crashingThreadId;  // 0 for a dump without exception (hang, recovery)
  uint32_t dumpThreadId;      // the writer, left out of the thread list
  uint32_t machine;           // kMachineX86_64
};
static_assert(sizeof(FileHeader) == 48);

inline constexpr uint32_t kHeaderHasException = 0x1;
inline constexpr uint32_t kMachineX86_64 = 62;  // the ELF machine number

enum RecordType : uint32_t {
  kRecordEnd = 0,        // no payload; the dump is complete
  kRecordException = 1,  // ExceptionRecord + text
  kRecordProcess = 2,    // ProcessRecord + texts
  kRecordModule = 3,     // ModuleRecord + path
  kRecordThread = 4,     // ThreadRecord + frames + stack bytes
  kRecordMemory = 5,     // MemoryRecord + bytes
  kRecordMaps = 6,       // the text of /proc/<pid>/maps at dump time
};

struct RecordHeader {
  uint32_t type;      // RecordType; readers skip types they do not know
  uint32_t reserved;  // 0
  uint64_t size;      // payload bytes that follow; then 0-7 zero bytes up to a multiple of 8
};
static_assert(sizeof(RecordHeader) == 16);

// Why the dump was written.
enum Origin : uint32_t {
  kOriginSignal = 0,            // a fault or a signal reached the crash handler
  kOriginTerminate = 1,         // std::terminate (an exception nobody caught, among others)
  kOriginInvalidParameter = 2,  // the C runtime's invalid-parameter report
  kOriginPureCall = 3,          // a pure virtual call
  kOriginRequested = 4,         // DumpAndTerminate (no exception)
  kOriginRecovery = 5,          // the application-recovery callback (no exception)
};

struct ExceptionRecord {
  uint32_t exceptionCode;  // Windows-style code: 0xC0000005 access violation, ...
  uint32_t origin;         // Origin
  int32_t signal;          // the signal number, 0 when none
  int32_t signalCode;      // si_code
  uint64_t faultAddress;   // si_addr for SIGSEGV, SIGBUS, SIGILL, SIGFPE; else 0
  uint32_t threadId;       // the crashing thread
  int32_t senderPid;       // si_pid for a signal sent by a process (si_code <= 0), else 0
  uint32_t textSize;       // UTF-8 bytes that follow: details (exception type, failing expression)
  uint32_t reserved;
};
static_assert(sizeof(ExceptionRecord) == 40);

struct ProcessRecord {
  uint32_t processId;
  uint32_t parentProcessId;
  uint32_t uid;
  uint32_t gid;
  uint32_t executableSize;   // UTF-8 path of the executable, follows
  uint32_t commandLineSize;  // then the arguments, separated by NUL bytes
};
static_assert(sizeof(ProcessRecord) == 24);

struct ModuleRecord {
  uint64_t start;     // lowest mapped address of the file
  uint64_t end;       // end of its highest mapping
  uint64_t loadBias;  // address - loadBias is the address in the file's own numbering (addr2line)
  uint32_t pathSize;  // UTF-8 path (or "[vdso]"), follows
  uint32_t flags;     // kModuleBiasKnown
};
static_assert(sizeof(ModuleRecord) == 32);

inline constexpr uint32_t kModuleBiasKnown = 0x1;

// General registers in the order of the kernel's signal context on x86-64.
enum Register : uint32_t {
  kR8,
  kR9,
  kR10,
  kR11,
  kR12,
  kR13,
  kR14,
  kR15,
  kRdi,
  kRsi,
  kRbp,
  kRbx,
  kRdx,
  kRax,
  kRcx,
  kRsp,
  kRip,
  kEflags,
  kCsGsFs,
  kErr,
  kTrapno,
  kOldmask,
  kCr2,
  kRegisterCount
};

struct ThreadRecord {
  uint32_t threadId;
  uint32_t flags;  // kThread...
  char name[16];   // the thread's name, NUL-padded
  uint64_t registers[kRegisterCount];
  uint32_t frameCount;  // uint64 code addresses that follow, innermost first: the
                        // interrupted instruction, then each caller's return address - 1
  uint32_t reserved;
  uint64_t stackStart;  // address of the first stack byte saved
  uint64_t stackSize;   // bytes of stack that follow the frames
};
static_assert(sizeof(ThreadRecord) == 232);

inline constexpr uint32_t kThreadRegisters = 0x1;  // registers are valid
inline constexpr uint32_t kThreadCrashed = 0x2;    // this thread crashed (it may not be the first)
inline constexpr uint32_t kThreadFrames = 0x4;     // the frames come from the unwinder

struct MemoryRecord {
  uint64_t start;
  uint64_t size;        // bytes that follow; unreadable pages are saved as zeros
  uint32_t protection;  // kMemoryRead | kMemoryWrite | kMemoryExecute
  uint32_t reserved;
};
static_assert(sizeof(MemoryRecord) == 24);

inline constexpr uint32_t kMemoryRead = 0x1;
inline constexpr uint32_t kMemoryWrite = 0x2;
inline constexpr uint32_t kMemoryExecute = 0x4;

}  // namespace norv::crashdump
