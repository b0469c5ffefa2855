// Reading and printing crash dumps.
#include "dump_reader.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace norv::crashdump {
namespace {

// Records larger than this are not believed (a damaged size field); memory is never loaded whole.
constexpr uint64_t kMaxLoadedRecord = 64ull * 1024 * 1024;
// Limits for the stack scan in PrintThread: at most 4096 eight-byte words (32 KiB) are read from a
// saved stack, and at most 24 code addresses are listed.
constexpr size_t kScanWords = 4096;
constexpr size_t kMaxScanned = 24;
// What a dump can hold at most; a file that claims more is damaged or made to exhaust the reader
// (a sparse file may be large without taking space). The writer saves at most 64 frames a thread.
constexpr uint32_t kMaxFrames = 1024;
constexpr size_t kMaxThreads = 16384;
constexpr size_t kMaxModules = 16384;
constexpr size_t kMaxMemoryRegions = 1u << 20;
constexpr uint64_t kMaxModulePath = 64 * 1024;
// Sums the per-kind limits and leaves 4096 for other kinds, including unknown ones, so that a file
// of endless tiny records still ends the loop in ReadDump.
constexpr size_t kMaxRecords = kMaxThreads + kMaxModules + kMaxMemoryRegions + 4096;
// Symbol tables larger than this are not loaded.
constexpr uint64_t kMaxSymbolTable = 256ull << 20;

// The width counts digits only, not the "0x": Hex(0x2a, 8) gives 0x0000002a and Hex(0x2a) gives
// 0x2a. A 64-bit value has at most 16 digits, so the buffer is large enough.
std::string Hex(uint64_t value, int width = 0) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%0*" PRIx64, width, value);
  return text;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file opened for reading that is known to be a regular file: a FIFO, a device or a socket
// named by a dump (or given as the dump) would block the reader or never end. The open itself
// does not wait (O_NONBLOCK), and the type is checked on what was opened.
class RegularFile {
 public:
  RegularFile() = default;
  // The object owns its descriptor; a copy would close the same one a second time.
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // False with a message in *error (when not null).
  bool Open(const std::string& path, std::string* error) {
    // Call it once per object, since fd_ is overwritten. When a later check fails the descriptor
    // stays open until the destructor, but size_ is still 0, so ReadAt refuses any non-empty read.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) {
      if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      if (error) *error = path + " is not a regular file";
      return false;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
  }

  uint64_t size() const { return size_; }

  // All size bytes at offset, or false.
  bool ReadAt(uint64_t offset, void* target, uint64_t size) const {
    // Written as a subtraction because offset + size could wrap. With size_ 100, offset 8 and size
    // 2^64 - 4 the sum would be 4 and pass, while size > 92 is refused. The offset test must come
    // first to keep the subtraction from wrapping.
    if (fd_ < 0 || offset > size_ || size > size_ - offset) return false;
    auto* out = static_cast<char*>(target);
    while (size > 0) {
      // pread may return fewer bytes than asked for, so the loop moves on by what arrived. It
      // takes the offset as an argument, so reads do not depend on a shared file position.
      const ssize_t n = ::pread(fd_, out, static_cast<size_t>(std::min<uint64_t>(size, 1u << 30)),
                                static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended early, for example because it shrank after fstat; without this
      // exit the loop would never finish.
      if (n <= 0) return false;
      out += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A name that is not a mangled C++ name, such as that of a C function, gives a non-zero status
  // and is kept as it is. The text is copied before the buffer, which __cxa_demangle allocates
  // with malloc, is freed; free accepts null.
  std::string result = status == 0 && demangled ? demangled : name;
  std::free(demangled);
  return result;
}

// The order must match ThreadRecord's registers array, because PrintThread uses one index for
// both.
const char* const kRegisterNames[kRegisterCount] = {
    "r8",  "r9",  "r10", "r11", "r12", "r13",    "r14",    "r15", "rdi",    "rsi",     "rbp", "rbx",
    "rdx", "rax", "rcx", "rsp", "rip", "eflags", "csgsfs", "err", "trapno", "oldmask", "cr2"};

struct ExecutableRange {
  uint64_t start;
  uint64_t end;
};

// Takes the executable mappings from text in the form of /proc/<pid>/maps. A line starting
// "1000-2000 r-xp" gives the range 0x1000 to 0x2000, end excluded, as the third permission letter
// is x. Lines that do not match are skipped, and empty text gives no ranges.
std::vector<ExecutableRange> ExecutableRanges(const std::string& maps) {
  std::vector<ExecutableRange> ranges;
  std::istringstream lines(maps);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long long start = 0;
    unsigned long long end = 0;
    // Room for the seven characters that %7s allows and the terminating zero.
    char permissions[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, permissions) == 3 &&
        permissions[2] == 'x') {
      ranges.push_back({start, end});
    }
  }
  return ranges;
}

}  // namespace

const char* SignalName(int signal) {
  switch (signal) {
    case 0:
      return "none";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    default:
      // PrintDump prints the number beside the name, so a signal without a case here can still be
      // told apart.
      return "signal";
  }
}

const char* OriginName(uint32_t origin) {
  switch (origin) {
    case kOriginSignal:
      return "signal";
    case kOriginTerminate:
      return "std::terminate";
    case kOriginInvalidParameter:
      return "invalid parameter";
    case kOriginPureCall:
      return "pure virtual call";
    case kOriginRequested:
      return "requested (DumpAndTerminate)";
    case kOriginRecovery:
      return "application recovery";
    default:
      return "unknown";
  }
}

// The end address is excluded, so adjoining modules do not both claim it. If ranges overlap, the
// first in file order wins. The pointer leads into the modules vector and is invalid once that
// vector changes or the dump is destroyed.
const DumpModule* Dump::ModuleFor(uint64_t address) const {
  for (const DumpModule& module : modules) {
    if (address >= module.record.start && address < module.record.end) return &module;
  }
  return nullptr;
}

const DumpThread* Dump::Thread(uint32_t threadId) const {
  for (const DumpThread& thread : threads) {
    if (thread.record.threadId == threadId) return &thread;
  }
  return nullptr;
}

// Adds the sizes after ReadDump has cut them to what their records hold, so a region's inflated
// size field does not count.
uint64_t Dump::MemoryBytes() const {
  uint64_t total = 0;
  for (const DumpMemory& region : memory) total += region.record.size;
  return total;
}

// Checks the file header, then walks the records one by one and sorts them into *dump. False means
// an unusable file or a broken limit, and *dump may then be partly filled. A file that merely ends
// early returns true with complete left false, so callers must look at that flag too.
bool ReadDump(const std::string& path, Dump* dump, std::string* error) {
  *dump = Dump{};
  dump->path = path;
  RegularFile file;
  if (!file.Open(path, error)) return false;
  const uint64_t fileSize = file.size();
  auto damaged = [&](uint64_t at, const std::string& what) {
    *error = path + ": damaged record at offset " + std::to_string(at) + ": " + what;
    return false;
  };
  if (!file.ReadAt(0, &dump->header, sizeof(FileHeader)) ||
      std::memcmp(dump->header.magic, kMagic, sizeof(kMagic)) != 0) {
    *error = path + " is not a crash dump";
    return false;
  }
  // The version must match exactly, but the header may be longer than FileHeader: the records
  // start at headerSize, so extra header bytes are skipped.
  if (dump->header.version != kVersion || dump->header.headerSize < sizeof(FileHeader)) {
    *error = path + ": unsupported dump version " + std::to_string(dump->header.version);
    return false;
  }

  uint64_t offset = dump->header.headerSize;
  for (size_t records = 0;; ++records) {
    if (records == kMaxRecords)
      return damaged(offset, "more than " + std::to_string(kMaxRecords) + " records");
    // Records start at multiples of 8: 61 becomes 64, and 64 stays. The padding is not part of a
    // record's size, so leaving this out would read the next header from the wrong place.
    offset = (offset + 7) & ~uint64_t{7};
    RecordHeader header{};
    // The remaining length is compared by subtraction, which is valid only after offset > fileSize
    // has been ruled out. Leaving here keeps complete false, since no end record was seen.
    if (offset > fileSize || sizeof(header) > fileSize - offset ||
        !file.ReadAt(offset, &header, sizeof(header)))
      break;
    const uint64_t payload = offset + sizeof(header);
    // From here on the whole payload is known to lie inside the file, so the cases below need only
    // compare their parts with header.size.
    if (header.size > fileSize - payload) break;  // cut short
    if (header.type == kRecordEnd) {
      dump->complete = true;
      break;
    }
    const bool loadable = header.size <= kMaxLoadedRecord;
    switch (header.type) {
      case kRecordException:
        // The size must cover the fixed part before the subtraction below, which would otherwise
        // wrap to a huge length. A record that is too short is skipped, not reported as damage.
        if (loadable && header.size >= sizeof(ExceptionRecord) &&
            file.ReadAt(payload, &dump->exception, sizeof(ExceptionRecord))) {
          dump->hasException = true;
          // The claimed length is cut to the bytes that follow the fixed part: a claim of 500 with
          // 100 bytes left gives 100.
          const uint64_t textSize =
              std::min<uint64_t>(dump->exception.textSize, header.size - sizeof(ExceptionRecord));
          dump->exceptionText.resize(textSize);
          file.ReadAt(payload + sizeof(ExceptionRecord), dump->exceptionText.data(), textSize);
        }
        break;
      case kRecordProcess:
        if (loadable && header.size >= sizeof(ProcessRecord) &&
            file.ReadAt(payload, &dump->process, sizeof(ProcessRecord))) {
          const uint64_t rest = header.size - sizeof(ProcessRecord);
          const uint64_t executableSize = std::min<uint64_t>(dump->process.executableSize, rest);
          // The executable path comes first and the arguments share what it leaves. With rest 100
          // and claims of 30 and 90, the path gets 30 bytes and the arguments 70.
          const uint64_t argumentsSize =
              std::min<uint64_t>(dump->process.commandLineSize, rest - executableSize);
          dump->hasProcess = true;
          dump->executable.resize(executableSize);
          file.ReadAt(payload + sizeof(ProcessRecord), dump->executable.data(), executableSize);
          std::string arguments(argumentsSize, '\0');
          file.ReadAt(payload + sizeof(ProcessRecord) + executableSize, arguments.data(),
                      argumentsSize);
          size_t start = 0;
          // Splits at zero bytes: "a\0\0b\0" gives "a", an empty argument and "b". The final zero
          // adds no further entry because start then equals the size. A last argument without a
          // zero runs to the end of the text.
          while (start < arguments.size()) {
            size_t end = arguments.find('\0', start);
            if (end == std::string::npos) end = arguments.size();
            dump->arguments.push_back(arguments.substr(start, end - start));
            start = end + 1;
          }
        }
        break;
      case kRecordModule: {
        DumpModule module;
        if (loadable && header.size >= sizeof(ModuleRecord) &&
            file.ReadAt(payload, &module.record, sizeof(ModuleRecord))) {
          if (dump->modules.size() >= kMaxModules)
            return damaged(offset, "more than " + std::to_string(kMaxModules) + " modules");
          // Three limits apply: the claimed length, the bytes left in the record and
          // kMaxModulePath. A longer path is cut, and the module is kept.
          const uint64_t pathSize = std::min<uint64_t>(
              {module.record.pathSize, header.size - sizeof(ModuleRecord), kMaxModulePath});
          module.path.resize(pathSize);
          file.ReadAt(payload + sizeof(ModuleRecord), module.path.data(), pathSize);
          dump->modules.push_back(std::move(module));
        }
        break;
      }
      case kRecordThread: {
        DumpThread thread;
        // The loadable limit is not asked for here, because only the fixed part and the frames are
        // read; the stack bytes stay in the file, however large the record is.
        if (header.size >= sizeof(ThreadRecord) &&
            file.ReadAt(payload, &thread.record, sizeof(ThreadRecord))) {
          if (thread.record.frameCount > kMaxFrames)
            return damaged(offset, "a thread claims " + std::to_string(thread.record.frameCount) +
                                       " frames (at most " + std::to_string(kMaxFrames) + ")");
          if (dump->threads.size() >= kMaxThreads)
            return damaged(offset, "more than " + std::to_string(kMaxThreads) + " threads");
          const uint64_t rest = header.size - sizeof(ThreadRecord);
          // Only whole frames count. With frameCount 5 and rest 20, two frames (16 bytes) are
          // read, and the stack that follows can be at most 4 bytes long.
          const uint64_t frames =
              std::min<uint64_t>(thread.record.frameCount, rest / sizeof(uint64_t));
          thread.frames.resize(frames);
          file.ReadAt(payload + sizeof(ThreadRecord), thread.frames.data(),
                      frames * sizeof(uint64_t));
          // Uses the reduced frame count, as the stack bytes come directly after the frames.
          // PrintThread passes this offset to ReadDumpBytes later.
          thread.stackFileOffset = payload + sizeof(ThreadRecord) + frames * sizeof(uint64_t);
          thread.record.stackSize =
              std::min<uint64_t>(thread.record.stackSize, rest - frames * sizeof(uint64_t));
          dump->threads.push_back(std::move(thread));
        }
        break;
      }
      case kRecordMemory: {
        DumpMemory region;
        if (header.size >= sizeof(MemoryRecord) &&
            file.ReadAt(payload, &region.record, sizeof(MemoryRecord))) {
          if (dump->memory.size() >= kMaxMemoryRegions)
            return damaged(offset,
                           "more than " + std::to_string(kMaxMemoryRegions) + " memory regions");
          // Notes only where the contents lie. The size is cut to the record, so offset plus size
          // stays inside the file as it was when read.
          region.fileOffset = payload + sizeof(MemoryRecord);
          region.record.size =
              std::min<uint64_t>(region.record.size, header.size - sizeof(MemoryRecord));
          dump->memory.push_back(region);
        }
        break;
      }
      case kRecordMaps:
        if (loadable) {
          dump->maps.resize(header.size);
          file.ReadAt(payload, dump->maps.data(), header.size);
        }
        break;
      default:
        break;  // a record of a later version
    }
    // Moves on by the size in the record header, not by what a case used, so unknown, oversized
    // and partly read records are all stepped over. The sum is at most fileSize and cannot wrap.
    offset = payload + header.size;
  }
  return true;
}

// Opens the file again by its path on each call, so a Dump holds no descriptor but the file must
// stay in place and unchanged. There is no reason given on failure.
bool ReadDumpBytes(const Dump& dump, uint64_t offset, void* target, uint64_t size) {
  RegularFile file;
  return file.Open(dump.path, nullptr) && file.ReadAt(offset, target, size);
}

// Reads a module's function symbols on first use and caches them by path. A file that cannot be
// read or is not suitable gets an empty table, which is cached too, so it is not tried again for
// every frame. The reference stays valid as long as the Symbolizer, since entries are never
// removed.
const Symbolizer::Table& Symbolizer::Load(const std::string& modulePath) {
  auto found = tables_.find(modulePath);
  if (found != tables_.end()) return *found->second;
  auto table = std::make_unique<Table>();
  // The path comes from the dump: only a regular file is read, and no table beyond its size.
  RegularFile file;
  Elf64_Ehdr header{};
  // The checks run in order and stop at the first failure, so the header fields are used only
  // after the read and the ELF magic succeeded. The section count is bounded before the vector is
  // allocated.
  if (file.Open(modulePath, nullptr) && file.ReadAt(0, &header, sizeof(header)) &&
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
      header.e_shentsize == sizeof(Elf64_Shdr) && header.e_shnum < 4096 &&
      header.e_shnum * sizeof(Elf64_Shdr) <= file.size()) {
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (file.ReadAt(header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
      // .symtab when the file has one (it names static functions too), and .dynsym as well.
      for (uint32_t wanted : {uint32_t{SHT_SYMTAB}, uint32_t{SHT_DYNSYM}}) {
        for (const Elf64_Shdr& section : sections) {
          // sh_link is the index of the string table that holds this table's names, so it must be
          // checked before it is used below. The entry size must match because the bytes are read
          // straight into Elf64_Sym.
          if (section.sh_type != wanted || section.sh_entsize != sizeof(Elf64_Sym) ||
              section.sh_link >= sections.size() || section.sh_size > kMaxSymbolTable ||
              section.sh_size > file.size()) {
            continue;
          }
          const Elf64_Shdr& strings = sections[section.sh_link];
          if (strings.sh_size > kMaxSymbolTable || strings.sh_size > file.size()) continue;
          std::vector<Elf64_Sym> symbols(section.sh_size / sizeof(Elf64_Sym));
          std::string names(strings.sh_size, '\0');
          if (!file.ReadAt(section.sh_offset, symbols.data(), symbols.size() * sizeof(Elf64_Sym)) ||
              !file.ReadAt(strings.sh_offset, names.data(), names.size())) {
            continue;
          }
          for (const Elf64_Sym& symbol : symbols) {
            const unsigned type = ELF64_ST_TYPE(symbol.st_info);
            // A value of 0 marks a function that is imported, not defined in this file, so it has
            // no address to look up. The name offset must fall inside the string table.
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_value == 0 ||
                symbol.st_name >= names.size()) {
              continue;
            }
            // A name that lacks its terminating zero still ends, at the latest, at the zero that
            // std::string keeps after its last character.
            table->push_back(
                {symbol.st_value, symbol.st_size, Demangle(names.c_str() + symbol.st_name)});
          }
        }
      }
    }
  }
  // Lookup's binary search relies on this order. A function listed in both tables appears twice,
  // which does no harm there.
  std::sort(table->begin(), table->end(),
            [](const Function& a, const Function& b) { return a.start < b.start; });
  return *tables_.emplace(modulePath, std::move(table)).first->second;
}

// Finds the first function that starts after the address, then walks back. With functions at 0x100
// (size 0x20) and 0x200, address 0x110 steps back to 0x100 and gives offset 0x10. Address 0x150
// lies past 0x120, so there is no symbol, rather than a misleading nearest one.
std::optional<Symbol> Symbolizer::Lookup(const std::string& modulePath, uint64_t fileAddress) {
  const Table& table = Load(modulePath);
  auto after = std::upper_bound(
      table.begin(), table.end(), fileAddress,
      [](uint64_t address, const Function& function) { return address < function.start; });
  // Several symbols may share a start (aliases); any one that contains the address will do.
  while (after != table.begin()) {
    --after;
    // A symbol of size 0 counts as one byte long, so it matches only its exact start.
    if (fileAddress < after->start + std::max<uint64_t>(after->size, 1)) {
      return Symbol{after->name, fileAddress - after->start};
    }
    // The walk goes on past symbols of size 0 and past aliases with the same start, as an earlier
    // one may still contain the address. It stops at a sized symbol whose predecessor starts
    // elsewhere, which keeps a miss from running through the whole table.
    if (after->size != 0 && (after == table.begin() || (after - 1)->start != after->start)) break;
  }
  return std::nullopt;
}

namespace {

std::string DescribeAddress(const Dump& dump, Symbolizer& symbolizer, uint64_t address) {
  std::string text = Hex(address, 16);
  const DumpModule* module = dump.ModuleFor(address);
  if (!module) return text + "  ?";
  // Turns the run-time address into the file's own numbering, which both addr2line and Lookup
  // expect: 0x7f0000001234 with bias 0x7f0000000000 gives 0x1234.
  const uint64_t fileAddress = address - module->record.loadBias;
  text += "  " + BaseName(module->path) + "+" + Hex(fileAddress);
  if (std::optional<Symbol> symbol = symbolizer.Lookup(module->path, fileAddress)) {
    text += "  " + symbol->name + "+" + Hex(symbol->offset);
  }
  return text;
}

void PrintThread(const Dump& dump, const DumpThread& thread, Symbolizer& symbolizer,
                 const PrintOptions& options, const std::vector<ExecutableRange>& executable,
                 std::ostream& out) {
  const ThreadRecord& record = thread.record;
  // strnlen stops at the array's end, as a name that fills the array has no terminating zero.
  out << "Thread " << record.threadId << " \""
      << std::string(record.name, strnlen(record.name, sizeof(record.name))) << "\"";
  if (record.flags & kThreadCrashed) out << " (crashed)";
  out << "\n";
  // Without saved registers the thread's output ends here: no backtrace and no stack line follow.
  if (!(record.flags & kThreadRegisters)) {
    out << "  registers not saved (the thread did not answer)\n\n";
    return;
  }
  if (options.registers) {
    // Stops at kEflags, so the entries after it in kRegisterNames are not printed. A row ends
    // after every fourth register and after the last one.
    for (uint32_t index = 0; index <= kEflags; ++index) {
      char line[64];
      std::snprintf(line, sizeof(line), "  %-6s %016" PRIx64, kRegisterNames[index],
                    record.registers[index]);
      out << line << ((index % 4 == 3 || index == kEflags) ? "\n" : "");
    }
  }
  out << "  Backtrace"
      << ((record.flags & kThreadFrames) ? "" : " (unwinding failed: interrupted instruction only)")
      << ":\n";
  for (size_t index = 0; index < thread.frames.size(); ++index) {
    out << "    #" << index << "  " << DescribeAddress(dump, symbolizer, thread.frames[index])
        << "\n";
  }
  // The frames already printed stay; the scan adds candidates below them. It needs at least one
  // whole word of saved stack.
  if (!(record.flags & kThreadFrames) && record.stackSize >= sizeof(uint64_t)) {
    // Without unwinder frames, the code addresses found on the stack are the best guess.
    std::vector<uint64_t> words(
        std::min<uint64_t>(record.stackSize / sizeof(uint64_t), kScanWords));
    if (ReadDumpBytes(dump, thread.stackFileOffset, words.data(),
                      words.size() * sizeof(uint64_t))) {
      out << "  Code addresses found on the stack:\n";
      size_t shown = 0;
      for (uint64_t word : words) {
        const bool isCode = std::any_of(
            executable.begin(), executable.end(),
            [&](const ExecutableRange& range) { return word >= range.start && word < range.end; });
        // A word counts as code only if it lies in an executable range and in a known module. This
        // drops plain data and code outside the modules. When the dump has no maps, nothing
        // passes.
        if (!isCode || !dump.ModuleFor(word)) continue;
        // A return address points behind its call, which may already be the next line or even the
        // next function; one byte less falls inside the call itself. These are guesses, as old
        // return addresses can remain on the stack, hence the "?" in place of a frame number.
        out << "    ?  " << DescribeAddress(dump, symbolizer, word - 1) << "\n";
        if (++shown == kMaxScanned) break;
      }
    }
  }
  out << "  Stack: " << record.stackSize << " bytes from " << Hex(record.stackStart) << "\n\n";
}

}  // namespace

// Prints from what ReadDump gathered, in a fixed order: summary, threads, modules, memory. The
// files may be read again on the way, for stack scans and symbols. The Symbolizer comes from the
// caller, so its cached tables serve all threads.
void PrintDump(const Dump& dump, Symbolizer& symbolizer, const PrintOptions& options,
               std::ostream& out) {
  const FileHeader& header = dump.header;
  out << "Crash dump of process " << header.processId;
  if (dump.hasProcess) out << " (" << dump.executable << ")";
  out << ", " << (header.kind == kKindFull ? "full" : "small") << " dump, format version "
      << header.version << "\n";
  // Whole seconds only: 1500000000 ns becomes 1. gmtime_r gives UTC, which the Z in the format
  // below states.
  const time_t seconds = static_cast<time_t>(header.timeUnixNs / 1000000000ull);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char when[64];
  std::strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &utc);
  out << "Written: " << when << " by thread " << header.dumpThreadId << "\n";
  if (dump.hasProcess) {
    out << "Process: parent " << dump.process.parentProcessId << ", uid " << dump.process.uid
        << ", gid " << dump.process.gid << "\nCommand line:";
    for (const std::string& argument : dump.arguments) out << " " << argument;
    out << "\n";
  }
  if (dump.hasException) {
    const ExceptionRecord& exception = dump.exception;
    out << "Reason: " << OriginName(exception.origin) << "\n";
    // The reason above is printed for any exception record, but the signal details only when the
    // header flag says there are some.
    if (header.flags & kHeaderHasException) {
      out << "Exception: " << Hex(exception.exceptionCode, 8) << " " << SignalName(exception.signal)
          << " (" << exception.signal << ", code " << exception.signalCode << ")";
      // Address 0 is worth printing for SIGSEGV and SIGBUS, where it points to a null pointer; for
      // other signals a zero is left out.
      if (exception.faultAddress || exception.signal == SIGSEGV || exception.signal == SIGBUS) {
        out << " at address " << Hex(exception.faultAddress);
      }
      if (exception.senderPid) out << " sent by process " << exception.senderPid;
      out << " on thread " << exception.threadId << "\n";
    }
    if (!dump.exceptionText.empty()) out << "Details: " << dump.exceptionText << "\n";
  }
  if (!dump.complete) out << "Warning: the dump is incomplete (it was cut short)\n";
  out << "\n";

  // Parsed once here and shared, so the maps text is not gone through again for each thread.
  const std::vector<ExecutableRange> executable = ExecutableRanges(dump.maps);
  for (const DumpThread& thread : dump.threads)
    PrintThread(dump, thread, symbolizer, options, executable, out);

  if (options.modules) {
    out << "Modules (offsets are file addresses for addr2line -e <module>):\n";
    for (const DumpModule& module : dump.modules) {
      out << "  " << Hex(module.record.start, 16) << "-" << Hex(module.record.end, 16) << "  bias "
          << Hex(module.record.loadBias, 16) << "  " << module.path << "\n";
    }
    out << "\n";
  }
  // The totals come from the record headers, so no memory contents are read, and they are printed
  // even when the region list is off.
  out << "Memory: " << dump.memory.size() << " regions, " << dump.MemoryBytes() << " bytes\n";
  if (options.memory) {
    for (const DumpMemory& region : dump.memory) {
      out << "  " << Hex(region.record.start, 16) << "  " << region.record.size << " bytes "
          << ((region.record.protection & kMemoryRead) ? "r" : "-")
          << ((region.record.protection & kMemoryWrite) ? "w" : "-")
          << ((region.record.protection & kMemoryExecute) ? "x" : "-") << "\n";
    }
  }
}

}  // namespace norv::crashdump
