// The SAM-compatible account name: the computer account for SYSTEM, in a workgroup and in a
// domain; the computer name and the login for another account; the size protocol; other formats.
#include "win32/secext.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "win32/utf.h"
#include "win32_testing.h"

namespace {

// On success the call sets size to the length without the terminator, so the string is built from
// exactly that many characters. A failure gives a marker text that the child below turns into exit
// code 1.
std::u16string SamName() {
  char16_t buffer[256] = {};
  ULONG size = 256;
  if (!GetUserNameExW(NameSamCompatible, buffer, &size)) return u"<failed>";
  return std::u16string(buffer, size);
}

// Writes the caller's name as UTF-8 to the file named; exit 0 when the call succeeded.
TOLM_TEST_CHILD(PrintSamName) {
  std::u16string name = SamName();
  std::ofstream(args.at(0)) << win32::Utf16ToUtf8(name);
  return name == u"<failed>" ? 1 : 0;
}

class SecextTest : public win32::testing::MachineTest {
 protected:
  // Opening the stream truncates the file, so each call replaces the earlier settings and one test
  // can go through several configurations.
  void Settings(const std::string& text) {
    std::filesystem::create_directories(root() / "machine");
    std::ofstream(root() / "machine/system") << text;
  }
};

TEST_F(SecextTest, SystemIsTheComputerAccountOfItsWorkgroupOrDomain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* settings;
    const char16_t* expected;
  };
  // The computer name comes back in upper case with a dollar sign added, so pc7 gives PC7$. An
  // empty domain counts as no domain and gives WORKGROUP.
  const Case cases[] = {
      {"computer_name=pc7\n", u"WORKGROUP\\PC7$"},
      {"computer_name=pc7\ndomain=\n", u"WORKGROUP\\PC7$"},
      {"computer_name=pc7\ndomain=CORP\n", u"CORP\\PC7$"},
  };
  for (const Case& c : cases) {
    Settings(c.settings);
    EXPECT_EQ(SamName(), c.expected) << c.settings;
  }
}

TEST_F(SecextTest, AnotherAccountIsTheComputerNameAndItsLogin) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
  Settings("computer_name=pc7\ndomain=CORP\n");
  const uid_t uid = 65534;
  struct passwd* pw = ::getpwuid(uid);
  ASSERT_NE(pw, nullptr);
  const std::string login = pw->pw_name;
  const std::filesystem::path out = root() / "sam-name.txt";
  // The file is created here and opened to everyone, so that the child needs no right to create
  // files in the machine's folder once it runs as the other account.
  std::ofstream(out).close();
  std::filesystem::permissions(out, std::filesystem::perms::all);
  win32::testing::ChildOptions options;
  options.uid = options.gid = uid;
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("PrintSamName", {out.string()}, options)),
            0);
  std::ifstream in(out);
  std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The domain is set to CORP, yet the prefix is the computer name. It is upper-cased, while the
  // login keeps its spelling.
  EXPECT_EQ(name, "PC7\\" + login);
}

TEST_F(SecextTest, TheSizeProtocolAndOtherFormats) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Settings("computer_name=pc7\n");
  // This is 14 characters, so a buffer needs 15 with the terminator. A size of 14 must fail and
  // ask for 15; a size of 15 succeeds and comes back as 14.
  const std::u16string expected = u"WORKGROUP\\PC7$";
  ULONG size = 0;
  EXPECT_FALSE(GetUserNameExW(NameSamCompatible, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(size, expected.size() + 1);
  char16_t exact[32] = {};
  size = static_cast<ULONG>(expected.size());
  EXPECT_FALSE(GetUserNameExW(NameSamCompatible, exact, &size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  size = static_cast<ULONG>(expected.size() + 1);
  ASSERT_TRUE(GetUserNameExW(NameSamCompatible, exact, &size));
  EXPECT_EQ(size, expected.size());
  EXPECT_EQ(std::u16string(exact), expected);

  for (EXTENDED_NAME_FORMAT format :
       {NameUnknown, NameFullyQualifiedDN, NameDisplay, NameUserPrincipal, NameCanonical}) {
    // The call can write to size, so it is set again to the buffer's full capacity for each
    // format.
    size = 32;
    EXPECT_FALSE(GetUserNameExW(format, exact, &size)) << format;
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  }
  EXPECT_FALSE(GetUserNameExW(NameSamCompatible, exact, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A null buffer is a size query only together with size 0, as above. With a non-zero size it is
  // a parameter error.
  size = 4;
  EXPECT_FALSE(GetUserNameExW(NameSamCompatible, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
