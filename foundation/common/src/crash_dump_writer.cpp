// The dump writer: stops the other threads of the process (each saves its own registers and frames
// in a signal handler and waits), then writes the dump file of docs/crash-dump-format.md with
// system calls and buffers set aside when crash dumping was enabled, so that a damaged heap cannot
// stop it. Memory is copied by the kernel straight from the process into the file: a page that
// cannot be read comes out as zeros instead of faulting the writer.
#include <elf.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <cerrno>
#include <cstring>

#include "crash_dump_internal.h"

namespace norv::crashdump::detail {
namespace {

// The maps text, the region table and the output buffer are mapped once at these sizes by
// PrepareThreadTable, so a dump never has to grow anything. Input beyond a limit is left out:
// ReadMaps stops after 32768 regions or at the end of the text that fitted.
constexpr size_t kMapsBufferSize = 4 * 1024 * 1024;
constexpr size_t kMaxRegions = 32768;
constexpr size_t kOutputBufferSize = 64 * 1024;
// Counted from the low end of the saved range, so a deep stack loses its oldest frames and keeps
// the most recent ones.
constexpr uint64_t kMaxStackBytes = 1024 * 1024;
// The x86-64 System V ABI lets a function use 128 bytes below its stack pointer without moving it,
// so live data can sit there.
constexpr uint64_t kRedZone = 128;
constexpr uint64_t kStackOverflowReach = 64 * 1024;
constexpr uint64_t kAroundPointer = 256;  // bytes saved around a register that points to memory
constexpr uint64_t kMaxFullRegion = 1ull << 30;  // larger regions are reservations, not data
constexpr uint64_t kCaptureMilliseconds = 2000;
constexpr size_t kMaxSavedRanges = 4096;

// One line of the maps file. The range is half open: start belongs to the region, end is the first
// address after it. ReadMaps fills the table in the order of the file, which is ascending, and
// both lookups depend on that order.
struct Region {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  uint32_t protection;
  bool shared;
  const char* path;  // into the maps buffer, NUL-terminated; "" for anonymous memory
};

// Set aside when crash dumping is enabled (lazily backed pages).
ThreadSlot* slots = nullptr;
char* mapsText = nullptr;
Region* regions = nullptr;
char* outputBuffer = nullptr;
int* threadIds = nullptr;  // the threads found when the others were stopped
size_t threadCount = 0;
size_t mapsLength = 0;
size_t regionCount = 0;
uint64_t pageSize = 4096;
// Source of the zeros that Output::Memory writes for an unreadable stretch. One write takes at
// most one page from it.
alignas(4096) const unsigned char zeroPage[4096] = {};

int acknowledged = 0;    // futex: threads that saved their state
int releaseThreads = 0;  // futex: the stopped threads may go on

// Takes pages straight from the kernel instead of the heap. They read as zero until first written,
// so a new thread table has every tid at 0, meaning free.
void* MapLazily(size_t bytes) {
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

// ---- Frames ------------------------------------------------------------------------------

struct UnwindState {
  // The backtrace starts in the signal handler, so the 32 extra entries leave room for the
  // handler's own frames, which CaptureThread drops before it keeps up to kMaxFrames.
  static constexpr size_t kCapacity = kMaxFrames + 32;
  uint64_t addresses[kCapacity];
  bool exact[kCapacity];
  size_t count;
};

// Callback for _Unwind_Backtrace, called once per frame from the innermost outwards. Returning
// anything but _URC_NO_REASON ends the walk, which happens here when the array is full or the
// address is 0.
_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* argument) {
  auto* state = static_cast<UnwindState*>(argument);
  if (state->count >= UnwindState::kCapacity) return _URC_END_OF_STACK;
  int beforeInstruction = 0;
  const uintptr_t address = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (address == 0) return _URC_END_OF_STACK;
  state->addresses[state->count] = address;
  // Exact means the address is the instruction itself, as in a frame interrupted by a signal.
  // Otherwise it is a return address, which points just after the call, and CaptureThread adjusts
  // it.
  state->exact[state->count] = beforeInstruction != 0;
  ++state->count;
  return _URC_NO_REASON;
}

// ---- Small text helpers (no formatting library in the writer) -----------------------------

size_t AppendText(char* target, size_t at, size_t size, const char* text) {
  while (*text && at + 1 < size) target[at++] = *text++;
  target[at] = '\0';
  return at;
}

// Digits come out lowest first and are copied back in reverse: 407 is collected as 7, 0, 4. The do
// loop runs at least once, so 0 gives "0". A 64-bit value has at most 20 digits, which fits the
// array.
size_t AppendNumber(char* target, size_t at, size_t size, uint64_t value) {
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (count && at + 1 < size) target[at++] = digits[--count];
  target[at] = '\0';
  return at;
}

// Moves the caller's pointer past the digits and leaves it on the first character that is not one.
// With no digits it returns 0 and does not move.
uint64_t ParseHex(const char*& text) {
  uint64_t value = 0;
  for (;; ++text) {
    const char c = *text;
    if (c >= '0' && c <= '9')
      value = value * 16 + static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      value = value * 16 + static_cast<uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      value = value * 16 + static_cast<uint64_t>(c - 'A' + 10);
    else
      return value;
  }
}

void SkipSpaces(const char*& text) {
  while (*text == ' ') ++text;
}

// Stops at a newline as well as a space, so a short line cannot make ReadMaps run on into the next
// one.
void SkipField(const char*& text) {
  while (*text && *text != ' ' && *text != '\n') ++text;
}

// Reads a whole small file into buffer (NUL-terminated); returns the bytes read.
size_t ReadWholeFile(const char* path, char* buffer, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    buffer[0] = '\0';
    return 0;
  }
  size_t used = 0;
  // Files under /proc can return less than asked for, so a short read is not the end; only 0 or an
  // error is. One byte is kept back for the terminating NUL, and a longer file is cut there.
  while (used + 1 < size) {
    const ssize_t count = ::read(fd, buffer + used, size - 1 - used);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    used += static_cast<size_t>(count);
  }
  ::close(fd);
  buffer[used] = '\0';
  return used;
}

// ---- Memory map ----------------------------------------------------------------------------

void ReadMaps() {
  mapsLength = ReadWholeFile("/proc/self/maps", mapsText, kMapsBufferSize);
  regionCount = 0;
  char* line = mapsText;
  while (*line && regionCount < kMaxRegions) {
    char* end = std::strchr(line, '\n');
    const char* cursor = line;
    Region& region = regions[regionCount];
    region.start = ParseHex(cursor);
    if (*cursor == '-') ++cursor;
    region.end = ParseHex(cursor);
    SkipSpaces(cursor);
    region.protection = 0;
    if (cursor[0] == 'r') region.protection |= kMemoryRead;
    if (cursor[1] == 'w') region.protection |= kMemoryWrite;
    if (cursor[2] == 'x') region.protection |= kMemoryExecute;
    region.shared = cursor[3] == 's';
    SkipField(cursor);
    SkipSpaces(cursor);
    region.offset = ParseHex(cursor);
    SkipSpaces(cursor);
    SkipField(cursor);  // device
    SkipSpaces(cursor);
    SkipField(cursor);  // inode
    SkipSpaces(cursor);
    // For anonymous memory the cursor already stands on the newline, so the cut below turns the
    // path into an empty string. Paths may contain spaces, including the " (deleted)" the kernel
    // appends, so everything up to the newline is kept.
    region.path = cursor;
    ++regionCount;
    if (!end) break;
    line = end + 1;
  }
  // Cut each path at its newline; WriteMapsText puts the newlines back for the maps record.
  for (size_t index = 0; index < regionCount; ++index) {
    char* path = const_cast<char*>(regions[index].path);
    char* newline = std::strchr(path, '\n');
    if (newline) *newline = '\0';
  }
}

// Binary search that relies on the regions being sorted and not overlapping. An address equal to a
// region's end is not inside it, and an address in a gap gives null.
const Region* RegionContaining(uint64_t address) {
  size_t low = 0;
  size_t high = regionCount;
  while (low < high) {
    const size_t middle = (low + high) / 2;
    if (address < regions[middle].start)
      high = middle;
    else if (address >= regions[middle].end)
      low = middle + 1;
    else
      return &regions[middle];
  }
  return nullptr;
}

// The lowest region that starts above the address.
const Region* RegionAbove(uint64_t address) {
  // Narrows down to the first region whose start is greater than the address. If there is none,
  // low ends at regionCount and the result is null.
  size_t low = 0;
  size_t high = regionCount;
  while (low < high) {
    const size_t middle = (low + high) / 2;
    if (regions[middle].start <= address)
      low = middle + 1;
    else
      high = middle;
  }
  return low < regionCount ? &regions[low] : nullptr;
}

// Reading mapped device memory can have side effects, so such mappings are kept out of the memory
// records and their files are not opened as modules. Shared memory under /dev/shm and mappings of
// /dev/zero, which may show as "/dev/zero (deleted)", hold ordinary data and do not count as
// devices.
bool IsDeviceMapping(const Region& region) {
  return std::strncmp(region.path, "/dev/", 5) == 0 &&
         std::strncmp(region.path, "/dev/shm/", 9) != 0 &&
         std::strcmp(region.path, "/dev/zero") != 0 &&
         std::strncmp(region.path, "/dev/zero ", 10) != 0;
}

// write(2) without the C library's wrapper: process memory goes to the kernel unchecked (a
// sanitizer's write interceptor would otherwise inspect it and report the stacks' red zones).
ssize_t RawWrite(int fd, const void* data, size_t size) {
  return static_cast<ssize_t>(::syscall(SYS_write, fd, data, size));
}

// ---- Output ---------------------------------------------------------------------------------

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  bool failed() const { return failed_; }

  void Bytes(const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size && !failed_) {
      if (used_ == kOutputBufferSize) Flush();
      const size_t take = size < kOutputBufferSize - used_ ? size : kOutputBufferSize - used_;
      std::memcpy(outputBuffer + used_, bytes, take);
      used_ += take;
      bytes += take;
      size -= take;
      // Counts bytes accepted, including those still in the buffer, because Pad needs the position
      // in the finished file and not the amount already written.
      offset_ += take;
    }
  }

  // Starts a record on an 8-byte boundary. The size is written before the payload, so the caller
  // must then output exactly that many bytes. It covers neither this header nor the padding in
  // front of the next record.
  void Record(uint32_t type, uint64_t size) {
    Pad();
    RecordHeader header{type, 0, size};
    Bytes(&header, sizeof(header));
  }

  void Pad() {
    static const char zeros[8] = {};
    // At offset 13 this adds 3 zeros to reach 16; at a multiple of 8 it adds nothing.
    if (offset_ % 8) Bytes(zeros, 8 - offset_ % 8);
  }

  // Copies process memory into the file; pages that cannot be read are written as zeros.
  void Memory(uint64_t address, uint64_t size) {
    // Buffered bytes come earlier in the file, so they must be written before memory goes directly
    // to the descriptor.
    Flush();
    while (size && !failed_) {
      const uint64_t chunk = size < (1u << 20) ? size : (1u << 20);
      const ssize_t written = RawWrite(fd_, reinterpret_cast<const void*>(address), chunk);
      // The kernel may stop early where a page cannot be read and report what it copied so far.
      // The next round then starts at the bad address and gets EFAULT.
      if (written > 0) {
        address += static_cast<uint64_t>(written);
        size -= static_cast<uint64_t>(written);
        offset_ += static_cast<uint64_t>(written);
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      // EFAULT concerns the source memory and is handled below. Other errors, such as a full disk,
      // concern the file and end the dump.
      if (written < 0 && errno != EFAULT) {
        failed_ = true;
        return;
      }
      // Unreadable: zeros up to the next page boundary.
      uint64_t gap = pageSize - (address % pageSize);
      if (gap > size) gap = size;
      WriteRaw(zeroPage, gap);
      address += gap;
      size -= gap;
      offset_ += gap;
    }
  }

  void Flush() {
    if (used_ && !failed_) WriteRaw(outputBuffer, used_);
    used_ = 0;
  }

 private:
  void WriteRaw(const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size && !failed_) {
      const ssize_t written = RawWrite(fd_, bytes, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        failed_ = true;
        return;
      }
      bytes += written;
      size -= static_cast<size_t>(written);
    }
  }

  int fd_;
  size_t used_ = 0;
  uint64_t offset_ = 0;
  bool failed_ = false;
};

// ---- Stopping the other threads --------------------------------------------------------------

int SnapshotSignal() { return SIGRTMAX - 3; }

// Runs on each signalled thread. It saves the thread's state, then counts itself in acknowledged
// and wakes the writer, in that order, so a counted thread has finished its capture. It then stays
// here, which keeps its stack still while the writer copies it. A thread that got no slot is still
// counted and held, but has no registers in the dump.
void SnapshotHandler(int, siginfo_t*, void* context) {
  // The signal may land between a system call and the interrupted code's look at errno, so the
  // value must be the same when the handler returns.
  const int savedErrno = errno;
  ThreadSlot* slot = SlotForThread(CurrentThreadId());
  // For a crashed thread the interrupted context would be its crash handler. Capturing again would
  // replace the registers of the crash itself.
  const bool crashed = slot && (__atomic_load_n(&slot->flags, __ATOMIC_SEQ_CST) & kThreadCrashed);
  if (slot && !crashed) CaptureThread(slot, static_cast<const ucontext_t*>(context), false);
  __atomic_add_fetch(&acknowledged, 1, __ATOMIC_SEQ_CST);
  ::syscall(SYS_futex, &acknowledged, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  // A crashed thread waits in its crash handler already; the others wait here until the dump is
  // written (bounded, in case the writer never comes back).
  if (!crashed) WaitForFlag(&releaseThreads, WaitLimitMilliseconds() + 5000);
  errno = savedErrno;
}

// Signals each thread listed in /proc/self/task except the caller, then waits until all of them
// have answered or 2000 ms have passed. A thread that does not answer in time is still in
// threadIds and gets a record with whatever its slot holds. If the directory cannot be opened, the
// list stays empty and nothing is stopped.
void StopOtherThreads(pid_t self) {
  struct sigaction action {};
  action.sa_sigaction = SnapshotHandler;
  // SA_ONSTACK uses a thread's alternate signal stack if it has one, which matters when its normal
  // stack is used up. SA_RESTART lets many interrupted system calls resume instead of failing with
  // EINTR.
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ::sigaction(SnapshotSignal(), &action, nullptr);

  threadCount = 0;
  int sent = 0;
  const int directory = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return;
  // The kernel fills the buffer with variable-length records, each aligned to 8 bytes. They are
  // read directly because opendir would allocate from the heap.
  alignas(8) char entries[8192];
  const pid_t process = ::getpid();
  for (;;) {
    const long count = ::syscall(SYS_getdents64, directory, entries, sizeof(entries));
    if (count <= 0) break;
    for (long at = 0; at < count;) {
      struct LinuxDirent64 {
        uint64_t inode;
        int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries + at);
      // Advance before the checks below, since several of them continue with the next entry. The
      // name runs past its declared single character up to a NUL inside the record.
      at += entry->length;
      if (entry->name[0] < '0' || entry->name[0] > '9') continue;
      int tid = 0;
      for (const char* digit = entry->name; *digit >= '0' && *digit <= '9'; ++digit)
        tid = tid * 10 + (*digit - '0');
      if (tid == self) continue;
      // Threads beyond kMaxThreads are left out of the list but are still signalled and counted in
      // sent.
      if (threadCount < kMaxThreads) threadIds[threadCount++] = tid;
      ThreadSlot* slot = FindSlot(tid);
      // A crashed thread already has its state saved, so it is listed but neither signalled nor
      // waited for.
      if (slot && (__atomic_load_n(&slot->flags, __ATOMIC_SEQ_CST) & kThreadCrashed)) continue;
      // tgkill fails for a thread that ended after it was listed. Counting only successful sends
      // keeps the wait from expecting an answer from it.
      if (::syscall(SYS_tgkill, process, tid, SnapshotSignal()) == 0) ++sent;
    }
  }
  ::close(directory);

  const uint64_t deadline = MonotonicMilliseconds() + kCaptureMilliseconds;
  for (;;) {
    // The futex sleeps only while acknowledged still equals seen, so an answer that arrives
    // between this load and the wait makes the wait return at once instead of being lost.
    const int seen = __atomic_load_n(&acknowledged, __ATOMIC_SEQ_CST);
    if (seen >= sent) break;
    const uint64_t now = MonotonicMilliseconds();
    if (now >= deadline) break;
    const uint64_t left = deadline - now;
    // With 1500 ms left this is 1 s and 500000000 ns. The remaining time is worked out again each
    // round, so repeated wakeups do not extend the deadline.
    timespec relative{static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
    ::syscall(SYS_futex, &acknowledged, FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
  }
}

// ---- Records -------------------------------------------------------------------------------

void WriteException(Output& out, const DumpRequest& request) {
  const CrashException& exception = request.exception;
  ExceptionRecord record{};
  record.exceptionCode = exception.exceptionCode;
  record.origin = exception.origin;
  record.signal = exception.signal;
  record.signalCode = exception.info.si_code;
  // The siginfo fields share storage, so which one is valid depends on the code. A positive code
  // comes from the kernel, and for these four signals si_addr is then the fault address. Zero or a
  // negative code means the signal was sent by a process, and si_pid is read instead.
  if (exception.signal != 0 && exception.info.si_code > 0 &&
      (exception.signal == SIGSEGV || exception.signal == SIGBUS || exception.signal == SIGILL ||
       exception.signal == SIGFPE)) {
    record.faultAddress = reinterpret_cast<uint64_t>(exception.info.si_addr);
  }
  if (exception.info.si_code <= 0) record.senderPid = exception.info.si_pid;
  record.threadId = request.crashingThreadId;
  // The text may fill its whole array without a NUL, so its length is bounded by the array. It is
  // stored without a terminator, and textSize tells where it ends.
  record.textSize = static_cast<uint32_t>(strnlen(exception.text, sizeof(exception.text)));
  out.Record(kRecordException, sizeof(record) + record.textSize);
  out.Bytes(&record, sizeof(record));
  out.Bytes(exception.text, record.textSize);
}

void WriteProcess(Output& out) {
  // Static, so that these 20 KiB do not have to fit on the stack of the thread that writes the
  // dump.
  static char executable[4096];
  static char commandLine[16384];
  // readlink adds no NUL, so the path is used only together with its returned length. If the call
  // fails, the record has an empty path.
  const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof(executable) - 1);
  const size_t executableSize = length > 0 ? static_cast<size_t>(length) : 0;
  const size_t commandLineSize =
      ReadWholeFile("/proc/self/cmdline", commandLine, sizeof(commandLine));
  ProcessRecord record{};
  record.processId = static_cast<uint32_t>(::getpid());
  record.parentProcessId = static_cast<uint32_t>(::getppid());
  record.uid = ::getuid();
  record.gid = ::getgid();
  record.executableSize = static_cast<uint32_t>(executableSize);
  record.commandLineSize = static_cast<uint32_t>(commandLineSize);
  out.Record(kRecordProcess, sizeof(record) + executableSize + commandLineSize);
  out.Bytes(&record, sizeof(record));
  out.Bytes(executable, executableSize);
  out.Bytes(commandLine, commandLineSize);
}

// Restores the text by turning every NUL back into a newline, which undoes the cuts made by
// ReadMaps. The paths are cut again afterwards, so the region table can still be used after this
// call.
void WriteMapsText(Output& out) {
  // The paths were cut at their newlines while parsing; put the newlines back for the record.
  for (size_t index = 0; index < mapsLength; ++index) {
    if (mapsText[index] == '\0') mapsText[index] = '\n';
  }
  out.Record(kRecordMaps, mapsLength);
  out.Bytes(mapsText, mapsLength);
  for (size_t index = 0; index < regionCount; ++index) {
    char* path = const_cast<char*>(regions[index].path);
    char* newline = std::strchr(path, '\n');
    if (newline) *newline = '\0';
  }
}

// The load bias of an ELF file mapped at mapStart (the mapping of its file offset 0): false when
// the file is not ELF.
bool LoadBias(const char* path, uint64_t mapStart, uint64_t* bias) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf64_Ehdr header{};
  bool found = false;
  if (::pread(fd, &header, sizeof(header), 0) == sizeof(header) &&
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
      header.e_phentsize == sizeof(Elf64_Phdr)) {
    Elf64_Phdr programHeaders[64];
    const size_t count = header.e_phnum < 64 ? header.e_phnum : 64;
    const ssize_t wanted = static_cast<ssize_t>(count * sizeof(Elf64_Phdr));
    if (::pread(fd, programHeaders, static_cast<size_t>(wanted),
                static_cast<off_t>(header.e_phoff)) == wanted) {
      // The first loadable segment gives the bias. With p_vaddr 0x400000, p_offset 0 and a mapping
      // at 0x400000 it is 0; with p_vaddr 0 and a mapping at 0x7f1000000000 it is 0x7f1000000000.
      // Subtracting p_offset allows for a first segment that does not begin at the start of the
      // file.
      for (size_t index = 0; index < count; ++index) {
        if (programHeaders[index].p_type != PT_LOAD) continue;
        *bias = mapStart - (programHeaders[index].p_vaddr - programHeaders[index].p_offset);
        found = true;
        break;
      }
    }
  }
  ::close(fd);
  return found;
}

// A loaded file usually has several neighbouring regions, one for each protection. Consecutive
// regions with the same path are joined into one module from the first start to the last end. A
// mapped file that is not 64-bit ELF, can't be opened or has no region at offset 0 gets no record.
void WriteModules(Output& out) {
  for (size_t index = 0; index < regionCount;) {
    const Region& first = regions[index];
    size_t next = index + 1;
    const bool named = first.path[0] == '/' || std::strcmp(first.path, "[vdso]") == 0;
    if (!named) {
      index = next;
      continue;
    }
    // LoadBias needs the address where file offset 0 is mapped, which need not be the first region
    // of the group. Address 0 cannot stand for "not found", so a separate flag says it.
    uint64_t offsetZeroStart = first.offset == 0 ? first.start : 0;
    bool hasOffsetZero = first.offset == 0;
    while (next < regionCount && std::strcmp(regions[next].path, first.path) == 0) {
      if (!hasOffsetZero && regions[next].offset == 0) {
        hasOffsetZero = true;
        offsetZeroStart = regions[next].start;
      }
      ++next;
    }
    ModuleRecord record{};
    record.start = first.start;
    record.end = regions[next - 1].end;
    bool isModule = false;
    if (first.path[0] == '[') {
      record.loadBias = first.start;  // the vDSO is linked at address 0
      record.flags = kModuleBiasKnown;
      isModule = true;
    } else if (hasOffsetZero && !IsDeviceMapping(first)) {
      uint64_t bias = 0;
      if (LoadBias(first.path, offsetZeroStart, &bias)) {
        record.loadBias = bias;
        record.flags = kModuleBiasKnown;
        isModule = true;
      }
    }
    if (isModule) {
      record.pathSize = static_cast<uint32_t>(std::strlen(first.path));
      out.Record(kRecordModule, sizeof(record) + record.pathSize);
      out.Bytes(&record, sizeof(record));
      out.Bytes(first.path, record.pathSize);
    }
    index = next;
  }
}

struct StackRange {
  uint64_t start = 0;
  uint64_t size = 0;
};

// The part of a thread's stack to save: from the red zone below the stack pointer up to the
// region's end, at most 1 MiB. For a stack pointer of 0x7ffd1000 it starts at 0x7ffd0f80 if the
// region reaches that low. Without registers or a readable region the range is empty, and the
// thread is written without a stack.
StackRange StackOf(const ThreadSlot* slot) {
  StackRange range;
  if (!slot || !(slot->flags & kThreadRegisters)) return range;
  const uint64_t sp = slot->registers[kRsp];
  const Region* region = RegionContaining(sp);
  if (!region) {
    // A thread that ran out of stack has its stack pointer just below its stack.
    const Region* above = RegionAbove(sp);
    if (above && above->start - sp <= kStackOverflowReach) region = above;
  }
  if (!region || !(region->protection & kMemoryRead)) return range;
  // If the stack pointer lies below the region that was chosen, this picks the region's start, so
  // the range stays inside mapped memory.
  range.start = sp - kRedZone >= region->start ? sp - kRedZone : region->start;
  uint64_t end = region->end;
  if (end - range.start > kMaxStackBytes) end = range.start + kMaxStackBytes;
  range.size = end - range.start;
  return range;
}

// Reads /proc/self/task/<tid>/comm. At most 15 characters are copied into the zeroed field, so it
// ends in a NUL, and a thread that is already gone gets an empty name.
void ReadThreadName(int tid, char name[16]) {
  char path[64];
  size_t at = AppendText(path, 0, sizeof(path), "/proc/self/task/");
  at = AppendNumber(path, at, sizeof(path), static_cast<uint64_t>(tid));
  AppendText(path, at, sizeof(path), "/comm");
  char text[64];
  ReadWholeFile(path, text, sizeof(text));
  std::memset(name, 0, 16);
  for (size_t index = 0; index < 15 && text[index] && text[index] != '\n'; ++index)
    name[index] = text[index];
}

void WriteThread(Output& out, int tid) {
  ThreadSlot* slot = FindSlot(tid);
  ThreadRecord record{};
  record.threadId = static_cast<uint32_t>(tid);
  ReadThreadName(tid, record.name);
  // CaptureThread raises the state only after the matching data is in place. Reading it once and
  // deciding by that value keeps the frame count, the record size and the payload in agreement
  // even if the thread is still capturing.
  const int state = slot ? __atomic_load_n(&slot->state, __ATOMIC_SEQ_CST) : kSlotEmpty;
  if (slot && state >= kSlotRegisters) {
    record.flags = slot->flags & (kThreadRegisters | kThreadCrashed);
    std::memcpy(record.registers, slot->registers, sizeof(record.registers));
    if (state == kSlotComplete) {
      record.flags |= slot->flags & kThreadFrames;
      record.frameCount = slot->frameCount;
    }
  }
  const StackRange stack = StackOf(state >= kSlotRegisters ? slot : nullptr);
  record.stackStart = stack.start;
  record.stackSize = stack.size;
  // The order of the payload is fixed: the record, then the frames, then the stack bytes. The size
  // here must be the sum of the three.
  out.Record(kRecordThread, sizeof(record) + record.frameCount * sizeof(uint64_t) + stack.size);
  out.Bytes(&record, sizeof(record));
  if (record.frameCount) out.Bytes(slot->frames, record.frameCount * sizeof(uint64_t));
  out.Memory(stack.start, stack.size);
}

void WriteMemoryRecord(Output& out, uint64_t start, uint64_t size, uint32_t protection) {
  MemoryRecord record{start, size, protection, 0};
  out.Record(kRecordMemory, sizeof(record) + size);
  out.Bytes(&record, sizeof(record));
  out.Memory(start, size);
}

// Full dumps: every readable, writable region of the process.
void WriteWritableMemory(Output& out) {
  for (size_t index = 0; index < regionCount && !out.failed(); ++index) {
    const Region& region = regions[index];
    if ((region.protection & (kMemoryRead | kMemoryWrite)) != (kMemoryRead | kMemoryWrite))
      continue;
    if (IsDeviceMapping(region) || region.end - region.start > kMaxFullRegion) continue;
    WriteMemoryRecord(out, region.start, region.end - region.start, region.protection);
  }
}

// Small dumps: the memory around each register that points into readable memory, outside the
// thread's saved stack.
void WriteReferencedMemory(Output& out) {
  static StackRange saved[kMaxSavedRanges];
  size_t savedCount = 0;
  // True when the range shares at least one byte with a saved one. An empty stack range of start 0
  // and size 0 matches nothing, so threads without a stack do no harm in the list.
  auto covered = [&](uint64_t start, uint64_t end) {
    for (size_t index = 0; index < savedCount; ++index) {
      if (start < saved[index].start + saved[index].size && saved[index].start < end) return true;
    }
    return false;
  };
  for (size_t thread = 0; thread < threadCount && !out.failed(); ++thread) {
    const ThreadSlot* slot = FindSlot(threadIds[thread]);
    if (!slot || !(slot->flags & kThreadRegisters)) continue;
    const StackRange stack = StackOf(slot);
    if (savedCount < kMaxSavedRanges) saved[savedCount++] = stack;
    for (uint32_t reg = kR8; reg <= kRip && !out.failed(); ++reg) {
      const uint64_t value = slot->registers[reg];
      const Region* region = RegionContaining(value);
      if (!region || !(region->protection & kMemoryRead) || IsDeviceMapping(*region)) continue;
      // A register holding 0x50001000 gives 0x50000f80 to 0x50001080, clipped to its region. For a
      // value below 128 the subtraction wraps around, which the next line catches by starting at
      // the region's start.
      uint64_t start = value - kAroundPointer / 2;
      if (value < kAroundPointer / 2 || start < region->start) start = region->start;
      uint64_t end = start + kAroundPointer;
      if (end > region->end) end = region->end;
      // Registers of several threads often point to the same object; overlapping memory is written
      // only once. The check is on the whole window, so a partial overlap also skips it. A full
      // table ends the saving of further ranges.
      if (covered(start, end) || savedCount >= kMaxSavedRanges) continue;
      saved[savedCount++] = StackRange{start, end - start};
      WriteMemoryRecord(out, start, end - start, region->protection);
    }
  }
}

int CreateDumpFile(const char* path) {
  // A new file every time: whatever stood at the path (an older dump, a link) is removed first, so
  // the dump never lands in another file and never keeps an older file's wider permissions.
  ::unlink(path);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The mode given to open is reduced by the process's umask; this sets it to exactly 0600.
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

}  // namespace

// Must succeed before a handler or WriteDump can do anything useful, since they allocate nothing
// themselves: without the table, slot lookups return null and WriteDump returns false.
bool PrepareThreadTable() {
  if (slots) return true;
  pageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  slots = static_cast<ThreadSlot*>(MapLazily(kMaxThreads * sizeof(ThreadSlot)));
  mapsText = static_cast<char*>(MapLazily(kMapsBufferSize));
  regions = static_cast<Region*>(MapLazily(kMaxRegions * sizeof(Region)));
  outputBuffer = static_cast<char*>(MapLazily(kOutputBufferSize));
  threadIds = static_cast<int*>(MapLazily(kMaxThreads * sizeof(int)));
  return slots && mapsText && regions && outputBuffer && threadIds;
}

ThreadSlot* FindSlot(pid_t tid) {
  if (!slots) return nullptr;
  for (size_t index = 0; index < kMaxThreads; ++index) {
    const int owner = __atomic_load_n(&slots[index].tid, __ATOMIC_SEQ_CST);
    if (owner == tid) return &slots[index];
    // SlotForThread claims slots from the front, so the first free one marks the end of those in
    // use.
    if (owner == 0) return nullptr;
  }
  return nullptr;
}

// Takes no lock, so it can run in signal handlers on many threads at once. Each thread tries to
// put its id into the first free slot by compare-and-set, and if another thread wins, it goes on
// to the next.
ThreadSlot* SlotForThread(pid_t tid) {
  if (!slots) return nullptr;
  for (size_t index = 0; index < kMaxThreads; ++index) {
    int owner = __atomic_load_n(&slots[index].tid, __ATOMIC_SEQ_CST);
    if (owner == tid) return &slots[index];
    if (owner == 0) {
      int expected = 0;
      if (__atomic_compare_exchange_n(&slots[index].tid, &expected, tid, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
        return &slots[index];
      }
      // A failed exchange leaves the slot's owner in expected. It can be this same thread when a
      // signal handler ran between the load and the exchange and claimed the slot.
      if (expected == tid) return &slots[index];
    }
  }
  return nullptr;
}

// Runs on the thread being captured. The crashed flag is set first, so that a snapshot signal
// arriving during the capture leaves the slot alone.
void CaptureThread(ThreadSlot* slot, const ucontext_t* context, bool crashed) {
  if (crashed) __atomic_or_fetch(&slot->flags, kThreadCrashed, __ATOMIC_SEQ_CST);
  for (size_t index = 0; index < kRegisterCount; ++index) {
    slot->registers[index] = static_cast<uint64_t>(context->uc_mcontext.gregs[index]);
  }
  __atomic_or_fetch(&slot->flags, kThreadRegisters, __ATOMIC_SEQ_CST);
  // Published before unwinding, because walking a damaged stack may take long or fail. The writer
  // can then still use the registers and the stack without the frames.
  __atomic_store_n(&slot->state, kSlotRegisters, __ATOMIC_SEQ_CST);

  // The unwinder starts in this handler; the interrupted code begins at the frame whose address is
  // the interrupted instruction.
  UnwindState state;
  state.count = 0;
  _Unwind_Backtrace(CollectFrame, &state);
  const uint64_t instruction = slot->registers[kRip];
  size_t first = state.count;
  for (size_t index = 0; index < state.count; ++index) {
    if (state.addresses[index] == instruction) {
      first = index;
      break;
    }
  }
  uint32_t count = 0;
  if (first < state.count) {
    for (size_t index = first; index < state.count && count < kMaxFrames; ++index) {
      // A return address may already belong to the next line or function, so 1 is subtracted to
      // land inside the call: a 5-byte call at 0x401000 returns to 0x401005 and is stored as
      // 0x401004. The first frame is the interrupted instruction and is kept as it is.
      const bool exact = index == first || state.exact[index];
      slot->frames[count++] = exact ? state.addresses[index] : state.addresses[index] - 1;
    }
    __atomic_or_fetch(&slot->flags, kThreadFrames, __ATOMIC_SEQ_CST);
  } else {
    // The unwinder did not reach the interrupted code. The one frame comes from the instruction
    // pointer, and kThreadFrames stays unset to tell it from a real backtrace.
    slot->frames[count++] = instruction;
  }
  slot->frameCount = count;
  __atomic_store_n(&slot->state, kSlotComplete, __ATOMIC_SEQ_CST);
}

bool WriteDump(DumpRequest& request) {
  if (!slots || !request.posixPath) return false;
  // The file is created before any thread is stopped, so both early returns leave the process
  // running undisturbed.
  const int fd = CreateDumpFile(request.posixPath);
  if (fd < 0) return false;

  const pid_t self = CurrentThreadId();
  StopOtherThreads(self);
  // Read after the threads are stopped, so that they do not map or unmap memory while the regions
  // are being used.
  ReadMaps();

  Output out(fd);
  FileHeader header{};
  std::memcpy(header.magic, kMagic, sizeof(header.magic));
  header.version = kVersion;
  header.headerSize = sizeof(FileHeader);
  header.kind = request.kind == 1 ? kKindFull : kKindSmall;
  header.flags = request.hasException ? kHeaderHasException : 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  header.timeUnixNs =
      static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
  header.processId = static_cast<uint32_t>(::getpid());
  header.crashingThreadId = request.crashingThreadId;
  header.dumpThreadId = request.dumpThreadId;
  header.machine = kMachineX86_64;
  out.Bytes(&header, sizeof(header));

  if (request.hasException) {
    WriteException(out, request);
  } else {
    // No exception: the record still says why the dump was taken.
    ExceptionRecord record{};
    record.origin = request.exception.origin;
    out.Record(kRecordException, sizeof(record));
    out.Bytes(&record, sizeof(record));
  }
  WriteProcess(out);
  WriteModules(out);
  // The crashing thread first, then the others in the order the system lists them.
  if (request.crashingThreadId) WriteThread(out, static_cast<int>(request.crashingThreadId));
  for (size_t index = 0; index < threadCount && !out.failed(); ++index) {
    // The crashing thread was written above and is also in the list when it is not the thread
    // running this function.
    if (threadIds[index] == static_cast<int>(request.crashingThreadId)) continue;
    WriteThread(out, threadIds[index]);
  }
  if (request.kind == 1) {
    WriteWritableMemory(out);
  } else {
    WriteReferencedMemory(out);
  }
  WriteMapsText(out);
  out.Record(kRecordEnd, 0);
  // Needed before the result is checked: the last records may still be in the buffer, and writing
  // them can fail too.
  out.Flush();
  if (!out.failed()) ::fdatasync(fd);
  ::close(fd);

  // The threads are released on failure as well as success, and only after all memory has been
  // copied.
  SetFlag(&releaseThreads);
  return !out.failed();
}

}  // namespace norv::crashdump::detail
