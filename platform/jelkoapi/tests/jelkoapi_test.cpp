// The update agent's library in real processes on a fresh machine: notifications across
// processes, locations, locks and their holders, installation status across restarts, the
// administrators' rights, downloads from the depot, and the jelko tool.
#include "jelkoapi/jelkoapi.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service.h"
#include "state.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using win32::testing::SpawnChild;
using win32::testing::WaitChild;
using win32::testing::WaitFor;

constexpr char kSeries[] = "halvrin-core-win32";

// The gid matters as much as the uid: the service test makes this account an administrator by
// naming nogroup as the admin group, and takes that away again later.
const win32::testing::ChildOptions kNobody{.uid = 65534, .gid = 65534};

// EXPECT is used because the ASSERT macros return without a value, which a function with a result
// cannot do. The handle starts at 0, so an open that reports success without writing it still
// fails the second check.
NORVJELKO_HANDLE Open(const char* client = "test") {
  NORVJELKO_HANDLE handle = 0;
  EXPECT_EQ(NORVJELKO_Initialize_With_FamilyId(100, client, "1.0", 0, 0, &handle), NORVJELKO_OK);
  EXPECT_NE(handle, 0u);
  return handle;
}

// Parent folders are made as needed, and calls for the same folder add files to it. The temporary
// stream is destroyed at the end of its statement, so the text is flushed and closed before a
// child process copies the folder.
fs::path MakeFolder(const fs::path& folder, const std::string& file, const std::string& text) {
  fs::create_directories(folder);
  std::ofstream(folder / file) << text;
  return folder;
}

// The agent's configuration: its server's depot folder.
void SetDepot(const std::u16string& path) {
  HKEY key = nullptr;
  // The value is written through the 32-bit registry view. A failed ASSERT leaves only this
  // helper; the calling test goes on.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Jelko", 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The length of a REG_SZ value counts bytes and includes the terminating null: a path of 10
  // characters gives (10 + 1) * 2 = 22.
  EXPECT_EQ(
      RegSetValueExW(key, u"DepotPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                     static_cast<DWORD>((path.size() + 1) * 2)),
      ERROR_SUCCESS);
  RegCloseKey(key);
}

// A file that is missing or cannot be opened reads as an empty string, with no error, so comparing
// with a non-empty text also proves that the file exists.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lock belongs to the test process itself, so its holder stays alive for the whole test. The
// version must already be downloaded, otherwise the call answers NORVJELKO_NOT_FOUND.
uint32_t LockIn(NORVJELKO_HANDLE handle, uint32_t version) {
  uint32_t lock = 0;
  EXPECT_EQ(NORVJELKO_LockUpdate(handle, kSeries, version, 0, &lock), NORVJELKO_OK);
  EXPECT_NE(lock, 0u);
  return lock;
}

// A child that adds a version as downloaded: args series, version[, POSIX folder].
TOLM_TEST_CHILD(AddVersion) {
  // Without a third argument the version is recorded with no source folder, which is enough for
  // tests that look only at the state. The result becomes the exit status, and the fixture takes 0
  // as success.
  std::optional<fs::path> folder;
  if (args.size() > 2) folder = fs::path(args[2]);
  return jelko::AddDownloadedVersion(args[0], static_cast<uint32_t>(std::stoul(args[1])), folder);
}

// A child that locks a version and waits to be killed.
TOLM_TEST_CHILD(HoldLock) {
  // The result of the open needs no check of its own: if it fails, the handle stays 0, the lock is
  // refused and the child exits with 3.
  NORVJELKO_HANDLE handle = 0;
  NORVJELKO_Initialize("holder", "1.0", 0, 0, &handle);
  uint32_t lock = 0;
  if (NORVJELKO_LockUpdate(handle, args[0].c_str(), std::stoul(args[1]), 0, &lock) != 0) return 3;
  // pause returns after a handled signal, hence the loop. The child never unlocks or closes its
  // handle, so its lock can end only with the process.
  for (;;) ::pause();
}

// A child that locks a version, reports a status and ends.
TOLM_TEST_CHILD(ReportStatus) {
  // The exit status tells the failed step: 3 for the lock, 4 for the status, otherwise the answer
  // of the close. The lock's holder is gone once the child ends, so what the test reads afterwards
  // is what outlives the process.
  NORVJELKO_HANDLE handle = 0;
  NORVJELKO_Initialize("installer", "1.0", 0, 0, &handle);
  uint32_t lock = 0;
  if (NORVJELKO_LockUpdate(handle, args[0].c_str(), std::stoul(args[1]), 0, &lock) != 0) return 3;
  if (NORVJELKO_SetInstallationStatus(handle, lock, 0, std::stoul(args[2]), 0) != 0) return 4;
  return NORVJELKO_Uninitialize(handle);
}

// A child that locks a version and reports a status again and again, rewriting the state file.
TOLM_TEST_CHILD(RewriteStatus) {
  NORVJELKO_HANDLE handle = 0;
  NORVJELKO_Initialize("installer", "1.0", 0, 0, &handle);
  uint32_t lock = 0;
  if (NORVJELKO_LockUpdate(handle, args[0].c_str(), std::stoul(args[1]), 0, &lock) != 0) return 3;
  // The status alternates between 1 (even i) and 2 (odd i), so each report differs from the one
  // before and really changes the state.
  for (int i = 0; i < 300; ++i)
    if (NORVJELKO_SetInstallationStatus(handle, lock, 0, 1 + i % 2, 0) != 0) return 4;
  return NORVJELKO_Uninitialize(handle);
}

// A child of another account: each changing call is refused, reading works.
TOLM_TEST_CHILD(NotAdministrator) {
  // Each step has its own exit status, from 10 up, so a failure in the parent names the call that
  // went wrong. args[1] is the number of a lock the parent holds during the run.
  NORVJELKO_HANDLE handle = 0;
  if (NORVJELKO_Initialize("user", "1.0", 0, 0, &handle) != 0) return 10;
  uint32_t lock = 0;
  if (NORVJELKO_LockUpdate(handle, args[0].c_str(), 1, 0, &lock) != NORVJELKO_ACCESS_DENIED)
    return 11;
  // The lock number is a live one, so the refusal has to come from the caller's rights and not
  // from an unknown lock.
  if (NORVJELKO_SetInstallationStatus(handle, std::stoul(args[1]), 0, 1, 0) !=
      NORVJELKO_ACCESS_DENIED)
    return 12;
  if (NORVJELKO_SubscribeForCertainUpdate(handle, args[0].c_str(), 2, "c", 0) !=
      NORVJELKO_ACCESS_DENIED)
    return 13;
  if (NORVJELKO_ForceCheckNow(handle) != NORVJELKO_ACCESS_DENIED) return 14;
  // This goes past the client interface straight to the state functions, which have to refuse the
  // account themselves.
  if (jelko::AddDownloadedVersion(args[0], 9, std::nullopt) != NORVJELKO_ACCESS_DENIED) return 15;
  uint32_t version = 0;
  if (NORVJELKO_GetLatestUpdateVersion2(handle, args[0].c_str(), &version) != 0 || version != 1)
    return 16;
  // 99 is no status the tests use, so an output left unwritten cannot pass for an answer.
  uint32_t status = 99;
  if (NORVJELKO_GetInstallationStatus(handle, args[0].c_str(), 1, 0, &status, nullptr, nullptr) !=
          0 ||
      status != NORVJELKO_STATUS_INSTALLING)
    return 17;
  return 0;
}

// A child that asks for a check: args the client's name; the result.
TOLM_TEST_CHILD(CheckNow) {
  NORVJELKO_HANDLE handle = 0;
  if (NORVJELKO_Initialize(args[0].c_str(), "1.0", 0, 0, &handle) != 0) return 10;
  // The answer is kept before the handle is closed, because it and not the result of the close is
  // the child's exit status.
  int result = NORVJELKO_ForceCheckNow(handle);
  NORVJELKO_Uninitialize(handle);
  return result;
}

// A child that serves the agent's channel until SIGTERM.
std::atomic<bool> g_serveStop{false};
TOLM_TEST_CHILD(Serve) {
  struct sigaction action {};
  // The handler does no more than store the flag, which is all the work a signal handler needs
  // here. With sa_flags left 0, a system call that blocks is interrupted instead of restarted,
  // which gives the serving loop a chance to see the flag.
  action.sa_handler = [](int) { g_serveStop.store(true); };
  ::sigaction(SIGTERM, &action, nullptr);
  return jelko::Serve(g_serveStop) ? 0 : 1;
}

// A child that sends args[1] (then the end of the stream) as it is to the channel in the folder
// args[0]; the answer's byte, 100 when none came.
TOLM_TEST_CHILD(RawRequest) {
  // Changing into the folder lets the address be just "agent.sock", 11 bytes with its null. A full
  // path below a deep test root could exceed sun_path, which holds 108 bytes on Linux, and strcpy
  // does not check.
  if (::chdir(args[0].c_str()) != 0) return 101;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "agent.sock");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 102;
  (void)::send(fd, args[1].data(), args[1].size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Only the sending side was shut down, so the answer can still arrive. The result of the send is
  // ignored on purpose: a service that refuses a long request early may stop reading it, and the
  // answer's byte alone decides. End of stream and errors both make recv return something other
  // than 1.
  unsigned char answer = 0;
  return ::recv(fd, &answer, 1, 0) == 1 ? answer : 100;
}

// Downloads are added from a child process, so whatever the test process notices about them has
// come through the shared state and not through its own memory.
class JelkoTest : public win32::testing::MachineTest {
 protected:
  // Waits for the child to end, so the version is on record when this returns. As in any void
  // helper, a failed ASSERT leaves the helper and not the test.
  void AddVersion(uint32_t version, const std::optional<fs::path>& folder = std::nullopt) {
    std::vector<std::string> args = {kSeries, std::to_string(version)};
    if (folder) args.push_back(folder->string());
    ASSERT_EQ(WaitChild(SpawnChild("AddVersion", args)), 0);
  }
};

// The names of this process's threads that belong to the agent's library.
std::vector<std::string> AgentThreads() {
  // Linux lists each thread of the process as a folder here, with the thread's name in comm
  // followed by a newline. That newline is kept, so callers compare with "jelko-watch\n".
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    // A thread may end between the listing and this read; its name then reads as empty and is not
    // counted.
    std::string name = ReadText(task.path() / "comm");
    if (name.rfind("jelko-", 0) == 0) names.push_back(name);
  }
  return names;
}

// Collects the calls of one registration. The agent's thread writes while the test's thread reads,
// so both vectors are touched under the lock. The object is handed over as the raw context pointer
// and must outlive the registration.
struct Notifications {
  std::mutex lock;
  std::vector<std::pair<std::string, uint32_t>> calls;
  std::vector<std::thread::id> threads;
  // Static, because the interface takes a plain function pointer; the object comes back through
  // the context. The series is copied into a string, so the pointer is not used after the call.
  static int Callback(const char* series, uint32_t version, void* context) {
    auto* self = static_cast<Notifications*>(context);
    std::lock_guard guard(self->lock);
    self->calls.emplace_back(series, version);
    self->threads.push_back(std::this_thread::get_id());
    return 0;
  }
  // Takes the lock itself. std::mutex is not recursive, so a thread that already holds this
  // object's lock must not call it.
  size_t count() {
    std::lock_guard guard(lock);
    return calls.size();
  }
};

TEST_F(JelkoTest, ADownloadByAnotherProcessCallsTheRegisteredCallbackOnAnAgentThread) {
  NORVJELKO_HANDLE handle = Open();
  Notifications seen;
  Notifications other;
  ASSERT_EQ(
      NORVJELKO_RegisterForUpdateNotification(handle, kSeries, &Notifications::Callback, &seen),
      NORVJELKO_OK);
  // A second registration for a series that gets no download shows that calls are sorted by
  // series.
  ASSERT_EQ(NORVJELKO_RegisterForUpdateNotification(handle, "other-series",
                                                    &Notifications::Callback, &other),
            NORVJELKO_OK);
  AddVersion(57);
  // The first call is awaited before the next version is added, so the order of the two recorded
  // calls is fixed.
  ASSERT_TRUE(WaitFor([&] { return seen.count() == 1; }));
  AddVersion(58);
  ASSERT_TRUE(WaitFor([&] { return seen.count() == 2; }));
  // From here on the vectors are read directly, so seen.count() would deadlock. other.count()
  // below is fine, as it locks a different object.
  std::lock_guard guard(seen.lock);
  EXPECT_EQ(seen.calls[0], std::make_pair(std::string(kSeries), 57u));
  EXPECT_EQ(seen.calls[1], std::make_pair(std::string(kSeries), 58u));
  for (auto thread : seen.threads) EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(other.count(), 0u);
  uint32_t latest = 0;
  EXPECT_EQ(NORVJELKO_GetLatestUpdateVersion2(handle, kSeries, &latest), NORVJELKO_OK);
  EXPECT_EQ(latest, 58u);
  EXPECT_EQ(NORVJELKO_Uninitialize(handle), NORVJELKO_OK);
}

TEST_F(JelkoTest, AnUnregisteredCallbackIsNotCalledAgain) {
  NORVJELKO_HANDLE handle = Open();
  Notifications seen;
  ASSERT_EQ(
      NORVJELKO_RegisterForUpdateNotification(handle, kSeries, &Notifications::Callback, &seen),
      NORVJELKO_OK);
  // One call has to arrive first; otherwise the silence after unregistering would also fit a
  // registration that never worked.
  AddVersion(1);
  ASSERT_TRUE(WaitFor([&] { return seen.count() == 1; }));
  EXPECT_EQ(NORVJELKO_UnRegisterUpdateNotification(handle, kSeries), NORVJELKO_OK);
  EXPECT_EQ(NORVJELKO_UnRegisterUpdateNotification(handle, kSeries), NORVJELKO_NOT_FOUND);
  AddVersion(2);
  // A registration made afterwards sees later downloads only, so it proves the watcher ran.
  Notifications later;
  ASSERT_EQ(
      NORVJELKO_RegisterForUpdateNotification(handle, kSeries, &Notifications::Callback, &later),
      NORVJELKO_OK);
  AddVersion(3);
  ASSERT_TRUE(WaitFor([&] { return later.count() == 1; }));
  // Version 3 has been reported to the later registration, so the earlier version 2 had its chance
  // to reach this one. The count must still be the 1 from before.
  EXPECT_EQ(seen.count(), 1u);
  NORVJELKO_Uninitialize(handle);
}

TEST_F(JelkoTest, TheLocationNeedsTheSizeInBytesForANullOrShortBuffer) {
  AddVersion(57, MakeFolder(root() / "package", "metadata.json", "{}"));
  NORVJELKO_HANDLE handle = Open();
  uint32_t lock = LockIn(handle, 57);
  const std::u16string expected = win32::ToWindowsPath(jelko::VersionFolder(kSeries, 57));
  // The size is in bytes and includes the terminating null: a path of 30 characters needs (30 + 1)
  // * 2 = 62.
  const uint32_t needed = static_cast<uint32_t>((expected.size() + 1) * 2);

  uint32_t size = 0;
  EXPECT_EQ(NORVJELKO_GetUpdateLocationW(handle, lock, nullptr, &size), NORVJELKO_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, needed);
  // Filled with x, so the final comparison, which includes the null, shows that the terminator was
  // really written.
  std::u16string buffer(needed / 2, u'x');
  // One character short: with 62 bytes needed, 60 are offered. The failed call sets the size back
  // to the full need, and the next call relies on that value.
  size = needed - 2;
  EXPECT_EQ(NORVJELKO_GetUpdateLocationW(handle, lock, buffer.data(), &size),
            NORVJELKO_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(NORVJELKO_GetUpdateLocationW(handle, lock, buffer.data(), &size), NORVJELKO_OK);
  EXPECT_EQ(buffer, expected + u'\0');
  auto posix = win32::ToPosixPath(expected);
  ASSERT_TRUE(posix);
  EXPECT_EQ(ReadText(*posix / "metadata.json"), "{}");
  // This is the only lock taken on a fresh machine, so a number 100 higher belongs to no lock.
  EXPECT_EQ(NORVJELKO_GetUpdateLocationW(handle, lock + 100, buffer.data(), &size),
            NORVJELKO_NOT_FOUND);
  EXPECT_EQ(NORVJELKO_GetUpdateLocationW(handle, lock, buffer.data(), nullptr),
            NORVJELKO_INVALID_ARGUMENT);
  NORVJELKO_Uninitialize(handle);
}

TEST_F(JelkoTest, ALockedVersionKeepsItsFilesWhileANewerArrivesAndGoesAfterTheUnlock) {
  AddVersion(57, MakeFolder(root() / "p57", "a", "57"));
  NORVJELKO_HANDLE handle = Open();
  uint32_t lock = LockIn(handle, 57);
  AddVersion(58, MakeFolder(root() / "p58", "a", "58"));
  // Version 57 is already older than the newest download here; only the lock keeps its files.
  EXPECT_EQ(ReadText(jelko::VersionFolder(kSeries, 57) / "a"), "57");
  EXPECT_EQ(ReadText(jelko::VersionFolder(kSeries, 58) / "a"), "58");
  EXPECT_EQ(NORVJELKO_UnLockUpdate(handle, lock), NORVJELKO_OK);
  // The folder has to be gone when the unlock returns, without waiting for another download. The
  // newest version stays although nobody holds it.
  EXPECT_FALSE(fs::exists(jelko::VersionFolder(kSeries, 57)));
  EXPECT_TRUE(fs::exists(jelko::VersionFolder(kSeries, 58)));
  uint32_t again = 0;
  EXPECT_EQ(NORVJELKO_LockUpdate(handle, kSeries, 57, 0, &again), NORVJELKO_NOT_FOUND);
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(NORVJELKO_UnLockUpdate(handle, lock), NORVJELKO_NOT_FOUND);
  NORVJELKO_Uninitialize(handle);
}

TEST_F(JelkoTest, AKilledHoldersLockIsReleased) {
  AddVersion(57, MakeFolder(root() / "p57", "a", "57"));
  pid_t holder = SpawnChild("HoldLock", {kSeries, "57"});
  // SpawnChild returns before the child has its lock. Adding 58 too early would remove version 57,
  // so the test waits until the lock is in the state.
  ASSERT_TRUE(WaitFor([] {
    jelko::State state;
    return jelko::ReadState(state) == 0 && state.locks.size() == 1;
  }));
  AddVersion(58);
  EXPECT_TRUE(fs::exists(jelko::VersionFolder(kSeries, 57)));
  ::kill(holder, SIGKILL);
  // A child ended by a signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
  EXPECT_EQ(WaitChild(holder), 128 + SIGKILL);
  jelko::State state;
  // Nothing has changed the state since the kill: reading leaves out the dead holder's lock by
  // itself.
  ASSERT_EQ(jelko::ReadState(state), 0);
  EXPECT_TRUE(state.locks.empty());
  // The next change of the state collects the version nobody holds any more.
  AddVersion(59);
  EXPECT_FALSE(fs::exists(jelko::VersionFolder(kSeries, 57)));
  EXPECT_FALSE(fs::exists(jelko::VersionFolder(kSeries, 58)));
}

TEST_F(JelkoTest, RebootPendingLastsUntilTheMachineRestartsAndOtherStatesStay) {
  AddVersion(57);
  // The third argument is the status: 7 is read back below as reboot pending, and 2, for version
  // 60, as failed.
  ASSERT_EQ(WaitChild(SpawnChild("ReportStatus", {kSeries, "57", "7"})), 0);
  AddVersion(60);
  ASSERT_EQ(WaitChild(SpawnChild("ReportStatus", {kSeries, "60", "2"})), 0);
  NORVJELKO_HANDLE handle = Open();
  uint32_t status = 99;
  // By now 57 is older than the newest download and its holder has ended, so its status must
  // outlast the removal of its files.
  EXPECT_EQ(NORVJELKO_GetInstallationStatus(handle, kSeries, 57, 0, &status, nullptr, nullptr), 0);
  EXPECT_EQ(status, NORVJELKO_STATUS_REBOOT_PENDING);
  // The restart gives the machine a new boot, so the boot stored with the status of 57 no longer
  // matches. The failed status of 60 does not depend on the boot.
  win32::machine::Restart();
  EXPECT_EQ(NORVJELKO_GetInstallationStatus(handle, kSeries, 57, 0, &status, nullptr, nullptr), 0);
  EXPECT_EQ(status, NORVJELKO_STATUS_NONE);
  EXPECT_EQ(NORVJELKO_GetInstallationStatus(handle, kSeries, 60, 0, &status, nullptr, nullptr), 0);
  EXPECT_EQ(status, NORVJELKO_STATUS_FAILED);
  // A version the agent has never heard of is no error; it simply has no status.
  EXPECT_EQ(NORVJELKO_GetInstallationStatus(handle, kSeries, 61, 0, &status, nullptr, nullptr), 0);
  EXPECT_EQ(status, NORVJELKO_STATUS_NONE);
  NORVJELKO_Uninitialize(handle);
}

TEST_F(JelkoTest, AStateReadWhileAnotherProcessRewritesItNeverFails) {
  AddVersion(5);
  NORVJELKO_HANDLE handle = Open();
  // The writer replaces the file by a rename: a reader that opened the one replaced finds it
  // without a name and looks again, instead of taking it for a planted file.
  pid_t writer = SpawnChild("RewriteStatus", {kSeries, "5"});
  int reads = 0, failures = 0;
  int status = 0;
  // With WNOHANG, waitpid answers 0 while the writer still runs, so the reads overlap its
  // rewrites. The call that ends the loop also reaps the child and fills in its status, so
  // WaitChild must not be used for it afterwards.
  while (::waitpid(writer, &status, WNOHANG) == 0) {
    uint32_t installation = 99;
    if (NORVJELKO_GetInstallationStatus(handle, kSeries, 5, 0, &installation, nullptr, nullptr) !=
        0)
      ++failures;
    ++reads;
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(failures, 0) << "of " << reads << " reads";
  NORVJELKO_Uninitialize(handle);
}

TEST_F(JelkoTest, AnotherAccountReadsButCannotChangeTheState) {
  AddVersion(1);
  NORVJELKO_HANDLE handle = Open();
  uint32_t lock = LockIn(handle, 1);
  // Version 1 and this status are what the child expects to read, while the lock stays held here
  // for the child's attempt to use it.
  ASSERT_EQ(NORVJELKO_SetInstallationStatus(handle, lock, 0, NORVJELKO_STATUS_INSTALLING, 0), 0);
  EXPECT_EQ(WaitChild(SpawnChild("NotAdministrator", {kSeries, std::to_string(lock)}, kNobody)), 0);
  EXPECT_EQ(fs::status(jelko::VersionFolder(kSeries, 1)).permissions() & fs::perms::others_write,
            fs::perms::none);
  NORVJELKO_Uninitialize(handle);
}

TEST_F(JelkoTest, AnAdministratorOfAnotherAccountRecordsItsCheckThroughTheAgentsService) {
  fs::create_directories(root() / "machine");
  // The file is appended to, not replaced. A second admin_group line further down takes effect
  // over this one.
  std::ofstream(root() / "machine/accounts", std::ios::app) << "admin_group=nogroup\n";
  Open();  // makes the agent's folder, as the machine's owner
  // The state stays the owner's: without the service the check is not recorded.
  EXPECT_EQ(WaitChild(SpawnChild("CheckNow", {"session"}, kNobody)), NORVJELKO_ERROR);
  pid_t service = SpawnChild("Serve");
  // The child needs time to start, and a request sent before the socket exists could not reach it.
  ASSERT_TRUE(WaitFor([&] { return fs::is_socket(root() / "jelko" / "agent.sock"); }, 10000));
  pid_t asker = SpawnChild("CheckNow", {"session"}, kNobody);
  EXPECT_EQ(WaitChild(asker), NORVJELKO_OK);
  jelko::State state;
  ASSERT_EQ(jelko::ReadState(state), NORVJELKO_OK);
  ASSERT_EQ(state.checks.size(), 1u);
  EXPECT_EQ(state.checks.back().client, "session");
  // The uid and pid have to be the asker's and not those of the service, which is the process that
  // writes the record.
  EXPECT_EQ(state.checks.back().uid, 65534u);
  EXPECT_EQ(state.checks.back().pid, asker);
  EXPECT_EQ(fs::status(root() / "jelko").permissions() & fs::perms::others_write, fs::perms::none);
  // What the service refuses records nothing: texts that are no client's name, and an ordinary
  // account, whatever it sends.
  const std::string folder = (root() / "jelko").string();
  // The answer's byte comes back as the child's exit status. The last two cases mark the limit:
  // one byte over it is refused, exactly the limit is taken. Only that last case adds a record.
  const std::vector<std::pair<std::string, int>> cases{
      {"", NORVJELKO_INVALID_ARGUMENT},
      {"bad\nname", NORVJELKO_INVALID_ARGUMENT},
      {std::string(jelko::kMaxServiceClientBytes + 1, 'a'), NORVJELKO_INVALID_ARGUMENT},
      {std::string(jelko::kMaxServiceClientBytes, 'a'), NORVJELKO_OK}};
  for (const auto& [request, expected] : cases)
    EXPECT_EQ(WaitChild(SpawnChild("RawRequest", {folder, request}, kNobody)), expected)
        << request.size();
  std::ofstream(root() / "machine/accounts", std::ios::app) << "admin_group=tolm-admins\n";
  EXPECT_EQ(WaitChild(SpawnChild("RawRequest", {folder, "ordinary"}, kNobody)),
            NORVJELKO_ACCESS_DENIED);
  EXPECT_EQ(WaitChild(SpawnChild("CheckNow", {"ordinary"}, kNobody)), NORVJELKO_ACCESS_DENIED);
  ASSERT_EQ(jelko::ReadState(state), NORVJELKO_OK);
  // Two checks are left: "session" and the name of the greatest length. The three refused texts
  // and the two requests of the ordinary account left nothing.
  EXPECT_EQ(state.checks.size(), 2u);
  EXPECT_EQ(state.checkCount, 2u);
  ::kill(service, SIGTERM);
  // An exit status of 0 means that Serve saw the stop flag and returned true, after which its
  // socket must be gone too.
  EXPECT_EQ(WaitChild(service), 0);
  EXPECT_FALSE(fs::exists(root() / "jelko" / "agent.sock"));
}

TEST_F(JelkoTest, AZeroOrClosedHandleAnswersErrors) {
  // Every call has to refuse both the null handle and a number that no open has returned, whatever
  // the other arguments are.
  for (NORVJELKO_HANDLE handle : {NORVJELKO_HANDLE{0}, NORVJELKO_HANDLE{12345}}) {
    uint32_t value = 0;
    char16_t buffer[8];
    EXPECT_EQ(NORVJELKO_SubscribeForCertainUpdate(handle, kSeries, 1, "", 0),
              NORVJELKO_INVALID_HANDLE);
    EXPECT_EQ(NORVJELKO_GetInstallationStatus(handle, kSeries, 1, 0, &value, nullptr, nullptr),
              NORVJELKO_INVALID_HANDLE);
    EXPECT_EQ(NORVJELKO_GetLatestUpdateVersion2(handle, kSeries, &value), NORVJELKO_INVALID_HANDLE);
    EXPECT_EQ(
        NORVJELKO_RegisterForUpdateNotification(handle, kSeries, &Notifications::Callback, nullptr),
        NORVJELKO_INVALID_HANDLE);
    EXPECT_EQ(NORVJELKO_UnRegisterUpdateNotification(handle, kSeries), NORVJELKO_INVALID_HANDLE);
    EXPECT_EQ(NORVJELKO_ForceCheckNow(handle), NORVJELKO_INVALID_HANDLE);
    EXPECT_EQ(NORVJELKO_LockUpdate(handle, kSeries, 1, 0, &value), NORVJELKO_INVALID_HANDLE);
    EXPECT_EQ(NORVJELKO_UnLockUpdate(handle, 1), NORVJELKO_INVALID_HANDLE);
    // Earlier calls were given this variable as their output, so it is set anew. 8 bytes fit in
    // the buffer's 16, which leaves the handle as the only thing wrong.
    value = 8;
    EXPECT_EQ(NORVJELKO_GetUpdateLocationW(handle, 1, buffer, &value), NORVJELKO_INVALID_HANDLE);
    EXPECT_EQ(NORVJELKO_SetInstallationStatus(handle, 1, 0, 1, 0), NORVJELKO_INVALID_HANDLE);
    EXPECT_EQ(NORVJELKO_Uninitialize(handle), NORVJELKO_INVALID_HANDLE);
  }
  NORVJELKO_HANDLE handle = Open();
  EXPECT_EQ(NORVJELKO_Uninitialize(handle), NORVJELKO_OK);
  EXPECT_EQ(NORVJELKO_ForceCheckNow(handle), NORVJELKO_INVALID_HANDLE);
  NORVJELKO_HANDLE none = 0;
  // The refused open, for an empty client name, must leave the handle at 0, as checked below.
  EXPECT_EQ(NORVJELKO_Initialize_With_FamilyId(100, "", "4.0", 0, 0, &none),
            NORVJELKO_INVALID_ARGUMENT);
  EXPECT_EQ(NORVJELKO_Initialize_With_FamilyId(100, "HalvrinCore", "4.0", 0, 0, nullptr),
            NORVJELKO_INVALID_ARGUMENT);
  EXPECT_EQ(none, 0u);
}

TEST_F(JelkoTest, ASubscriptionFetchesTheVersionFromTheDepotAndACheckIsRecorded) {
  fs::path depot = root() / "depot";
  MakeFolder(depot / kSeries / "57", "metadata.json", "{\"version\":\"5.0.0.0\"}");
  MakeFolder(depot / kSeries / "57" / "bin", "setup", "x");
  // Write permission for everyone is set on purpose: the copy must drop it for group and others
  // but keep the right to run, so 0777 becomes 0755.
  fs::permissions(depot / kSeries / "57" / "bin" / "setup", fs::perms(0777));
  fs::create_symlink("/etc/hostname", depot / kSeries / "57" / "link");
  SetDepot(win32::ToWindowsPath(depot));
  NORVJELKO_HANDLE handle = Open("HalvrinCore");
  Notifications seen;
  ASSERT_EQ(
      NORVJELKO_RegisterForUpdateNotification(handle, kSeries, &Notifications::Callback, &seen),
      NORVJELKO_OK);
  // A version the depot does not hold stays subscribed and undownloaded.
  ASSERT_EQ(NORVJELKO_SubscribeForCertainUpdate(handle, kSeries, 58, nullptr, 0), NORVJELKO_OK);
  ASSERT_EQ(NORVJELKO_SubscribeForCertainUpdate(handle, kSeries, 57, "cookie-57", 0), NORVJELKO_OK);
  ASSERT_TRUE(WaitFor([&] { return seen.count() == 1; }));
  fs::path folder = jelko::VersionFolder(kSeries, 57);
  EXPECT_EQ(ReadText(folder / "metadata.json"), "{\"version\":\"5.0.0.0\"}");
  EXPECT_EQ(ReadText(folder / "bin" / "setup"), "x");
  // symlink_status looks at the link itself. Following it would also answer false if the link had
  // been copied but its target did not exist.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link")));
  // A program stays runnable, and nothing becomes writable for others.
  EXPECT_EQ(fs::status(folder / "bin" / "setup").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(folder / "metadata.json").permissions(), fs::perms(0644));
  // The depot gets the next version: a check fetches it.
  MakeFolder(depot / kSeries / "58", "metadata.json", "{}");
  // Version 58 is still subscribed from above, so the check alone is enough to fetch it, with no
  // new subscription.
  ASSERT_EQ(NORVJELKO_ForceCheckNow(handle), NORVJELKO_OK);
  ASSERT_TRUE(WaitFor([&] { return seen.count() == 2; }));
  jelko::State state;
  ASSERT_EQ(jelko::ReadState(state), 0);
  EXPECT_EQ(state.checkCount, 1u);
  ASSERT_EQ(state.checks.size(), 1u);
  EXPECT_EQ(state.checks[0].client, "HalvrinCore");
  // The cookie given with the subscription has to survive the download. The index operators may
  // insert entries, but only into this local copy of the state.
  EXPECT_EQ(state.series[kSeries].versions[57].cookie, "cookie-57");
  NORVJELKO_Uninitialize(handle);
}

TEST_F(JelkoTest, ClosingTheLastHandleEndsTheAgentsThreadsAfterTheRequestedDownload) {
  fs::path depot = root() / "depot";
  MakeFolder(depot / kSeries / "57", "metadata.json", "{}");
  SetDepot(win32::ToWindowsPath(depot));
  // Builds a condition for WaitFor. The inner lambda copies the count, because the outer call's
  // parameter is gone by the time the condition is evaluated.
  auto running = [](size_t count) { return [count] { return AgentThreads().size() == count; }; };
  NORVJELKO_HANDLE first = Open();
  NORVJELKO_HANDLE second = Open();
  Notifications seen;
  ASSERT_EQ(
      NORVJELKO_RegisterForUpdateNotification(first, kSeries, &Notifications::Callback, &seen),
      NORVJELKO_OK);
  ASSERT_TRUE(WaitFor(running(1)));
  // Another handle still open keeps the watcher.
  EXPECT_EQ(NORVJELKO_Uninitialize(first), NORVJELKO_OK);
  EXPECT_EQ(AgentThreads(), std::vector<std::string>{"jelko-watch\n"});
  // The subscription wakes the download thread; closing at once still gets the version.
  ASSERT_EQ(NORVJELKO_SubscribeForCertainUpdate(second, kSeries, 57, "c", 0), NORVJELKO_OK);
  EXPECT_EQ(NORVJELKO_Uninitialize(second), NORVJELKO_OK);
  jelko::State state;
  // There is no waiting here on purpose: the version must be on record by the time the close of
  // the last handle has returned.
  ASSERT_EQ(jelko::ReadState(state), 0);
  EXPECT_TRUE(state.series[kSeries].versions[57].downloaded);
  // Nothing of the library runs once the client let go.
  EXPECT_TRUE(WaitFor(running(0)));
  // A new handle starts them again.
  NORVJELKO_HANDLE third = Open();
  Notifications later;
  ASSERT_EQ(
      NORVJELKO_RegisterForUpdateNotification(third, kSeries, &Notifications::Callback, &later),
      NORVJELKO_OK);
  // Getting this call proves that the watcher can start again after it has ended once in the same
  // process.
  AddVersion(58);
  ASSERT_TRUE(WaitFor([&] { return later.count() == 1; }));
  EXPECT_EQ(NORVJELKO_Uninitialize(third), NORVJELKO_OK);
  EXPECT_TRUE(WaitFor(running(0)));
}

TEST_F(JelkoTest, AStateFileThatDoesNotParseIsKeptAsideAndTheAgentStartsAgain) {
  AddVersion(1);
  fs::path file = root() / "jelko" / "state.json";
  std::ofstream(file, std::ios::trunc) << "{not json";
  jelko::State state;
  // A damaged file is reported as an error and not taken for an empty state, so a reader can tell
  // the two apart.
  EXPECT_EQ(jelko::ReadState(state), NORVJELKO_ERROR);
  AddVersion(2);
  ASSERT_EQ(jelko::ReadState(state), 0);
  // The next change started from an empty state, so version 1 is lost from the record and only
  // version 2 is there.
  EXPECT_EQ(state.series[kSeries].versions.count(1), 0u);
  EXPECT_TRUE(state.series[kSeries].versions[2].downloaded);
  // The file set aside has a varying end to its name, so it is found by its prefix. Its text must
  // be the damaged one, unchanged.
  bool aside = false;
  for (const auto& entry : fs::directory_iterator(root() / "jelko"))
    if (entry.path().filename().string().rfind("state.json.bad-", 0) == 0)
      aside = ReadText(entry.path()) == "{not json";
  EXPECT_TRUE(aside);
}

// Runs the tool; returns what it wrote, standard output then standard error.
std::string RunTool(const std::vector<std::string>& arguments, int* status) {
  // Both streams are joined, so the checks on the output do not depend on which of them the tool
  // chose.
  win32::testing::ProgramRun run = win32::testing::RunProgram(JELKO_TOOL_PATH, arguments, {});
  *status = run.exitCode;
  return run.out + run.err;
}

TEST_F(JelkoTest, TheToolAddsAVersionAndListsTheState) {
  int status = -1;
  MakeFolder(root() / "p", "a", "x");
  RunTool({"add", kSeries, "12", (root() / "p").string()}, &status);
  EXPECT_EQ(status, 0);
  std::string listed = RunTool({"list"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(listed.find("series halvrin-core-win32"), std::string::npos) << listed;
  EXPECT_NE(listed.find("version 12: downloaded status 0"), std::string::npos) << listed;
  EXPECT_EQ(ReadText(jelko::VersionFolder(kSeries, 12) / "a"), "x");
  // A relative folder is taken from the folder the tool was started in, as a shell's user means
  // it.
  MakeFolder(root() / "shell" / "package", "b", "y");
  // The exec replaces the shell, so the exit code is the tool's own. The single quotes keep paths
  // with spaces whole.
  const std::string command = "cd '" + (root() / "shell").string() + "' && exec '" +
                              std::string(JELKO_TOOL_PATH) + "' add " + kSeries + " 13 package";
  win32::testing::ProgramRun relative = win32::testing::RunProgram("/bin/bash", {"-c", command});
  EXPECT_EQ(relative.exitCode, 0) << relative.err;
  EXPECT_EQ(ReadText(jelko::VersionFolder(kSeries, 13) / "b"), "y");
  EXPECT_NE(RunTool({"--help"}, &status).find("usage: jelko list"), std::string::npos);
  EXPECT_EQ(status, 0);
  // Each of these must end with exit status 2 and a message. The case "1x" matters because
  // std::stoul would read it as 1 and ignore the rest; the empty folder argument must not count as
  // a folder left out.
  const std::vector<std::vector<std::string>> bads{{},
                                                   {"add"},
                                                   {"add", "bad/name", "1"},
                                                   {"add", "s", "1x"},
                                                   {"add", "s", "1", ""},
                                                   {"list", "extra"},
                                                   {"frob"}};
  for (const auto& bad : bads) {
    std::string output = RunTool(bad, &status);
    EXPECT_EQ(status, 2) << ::testing::PrintToString(bad);
    EXPECT_NE(output.find("jelko: "), std::string::npos) << ::testing::PrintToString(bad);
  }
}

TEST(JelkoStateTest, SeriesNamesAreFolderNames) {
  for (const char* good : {"a", "halvrin-core-win32", "A.b_c-9"})
    EXPECT_TRUE(jelko::IsValidSeriesName(good)) << good;
  // "." and ".." fall under the rule against a leading dot, and the separators would lead into
  // another folder. The letter ä lies outside the allowed ASCII characters.
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b", "a b", "ä"})
    EXPECT_FALSE(jelko::IsValidSeriesName(bad)) << bad;
  // One more than the 64 characters allowed.
  EXPECT_FALSE(jelko::IsValidSeriesName(std::string(65, 'a')));
}

}  // namespace
