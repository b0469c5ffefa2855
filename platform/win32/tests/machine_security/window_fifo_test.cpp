// A FIFO another account plants among the window announcements of a session never holds up
// root's broadcasts (end of session, power events).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "security_support.h"
#include "win32/machine.h"
#include "win32/window.h"

namespace security_test {
namespace {

namespace fs = std::filesystem;

// As the other account: a FIFO (and a link) where window markers of session 1 are announced.
TOLM_TEST_CHILD(PlantMarkerFifo) {
  fs::path folder = win32::machine::Root() / "objects/windows/1";
  ::mkdir((win32::machine::Root() / "objects/windows").c_str(), 01777);
  ::mkdir(folder.c_str(), 01777);
  if (::mkfifo((folder / "424242").c_str(), 0666) != 0) return 2;
  if (::symlink("/proc/self/fd/0", (folder / "424243").c_str()) != 0) return 3;
  return 0;
}

TOLM_TEST_CHILD(BroadcastAsRoot) {
  win32::window::BroadcastEndSession(1);
  win32::window::BroadcastPowerEvent(10);
  return 0;
}

using WindowFifoTest = RootPreparedMachine;

TEST_F(WindowFifoTest, APlantedFifoNeverHoldsUpRootsBroadcasts) {
  ASSERT_EQ(RunAsOther("PlantMarkerFifo"), 0);
  // A wait on the FIFO would keep the child until the time-out kills it (-1).
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("BroadcastAsRoot"), 10000), 0);
  std::string output;
  EXPECT_EQ(RunTool("wts", {"logoff", "1"}, &output, 10000), 0) << output;
}

}  // namespace
}  // namespace security_test
