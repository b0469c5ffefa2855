// Reading crash dump files (docs/crash-dump-format.md) and printing them with a backtrace per
// thread: each frame with its module and offset (the address addr2line takes for that module) and
// the function's name when the module's symbol tables have it. Bad or cut-short files give an
// error or a dump marked incomplete, never a crash. Not thread-safe; one reader per thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "norv/crash_dump_format.h"

namespace norv::crashdump {

struct DumpModule {
  ModuleRecord record{};
  std::string path;
};

struct DumpThread {
  ThreadRecord record{};
  std::vector<uint64_t> frames;
  uint64_t stackFileOffset = 0;  // where the saved stack bytes start in the file
};

struct DumpMemory {
  MemoryRecord record{};
  uint64_t fileOffset = 0;
};

struct Dump {
  std::string path;
  FileHeader header{};
  bool complete = false;  // the end record was found
  bool hasException = false;
  ExceptionRecord exception{};
  std::string exceptionText;
  bool hasProcess = false;
  ProcessRecord process{};
  std::string executable;
  std::vector<std::string> arguments;
  std::vector<DumpModule> modules;
  std::vector<DumpThread> threads;
  std::vector<DumpMemory> memory;
  std::string maps;

  const DumpModule* ModuleFor(uint64_t address) const;
  const DumpThread* Thread(uint32_t threadId) const;
  uint64_t MemoryBytes() const;
};

// Reads the dump's structure (memory contents stay in the file). False with a message in *error
// when the file is not a dump or cannot be read.
bool ReadDump(const std::string& path, Dump* dump, std::string* error);

// Reads size bytes of the dump file at offset; false when the file is shorter.
bool ReadDumpBytes(const Dump& dump, uint64_t offset, void* target, uint64_t size);

struct Symbol {
  std::string name;     // demangled
  uint64_t offset = 0;  // from the start of the function
};

// Function names from ELF files' symbol tables (.symtab, else .dynsym), cached per file.
class Symbolizer {
 public:
  // fileAddress is the address in the file's own numbering (address - load bias).
  std::optional<Symbol> Lookup(const std::string& modulePath, uint64_t fileAddress);

 private:
  struct Function {
    uint64_t start;
    uint64_t size;
    std::string name;
  };
  using Table = std::vector<Function>;
  const Table& Load(const std::string& modulePath);
  std::map<std::string, std::unique_ptr<Table>> tables_;
};

struct PrintOptions {
  bool registers = true;
  bool modules = true;
  bool memory = false;  // list every saved memory region
};

// Prints the dump as people read it; the backtrace frames as
//   "#N  0x<address>  <module file name>+0x<offset>  <function>+0x<offset>".
void PrintDump(const Dump& dump, Symbolizer& symbolizer, const PrintOptions& options,
               std::ostream& out);

// The names used in the printout.
const char* SignalName(int signal);
const char* OriginName(uint32_t origin);

}  // namespace norv::crashdump
