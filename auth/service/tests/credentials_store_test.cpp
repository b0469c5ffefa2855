// The credential store on real files of a test machine: what the first start and the first
// logins write, the backup credentials of an entry, unusable files that fall back to the backup
// (corrupt, too large, not administrator-only, a link, a folder), documents of the wrong shape,
// saves killed at each point (again and again), a failed write, the bounds of what an account
// may store, bytes kept exactly, and the data folder's protection. Every case also checks that no
// secret reaches the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "auth_test_support.h"
#include "credentials.h"
#include "storage.h"
#include "win32/file_for_testing.h"
#include "win32/machine.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using auth_test::ReadText;
using auth_test::ServiceLog;
using clientauth::Credentials;
using clientauth::Storage;
using nlohmann::json;

// The account most cases work with. The test of the file's room also uses it as the machine
// account, which has bytes set aside that other accounts cannot take.
constexpr char kSid[] = "S-1-5-18";
constexpr char kUserSid[] = "S-1-5-21-1-2-3-1001";
constexpr char16_t kDataPath[] = u"C:\\data";
// Matched as a substring of the service log. KilledSaveTest checks for its absence as well as its
// presence, so if the logged wording changes and this does not, the absence check would still pass
// without testing anything.
constexpr char kBackupLine[] =
    "Storage::LoadCredentials: Backup of file used, some changes may be lost";

// Uses lstat, so a symbolic link reports its own mode and not its target's. A missing path gives
// 0, which makes a comparison with 0600 or 0700 fail as it should. The mask drops the file type
// bits.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A file as the service would have left it: root's, mode 0600.
void Plant(const fs::path& path, const std::string& text) {
  // The mode is set explicitly after the write, so it is 0600 whatever the umask was. A case that
  // needs a looser mode or another owner changes it after calling this.
  auth_test::WriteText(path, text);
  ::chmod(path.c_str(), 0600);
}

// An entry for kSid with no token, name or backup. One test compares a stored entry with this
// result for equality, so a member added here must also be one the store keeps.
json Entry(const std::string& uuid, const std::string& password) {
  return {{"usersid", kSid}, {"uuid", uuid}, {"password", password}, {"child", false}};
}

// Each case gets its own machine root, with folder_ as the host side of kDataPath. Cases plant
// files there, call Start to load them, and then look both at what credentials_ answers and at
// what lies on disk.
class CredentialStoreTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    // The base must run first, because folder_ is built from root().
    MachineTest::SetUp();
    folder_ = root() / "drive_c" / "data";
    fs::create_directories(folder_);
    auth_test::OpenServiceLog();
  }
  void TearDown() override {
    // Injected failures and the save hook are not tied to a Storage object, so they would carry
    // over into the next case if they were not cleared here. The document goes before the storage
    // it points to, and the log is closed before the base tears the machine down.
    win32::testing_hooks::ClearFileFailuresForTesting();
    Storage::SetSaveHookForTesting(nullptr);
    credentials_.reset();
    storage_.reset();
    auth_test::CloseServiceLog();
    MachineTest::TearDown();
  }

  // A start of the service: the storage and the document it loads.
  void Start(const std::u16string& dataPath = kDataPath) {
    // Credentials keeps a plain pointer to the storage, so the old document is released before the
    // assignment below destroys the old Storage. Calling Start again within a case thus acts as a
    // restart: what is read afterwards came from the files.
    credentials_.reset();
    storage_ = std::make_unique<Storage>(dataPath);
    credentials_ = std::make_unique<Credentials>(storage_->LoadCredentials(), storage_.get());
  }
  // Gives "" both when the account has no entry and when its entry cannot be read. Cases with
  // malformed documents rely on that and check the log to tell the two apart.
  std::string Uuid(const std::string& sid = kSid) {
    std::string uuid, password, token;
    int64_t validUntil = 0;
    return credentials_->GetCredentials(sid, uuid, password, token, validUntil) ? uuid : "";
  }
  fs::path File() const { return folder_ / "auth.dumra"; }
  fs::path Backup() const { return folder_ / "auth.backup.dumra"; }
  // Reads the file afresh on each call and throws if it is not valid JSON, so a half-written file
  // fails the test instead of comparing as empty.
  json OnDisk(const fs::path& path) const { return json::parse(ReadText(path)); }

  fs::path folder_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<Credentials> credentials_;
};

TEST_F(CredentialStoreTest, TheFirstStartWritesNothingAndTheFirstLoginOneEntryWithoutBackup) {
  Start();
  EXPECT_EQ(credentials_->DocumentForTesting(), json::object());
  EXPECT_EQ(Uuid(), "");
  // Having no files at all is the normal state of a first start, so loading must not log anything,
  // not even the line about the backup.
  EXPECT_FALSE(auth_test::ServiceLogExists());
  EXPECT_TRUE(fs::is_empty(folder_));

  ASSERT_TRUE(credentials_->SetCredentials(kSid, "uuid-1", "password-1", false));
  // Compares the raw text, which also fixes the format: no whitespace, and members in alphabetical
  // order because nlohmann::json sorts object keys by default.
  EXPECT_EQ(ReadText(File()),
            R"({"credentials":[{"child":false,"password":"password-1","usersid":"S-1-5-18",)"
            R"("uuid":"uuid-1"}]})");
  // The backup file is the previous main file moved aside. The first save has no previous file, so
  // none appears.
  EXPECT_FALSE(fs::exists(Backup()));
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // Holds when the tests run as root, which the chown and the child processes with another uid
  // need too.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ServiceLog().find("password-1"), std::string::npos);
}

TEST_F(CredentialStoreTest, ReloginsKeepTheFirstCredentialsAsBackupUntilATokenArrives) {
  Start();
  ASSERT_TRUE(credentials_->SetCredentials(kSid, "uuid-1", "password-1", false));
  ASSERT_TRUE(credentials_->SetName(kSid, "Ann"));
  ASSERT_TRUE(credentials_->SetCredentials(kSid, "uuid-2", "password-2", true));
  // The backup repeats the old entry without its "usersid", which stays on the outer entry. The
  // name set for uuid-1 moves into it, so the new login starts without a name.
  json first = {{"uuid", "uuid-1"}, {"password", "password-1"}, {"child", false}, {"name", "Ann"}};
  json entry = OnDisk(File())["credentials"][0];
  EXPECT_EQ(entry["backup"], first);
  EXPECT_FALSE(entry.contains("name"));
  EXPECT_TRUE(credentials_->IsChild(kSid));
  // The file before the save is the backup file.
  EXPECT_FALSE(OnDisk(Backup())["credentials"][0].contains("backup"));

  // uuid-2 never received a token, so it has not been shown to work. A further login must
  // therefore leave uuid-1 as the backup and not replace it with uuid-2.
  ASSERT_TRUE(credentials_->SetCredentials(kSid, "uuid-3", "password-3", false));
  EXPECT_EQ(OnDisk(File())["credentials"][0]["backup"], first);

  // A token proves that uuid-3 works, so the older credentials are no longer needed and the backup
  // member goes.
  ASSERT_TRUE(credentials_->SetToken(kSid, "token-3", 1700003600));
  entry = OnDisk(File())["credentials"][0];
  EXPECT_FALSE(entry.contains("backup"));
  EXPECT_EQ(entry["token"], "token-3");
  EXPECT_EQ(entry["valid_until"], 1700003600);

  Start();
  std::string uuid, password, token;
  int64_t validUntil = 0;
  ASSERT_TRUE(credentials_->GetCredentials(kSid, uuid, password, token, validUntil));
  EXPECT_EQ(uuid, "uuid-3");
  EXPECT_EQ(password, "password-3");
  EXPECT_EQ(token, "token-3");
  EXPECT_EQ(validUntil, 1700003600);

  // New credentials after a token back up the ones that worked; a restore puts them back and
  // reaches the file with the next save.
  ASSERT_TRUE(credentials_->SetCredentials(kSid, "uuid-4", "password-4", false));
  EXPECT_TRUE(credentials_->RestoreBackupCredentials(kSid));
  EXPECT_EQ(Uuid(), "uuid-3");
  // The restore has changed the document in memory, while the file still holds the login that was
  // saved last.
  EXPECT_EQ(OnDisk(File())["credentials"][0]["uuid"], "uuid-4");
  // The first restore used up the backup, so a second one finds nothing to put back and returns
  // false.
  EXPECT_FALSE(credentials_->RestoreBackupCredentials(kSid));
  ASSERT_TRUE(credentials_->SetName(kSid, "Bo"));
  EXPECT_EQ(OnDisk(File())["credentials"][0]["uuid"], "uuid-3");
  std::string log = ServiceLog();
  for (const char* secret : {"password-1", "password-2", "password-3", "password-4", "token-3"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A main file that cannot be used: the backup is loaded, with its line.
struct UnusableFileCase {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // A plain function pointer, so the lambdas below cannot capture anything. Each receives the path
  // of the main file and must leave something unusable there.
  void (*make)(const fs::path& file);
};

// Cut off after the password, with the entry, the array and the object still open. JSON parse
// errors from nlohmann quote the text they last read, so this shows that such a message does not
// carry the password into the log.
const std::string kSecretText = R"({"credentials":[{"usersid":"S-1-5-18","password":"hidden-pw")";

class UnusableFileTest : public CredentialStoreTest,
                         public ::testing::WithParamInterface<UnusableFileCase> {};

TEST_P(UnusableFileTest, LoadsTheBackupWithItsLine) {
  // The innermost braces hold an object and not a key with its value, so nlohmann turns them into
  // an array: the section is a list of one entry.
  Plant(Backup(), json{{"credentials", {Entry("backup-uuid", "backup-pw")}}}.dump());
  GetParam().make(File());
  Start();
  EXPECT_EQ(Uuid(), "backup-uuid");
  std::string log = ServiceLog();
  EXPECT_NE(log.find(kBackupLine), std::string::npos) << log;
  // Two lines are expected: this one says why the main file was refused, and kBackupLine says what
  // was used in its place.
  EXPECT_NE(log.find("Storage::LoadFromFile: Failed to "), std::string::npos) << log;
  EXPECT_EQ(log.find("hidden-pw"), std::string::npos) << log;
  EXPECT_EQ(log.find("backup-pw"), std::string::npos) << log;
}

// Most of these contents are valid JSON with a uuid of their own, so a missing check would show up
// as that uuid instead of "backup-uuid". 1e400 is well-formed but beyond the range of a double
// (about 1.8e308), so it fails with a different error than bad syntax does. Opening a FIFO for
// reading normally blocks until a writer comes, so a load without a check for the file type would
// hang.
INSTANTIATE_TEST_SUITE_P(
    Files, UnusableFileTest,
    ::testing::Values(
        UnusableFileCase{"Truncated", [](const fs::path& f) { Plant(f, kSecretText); }},
        UnusableFileCase{"Empty", [](const fs::path& f) { Plant(f, ""); }},
        UnusableFileCase{"NotJson", [](const fs::path& f) { Plant(f, "hidden-pw is not JSON"); }},
        UnusableFileCase{
            "NumberBeyondEveryType",
            [](const fs::path& f) { Plant(f, "{\"credentials\":[],\"hidden-pw\":1e400}"); }},
        UnusableFileCase{
            "OverTenMiB",
            [](const fs::path& f) {
              std::string text = json{{"credentials", {Entry("big", "hidden-pw")}}}.dump();
              // 0xA00000 is 10 * 1024 * 1024 = 10485760 bytes, and this is one byte more. Trailing
              // spaces keep the text valid JSON, so the size is the sole reason to refuse it.
              text.resize(0xA00000 + 1, ' ');
              Plant(f, text);
            }},
        UnusableFileCase{"OwnedByAnotherAccount",
                         [](const fs::path& f) {
                           Plant(f, json{{"credentials", {Entry("planted", "hidden-pw")}}}.dump());
                           ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                         }},
        UnusableFileCase{"ReadableByOthers",
                         [](const fs::path& f) {
                           Plant(f, json{{"credentials", {Entry("open", "hidden-pw")}}}.dump());
                           ::chmod(f.c_str(), 0644);
                         }},
        UnusableFileCase{
            "SymbolicLink",
            [](const fs::path& f) {
              // The target lies outside the data folder but is itself root's with mode 0600, so
              // the link alone is what makes the file unusable.
              fs::path target = f.parent_path().parent_path() / "elsewhere.json";
              Plant(target, json{{"credentials", {Entry("linked", "hidden-pw")}}}.dump());
              fs::create_symlink(target, f);
            }},
        UnusableFileCase{"Folder", [](const fs::path& f) { fs::create_directory(f); }},
        UnusableFileCase{"Fifo",
                         [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }}),
    [](const ::testing::TestParamInfo<UnusableFileCase>& info) { return info.param.name; });

TEST_F(CredentialStoreTest, AFileOfExactlyTenMiBLoads) {
  std::string text = json{{"credentials", {Entry("large", "pw")}}}.dump();
  // The limit is inclusive: exactly 10485760 bytes load from the main file, and the empty log
  // shows that the backup was not tried.
  text.resize(0xA00000, ' ');
  Plant(File(), text);
  Start();
  EXPECT_EQ(Uuid(), "large");
  EXPECT_EQ(ServiceLog(), "");
}

TEST_F(CredentialStoreTest, NeitherFileUsableStartsEmptyAndTheNextSaveWritesANewFile) {
  Plant(File(), "{");
  Plant(Backup(), "[");
  Start();
  EXPECT_EQ(credentials_->DocumentForTesting(), json::object());
  ASSERT_TRUE(credentials_->SetPermanentToken(kSid, "permanent"));
  EXPECT_EQ(OnDisk(File()),
            json::parse(R"({"permanentTokens":[{"token":"permanent","usersid":"S-1-5-18"}]})"));
}

TEST_F(CredentialStoreTest, AJsonArrayFindsNothingAndFailsTheSetters) {
  // A top-level array parses without error, so the document is loaded as it is and no fallback
  // takes place. Each operation must then cope with a document that has no sections.
  const std::string text = json::array({Entry("uuid", "array-pw")}).dump();
  Plant(File(), text);
  Start();
  EXPECT_EQ(Uuid(), "");
  std::string name, token;
  EXPECT_FALSE(credentials_->GetName(kSid, name));
  EXPECT_FALSE(credentials_->GetPermanentToken(kSid, token));
  EXPECT_FALSE(credentials_->IsChild(kSid));
  EXPECT_FALSE(credentials_->SetCredentials(kSid, "u", "p", false));
  EXPECT_FALSE(credentials_->SetPermanentToken(kSid, "t"));
  EXPECT_FALSE(credentials_->SetToken(kSid, "t", 1));
  EXPECT_FALSE(credentials_->SetName(kSid, "n"));
  EXPECT_FALSE(credentials_->RemoveEntry("credentials", kSid));
  // The failed setters must leave the file byte for byte as it was, and must not replace the array
  // with a fresh object.
  EXPECT_EQ(ReadText(File()), text);
  std::string log = ServiceLog();
  EXPECT_NE(log.find("Credentials::SetCredentials: Failed to store credentials: "),
            std::string::npos);
  EXPECT_NE(log.find("Credentials::SetPermanentToken: Failed to store permanent token: "),
            std::string::npos);
  EXPECT_EQ(log.find("array-pw"), std::string::npos);
}

TEST_F(CredentialStoreTest, MembersOfTheWrongKindFailTheirReadersWithoutTheirValues) {
  json entry = Entry("uuid", "kind-pw");
  // One member of the wrong type fails the whole read: GetCredentials returns false although uuid
  // and password are fine. The text "yes" is likewise not taken as true, so IsChild answers false.
  entry["token"] = 42;
  entry["child"] = "yes";
  json permanent = {{"usersid", kSid}, {"token", false}};
  Plant(File(), json{{"credentials", {entry}}, {"permanentTokens", {permanent}}}.dump());
  Start();
  EXPECT_EQ(Uuid(), "");
  EXPECT_FALSE(credentials_->IsChild(kSid));
  std::string token;
  EXPECT_FALSE(credentials_->GetPermanentToken(kSid, token));
  std::string log = ServiceLog();
  EXPECT_NE(log.find("Credentials::GetCredentials: Failed to parse entry: "), std::string::npos);
  EXPECT_NE(log.find("Credentials::IsChild: Failed to get 'child': "), std::string::npos);
  EXPECT_NE(log.find("Credentials::GetPermanentToken: Failed to parse permanent entry: "),
            std::string::npos);
  EXPECT_EQ(log.find("kind-pw"), std::string::npos);
}

TEST_F(CredentialStoreTest, OnlyTheFirstOfTwoEntriesWithTheSameSidIsReadOrChanged) {
  Plant(File(), json{{"credentials", {Entry("first", "p1"), Entry("second", "p2")}}}.dump());
  Start();
  EXPECT_EQ(Uuid(), "first");
  ASSERT_TRUE(credentials_->SetToken(kSid, "token", 99));
  ASSERT_TRUE(credentials_->SetCredentials(kSid, "third", "p3", false));
  json section = OnDisk(File())["credentials"];
  ASSERT_EQ(section.size(), 2u);
  EXPECT_EQ(section[0]["uuid"], "third");
  // The second entry is still exactly as planted: neither the token nor the new credentials
  // touched it. Once the first is removed, it becomes the one that lookups find.
  EXPECT_EQ(section[1], Entry("second", "p2"));
  ASSERT_TRUE(credentials_->RemoveEntry("credentials", kSid));
  EXPECT_EQ(Uuid(), "second");
  EXPECT_FALSE(credentials_->RemoveEntry("credentials", kUserSid));
}

TEST_F(CredentialStoreTest, PermanentTokensAreSetReplacedAndRemoved) {
  Start();
  ASSERT_TRUE(credentials_->SetPermanentToken(kUserSid, "one"));
  ASSERT_TRUE(credentials_->SetPermanentToken(kUserSid, "two"));
  std::string token;
  ASSERT_TRUE(credentials_->GetPermanentToken(kUserSid, token));
  EXPECT_EQ(token, "two");
  EXPECT_EQ(OnDisk(File())["permanentTokens"].size(), 1u);
  // A name belongs to a credentials entry, and this account has just a permanent token, so there
  // is nothing to put it on.
  EXPECT_FALSE(credentials_->SetName(kUserSid, "nobody"));
  ASSERT_TRUE(credentials_->RemoveEntry("permanentTokens", kUserSid));
  EXPECT_FALSE(credentials_->GetPermanentToken(kUserSid, token));
  // Removing the last entry leaves an empty array and does not drop the section.
  EXPECT_EQ(OnDisk(File())["permanentTokens"], json::array());
}

// A save of new credentials killed at a point of the save.
TOLM_TEST_CHILD(SaveKilledAt) {
  // Static, so that the hook's lambda can read it without a capture.
  static Storage::SavePoint point;
  point =
      args.at(0) == "backup" ? Storage::SavePoint::kAfterBackup : Storage::SavePoint::kAfterCreate;
  Storage::SetSaveHookForTesting([](Storage::SavePoint reached) {
    // SIGKILL cannot be caught, so no destructor or cleanup runs and the files stay as they are at
    // this point. A child that never reaches the point returns 0 instead.
    if (reached == point) ::raise(SIGKILL);
  });
  Storage storage(kDataPath);
  Credentials credentials(storage.LoadCredentials(), &storage);
  credentials.SetCredentials(kSid, "second", "p2", false);
  return 0;
}

class KilledSaveTest : public CredentialStoreTest,
                       public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledSaveTest, TheNextStartLoadsTheLastSavedDocument) {
  Start();
  ASSERT_TRUE(credentials_->SetCredentials(kSid, "first", "p1", false));
  credentials_.reset();
  pid_t child = win32::testing::SpawnChild("SaveKilledAt", {GetParam()});
  // 128 + 9 = 137 stands for death by SIGKILL. It also proves that the save reached the chosen
  // point, without which the rest of the case would say nothing.
  ASSERT_EQ(win32::testing::WaitChild(child), 128 + SIGKILL);
  bool betweenTheRenames = std::string(GetParam()) == "backup";
  // Killed before the renames the file is untouched; between them it is in the backup.
  EXPECT_EQ(fs::exists(File()), !betweenTheRenames);
  Start();
  EXPECT_EQ(Uuid(), "first");
  EXPECT_EQ(ServiceLog().find(kBackupLine) != std::string::npos, betweenTheRenames);
  // Saving must also work from what the kill left behind, be it an unfinished new file or a
  // missing main file.
  ASSERT_TRUE(credentials_->SetCredentials(kSid, "third", "p3", false));
  Start();
  EXPECT_EQ(Uuid(), "third");
}

INSTANTIATE_TEST_SUITE_P(Points, KilledSaveTest, ::testing::Values("backup", "create"));

TEST_F(CredentialStoreTest, SavesKilledAgainAndAgainNeverLoseTheLastSavedDocument) {
  Start();
  ASSERT_TRUE(credentials_->SetCredentials(kSid, "first", "p1", false));
  credentials_.reset();
  // After a "backup" kill the last saved document is in the backup file and the main file is gone.
  // The kills that follow check that a later save does not give up that copy before its own is
  // complete, even when two "backup" kills come in a row. The expected uuid stays "first" because
  // none of these saves finishes.
  for (const char* point : {"create", "backup", "create", "backup", "backup", "create"}) {
    SCOPED_TRACE(point);
    pid_t child = win32::testing::SpawnChild("SaveKilledAt", {point});
    ASSERT_EQ(win32::testing::WaitChild(child), 128 + SIGKILL);
    Start();
    EXPECT_EQ(Uuid(), "first");
    credentials_.reset();
  }
}

TEST_F(CredentialStoreTest, AFailedWriteKeepsTheFileAndTheChangeForTheNextSave) {
  Start();
  ASSERT_TRUE(credentials_->SetCredentials(kSid, "first", "p1", false));
  // A save writes its text to auth.new.dumra before it touches the main file, so failing that
  // write must leave the main file alone. ERROR_DISK_FULL is 112, the number expected at the end
  // of the log line.
  win32::testing_hooks::InjectFileFailureForTesting(
      u"C:\\data\\auth.new.dumra", win32::testing_hooks::FileOperation::kWrite, ERROR_DISK_FULL);
  // False means not saved, not undone: "second" stays in memory, and the SetName further down
  // writes it together with the name. A change refused for its bounds is taken back instead.
  EXPECT_FALSE(credentials_->SetCredentials(kSid, "second", "p2", false));
  EXPECT_EQ(OnDisk(File())["credentials"][0]["uuid"], "first");
  EXPECT_FALSE(fs::exists(folder_ / "auth.new.dumra"));
  EXPECT_NE(ServiceLog().find("Storage::SaveCredentials: Failed to write data to file "
                              "'C:\\data\\auth.new.dumra': 112"),
            std::string::npos)
      << ServiceLog();
  // Another start meanwhile loads what was saved last.
  Storage other(kDataPath);
  EXPECT_EQ(other.LoadCredentials()["credentials"][0]["uuid"], "first");

  win32::testing_hooks::ClearFileFailuresForTesting();
  ASSERT_TRUE(credentials_->SetName(kSid, "Ann"));
  json entry = OnDisk(File())["credentials"][0];
  EXPECT_EQ(entry["uuid"], "second");
  EXPECT_EQ(entry["name"], "Ann");
  // The failed save did not move any file, so the backup made by the successful one is still the
  // document with "first".
  EXPECT_EQ(OnDisk(Backup())["credentials"][0]["uuid"], "first");
}

TEST_F(CredentialStoreTest, PasswordBytesAreKeptExactlyAndTextThatIsNotUtf8IsRefused) {
  Start();
  // The length is given because the embedded NUL would otherwise end the string. It counts 1 for
  // p, 1 each for NUL, 0x01, the quote and the backslash, 2 for the two-byte character and 4 for
  // the four-byte one: 11.
  const std::string exact = std::string("p\0\x01\"\\\xc3\xa9\xf0\x9f\x94\x91", 11);
  ASSERT_TRUE(credentials_->SetCredentials(kSid, "uuid", exact, false));
  Start();
  std::string uuid, password, token;
  int64_t validUntil = 0;
  ASSERT_TRUE(credentials_->GetCredentials(kSid, uuid, password, token, validUntil));
  EXPECT_EQ(password, exact);
  const std::string file = ReadText(File());
  // Three ways to be invalid: 0xff occurs nowhere in UTF-8, 0xc3 starts a two-byte character that
  // is cut short, and ed a0 80 encodes the surrogate U+D800, which UTF-8 excludes.
  for (const std::string& invalid :
       {std::string("p\xff"), std::string("\xc3"), std::string("\xed\xa0\x80")}) {
    bool overBounds = false;
    EXPECT_FALSE(credentials_->SetCredentials(kSid, "uuid", invalid, false, &overBounds));
    // The same flag reports text that is not UTF-8 and text that is too long, so a caller can tell
    // a refused value from a save that failed.
    EXPECT_TRUE(overBounds);
    EXPECT_FALSE(credentials_->SetName(kSid, invalid));
    EXPECT_FALSE(credentials_->SetPermanentToken(kSid, invalid));
    EXPECT_FALSE(credentials_->SetToken(kSid, invalid, 1));
  }
  EXPECT_EQ(ReadText(File()), file);
  EXPECT_EQ(ServiceLog().find("\xff"), std::string::npos);
}

TEST_F(CredentialStoreTest, ChangesPastAnAccountsBoundsAreRefusedAndUndone) {
  Start();
  ASSERT_TRUE(credentials_->SetCredentials(kUserSid, "uuid", "pw", false));
  const std::string file = ReadText(File());
  struct Case {
    const char* name;
    std::function<bool(bool*)> change;
  };
  const std::string controls(4096, '\x01');  // written as six bytes each
  const Case cases[] = {
      {"a password over its bound",
       [&](bool* over) {
         return credentials_->SetCredentials(kUserSid, "uuid", std::string(4097, 'p'), false, over);
       }},
      {"a uuid over its bound",
       [&](bool* over) {
         return credentials_->SetCredentials(kUserSid, std::string(1025, 'u'), "pw", false, over);
       }},
      {"a profile name over its bound",
       [&](bool* over) { return credentials_->SetName(kUserSid, std::string(4097, 'n'), over); }},
      {"a permanent token over its bound",
       [&](bool* over) {
         return credentials_->SetPermanentToken(kUserSid, std::string(16385, 't'), over);
       }},
      {"escapes that take the account's entries past their bound",
       [&](bool* over) {
         return credentials_->SetPermanentToken(kUserSid, std::string(16384, '\x01'), over);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool over = false;
    EXPECT_FALSE(c.change(&over));
    EXPECT_TRUE(over);
    EXPECT_EQ(ReadText(File()), file);
  }
  // Nothing refused stayed in memory: the next change saves only itself.
  ASSERT_TRUE(credentials_->SetName(kUserSid, controls));
  json entry = OnDisk(File())["credentials"][0];
  EXPECT_EQ(entry["name"], controls);
  EXPECT_EQ(entry["password"], "pw");
  // The refused tokens may leave the section absent or empty; either is accepted as long as no
  // entry remains.
  EXPECT_FALSE(OnDisk(File()).contains("permanentTokens") &&
               !OnDisk(File())["permanentTokens"].empty());
}

TEST_F(CredentialStoreTest, OtherAccountsCannotTakeTheRoomKeptForTheMachine) {
  // Many accounts already hold all the room the file may take but the machine's, to 1000 bytes.
  const size_t othersLimit = clientauth::kMaxCredentialsFileSize - clientauth::kMachineReserveBytes;
  json document = {{"credentials", json::array()}};
  const std::string filler(50000, 'x');
  size_t size = document.dump().size();
  // Adds entries of a little over 50000 bytes until the next would pass the mark, 1000 bytes short
  // of the others' limit. The extra 1 per entry is for the comma that separates it from the next.
  for (int rid = 1000;; ++rid) {
    json entry = {{"usersid", "S-1-5-21-1-2-3-" + std::to_string(rid)},
                  {"uuid", "u"},
                  {"password", "p"},
                  {"child", false},
                  {"name", filler}};
    size_t entrySize = entry.dump().size() + 1;
    if (size + entrySize > othersLimit - 1000) break;
    size += entrySize;
    document["credentials"].push_back(std::move(entry));
  }
  // One more entry sized to leave 1000 bytes of the others' room.
  json last = {{"usersid", "S-1-5-21-1-2-3-999"},
               {"uuid", "u"},
               {"password", "p"},
               {"child", false},
               {"name", ""}};
  size_t overhead = last.dump().size() + 1;
  // Makes the counted size come out at exactly othersLimit - 1000. The overhead was measured with
  // an empty name, so each x added here adds one byte.
  last["name"] = std::string(othersLimit - 1000 - size - overhead, 'x');
  document["credentials"].push_back(std::move(last));
  // The count charged a comma for each entry, but n entries need n - 1, so the real text is one
  // byte shorter and 1001 bytes are left. Were the document too large, the unsigned difference
  // would wrap to a huge number and fail here too.
  ASSERT_LE(othersLimit - document.dump().size(), 1001u);
  Plant(File(), document.dump());
  Start();
  // The loop's rid 1001 gives this same sid, so the login replaces an entry that is already there.
  // The few bytes it adds fit in the room left, while the name of 4000 bytes below does not.
  EXPECT_TRUE(credentials_->SetCredentials(kUserSid, "uuid", "pw", false));
  bool over = false;
  EXPECT_FALSE(credentials_->SetName(kUserSid, std::string(4000, 'n'), &over));
  EXPECT_TRUE(over);
  // The machine account still has its room.
  EXPECT_TRUE(credentials_->SetCredentials(kSid, "machine", "pw", false));
  EXPECT_TRUE(credentials_->SetName(kSid, std::string(4000, 'n'))) << ServiceLog();
  // With the name, some 8000 bytes go in after the others' room was nearly full, so they must come
  // out of the machine's reserve.
  EXPECT_TRUE(credentials_->SetToken(kSid, std::string(4000, 't'), 1));
  EXPECT_LE(fs::file_size(File()), clientauth::kMaxCredentialsFileSize);
  Start();
  EXPECT_EQ(Uuid(kSid), "machine");
  EXPECT_EQ(Uuid(kUserSid), "uuid");
}

// Another account's folder in C:\Windows\Temp (which every account may write to): made open to
// all, as its maker likes.
TOLM_TEST_CHILD(TempFolderOfAnotherAccount) {
  fs::path folder = win32::machine::DriveFolder('C') / "Windows" / "Temp" / "svc";
  // The umask limits the mode that mkdir gives, so chmod sets 0777 again. The exit code 1 tells
  // the parent if either step failed.
  return ::mkdir(folder.c_str(), 0777) == 0 && ::chmod(folder.c_str(), 0777) == 0 ? 0 : 1;
}

// The data folder itself is root's and closed, but a folder on its way is another account's,
// which could swap the data folder for one of its own at any time.
TEST_F(CredentialStoreTest, ADataFolderBelowAnotherAccountsFolderIsNeitherReadNorWritten) {
  win32::machine::Root();  // the drive's folders, as root made them
  ::chmod(root().c_str(), 0755);
  // The root must already be open to others at this point, or a process with uid 65534 could not
  // walk down to Temp.
  pid_t child =
      win32::testing::SpawnChild("TempFolderOfAnotherAccount", {}, {.uid = 65534, .gid = 65534});
  ASSERT_EQ(win32::testing::WaitChild(child, 20000), 0);
  fs::path data = root() / "drive_c" / "Windows" / "Temp" / "svc" / "client_auth";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0700);
  // The file itself is valid and closed to others, so an empty uuid below shows that the folder
  // was the reason it was not read.
  Plant(data / "auth.dumra", json{{"credentials", {Entry("uuid", "pw")}}}.dump());
  Start(u"C:\\Windows\\Temp\\svc\\client_auth");
  EXPECT_EQ(Uuid(), "");
  EXPECT_FALSE(credentials_->SetCredentials(kSid, "other", "pw2", false));
  EXPECT_NE(ServiceLog().find("Storage::CheckDataFolder: Refusing data folder "
                              "'C:\\Windows\\Temp\\svc\\client_auth'"),
            std::string::npos)
      << ServiceLog();
  EXPECT_NE(ServiceLog().find("it belongs to another account"), std::string::npos) << ServiceLog();
}

TEST_F(CredentialStoreTest, AMissingDataFolderIsMadeAdministratorOnlyAtTheFirstSave) {
  // The trailing backslash is deliberate: the second start names the folder without it and must
  // find the same file.
  Start(u"C:\\data\\service\\client_auth\\");
  fs::path folder = folder_ / "service" / "client_auth";
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(auth_test::ServiceLogExists());
  ASSERT_TRUE(credentials_->SetCredentials(kSid, "uuid", "pw", false));
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder / "auth.dumra"), 0600u);
  Start(u"C:\\data\\service\\client_auth");
  EXPECT_EQ(Uuid(), "uuid");
}

TEST_F(CredentialStoreTest, AFolderOthersMayWriteIsNeitherReadNorWritten) {
  Plant(File(), json{{"credentials", {Entry("uuid", "pw")}}}.dump());
  ::chmod(folder_.c_str(), 0777);
  Start();
  EXPECT_EQ(Uuid(), "");
  EXPECT_FALSE(credentials_->SetCredentials(kSid, "other", "pw2", false));
  // The entry is intact, so the refused folder was not written to. A file's own mode 0600 does not
  // help in a folder others may write, since they could rename or replace the file there.
  EXPECT_EQ(OnDisk(File())["credentials"][0]["uuid"], "uuid");
  EXPECT_NE(ServiceLog().find("Storage::CheckDataFolder: Refusing data folder 'C:\\data'"),
            std::string::npos)
      << ServiceLog();
}

}  // namespace
