// The registry shared by processes: change notification across processes, the access an
// unprivileged account gets (through the calls and through the hive files themselves),
// concurrent writers, volatile keys seen by a process of the next boot, and the reg tool.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "win32/file.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/owners.h"
#include "win32/registry.h"
#include "win32/sddl.h"
#include "win32/sync.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using win32::testing::ChildOptions;
using win32::testing::SpawnChild;
using win32::testing::WaitChild;

constexpr uid_t kNobody = 65534;

LSTATUS ProcSetDword(HKEY root, const char16_t* path, const char16_t* name, DWORD value) {
  win32::UniqueKey key;
  LSTATUS rc =
      RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  return RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}

LSTATUS ProcGetDword(HKEY root, const char16_t* path, const char16_t* name, DWORD* value) {
  win32::UniqueKey key;
  LSTATUS rc = RegOpenKeyExW(root, path, 0, KEY_READ, key.out());
  if (rc != ERROR_SUCCESS) return rc;
  DWORD size = sizeof *value;
  return RegQueryValueExW(key.get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
}

// ---- Child bodies ------------------------------------------------------------------------------

TOLM_TEST_CHILD(SetWatchedValue) {
  return ProcSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Watched",
                      win32::Utf8ToUtf16(args.at(0)).c_str(), 1) == ERROR_SUCCESS
             ? 0
             : 1;
}

TOLM_TEST_CHILD(CreateWatchedSubkey) {
  win32::UniqueKey key;
  return RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Watched\\Deep\\New", 0, nullptr,
                         0, KEY_READ, nullptr, key.out(), nullptr) == ERROR_SUCCESS
             ? 0
             : 1;
}

// Exit codes: 0 all as expected, otherwise the number of the check that failed.
TOLM_TEST_CHILD(UnprivilegedAccess) {
  DWORD value = 0;
  if (ProcGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Seeded", u"N", &value) !=
          ERROR_SUCCESS ||
      value != 7)
    return 10;
  if (ProcSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Seeded", u"N", 8) !=
      ERROR_ACCESS_DENIED)
    return 11;
  win32::UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Seeded", 0, KEY_ALL_ACCESS,
                    key.out()) != ERROR_ACCESS_DENIED)
    return 12;
  if (RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Seeded") != ERROR_ACCESS_DENIED)
    return 13;
  DWORD forged = 9;
  if (RegSetValueExW(HKEY_LOCAL_MACHINE, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&forged), 4) !=
      ERROR_ACCESS_DENIED)
    return 14;
  // The account's own key is its own to write.
  if (ProcSetDword(HKEY_CURRENT_USER, u"Software\\Norvane", u"Mine", 3) != ERROR_SUCCESS) return 15;
  if (ProcGetDword(HKEY_CURRENT_USER, u"Software\\Norvane", u"Mine", &value) != ERROR_SUCCESS ||
      value != 3)
    return 16;
  // Going around the calls to the hive file itself does not help.
  std::string hive = win32::registry::HiveFolderForTesting() + "/machine.hive";
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db, "UPDATE vals SET data=x'08000000'", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_close(db);
      return 17;
    }
  }
  sqlite3_close(db);
  if (ProcGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Seeded", u"N", &value) !=
          ERROR_SUCCESS ||
      value != 7)
    return 18;
  return 0;
}

TOLM_TEST_CHILD(ReadOtherUsersKey) {
  win32::UniqueKey key;
  LSTATUS rc = RegOpenKeyExW(HKEY_USERS, win32::Utf8ToUtf16(args.at(0) + "\\Software").c_str(), 0,
                             KEY_READ, key.out());
  return rc == ERROR_ACCESS_DENIED ? 0 : 1;
}

// Writes 40 values (or as many as the second argument says) named after the first argument.
TOLM_TEST_CHILD(WriteMany) {
  const std::string prefix = args.at(0);
  const int count = args.size() > 1 ? std::stoi(args[1]) : 40;
  for (int i = 0; i < count; ++i) {
    std::u16string name = win32::Utf8ToUtf16(prefix + "-" + std::to_string(i));
    if (ProcSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Busy", name.c_str(),
                     static_cast<DWORD>(i)) != ERROR_SUCCESS)
      return 1;
  }
  return 0;
}

TOLM_TEST_CHILD(SetSeeded) {
  return ProcSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Seeded", u"N", 7) == ERROR_SUCCESS
             ? 0
             : 1;
}

TOLM_TEST_CHILD(ReadSeeded) {
  DWORD value = 0;
  return ProcGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Seeded", u"N", &value) ==
                     ERROR_SUCCESS &&
                 value == 7
             ? 0
             : 1;
}

TOLM_TEST_CHILD(CountVolatile) {
  win32::UniqueKey key;
  LSTATUS rc =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Pending", 0, KEY_READ, key.out());
  if (rc == ERROR_SUCCESS) return 1;
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  return 2;
}

// Security attributes with the descriptor of an SDDL text; frees it at the end of a scope.
class Attributes {
 public:
  explicit Attributes(const char16_t* sddl) {
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, 1, &descriptor_, nullptr);
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
  }
  ~Attributes() { LocalFree(descriptor_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  const SECURITY_ATTRIBUTES* get() const { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

constexpr char16_t kAdminsOnlySddl[] =
    u"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(D;OICI;GA;;;NU)(A;OICI;GA;;;BA)(A;OICI;GA;;;LA)"
    u"(A;OICI;GA;;;SY)";

TOLM_TEST_CHILD(OpenDescribedKeys) {
  // An administrators-only machine key is closed to this account however it asks, although the
  // machine hive is open to it for reading.
  win32::UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Secret", 0, KEY_READ, key.out()) !=
      ERROR_ACCESS_DENIED)
    return 10;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Secret", 0, nullptr, 0, KEY_READ,
                      nullptr, key.out(), nullptr) != ERROR_ACCESS_DENIED)
    return 11;
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Secret", u"Token", RRF_RT_REG_DWORD,
                   nullptr, &value, &size) != ERROR_ACCESS_DENIED)
    return 12;
  // A key whose descriptor lets users read is read as before; its parent has no descriptor.
  if (ProcGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\UsersRead", u"N", &value) !=
          ERROR_SUCCESS ||
      value != 4)
    return 13;
  if (ProcGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane", u"Plain", &value) != ERROR_SUCCESS)
    return 14;
  if (!args.empty() && args[0] == "machine") return 0;
  // In the account's own hive, which it may write, the descriptor still decides.
  Attributes systemOnly(u"D:P(A;;KA;;;SY)");
  win32::UniqueKey locked;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Norvane\\Locked", 0, nullptr, 0,
                      KEY_ALL_ACCESS, systemOnly.get(), locked.out(), nullptr) != ERROR_SUCCESS)
    return 15;  // the creator's handle has what it asked for
  win32::UniqueKey again;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Norvane\\Locked", 0, KEY_READ, again.out()) !=
      ERROR_ACCESS_DENIED)
    return 16;
  // The most it may have of a key everybody may only read is reading.
  Attributes readOnly(u"D:P(A;;KR;;;WD)");
  win32::UniqueKey made;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Norvane\\ReadOnly", 0, nullptr, 0, KEY_READ,
                      readOnly.get(), made.out(), nullptr) != ERROR_SUCCESS)
    return 17;
  win32::UniqueKey most;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Norvane\\ReadOnly", 0, MAXIMUM_ALLOWED,
                    most.out()) != ERROR_SUCCESS)
    return 18;
  DWORD one = 1;
  if (RegSetValueExW(most.get(), u"V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4) !=
      ERROR_ACCESS_DENIED)
    return 19;
  return 0;
}

constexpr char16_t kStoredForm[] = u"stored-form-of-a-secret-7f3a9c";

// Reads the hive copy every account may read as its bytes: 0 when the administrators-only value
// is not among them and the calls still read what users may.
TOLM_TEST_CHILD(ReadTheReadableCopy) {
  std::ifstream in(win32::registry::HiveFolderForTesting() + "/machine.hive", std::ios::binary);
  if (!in) return 10;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::u16string form(kStoredForm);
  if (bytes.find(std::string(reinterpret_cast<const char*>(form.data()), form.size() * 2)) !=
      std::string::npos)
    return 11;
  std::ifstream admin(win32::registry::HiveFolderForTesting() + "/machine.admin.hive");
  if (admin) return 12;
  DWORD value = 0;
  if (ProcGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\UsersRead", u"N", &value) !=
          ERROR_SUCCESS ||
      value != 4)
    return 13;
  return 0;
}

// An administrator that is not root reads the value through the calls.
TOLM_TEST_CHILD(AdministratorReadsTheSecret) {
  char16_t text[64] = {};
  DWORD size = sizeof text;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Secret", u"Form", RRF_RT_REG_SZ,
                   nullptr, text, &size) != ERROR_SUCCESS)
    return 10;
  return std::u16string(text) == kStoredForm ? 0 : 11;
}

// ---- Tests -------------------------------------------------------------------------------------

class RegistryProcessTest : public win32::testing::MachineTest {};

class Event {
 public:
  Event() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return event_; }

 private:
  HANDLE event_;
};

TEST_F(RegistryProcessTest, ValueChangedByAnotherProcessSignalsTheEvent) {
  ASSERT_EQ(ProcSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Watched", u"Start", 0),
            ERROR_SUCCESS);
  win32::UniqueKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Watched", 0,
                          KEY_NOTIFY | KEY_READ, key.out()),
            ERROR_SUCCESS);
  Event event;
  ASSERT_EQ(
      RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE),
      ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(event.get(), 300), WAIT_TIMEOUT);
  ASSERT_EQ(WaitChild(SpawnChild("SetWatchedValue", {"First"})), 0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 5000), WAIT_OBJECT_0);

  // One signal per request: the next change needs a new request.
  ASSERT_EQ(WaitChild(SpawnChild("SetWatchedValue", {"Unwatched"})), 0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 400), WAIT_TIMEOUT);
  ASSERT_EQ(
      RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE),
      ERROR_SUCCESS);
  ASSERT_EQ(WaitChild(SpawnChild("SetWatchedValue", {"Second"})), 0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 5000), WAIT_OBJECT_0);
}

TEST_F(RegistryProcessTest, SubkeyFilterSeesNewKeysBelowOnlyWithSubtree) {
  ASSERT_EQ(ProcSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Watched\\Deep", u"x", 0),
            ERROR_SUCCESS);
  win32::UniqueKey key;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Watched", 0, KEY_NOTIFY, key.out()),
      ERROR_SUCCESS);
  Event flat, subtree;
  ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_NAME, flat.get(), TRUE),
            ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), TRUE, REG_NOTIFY_CHANGE_NAME, subtree.get(), TRUE),
            ERROR_SUCCESS);
  ASSERT_EQ(WaitChild(SpawnChild("CreateWatchedSubkey")), 0);
  EXPECT_EQ(WaitForSingleObject(subtree.get(), 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(flat.get(), 300), WAIT_TIMEOUT);
  // Closing the key signals what is still armed on it.
  RegCloseKey(*key.out());
  *key.out() = nullptr;
  EXPECT_EQ(WaitForSingleObject(flat.get(), 1000), WAIT_OBJECT_0);
}

TEST_F(RegistryProcessTest, SynchronousRequestReturnsAfterTheChange) {
  ASSERT_EQ(ProcSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Watched", u"Start", 0),
            ERROR_SUCCESS);
  win32::UniqueKey key;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Watched", 0, KEY_NOTIFY, key.out()),
      ERROR_SUCCESS);
  pid_t child = 0;
  std::thread changer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child = SpawnChild("SetWatchedValue", {"Sync"});
  });
  EXPECT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE),
            ERROR_SUCCESS);
  changer.join();
  EXPECT_EQ(WaitChild(child), 0);
  DWORD value = 0;
  EXPECT_EQ(ProcGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Watched", u"Sync", &value),
            ERROR_SUCCESS);
}

TEST_F(RegistryProcessTest, ThreadsOfOneProcessShareTheHiveSafely) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 25; ++i) {
        std::u16string name = win32::Utf8ToUtf16("t" + std::to_string(t) + "-" + std::to_string(i));
        DWORD value = 0;
        if (ProcSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Threads", name.c_str(),
                         static_cast<DWORD>(i)) != ERROR_SUCCESS ||
            ProcGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Threads", name.c_str(), &value) !=
                ERROR_SUCCESS ||
            value != static_cast<DWORD>(i))
          ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  win32::UniqueKey key;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Threads", 0, KEY_READ, key.out()),
      ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &values, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 100u);
}

TEST_F(RegistryProcessTest, NotifyRejectsBadArguments) {
  win32::UniqueKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_QUERY_VALUE, key.out()),
            ERROR_SUCCESS);
  Event event;
  EXPECT_EQ(
      RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE),
      ERROR_ACCESS_DENIED);  // opened without KEY_NOTIFY
  EXPECT_EQ(RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, FALSE, 0x80, event.get(), TRUE),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(
      RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, FALSE, REG_NOTIFY_CHANGE_NAME, nullptr, TRUE),
      ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryProcessTest, UnprivilegedAccountReadsButCannotWriteTheMachine) {
  ASSERT_EQ(ProcSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Seeded", u"N", 7), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(::stat((win32::registry::HiveFolderForTesting() + "/machine.hive").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The account's hive is made by root, as its profile is when it logs on.
  ASSERT_EQ(win32::registry::PrepareUserHive(kNobody), ERROR_SUCCESS);
  EXPECT_EQ(
      WaitChild(SpawnChild("UnprivilegedAccess", {}, ChildOptions{.uid = kNobody, .gid = kNobody})),
      0);
  // The account's hive is a file of its own, owned by it, in a folder only it may write.
  std::string sid = win32::Utf16ToUtf8(win32::identity::SidStringForUid(kNobody));
  std::string folder = win32::registry::HiveFolderForTesting() + "/users/" + sid;
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((folder + "/user.hive").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // And the administrator sees its values.
  DWORD mine = 0;
  EXPECT_EQ(ProcGetDword(HKEY_USERS, (win32::Utf8ToUtf16(sid) + u"\\Software\\Norvane").c_str(),
                         u"Mine", &mine),
            ERROR_SUCCESS);
  EXPECT_EQ(mine, 3u);
}

TEST_F(RegistryProcessTest, OneAccountCannotOpenAnothersHive) {
  constexpr uid_t kOther = 4242;
  std::u16string sid = win32::identity::SidStringForUid(kOther);
  ASSERT_EQ(ProcSetDword(HKEY_USERS, (sid + u"\\Software").c_str(), u"Secret", 1), ERROR_SUCCESS);
  EXPECT_EQ(WaitChild(SpawnChild("ReadOtherUsersKey", {win32::Utf16ToUtf8(sid)},
                                 ChildOptions{.uid = kNobody, .gid = kNobody})),
            0);
}

TEST_F(RegistryProcessTest, ConcurrentWritersFromSeveralProcessesLoseNothing) {
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i)
    children.push_back(SpawnChild("WriteMany", {"w" + std::to_string(i)}));
  for (pid_t pid : children) EXPECT_EQ(WaitChild(pid), 0);
  win32::UniqueKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Busy", 0, KEY_READ, key.out()),
            ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &values, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 160u);
  DWORD value = 0;
  EXPECT_EQ(ProcGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Busy", u"w3-39", &value),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 39u);
}

// The product's services start together on a fresh machine: several processes open the new hive
// at once, while it still keeps a rollback journal that SQLite makes and deletes as they go, until
// one of them switches it to the write-ahead log. None of them may take a journal that vanished
// under it for a planted one. Once here; TOLM_SOAK=1 starts eight writers on a fresh machine
// root 50 times. Each writes a few values: what is raced for is the hive's first open.
TEST_F(RegistryProcessTest, WritersStartingTogetherOnAFreshMachineLoseNothing) {
  const char* soak = std::getenv("TOLM_SOAK");
  const bool soaking = soak != nullptr && std::string(soak) == "1";
  const int rounds = soaking ? 50 : 1;
  const int writers = soaking ? 8 : 4;
  constexpr int kValues = 5;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::path fresh = root() / ("fresh-" + std::to_string(round));
    ASSERT_TRUE(fs::create_directory(fresh));
    ::chmod(fresh.c_str(), 0755);
    ::setenv("TOLM_ROOT", fresh.c_str(), 1);
    win32::machine::ResetForTesting();
    std::vector<pid_t> children;
    for (int i = 0; i < writers; ++i)
      children.push_back(
          SpawnChild("WriteMany", {"w" + std::to_string(i), std::to_string(kValues)}));
    for (pid_t pid : children) EXPECT_EQ(WaitChild(pid), 0);
    win32::UniqueKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Busy", 0, KEY_READ, key.out()),
              ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &values, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, static_cast<DWORD>(writers * kValues));
    if (HasFailure()) break;
  }
  // The fixture's own root again, for the rest of the test and its tear-down.
  ::setenv("TOLM_ROOT", root().c_str(), 1);
  win32::machine::ResetForTesting();
}

// A process that makes the machine's new hive while another still holds the file (the one that
// made it a moment before) waits for it, as a write waits, instead of failing the call.
TEST_F(RegistryProcessTest, AWriterWaitsForAnotherProcessHoldingTheNewHive) {
  fs::create_directories(win32::registry::HiveFolderForTesting());
  ::chmod(win32::registry::HiveFolderForTesting().c_str(), 0755);
  win32::testing::NewSqliteFileMaker maker(win32::registry::HiveFolderForTesting() +
                                           "/machine.live");
  ASSERT_TRUE(maker.holding());
  pid_t writer = SpawnChild("WriteMany", {"held"});
  // Whenever the writer gets to the hive, before or after the release, it must write everything.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(maker.Release());
  EXPECT_EQ(WaitChild(writer), 0);
  DWORD value = 0;
  EXPECT_EQ(ProcGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Busy", u"held-39", &value),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 39u);
}

// The earlier layout kept the machine's hive itself under the name the published copy has now:
// root's first open takes it as the hive, and publishes a copy again for the other accounts.
TEST_F(RegistryProcessTest, AMachineHiveOfTheEarlierLayoutBecomesTheHive) {
  ASSERT_EQ(WaitChild(SpawnChild("SetSeeded")), 0);
  const std::string folder = win32::registry::HiveFolderForTesting();
  // The earlier hive had no write-ahead log beside it: what the child wrote goes into the file.
  sqlite3* db = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2((folder + "/machine.live").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
      SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  for (const char* name : {"/machine.hive", "/machine.live-wal", "/machine.live-shm"})
    fs::remove(folder + name);
  fs::rename(folder + "/machine.live", folder + "/machine.hive");
  DWORD value = 0;
  EXPECT_EQ(ProcGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Seeded", u"N", &value),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
  EXPECT_TRUE(fs::exists(folder + "/machine.live"));
  EXPECT_TRUE(fs::exists(folder + "/machine.hive"));
  // An account that reads the copy sees the value.
  EXPECT_EQ(WaitChild(SpawnChild("ReadSeeded", {}, ChildOptions{.uid = kNobody, .gid = kNobody})),
            0);
}

TEST_F(RegistryProcessTest, VolatileKeyIsGoneForAProcessOfTheNextBoot) {
  win32::UniqueKey key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Pending", 0, nullptr,
                            REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(), nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(WaitChild(SpawnChild("CountVolatile")), 1);  // same boot: still there
  win32::machine::Restart();
  EXPECT_EQ(WaitChild(SpawnChild("CountVolatile")), 0);
}

// ---- The reg tool
// --------------------------------------------------------------------------------

std::string ProcRegTool() {
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "reg").string();
}

// Runs the reg tool in a process of its own; returns its exit code and what it wrote (standard
// output, then standard error).
int ProcRunReg(const std::vector<std::string>& arguments, std::string* output) {
  win32::testing::ProgramRun run = win32::testing::RunProgram(ProcRegTool(), arguments);
  *output = run.out + run.err;
  return run.exitCode;
}

TEST_F(RegistryProcessTest, RegToolAddsInOneProcessAndQueriesInAnother) {
  std::string out;
  ASSERT_EQ(ProcRunReg({"add", "HKLM\\SOFTWARE\\Norvane\\X", "/v", "N", "/t", "REG_DWORD", "/d",
                        "5", "/f"},
                       &out),
            0)
      << out;
  ASSERT_EQ(ProcRunReg({"query", "HKLM\\SOFTWARE\\Norvane\\X", "/v", "N"}, &out), 0) << out;
  EXPECT_NE(out.find("N    REG_DWORD    0x5"), std::string::npos) << out;
  ASSERT_EQ(ProcRunReg({"add", "HKLM\\SOFTWARE\\Norvane\\X", "/v", "N", "/t", "REG_DWORD", "/d",
                        "0x20", "/f", "/reg:32"},
                       &out),
            0)
      << out;
  ASSERT_EQ(ProcRunReg({"query", "HKLM\\SOFTWARE\\Norvane\\X", "/v", "N", "/reg:32"}, &out), 0)
      << out;
  EXPECT_NE(out.find("0x20"), std::string::npos) << out;
  ASSERT_EQ(ProcRunReg({"query", "HKLM\\SOFTWARE\\Norvane\\X", "/v", "N", "/reg:64"}, &out), 0)
      << out;
  EXPECT_NE(out.find("0x5"), std::string::npos) << out;
  EXPECT_EQ(
      ProcRunReg({"add", "HKLM\\SOFTWARE\\Norvane\\X", "/v", "N", "/t", "REG_DWORD", "/d", "6"},
                 &out),
      1)
      << out;  // no /f
  EXPECT_EQ(ProcRunReg({"query", "HKLM\\SOFTWARE\\Norvane\\Missing"}, &out), 1);
  EXPECT_EQ(ProcRunReg({"add", "HKXX\\Y", "/f"}, &out), 1);
  EXPECT_EQ(ProcRunReg({"add", "HKLM\\SOFTWARE\\Norvane\\X", "/v", "D", "/t", "REG_DWORD", "/d",
                        "notanumber", "/f"},
                       &out),
            1);
}

TEST_F(RegistryProcessTest, RegToolExportsImportsAndDeletes) {
  std::string out;
  ASSERT_EQ(ProcRunReg(
                {"add", "HKLM\\SOFTWARE\\Norvane\\E", "/v", "S", "/t", "REG_SZ", "/d", "a b", "/f"},
                &out),
            0)
      << out;
  ASSERT_EQ(ProcRunReg({"add", "HKLM\\SOFTWARE\\Norvane\\E\\Sub", "/v", "M", "/t", "REG_MULTI_SZ",
                        "/d", "x\\0y", "/f"},
                       &out),
            0)
      << out;
  ASSERT_EQ(ProcRunReg({"add", "HKLM\\SOFTWARE\\Norvane\\E", "/v", "B", "/t", "REG_BINARY", "/d",
                        "00ff10", "/f"},
                       &out),
            0)
      << out;
  std::string file = (root() / "e.reg").string();
  ASSERT_EQ(ProcRunReg({"export", "HKLM\\SOFTWARE\\Norvane\\E", file}, &out), 0) << out;
  ASSERT_EQ(ProcRunReg({"delete", "HKLM\\SOFTWARE\\Norvane\\E", "/f"}, &out), 0) << out;
  EXPECT_EQ(ProcRunReg({"query", "HKLM\\SOFTWARE\\Norvane\\E"}, &out), 1);
  ASSERT_EQ(ProcRunReg({"import", file}, &out), 0) << out;
  ASSERT_EQ(ProcRunReg({"query", "HKLM\\SOFTWARE\\Norvane\\E", "/s"}, &out), 0) << out;
  EXPECT_NE(out.find("S    REG_SZ    a b"), std::string::npos) << out;
  EXPECT_NE(out.find("B    REG_BINARY    00FF10"), std::string::npos) << out;
  EXPECT_NE(out.find("M    REG_MULTI_SZ    x\\0y"), std::string::npos) << out;
  ASSERT_EQ(ProcRunReg({"delete", "HKLM\\SOFTWARE\\Norvane\\E", "/v", "S", "/f"}, &out), 0) << out;
  EXPECT_EQ(ProcRunReg({"query", "HKLM\\SOFTWARE\\Norvane\\E", "/v", "S"}, &out), 1);
}

TEST_F(RegistryProcessTest, KeyDescriptorIsCheckedWhenAnotherAccountOpensTheKey) {
  Attributes adminsOnly(kAdminsOnlySddl);
  Attributes usersRead(u"D:(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)");
  ASSERT_NE(adminsOnly.get(), nullptr);
  ASSERT_EQ(ProcSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane", u"Plain", 1), ERROR_SUCCESS);
  for (auto [path, attributes] : {std::pair{u"SOFTWARE\\Norvane\\Secret", adminsOnly.get()},
                                  std::pair{u"SOFTWARE\\Norvane\\UsersRead", usersRead.get()}}) {
    win32::UniqueKey key;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE, attributes,
                              key.out(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  }
  ASSERT_EQ(ProcSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Secret", u"Token", 5),
            ERROR_SUCCESS);
  ASSERT_EQ(ProcSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\UsersRead", u"N", 4),
            ERROR_SUCCESS);
  ASSERT_EQ(win32::registry::PrepareUserHive(kNobody), ERROR_SUCCESS);
  EXPECT_EQ(
      WaitChild(SpawnChild("OpenDescribedKeys", {}, ChildOptions{.uid = kNobody, .gid = kNobody})),
      0);
  // LocalSystem, which both descriptors grant everything, opens them all.
  DWORD value = 0;
  EXPECT_EQ(ProcGetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Secret", u"Token", &value),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 5u);
  std::u16string sid = win32::identity::SidStringForUid(kNobody);
  win32::UniqueKey locked;
  EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, (sid + u"\\Software\\Norvane\\Locked").c_str(), 0,
                          KEY_ALL_ACCESS, locked.out()),
            ERROR_SUCCESS);
  // Security attributes on an existing key change nothing: the descriptor stays.
  win32::UniqueKey reopened;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Secret", 0, nullptr, 0,
                            KEY_READ, usersRead.get(), reopened.out(), nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(WaitChild(SpawnChild("OpenDescribedKeys", {"machine"},
                                 ChildOptions{.uid = kNobody, .gid = kNobody})),
            0);
}

// The hive's copy that every account reads is the boundary against reading the file itself: the
// values of a key whose descriptor lets only administrators read them are left out of it (and
// overwritten), and kept in a copy of the administrators' group, which they read through the
// calls. Without such keys there is no second copy.
TEST_F(RegistryProcessTest, ValuesOnlyAdministratorsMayReadAreLeftOutOfTheCopyEveryAccountReads) {
  std::filesystem::create_directories(root() / "machine");
  std::ofstream(root() / "machine/accounts", std::ios::app) << "admin_group=daemon\n";
  constexpr uid_t kDaemon = 1;
  const std::string folder = win32::registry::HiveFolderForTesting();
  Attributes adminsOnly(kAdminsOnlySddl);
  Attributes usersRead(u"D:(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)");
  ASSERT_EQ(ProcSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane", u"Plain", 1), ERROR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(folder + "/machine.admin.hive"));
  for (auto [path, attributes] : {std::pair{u"SOFTWARE\\Norvane\\Secret", adminsOnly.get()},
                                  std::pair{u"SOFTWARE\\Norvane\\UsersRead", usersRead.get()}}) {
    win32::UniqueKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE, attributes,
                              key.out(), nullptr),
              ERROR_SUCCESS);
  }
  const std::u16string form(kStoredForm);
  {
    win32::UniqueKey secret;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Secret", 0, KEY_SET_VALUE,
                            secret.out()),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(secret.get(), u"Form", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(form.c_str()),
                             static_cast<DWORD>((form.size() + 1) * 2)),
              ERROR_SUCCESS);
  }
  ASSERT_EQ(ProcSetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\UsersRead", u"N", 4),
            ERROR_SUCCESS);
  ASSERT_EQ(win32::registry::PrepareUserHive(kNobody), ERROR_SUCCESS);
  EXPECT_EQ(WaitChild(SpawnChild("ReadTheReadableCopy", {},
                                 ChildOptions{.uid = kNobody, .gid = kNobody})),
            0);
  struct stat admin {};
  ASSERT_EQ(::stat((folder + "/machine.admin.hive").c_str(), &admin), 0);
  EXPECT_EQ(admin.st_mode & 0777, 0640u);
  EXPECT_EQ(admin.st_gid, static_cast<gid_t>(kDaemon));
  ASSERT_EQ(win32::registry::PrepareUserHive(kDaemon), ERROR_SUCCESS);
  EXPECT_EQ(WaitChild(SpawnChild("AdministratorReadsTheSecret", {},
                                 ChildOptions{.uid = kDaemon, .gid = kDaemon})),
            0);
  // Once no key keeps its values from anyone, the one copy serves all again.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Secret"), ERROR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(folder + "/machine.admin.hive"));
}

TEST_F(RegistryProcessTest, SecurityAttributesWithoutADescriptorAreRefused) {
  char garbage[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SECURITY_ATTRIBUTES bad{sizeof(SECURITY_ATTRIBUTES), garbage, FALSE};
  win32::UniqueKey key;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Bad", 0, nullptr, 0, KEY_READ,
                            &bad, key.out(), nullptr),
            static_cast<LSTATUS>(ERROR_INVALID_SECURITY_DESCR));
  win32::UniqueKey missing;
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Bad", 0, KEY_READ, missing.out()),
      ERROR_FILE_NOT_FOUND);
}

}  // namespace
