// After the machine is prepared and run as the README's run command does, nothing below the root
// that a privileged process opens or follows is writable by another account.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "security_support.h"
#include "win32/service.h"

namespace security_test {
namespace {

namespace fs = std::filesystem;

// Root's folders that every account may write, as their namesakes on the original platform: no
// privileged part of the product follows a link or waits on a FIFO below them. Each account keeps
// what it makes there in a name or folder of its own, which privileged code opens through a
// checked folder descriptor (the messaging library's session and callback folders, the host's
// per-account restart markers, each account's event log, each session user's gaming-mode state).
const char* const kSharedFolders[] = {"objects",
                                      "drive_c/Windows/Temp",
                                      "drive_c/ProgramData",
                                      "atoms",
                                      "bexlo",
                                      "bexlo/callback",
                                      "eventlog",
                                      "tressick"};
// Folders other parts of the product make and check; what the walk finds there is reported, not
// failed here. Empty: every part keeps its folders to the same rules.
const char* const kCheckedElsewhere[] = {nullptr};

bool Below(const std::string& path, const char* folder) {
  std::string prefix = folder;
  return path == prefix || path.rfind(prefix + "/", 0) == 0;
}

bool SharedFolder(const std::string& path) {
  for (const char* folder : kSharedFolders)
    if (path == folder) return true;
  // The window announcements of user sessions.
  return path.rfind("objects/windows/", 0) == 0 && path != "objects/windows/0" &&
         path.find('/', 16) == std::string::npos;
}

bool WritableByOthers(const struct stat& st) {
  return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
}

// What is wrong with one entry ("" when nothing is).
std::string Offence(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a link";
  if (st.st_uid != 0) return "owned by uid " + std::to_string(st.st_uid);
  if (S_ISDIR(st.st_mode)) {
    if (!WritableByOthers(st)) return "";
    if (SharedFolder(path) && (st.st_mode & S_ISVTX)) return "";
    return "a folder other accounts can write";
  }
  if (S_ISSOCK(st.st_mode)) return "";  // endpoints are connected to, never opened
  if (!S_ISREG(st.st_mode)) return "neither a file nor a folder";
  // Named objects' files: every account locks and signals them; their users read them checked.
  if (fs::path(path).parent_path() == "objects") return "";
  return WritableByOthers(st) ? "a file other accounts can write" : "";
}

// Prepares what the run command prepares and runs the host as the machine's service until it
// is running; false when the host is not built.
bool RunTheProduct() {
  fs::path garrow = ToolsFolder() / "Garrow";
  if (!fs::exists(garrow)) return false;
  auto windowsPath = [](const fs::path& posix) {
    std::string text = "\\\\?\\unix";
    for (char c : posix.string()) text += c == '/' ? '\\' : c;
    return text;
  };
  EXPECT_EQ(RunTool("reg", {"add", "HKLM\\Software\\Norvane\\TOLM\\Delay Loading\\100", "/v",
                            "Bexlo.dll", "/t", "REG_SZ", "/d",
                            windowsPath(ToolsFolder() / "Bexlo.so"), "/reg:32", "/f"}),
            0);
  if (fs::exists(ToolsFolder() / "host_test_plugin.so")) {
    std::string sample = "HKLM\\SOFTWARE\\Norvane\\TOLM\\DLLHoster\\100\\Plugins\\Sample";
    EXPECT_EQ(RunTool("reg", {"add", sample, "/v", "Name", "/t", "REG_SZ", "/d", "Sample",
                              "/reg:32", "/f"}),
              0);
    EXPECT_EQ(RunTool("reg", {"add", sample, "/v", "DllName", "/t", "REG_SZ", "/d",
                              windowsPath(ToolsFolder() / "host_test_plugin.so"), "/reg:32", "/f"}),
              0);
    EXPECT_EQ(RunTool("reg", {"add", sample, "/v", "HosterID", "/t", "REG_DWORD", "/d", "0",
                              "/reg:32", "/f"}),
              0);
  }
  std::string service = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\hosterservice";
  EXPECT_EQ(RunTool("reg", {"add", service, "/v", "ImagePath", "/t", "REG_SZ", "/d",
                            "\"" + windowsPath(garrow) + "\"", "/f"}),
            0);
  EXPECT_EQ(RunTool("reg", {"add", service, "/v", "Type", "/t", "REG_DWORD", "/d", "16", "/f"}), 0);
  EXPECT_EQ(RunTool("reg", {"add", service, "/v", "Start", "/t", "REG_DWORD", "/d", "2", "/f"}), 0);
  EXPECT_EQ(RunTool("reg", {"add", service, "/v", "ObjectName", "/t", "REG_SZ", "/d", "LocalSystem",
                            "/f"}),
            0);
  pid_t manager = win32::testing::SpawnChild("WalkScmManager");
  EXPECT_TRUE(win32::testing::WaitFor(
      [] {
        for (const auto& entry : win32::scm::ListServices())
          if (entry.name == u"hosterservice") return entry.status.dwCurrentState == SERVICE_RUNNING;
        return false;
      },
      20000));
  EXPECT_EQ(win32::scm::ShutdownManager(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(win32::testing::WaitChild(manager, 60000), 0);
  return true;
}

TOLM_TEST_CHILD(WalkScmManager) { return win32::scm::RunManager({.startAutoServices = true}); }

using RootWalkTest = RootPreparedMachine;

TEST_F(RootWalkTest, NothingPrivilegedProcessesUseIsWritableByOtherAccounts) {
  if (!RunTheProduct()) std::cout << "the host is not built: the prepared machine is walked\n";
  std::vector<std::string> offences, elsewhere;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root(), fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string path = it->path().lexically_relative(root()).string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone meanwhile
    std::string offence = Offence(path, st);
    if (offence.empty()) continue;
    bool theirs = false;
    for (const char* folder : kCheckedElsewhere)
      theirs = theirs || (folder != nullptr && Below(path, folder));
    (theirs ? elsewhere : offences).push_back(path + ": " + offence);
  }
  ASSERT_FALSE(ec) << ec.message();
  for (const auto& line : elsewhere) std::cout << "checked elsewhere: " << line << "\n";
  for (const auto& line : offences) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace security_test
