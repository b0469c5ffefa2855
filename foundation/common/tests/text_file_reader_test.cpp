/*
 * Writes files below the test machine's C: drive and reads them back through NorvFileReader by
 * their Windows paths. The tests fix three things: how byte order marks change the text handed
 * out, how the size limit works, and which system error remains after a failed read. Sharing is
 * tested with a second handle that is open at the same time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "norv/file_reader.h"
#include "win32/file.h"
#include "win32_testing.h"

using namespace std::string_literals;

namespace {

class NorvFileReaderTest : public win32::testing::MachineTest {
 protected:
  // Writes bytes to C:\ProgramData\<name> and returns that Windows path.
  std::u16string WriteMachineFile(const std::string& name, const std::string& bytes) {
    std::filesystem::path folder = root() / "drive_c" / "ProgramData";
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anyone reads it. Names must be ASCII, since each char is widened as it is.
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return u"C:\\ProgramData\\" + std::u16string(name.begin(), name.end());
  }

  // Starts from an empty string, so a reader that delivers nothing compares equal to "".
  static std::string Text(NorvFileReader& reader) {
    std::string text;
    reader.GetText(text);
    return text;
  }
};

TEST_F(NorvFileReaderTest, NormalisesTheEncoding) {
  struct Case {
    std::string name, bytes, text;
  };
  // In the first row 41 00, E9 00 and AC 20 are three UTF-16 units that become 1 + 2 + 3 bytes of
  // UTF-8. The literals are split because an escape like \xFE would otherwise take the following A
  // as another hex digit.
  const Case cases[] = {
      // UTF-16LE with its mark: "Aé€" handed out as UTF-8.
      {"utf16.txt",
       "\xFF\xFE"
       "A\0\xE9\0\xAC\x20"s,
       "A\xC3\xA9\xE2\x82\xAC"},
      {"utf16odd.txt",
       "\xFF\xFE"
       "A\0B"s,
       "A"},  // an odd last byte is dropped
      {"utf16empty.txt", "\xFF\xFE", ""},
      {"utf8.txt", "\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"utf8markonly.txt", "\xEF\xBB\xBF", ""},
      {"plain.txt", "plain \xE9 bytes\0\x01"s, "plain \xE9 bytes\0\x01"s},
      {"short.txt", "\xEF\xBB", "\xEF\xBB"},
      {"fe.txt",
       "\xFE\xFF"
       "A\0"s,
       "\xFE\xFF"
       "A\0"s},  // big-endian mark: bytes unchanged
      {"empty.txt", "", ""},
  };
  for (const auto& c : cases) {
    NorvFileReader reader;
    ASSERT_TRUE(reader.ReadFile(WriteMachineFile(c.name, c.bytes), 1024)) << c.name;
    EXPECT_EQ(reader.GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(Text(reader), c.text) << c.name;
    // Starts at a wrong size, so the empty files also prove that GetData sets it.
    size_t size = 99;
    const char* data = reader.GetData(size);
    EXPECT_EQ(std::string(data, size), c.text) << c.name;
  }
}

TEST_F(NorvFileReaderTest, AFileOfExactlyTheMaximumIsReadAndOneByteMoreIsRefused) {
  // The limit is inclusive: 4096 bytes pass a maximum of 4096 and 4097 do not.
  std::u16string exact = WriteMachineFile("exact.bin", std::string(4096, 'x'));
  std::u16string over = WriteMachineFile("over.bin", std::string(4097, 'x'));
  NorvFileReader reader;
  ASSERT_TRUE(reader.ReadFile(exact, 4096));
  EXPECT_EQ(Text(reader).size(), 4096u);

  // Uses the same reader again on purpose: a refused read must not leave the previous file's text
  // behind.
  EXPECT_FALSE(reader.ReadFile(over, 4096));
  EXPECT_EQ(reader.GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Text(reader), "");  // the earlier content is gone

  // A maximum of 0 means no bytes at all, not "no limit".
  EXPECT_FALSE(reader.ReadFile(WriteMachineFile("one.bin", "a"), 0));
  EXPECT_EQ(reader.GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(NorvFileReaderTest, AMissingFileKeepsTheSystemError) {
  NorvFileReader reader;
  EXPECT_FALSE(reader.ReadFile(u"C:\\ProgramData\\missing.txt", 1024));
  EXPECT_EQ(reader.GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(reader.ReadFile(u"C:\\NoSuchFolder\\missing.txt", 1024));
  EXPECT_EQ(reader.GetLastError(), ERROR_PATH_NOT_FOUND);
  // For an empty path only the presence of some error is required, not a particular code.
  EXPECT_FALSE(reader.ReadFile(u"", 1024));
  EXPECT_NE(reader.GetLastError(), ERROR_SUCCESS);
}

TEST_F(NorvFileReaderTest, ReadsAFileThatAnotherHandleHoldsOpenForWriting) {
  std::u16string path = WriteMachineFile("held.txt", "held");
  // Windows checks sharing in both directions: this handle admits other readers, and the reader in
  // turn has to tolerate the write access already granted here.
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  NorvFileReader reader;
  EXPECT_TRUE(reader.ReadFile(path, 100));
  EXPECT_EQ(Text(reader), "held");
  CloseHandle(writer);
}

TEST_F(NorvFileReaderTest, ASharingRefusalKeepsTheSystemError) {
  std::u16string path = WriteMachineFile("locked.txt", "locked");
  // Share mode 0 refuses every further open until the handle is closed, so the reader has to fail
  // and pass the system's code on.
  HANDLE exclusive = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  NorvFileReader reader;
  EXPECT_FALSE(reader.ReadFile(path, 100));
  EXPECT_EQ(reader.GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(exclusive);
}

}  // namespace
