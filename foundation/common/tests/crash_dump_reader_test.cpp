// The dump reader on files made by hand: complete, cut short, damaged and not dumps at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dump_reader.h"
#include "win32_testing.h"

namespace fs = std::filesystem;
using namespace norv::crashdump;

namespace {

// Builds a dump in memory in file order: the constructor puts down the file header, and each
// Record() call appends a record header, its payload and zeros up to the next multiple of 8. End()
// has to come last, and leaving it out gives a dump that was cut short.
class DumpBuilder {
 public:
  DumpBuilder() {
    FileHeader header{};
    std::memcpy(header.magic, kMagic, sizeof(kMagic));
    header.version = kVersion;
    header.headerSize = sizeof(FileHeader);
    header.kind = kKindSmall;
    header.flags = kHeaderHasException;
    header.processId = 77;
    header.crashingThreadId = 78;
    Append(&header, sizeof(header));
  }

  DumpBuilder& Record(uint32_t type, const std::vector<char>& payload) {
    // The size in the header leaves out the padding. A payload of 2 bytes is recorded as 2, though
    // 8 bytes follow the header when that ends on a multiple of 8.
    RecordHeader header{type, 0, payload.size()};
    Append(&header, sizeof(header));
    Append(payload.data(), payload.size());
    while (bytes_.size() % 8) bytes_.push_back(0);
    return *this;
  }

  template <typename T>
  static std::vector<char> Payload(const T& value, const std::string& tail = "") {
    // The fixed part is directly followed by the variable tail. T has to be trivially copyable,
    // and the caller must set the length or count field in it to match the tail.
    std::vector<char> payload(sizeof(T) + tail.size());
    std::memcpy(payload.data(), &value, sizeof(T));
    std::memcpy(payload.data() + sizeof(T), tail.data(), tail.size());
    return payload;
  }

  DumpBuilder& End() { return Record(kRecordEnd, {}); }

  std::vector<char> bytes() const { return bytes_; }

 private:
  void Append(const void* data, size_t size) {
    const auto* begin = static_cast<const char*>(data);
    bytes_.insert(bytes_.end(), begin, begin + size);
  }
  std::vector<char> bytes_;
};

class DumpReaderTest : public win32::testing::MachineTest {
 protected:
  // Every call writes the same file, so a returned path holds the bytes of the latest call only.
  // The stream is closed before the path is handed out.
  std::string Write(const std::vector<char>& bytes) {
    const fs::path path = root() / "test.dmp";
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  // Leaves the end record off, so callers append End() themselves. The frame 0x1234 lies between
  // 0x1000 and 0x9000, which lets ModuleFor find the module.
  static DumpBuilder Typical() {
    ExceptionRecord exception{};
    exception.exceptionCode = 0xC0000005;
    exception.signal = 11;
    exception.threadId = 78;
    exception.textSize = 4;
    // The 8 is the length of "/no/such", the path appended to this record below.
    ModuleRecord module{0x1000, 0x9000, 0x1000, 8, kModuleBiasKnown};
    ThreadRecord thread{};
    thread.threadId = 78;
    thread.flags = kThreadRegisters | kThreadCrashed | kThreadFrames;
    thread.frameCount = 1;
    const uint64_t frame = 0x1234;
    std::string frames(reinterpret_cast<const char*>(&frame), sizeof(frame));
    DumpBuilder builder;
    // Record type 99 is one the reader does not know. Its 2-byte payload also makes the reader
    // skip padding to reach the thread record behind it.
    builder.Record(kRecordException, DumpBuilder::Payload(exception, "text"))
        .Record(kRecordModule, DumpBuilder::Payload(module, "/no/such"))
        .Record(99, {'x', 'y'})
        .Record(kRecordThread, DumpBuilder::Payload(thread, frames));
    return builder;
  }
};

TEST_F(DumpReaderTest, CompleteDumpIsReadWithItsRecordsAndUnknownRecordsAreSkipped) {
  Dump dump;
  std::string error;
  ASSERT_TRUE(ReadDump(Write(Typical().End().bytes()), &dump, &error)) << error;
  EXPECT_TRUE(dump.complete);
  EXPECT_TRUE(dump.hasException);
  EXPECT_EQ(dump.exception.exceptionCode, 0xC0000005u);
  EXPECT_EQ(dump.exceptionText, "text");
  ASSERT_EQ(dump.modules.size(), 1u);
  EXPECT_EQ(dump.modules[0].path, "/no/such");
  ASSERT_EQ(dump.threads.size(), 1u);
  EXPECT_EQ(dump.threads[0].frames, std::vector<uint64_t>{0x1234});
  // The result points into dump.modules, so it is valid only while the dump lives and that vector
  // is left unchanged.
  EXPECT_EQ(dump.ModuleFor(0x1234), &dump.modules[0]);
}

TEST_F(DumpReaderTest, CutShortOrDamagedDumpsAreReadAsFarAsTheyGo) {
  const std::vector<char> complete = Typical().End().bytes();
  // A step of 5 is out of line with the 8-byte layout, so the cuts fall inside headers, payloads
  // and padding and not just between records.
  for (size_t length = sizeof(FileHeader); length < complete.size(); length += 5) {
    SCOPED_TRACE(length);
    Dump dump;
    std::string error;
    ASSERT_TRUE(ReadDump(Write(std::vector<char>(complete.begin(), complete.begin() + length)),
                         &dump, &error));
    EXPECT_FALSE(dump.complete);
    Symbolizer symbolizer;
    std::ostringstream printed;
    PrintDump(dump, symbolizer, PrintOptions{}, printed);
    EXPECT_NE(printed.str().find("incomplete"), std::string::npos);
  }
  // Sizes and counts that promise more than the file holds.
  std::vector<char> damaged = complete;
  // Overwrites one 8-byte word at a time, so every size, count and flag behind the file header
  // takes its turn at being all ones.
  for (size_t at = sizeof(FileHeader); at + 8 <= damaged.size(); at += 8) {
    std::vector<char> copy = damaged;
    std::memset(copy.data() + at, 0xFF, 8);
    Dump dump;
    std::string error;
    // The result is deliberately not checked, since some damage is refused and some only changes a
    // value. The test asks that reading and printing come to an end.
    ReadDump(Write(copy), &dump, &error);
    Symbolizer symbolizer;
    std::ostringstream printed;
    PrintDump(dump, symbolizer, PrintOptions{}, printed);
  }
}

TEST_F(DumpReaderTest, FilesThatAreNotDumpsAreRefused) {
  Dump dump;
  std::string error;
  EXPECT_FALSE(ReadDump((root() / "missing.dmp").string(), &dump, &error));
  EXPECT_FALSE(ReadDump(Write({'h', 'e', 'l', 'l', 'o'}), &dump, &error));
  std::vector<char> otherVersion = Typical().End().bytes();
  // Byte 8 lies in the version field. The rest of the file stays intact, so the error has to be
  // about the version.
  otherVersion[8] = 7;
  EXPECT_FALSE(ReadDump(Write(otherVersion), &dump, &error));
  EXPECT_NE(error.find("version"), std::string::npos);
}

TEST_F(DumpReaderTest, ReaderProgramExitCodes) {
  const std::string reader = NORV_DUMPREAD_PATH;
  // 2 stands for a missing argument, 1 for a file that cannot be read as a dump and 0 for success.
  EXPECT_EQ(WEXITSTATUS(std::system((reader + " >/dev/null 2>&1").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(std::system((reader + " " + Write({'x'}) + " >/dev/null 2>&1").c_str())),
            1);
  EXPECT_EQ(WEXITSTATUS(std::system(
                (reader + " " + Write(Typical().End().bytes()) + " >/dev/null 2>&1").c_str())),
            0);
}

// Runs the reader program on a file; its exit code (-1 when it did not end within 30 s) and the
// most memory it held, in KiB.
int RunReader(const std::string& dumpPath, long* maxResidentKiB = nullptr) {
  // execv wants writable strings, hence the copies. They are made before the fork, so the child
  // has only dup2, execv and _exit left to call.
  std::string reader = NORV_DUMPREAD_PATH;
  std::string path = dumpPath;
  char* argv[] = {reader.data(), path.data(), nullptr};
  // The descriptor itself closes on exec, but the copies dup2 makes on 1 and 2 do not inherit that
  // flag and stay open in the reader.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(null);
  int code = -1;
  const bool ended = win32::testing::WaitFor(
      [&] {
        int status = 0;
        struct rusage usage {};
        // With WNOHANG, wait4 returns 0 while the child is running, so the poll goes on. It also
        // delivers the resource usage of this one child.
        if (::wait4(pid, &status, WNOHANG, &usage) != pid) return false;
        if (maxResidentKiB) *maxResidentKiB = usage.ru_maxrss;
        // A reader killed by a signal gives 128 or more, 139 for SIGSEGV, and so cannot pass for
        // one that refused the file with 1.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      30000);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return code;
}

// A file of 4 KiB on disk whose thread record claims 2^29 frames, with the file's apparent size
// large enough to hold them: the claim is refused instead of 4 GiB being allocated and read.
TEST_F(DumpReaderTest, SparseFileClaimingHugeCountsIsRejected) {
  ThreadRecord thread{};
  thread.threadId = 78;
  thread.flags = kThreadRegisters | kThreadFrames;
  thread.frameCount = 1u << 29;
  // Computed in 64 bits: 2^29 frames of 8 bytes are 2^32 bytes, which would wrap to 0 in 32 bits.
  const uint64_t claimed = sizeof(ThreadRecord) + (uint64_t{1} << 29) * sizeof(uint64_t);
  std::vector<char> bytes = DumpBuilder().bytes();
  RecordHeader header{kRecordThread, 0, claimed};
  bytes.insert(bytes.end(), reinterpret_cast<const char*>(&header),
               reinterpret_cast<const char*>(&header) + sizeof(header));
  bytes.insert(bytes.end(), reinterpret_cast<const char*>(&thread),
               reinterpret_cast<const char*>(&thread) + sizeof(thread));
  bytes.resize(4096);
  const std::string path = Write(bytes);
  // Extending the file leaves a hole that takes no disk space. The new size covers the whole
  // claimed record and 4096 bytes more, so the record cannot be refused merely for running past
  // the end of the file.
  ASSERT_EQ(::truncate(path.c_str(),
                       static_cast<off_t>(sizeof(FileHeader) + sizeof(header) + claimed + 4096)),
            0);

  Dump dump;
  std::string error;
  EXPECT_FALSE(ReadDump(path, &dump, &error));
  EXPECT_NE(error.find("536870912 frames"), std::string::npos) << error;
  long maxResidentKiB = 0;
  EXPECT_EQ(RunReader(path, &maxResidentKiB), 1);
  // The limit is 64 MiB, far below the 4 GiB that believing the count would take.
  EXPECT_LT(maxResidentKiB, 64 * 1024);
}

// A dump whose module path names a FIFO (or that is a FIFO itself) is read without waiting for a
// writer that never comes; the module just has no symbols.
TEST_F(DumpReaderTest, FifosAreNeverOpenedForReading) {
  const std::string fifo = (root() / "module.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ThreadRecord thread{};
  thread.threadId = 78;
  thread.flags = kThreadRegisters | kThreadCrashed | kThreadFrames;
  thread.frameCount = 1;
  const uint64_t frame = 0x1234;
  ModuleRecord module{0x1000, 0x9000, 0x1000, static_cast<uint32_t>(fifo.size()), kModuleBiasKnown};
  DumpBuilder builder;
  builder.Record(kRecordModule, DumpBuilder::Payload(module, fifo))
      .Record(kRecordThread,
              DumpBuilder::Payload(
                  thread, std::string(reinterpret_cast<const char*>(&frame), sizeof(frame))))
      .End();
  const std::string path = Write(builder.bytes());
  // If the reader blocked on opening the FIFO, RunReader would give up after 30 s and return -1.
  EXPECT_EQ(RunReader(path), 0);
  EXPECT_EQ(RunReader(fifo), 1);

  Dump dump;
  std::string error;
  ASSERT_TRUE(ReadDump(path, &dump, &error)) << error;
  Symbolizer symbolizer;
  // 0x234 is the frame 0x1234 less the module's 0x1000.
  EXPECT_FALSE(symbolizer.Lookup(fifo, 0x234));
  EXPECT_FALSE(ReadDump(fifo, &dump, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

}  // namespace
