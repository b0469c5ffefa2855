// The restart marker as real hosts keep it: one per session, so that the first host of every
// session waits its plug-ins' start-up delays, and kept where no other account can plant, link or
// squat anything that the host would follow or believe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host_fixture.h"
#include "norv/string.h"
#include "win32/machine.h"

namespace host_test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;
const std::string kSkipping = "PluginManager::Configure: Skipping delays in plugin startups";
const std::string kMarker = "NORV_TOLM_HOSTER_7_3_ATOM";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Another account plants, in the marker folder of `owner`, links to the victim file under every
// name the owner's host might write: the account's own folder made by the planter (with a link
// inside), and a link at the flat name of the folder above.
TOLM_TEST_CHILD(PlantMarkerLinks) {
  fs::path atoms = args.at(0);
  const std::string owner = args.at(1);
  const std::string session = args.at(2);
  const fs::path victim = args.at(3);
  std::error_code error;
  fs::create_symlink(victim, atoms / (owner + "_" + kMarker), error);
  if (error) return 10;
  if (::mkdir((atoms / owner).c_str(), 0777) != 0) return 11;
  ::chmod((atoms / owner).c_str(), 0777);
  fs::create_symlink(victim, atoms / owner / (session + "_" + kMarker), error);
  return error ? 12 : 0;
}

// Another account makes the owner's marker folder its own and plants markers of this boot in it,
// and at the flat name, so that the owner's host would believe that it was started before.
TOLM_TEST_CHILD(PlantMarkers) {
  fs::path atoms = args.at(0);
  const std::string owner = args.at(1);
  const std::string session = args.at(2);
  const std::string text = std::to_string(win32::machine::BootGeneration());
  if (::mkdir((atoms / owner).c_str(), 0755) != 0) return 11;
  std::ofstream(atoms / (owner + "_" + kMarker)) << text << "\n";
  std::ofstream(atoms / owner / (session + "_" + kMarker)) << text << " -\n";
  return 0;
}

class RestartMarkerTest : public HostTest {
 protected:
  static Registration Late() {
    return {u"l", u"Late", u"", 3, {{u"StartupDelay", 1}}, {{u"LogComponent", u"Late"}}};
  }

  // Runs the per-user host of family 7, host id 3 in the session until its plug-in has started,
  // then ends the session; whether the host skipped the start-up delays. A host of another account
  // logs below its own local application-data folder.
  bool RunUntilStarted(int session, uid_t uid = static_cast<uid_t>(-1)) {
    std::vector<std::string> env = {"TOLM_SESSION_ID=" + std::to_string(session)};
    if (uid != static_cast<uid_t>(-1)) env.push_back("LOCALAPPDATA=" + UserLocalFolder(uid));
    auto count = [&](const std::string& text) {
      std::string log = HostLog(uid);
      size_t n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      return n;
    };
    const std::string startedLine = "Plugin::StatusChange: [7\\Late] Started in ";
    size_t skipped = count(kSkipping);
    size_t started = count(startedLine);
    pid_t pid = StartGarrow({"-app", "-pointappfamily:7", "-hosterid:3"}, uid, env);
    EXPECT_TRUE(win32::testing::WaitFor([&] { return count(startedLine) > started; }))
        << HostLog(uid);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitGarrow(pid), 0);
    return count(kSkipping) > skipped;
  }

  // The Windows path of the account's local application-data folder, made for it.
  std::string UserLocalFolder(uid_t uid) {
    fs::path folder = root() / "drive_c" / "Users" / ("u" + std::to_string(uid));
    fs::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), uid, uid), 0);
    return "C:\\Users\\u" + std::to_string(uid);
  }

  // The host's log as UTF-8: the machine's, or that of another account's host.
  std::string HostLog(uid_t uid) {
    if (uid == static_cast<uid_t>(-1)) return ReadLog(u"Hoster_7");
    fs::path file = root() / "drive_c" / "Users" / ("u" + std::to_string(uid)) / "Norvane" / "Log" /
                    "TOLM" / "Hoster_7.log";
    std::string bytes = ReadFile(file);
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                           static_cast<uint8_t>(bytes[i + 1]) << 8));
    return NorvString::WideToUtf8(text);
  }

  fs::path Atoms() const { return root() / "atoms"; }

  // The marker folder as a first host leaves it.
  void MakeAtoms() {
    fs::create_directory(Atoms());
    ASSERT_EQ(::chmod(Atoms().c_str(), 01777), 0);
  }
};

TEST_F(RestartMarkerTest, FirstHostOfEverySessionWaitsItsDelays) {
  Register(7, Late());
  EXPECT_FALSE(RunUntilStarted(2));
  // Another session has a window station of its own: its first host is a first start too.
  EXPECT_FALSE(RunUntilStarted(3));
  // The second host of a session finds the marker.
  EXPECT_TRUE(RunUntilStarted(2));
  EXPECT_TRUE(RunUntilStarted(3));
  // A restart of the machine ends every window station.
  win32::machine::Restart();
  EXPECT_FALSE(RunUntilStarted(2));
}

TEST_F(RestartMarkerTest, LinksPlantedByAnotherAccountAreNeverFollowed) {
  Register(7, Late());
  MakeAtoms();
  fs::path victim = root() / "victim";
  std::ofstream(victim) << "precious\n";
  ::chmod(victim.c_str(), 0644);
  pid_t planter =
      win32::testing::SpawnChild("PlantMarkerLinks", {Atoms().string(), "0", "2", victim.string()},
                                 {.uid = kUser, .gid = kUser});
  ASSERT_EQ(win32::testing::WaitChild(planter, 10000), 0);

  EXPECT_FALSE(RunUntilStarted(2));
  EXPECT_EQ(ReadFile(victim), "precious\n");
  // Root took its folder back: its own, for it alone, with a marker file in it.
  struct stat st {};
  ASSERT_EQ(::lstat((Atoms() / "0").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((Atoms() / "0" / ("2_" + kMarker)).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(LogContains(u"Hoster_7", "has the wrong owner or mode; taken back"));
  // The marker works from there on.
  EXPECT_TRUE(RunUntilStarted(2));
  EXPECT_EQ(ReadFile(victim), "precious\n");
}

TEST_F(RestartMarkerTest, FolderOfAnotherAccountIsRefused) {
  Register(7, Late());
  MakeAtoms();
  pid_t planter =
      win32::testing::SpawnChild("PlantMarkers", {Atoms().string(), std::to_string(kUser), "2"},
                                 {.uid = kOtherUser, .gid = kOtherUser});
  ASSERT_EQ(win32::testing::WaitChild(planter, 10000), 0);
  // The user's host neither believes the planted marker nor writes into the other's folder.
  EXPECT_FALSE(RunUntilStarted(2, kUser));
  EXPECT_FALSE(RunUntilStarted(2, kUser));
  std::string log = HostLog(kUser);
  EXPECT_NE(log.find("Restart marker folder '" + (Atoms() / "65534").string() + "' refused"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace host_test
