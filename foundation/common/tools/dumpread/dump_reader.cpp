// Reading and printing crash dumps.
#include "dump_reader.h"

#include <cxxabi.h>
#include <elf.h>
#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace norv::crashdump {
namespace {

// Records larger than this are not believed (a damaged size field); memory is never loaded whole.
constexpr uint64_t kMaxLoadedRecord = 64ull * 1024 * 1024;
constexpr size_t kScanWords = 4096;
constexpr size_t kMaxScanned = 24;

std::string Hex(uint64_t value, int width = 0) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%0*" PRIx64, width, value);
  return text;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ReadAt(std::ifstream& file, uint64_t offset, void* target, uint64_t size) {
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset));
  if (!file) return false;
  file.read(static_cast<char*>(target), static_cast<std::streamsize>(size));
  return static_cast<uint64_t>(file.gcount()) == size;
}

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && demangled ? demangled : name;
  std::free(demangled);
  return result;
}

const char* const kRegisterNames[kRegisterCount] = {
    "r8",  "r9",  "r10", "r11", "r12", "r13",    "r14",    "r15", "rdi",    "rsi",     "rbp", "rbx",
    "rdx", "rax", "rcx", "rsp", "rip", "eflags", "csgsfs", "err", "trapno", "oldmask", "cr2"};

struct ExecutableRange {
  uint64_t start;
  uint64_t end;
};

std::vector<ExecutableRange> ExecutableRanges(const std::string& maps) {
  std::vector<ExecutableRange> ranges;
  std::istringstream lines(maps);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long long start = 0;
    unsigned long long end = 0;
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

uint64_t Dump::MemoryBytes() const {
  uint64_t total = 0;
  for (const DumpMemory& region : memory) total += region.record.size;
  return total;
}

bool ReadDump(const std::string& path, Dump* dump, std::string* error) {
  *dump = Dump{};
  dump->path = path;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot open " + path;
    return false;
  }
  file.seekg(0, std::ios::end);
  const uint64_t fileSize = static_cast<uint64_t>(file.tellg());
  if (!ReadAt(file, 0, &dump->header, sizeof(FileHeader)) ||
      std::memcmp(dump->header.magic, kMagic, sizeof(kMagic)) != 0) {
    *error = path + " is not a crash dump";
    return false;
  }
  if (dump->header.version != kVersion || dump->header.headerSize < sizeof(FileHeader)) {
    *error = path + ": unsupported dump version " + std::to_string(dump->header.version);
    return false;
  }

  uint64_t offset = dump->header.headerSize;
  for (;;) {
    offset = (offset + 7) & ~uint64_t{7};
    RecordHeader header{};
    if (offset + sizeof(header) > fileSize || !ReadAt(file, offset, &header, sizeof(header))) break;
    const uint64_t payload = offset + sizeof(header);
    if (header.size > fileSize - payload) break;  // cut short
    if (header.type == kRecordEnd) {
      dump->complete = true;
      break;
    }
    const bool loadable = header.size <= kMaxLoadedRecord;
    switch (header.type) {
      case kRecordException:
        if (loadable && header.size >= sizeof(ExceptionRecord) &&
            ReadAt(file, payload, &dump->exception, sizeof(ExceptionRecord))) {
          dump->hasException = true;
          const uint64_t textSize =
              std::min<uint64_t>(dump->exception.textSize, header.size - sizeof(ExceptionRecord));
          dump->exceptionText.resize(textSize);
          ReadAt(file, payload + sizeof(ExceptionRecord), dump->exceptionText.data(), textSize);
        }
        break;
      case kRecordProcess:
        if (loadable && header.size >= sizeof(ProcessRecord) &&
            ReadAt(file, payload, &dump->process, sizeof(ProcessRecord))) {
          const uint64_t rest = header.size - sizeof(ProcessRecord);
          const uint64_t executableSize = std::min<uint64_t>(dump->process.executableSize, rest);
          const uint64_t argumentsSize =
              std::min<uint64_t>(dump->process.commandLineSize, rest - executableSize);
          dump->hasProcess = true;
          dump->executable.resize(executableSize);
          ReadAt(file, payload + sizeof(ProcessRecord), dump->executable.data(), executableSize);
          std::string arguments(argumentsSize, '\0');
          ReadAt(file, payload + sizeof(ProcessRecord) + executableSize, arguments.data(),
                 argumentsSize);
          size_t start = 0;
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
            ReadAt(file, payload, &module.record, sizeof(ModuleRecord))) {
          const uint64_t pathSize =
              std::min<uint64_t>(module.record.pathSize, header.size - sizeof(ModuleRecord));
          module.path.resize(pathSize);
          ReadAt(file, payload + sizeof(ModuleRecord), module.path.data(), pathSize);
          dump->modules.push_back(std::move(module));
        }
        break;
      }
      case kRecordThread: {
        DumpThread thread;
        if (header.size >= sizeof(ThreadRecord) &&
            ReadAt(file, payload, &thread.record, sizeof(ThreadRecord))) {
          const uint64_t rest = header.size - sizeof(ThreadRecord);
          const uint64_t frames =
              std::min<uint64_t>(thread.record.frameCount, rest / sizeof(uint64_t));
          thread.frames.resize(frames);
          ReadAt(file, payload + sizeof(ThreadRecord), thread.frames.data(),
                 frames * sizeof(uint64_t));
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
            ReadAt(file, payload, &region.record, sizeof(MemoryRecord))) {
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
          ReadAt(file, payload, dump->maps.data(), header.size);
        }
        break;
      default:
        break;  // a record of a later version
    }
    offset = payload + header.size;
  }
  return true;
}

bool ReadDumpBytes(const Dump& dump, uint64_t offset, void* target, uint64_t size) {
  std::ifstream file(dump.path, std::ios::binary);
  return file && ReadAt(file, offset, target, size);
}

const Symbolizer::Table& Symbolizer::Load(const std::string& modulePath) {
  auto found = tables_.find(modulePath);
  if (found != tables_.end()) return *found->second;
  auto table = std::make_unique<Table>();
  std::ifstream file(modulePath, std::ios::binary);
  Elf64_Ehdr header{};
  if (file && ReadAt(file, 0, &header, sizeof(header)) &&
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
      header.e_shentsize == sizeof(Elf64_Shdr) && header.e_shnum < 4096) {
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (ReadAt(file, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
      // .symtab when the file has one (it names static functions too), and .dynsym as well.
      for (uint32_t wanted : {uint32_t{SHT_SYMTAB}, uint32_t{SHT_DYNSYM}}) {
        for (const Elf64_Shdr& section : sections) {
          if (section.sh_type != wanted || section.sh_entsize != sizeof(Elf64_Sym) ||
              section.sh_link >= sections.size() || section.sh_size > (256u << 20)) {
            continue;
          }
          const Elf64_Shdr& strings = sections[section.sh_link];
          if (strings.sh_size > (256u << 20)) continue;
          std::vector<Elf64_Sym> symbols(section.sh_size / sizeof(Elf64_Sym));
          std::string names(strings.sh_size, '\0');
          if (!ReadAt(file, section.sh_offset, symbols.data(),
                      symbols.size() * sizeof(Elf64_Sym)) ||
              !ReadAt(file, strings.sh_offset, names.data(), names.size())) {
            continue;
          }
          for (const Elf64_Sym& symbol : symbols) {
            const unsigned type = ELF64_ST_TYPE(symbol.st_info);
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_value == 0 ||
                symbol.st_name >= names.size()) {
              continue;
            }
            table->push_back(
                {symbol.st_value, symbol.st_size, Demangle(names.c_str() + symbol.st_name)});
          }
        }
      }
    }
  }
  std::sort(table->begin(), table->end(),
            [](const Function& a, const Function& b) { return a.start < b.start; });
  return *tables_.emplace(modulePath, std::move(table)).first->second;
}

std::optional<Symbol> Symbolizer::Lookup(const std::string& modulePath, uint64_t fileAddress) {
  const Table& table = Load(modulePath);
  auto after = std::upper_bound(
      table.begin(), table.end(), fileAddress,
      [](uint64_t address, const Function& function) { return address < function.start; });
  // Several symbols may share a start (aliases); any one that contains the address will do.
  while (after != table.begin()) {
    --after;
    if (fileAddress < after->start + std::max<uint64_t>(after->size, 1)) {
      return Symbol{after->name, fileAddress - after->start};
    }
    if (after->size != 0 && (after == table.begin() || (after - 1)->start != after->start)) break;
  }
  return std::nullopt;
}

namespace {

std::string DescribeAddress(const Dump& dump, Symbolizer& symbolizer, uint64_t address) {
  std::string text = Hex(address, 16);
  const DumpModule* module = dump.ModuleFor(address);
  if (!module) return text + "  ?";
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
  out << "Thread " << record.threadId << " \""
      << std::string(record.name, strnlen(record.name, sizeof(record.name))) << "\"";
  if (record.flags & kThreadCrashed) out << " (crashed)";
  out << "\n";
  if (!(record.flags & kThreadRegisters)) {
    out << "  registers not saved (the thread did not answer)\n\n";
    return;
  }
  if (options.registers) {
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
        if (!isCode || !dump.ModuleFor(word)) continue;
        out << "    ?  " << DescribeAddress(dump, symbolizer, word - 1) << "\n";
        if (++shown == kMaxScanned) break;
      }
    }
  }
  out << "  Stack: " << record.stackSize << " bytes from " << Hex(record.stackStart) << "\n\n";
}

}  // namespace

void PrintDump(const Dump& dump, Symbolizer& symbolizer, const PrintOptions& options,
               std::ostream& out) {
  const FileHeader& header = dump.header;
  out << "Crash dump of process " << header.processId;
  if (dump.hasProcess) out << " (" << dump.executable << ")";
  out << ", " << (header.kind == kKindFull ? "full" : "small") << " dump, format version "
      << header.version << "\n";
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
    if (header.flags & kHeaderHasException) {
      out << "Exception: " << Hex(exception.exceptionCode, 8) << " " << SignalName(exception.signal)
          << " (" << exception.signal << ", code " << exception.signalCode << ")";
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
