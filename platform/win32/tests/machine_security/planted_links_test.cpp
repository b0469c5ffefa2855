// Links and FIFOs that another account plants in the shared folders of the drives are never
// followed or waited on by root's file calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "security_support.h"
#include "win32/file.h"
#include "win32/machine.h"

namespace security_test {
namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// As the other account: a log folder of its own in C:\ProgramData whose log file is a link to
// root's file (args[0]), a link to root's folder (args[1]), and a FIFO.
TOLM_TEST_CHILD(PlantLinks) {
  fs::path data = win32::machine::Root() / "drive_c/ProgramData";
  if (::mkdir((data / "Planted").c_str(), 0777) != 0) return 2;
  if (::symlink(args.at(0).c_str(), (data / "Planted/Hoster.log").c_str()) != 0) return 3;
  if (::symlink(args.at(1).c_str(), (data / "Linked").c_str()) != 0) return 4;
  if (::mkfifo((data / "Planted/pipe").c_str(), 0666) != 0) return 5;
  return 0;
}

class PlantedLinksTest : public RootPreparedMachine {
 protected:
  void SetUp() override {
    RootPreparedMachine::SetUp();
    victim_ = root() / "victim.txt";
    vault_ = root() / "vault";
    std::ofstream(victim_) << "root's own";
    ::chmod(victim_.c_str(), 0644);
    fs::create_directory(vault_);
    std::ofstream(vault_ / "kept") << "kept";
    ASSERT_EQ(RunAsOther("PlantLinks", {victim_.string(), vault_.string()}), 0);
  }

  static void ExpectDenied(bool failed, const char* what) {
    EXPECT_TRUE(failed) << what;
    if (failed) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << what;
    }
  }

  fs::path victim_;
  fs::path vault_;
};

TEST_F(PlantedLinksTest, RootsFileCallsFollowNoLinkAnotherAccountPlanted) {
  struct OpenCase {
    const char16_t* path;
    DWORD disposition;
  };
  for (const auto& c : {OpenCase{u"C:\\ProgramData\\Planted\\Hoster.log", OPEN_ALWAYS},
                        OpenCase{u"C:\\ProgramData\\Planted\\Hoster.log", CREATE_ALWAYS},
                        OpenCase{u"C:\\ProgramData\\Planted\\Hoster.log", OPEN_EXISTING},
                        OpenCase{u"C:\\ProgramData\\Linked\\new.txt", CREATE_NEW},
                        OpenCase{u"C:\\ProgramData\\Linked\\kept", OPEN_EXISTING}}) {
    HANDLE file = CreateFileW(c.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    ExpectDenied(file == INVALID_HANDLE_VALUE, "CreateFileW");
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  ExpectDenied(!DeleteFileW(u"C:\\ProgramData\\Linked\\kept"), "DeleteFileW");
  ExpectDenied(
      !SetFileAttributesW(u"C:\\ProgramData\\Planted\\Hoster.log", FILE_ATTRIBUTE_READONLY),
      "SetFileAttributesW");
  ExpectDenied(!CreateDirectoryW(u"C:\\ProgramData\\Linked\\sub", nullptr), "CreateDirectoryW");
  ExpectDenied(!MoveFileExW(u"C:\\ProgramData\\Linked\\kept", u"C:\\ProgramData\\taken", 0),
               "MoveFileExW");
  EXPECT_EQ(GetFileAttributesW(u"C:\\ProgramData\\Linked\\kept"), INVALID_FILE_ATTRIBUTES);

  EXPECT_EQ(Contents(victim_), "root's own");
  struct stat st {};
  ASSERT_EQ(::stat(victim_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Contents(vault_ / "kept"), "kept");
  EXPECT_FALSE(fs::exists(vault_ / "new.txt"));
  EXPECT_FALSE(fs::exists(vault_ / "sub"));
  // Root's own files in the same folders are reached as ever.
  HANDLE own = CreateFileW(u"C:\\ProgramData\\Planted\\own.log", GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(own, INVALID_HANDLE_VALUE);
  CloseHandle(own);
}

// As root: opens the planted FIFO for reading and for writing; 0 when both fail as refused.
TOLM_TEST_CHILD(OpenFifoAsRoot) {
  for (DWORD access : {GENERIC_READ, GENERIC_WRITE}) {
    HANDLE file = CreateFileW(u"C:\\ProgramData\\Planted\\pipe", access, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return 1;
    if (GetLastError() != ERROR_ACCESS_DENIED) return 2;
  }
  return 0;
}

TEST_F(PlantedLinksTest, APlantedFifoNeverHoldsRootUp) {
  // A wait on the FIFO would keep the child until the time-out kills it (-1).
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("OpenFifoAsRoot"), 10000), 0);
}

}  // namespace
}  // namespace security_test
