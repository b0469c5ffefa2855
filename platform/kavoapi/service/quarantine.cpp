/*
 * Keeps quarantined files as encrypted copies in a folder, with a row for each item in an SQLite
 * database beside it. An add copies the file, syncs the copy, commits the row and only then
 * removes the original; a restore names a checked plain file at the target before it drops the row
 * and the copy. A kill between two steps therefore leaves the content in at least one place, and
 * the next open sorts out what was left. One mutex guards the connection, the reservations and the
 * claims, but it is let go during the long file work, where claims keep two calls off the same
 * item. Open must succeed before the other calls can do their work.
 */
#include "quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>

#include "kavoapi/kavoapi.h"
#include "quarantine_params.h"

namespace kavo::quarantine {
namespace {

// The first two sizes add up to the 48 bytes stored in a row's key column: 32 of key, then 16 of
// starting counter.
constexpr size_t kKeyBytes = 32;
constexpr size_t kCounterBytes = 16;
constexpr size_t kDigestBytes = 32;
// The size of one read. Transform::Apply passes lengths to OpenSSL as int, so this has to stay
// below INT_MAX.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kMaxInfectionName = 4096;
constexpr auto kLongestHold = std::chrono::minutes(1);

// An owned file descriptor.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  // The source gives up its number, so just one of the two closes it.
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep nothing.
    if (this != &other) {
      Reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // -1 stands for none; 0 is a valid descriptor, hence the >= 0 tests.
  int fd_ = -1;
};

Outcome Failed(uint32_t status, std::string error) { return {status, std::move(error), 0}; }

// Fills the string in a loop, since getrandom may be interrupted or give fewer bytes than asked.
// It throws rather than return weak or short bytes, so callers must release what they hold through
// destructors.
std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  size_t at = 0;
  while (at < count) {
    ssize_t got = ::getrandom(bytes.data() + at, count - at, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("no random bytes");
    at += static_cast<size_t>(got);
  }
  return bytes;
}

// Two lower-case digits a byte, high half first: 0xa7 becomes "a7". The loop takes unsigned char
// because a negative char would index outside the digits.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

// One write may take only part of the data, so it goes on from where the last one ended; false
// means that some part may already be written.
bool WriteAllTo(int fd, const unsigned char* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    ssize_t n = ::write(fd, data + at, size - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Syncing a file does not make its name last. Syncing its folder does, for names added and for
// names removed.
bool SyncFolder(int fd) { return ::fsync(fd) == 0; }

// Opens the folder that holds the last part of the absolute `path`, walking from "/" one part at
// a time without following links; the last part goes to `leaf`. On failure -1 and errno: ENOENT
// for a missing folder, ELOOP or ENOTDIR for a part that is a link or not a folder.
Descriptor OpenParentFolder(const std::string& path, std::string* leaf) {
  if (!IsAcceptablePath(path)) {
    errno = EINVAL;
    return Descriptor();
  }
  // Empty parts and "." are dropped: "/a//b/./c" gives a, b, c, so the folder opened is /a/b and
  // the leaf is "c". A trailing slash adds an empty part, so "/a/" has the leaf "a".
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  // The path "/" has no last part to act on.
  if (parts.empty()) {
    errno = EINVAL;
    return Descriptor();
  }
  *leaf = parts.back();
  parts.pop_back();
  Descriptor folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Each part is opened relative to the folder already held, so renaming a folder higher up cannot
  // turn the walk elsewhere. The old descriptor closes only after the new one has been opened from
  // it.
  for (const std::string& part : parts) {
    if (!folder.valid()) break;
    folder = Descriptor(
        ::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return folder;
}

// Reads the errno left by OpenParentFolder, so it must be called before anything else that may
// change errno.
Outcome FolderFailure(const char* what) {
  if (errno == ENOENT)
    return Failed(NORVKAVO_OPERATION_FAILED, std::string("a folder of ") + what + " is missing");
  if (errno == ELOOP || errno == ENOTDIR)
    return Failed(NORVKAVO_OPERATION_FAILED,
                  std::string("a folder of ") + what + " is a link or not a folder");
  return Failed(NORVKAVO_OPERATION_FAILED,
                std::string("cannot open a folder of ") + what + ": " + std::strerror(errno));
}

// AES-256 in counter mode, the same transform both ways, and SHA-256 beside it.
class Transform {
 public:
  Transform(const std::string& key) : cipher_(EVP_CIPHER_CTX_new()), digest_(EVP_MD_CTX_new()) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
    // The size is tested before the pointers into the key are used, so a row with a key of another
    // length fails here instead of being read past its end. Counter mode turns cipher text back
    // with the same call, so the encrypting init serves both directions.
    ok_ = cipher_ != nullptr && digest_ != nullptr && key.size() == kKeyBytes + kCounterBytes &&
          EVP_EncryptInit_ex(cipher_, EVP_aes_256_ctr(), nullptr, bytes, bytes + kKeyBytes) == 1 &&
          EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr) == 1;
  }
  ~Transform() {
    EVP_CIPHER_CTX_free(cipher_);
    EVP_MD_CTX_free(digest_);
  }
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;

  bool ok() const { return ok_; }
  bool Apply(const unsigned char* in, size_t size, unsigned char* out) {
    int written = 0;
    // ok_ is sticky: after one failed step the later ones do nothing and Digest gives an empty
    // string, so a broken run cannot end with a digest that looks right.
    ok_ = ok_ && EVP_EncryptUpdate(cipher_, out, &written, in, static_cast<int>(size)) == 1 &&
          static_cast<size_t>(written) == size;
    return ok_;
  }
  bool Hash(const unsigned char* data, size_t size) {
    ok_ = ok_ && EVP_DigestUpdate(digest_, data, size) == 1;
    return ok_;
  }
  // Finishes the hash, so it is called once, after the last Hash. An empty result means failure,
  // and callers must test for it or compare it with a full digest.
  std::string Digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(digest_, digest, &length) != 1 || length != kDigestBytes)
      return {};
    return std::string(reinterpret_cast<char*>(digest), length);
  }

 private:
  EVP_CIPHER_CTX* cipher_;
  EVP_MD_CTX* digest_;
  bool ok_ = false;
};

// Reads all of `from`, transforms it into `to` and hashes the plain side (the input when
// `plainIn`, else the output); the number of bytes, or -1.
int64_t Stream(int from, int to, Transform& transform, bool plainIn) {
  // The two buffers are reused for each chunk. Memory use stays the same whatever the size of the
  // file.
  std::vector<unsigned char> in(kChunk);
  std::vector<unsigned char> out(kChunk);
  int64_t total = 0;
  while (true) {
    ssize_t got = ::read(from, in.data(), in.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return total;
    size_t size = static_cast<size_t>(got);
    if (!transform.Apply(in.data(), size, out.data())) return -1;
    // The digest covers the plain bytes in both directions: an add hashes what it reads, a restore
    // hashes what it writes. That makes the two digests comparable.
    if (!transform.Hash(plainIn ? in.data() : out.data(), size)) return -1;
    if (!WriteAllTo(to, out.data(), size)) return -1;
    total += got;
  }
}

// The change time is part of the test because writing, chmod, chown and linking all move it, and a
// program cannot set it back the way it can the modification time.
bool SameState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A prepared statement, finalised when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // A failed prepare leaves a null statement, which ok() reports; finalising null does nothing.
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return statement_; }
  bool ok() const { return statement_ != nullptr; }
  // Parameters count from 1, while the columns read by Int, Text and Blob count from 0.
  void Bind(int at, int64_t value) { sqlite3_bind_int64(statement_, at, value); }
  void Bind(int at, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary string may be bound. The
    // length is passed as well, so the text is not cut at a zero byte.
    sqlite3_bind_text(statement_, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void BindBlob(int at, const std::string& bytes) {
    sqlite3_bind_blob(statement_, at, bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(statement_); }
  int64_t Int(int at) const { return sqlite3_column_int64(statement_, at); }
  // A NULL column, such as the origin of an older row, reads as an empty string. The length is
  // asked for after the text, since fetching the text may convert the value.
  std::string Text(int at) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, at));
    return text == nullptr
               ? std::string()
               : std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement_, at)));
  }
  std::string Blob(int at) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, at));
    return data == nullptr
               ? std::string()
               : std::string(data, static_cast<size_t>(sqlite3_column_bytes(statement_, at)));
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

void AppendNumber(std::string* out, int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, static_cast<size_t>(end - digits));
}

// Reads without a copy. The view belongs to the statement and ends with its next step or its
// finalising, so it must be used before then.
std::string_view ColumnText(sqlite3_stmt* statement, int at) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, at));
  if (text == nullptr) return {};
  return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(statement, at)));
}

// AUTOINCREMENT keeps the number of a deleted item from being given out again, so an old qrid
// cannot come to mean a newer item. Only origin may be NULL, because Open adds that column to
// existing tables whose rows have no value for it.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS items ("
    " qrid INTEGER PRIMARY KEY AUTOINCREMENT,"
    " type INTEGER NOT NULL, itype TEXT NOT NULL, size INTEGER NOT NULL, time INTEGER NOT NULL,"
    " iname TEXT NOT NULL, content TEXT NOT NULL,"
    " uid INTEGER NOT NULL, gid INTEGER NOT NULL, mode INTEGER NOT NULL,"
    " sha256 BLOB NOT NULL, stored TEXT NOT NULL UNIQUE, key BLOB NOT NULL, origin TEXT)";

// What identifies the original file as an add read it: device, inode, size, modification and
// change times. A file at the path with the same state is that file, never one put there since.
std::string OriginOf(const struct stat& st) {
  // The parts are joined with colons, for instance 5:77:12:1700000000:0:1700000000:0 for inode 77
  // on device 5 with 12 bytes. ReconcileLocked compares the whole text with the stored one, so a
  // change to the parts or their order would stop existing rows from matching.
  std::string text;
  for (int64_t part :
       {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
        static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
        static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
        static_cast<int64_t>(st.st_ctim.tv_nsec)}) {
    if (!text.empty()) text += ':';
    AppendNumber(&text, part);
  }
  return text;
}

// The SHA-256 of what `fd` reads from where it is; empty when it cannot be read.
std::string HashOf(int fd) {
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  if (digest == nullptr) return {};
  // Frees the context on the early returns below.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> owner(digest, EVP_MD_CTX_free);
  if (EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) != 1) return {};
  std::vector<unsigned char> buffer(kChunk);
  while (true) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    if (EVP_DigestUpdate(digest, buffer.data(), static_cast<size_t>(got)) != 1) return {};
  }
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest, bytes, &length) != 1 || length != kDigestBytes) return {};
  return std::string(reinterpret_cast<char*>(bytes), length);
}

}  // namespace

// A whole row as FindRow reads it. The digest is that of the plain content, stored is the name of
// the copy inside the quarantine folder, and key holds the cipher key followed by the starting
// counter.
struct Store::Row {
  Item item;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::string sha256;
  std::string stored;
  std::string key;
};

// Second 0 gives "1970-01-01 00:00:00" where local time is UTC. A time that localtime_r cannot
// convert gives an empty text.
std::string LocalTimeText(int64_t seconds) {
  time_t when = static_cast<time_t>(seconds);
  struct tm local {};
  if (::localtime_r(&when, &local) == nullptr) return {};
  char text[64];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, length);
}

namespace {

// Seconds east of UTC in force at that moment, or nothing when the time cannot be converted.
std::optional<long> UtcOffset(int64_t seconds) {
  time_t when = static_cast<time_t>(seconds);
  struct tm local {};
  if (::localtime_r(&when, &local) == nullptr) return std::nullopt;
  return local.tm_gmtoff;
}

// Pads with zeros on the left: 7 at width 2 gives "07". The value must not be negative and the
// width at most 8; digits beyond the width are dropped.
void AppendDigits(std::string* out, int64_t value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out->append(digits, static_cast<size_t>(width));
}

}  // namespace

// Gives the same text as LocalTimeText but asks the library for the offset only twice per UTC day,
// remembering it in days_. A listing with many items from the same days then does plain arithmetic
// for most of its work.
void LocalTimes::Append(std::string* out, int64_t seconds) {
  constexpr int64_t kDay = 86400;
  // Beyond four-digit years the library's own conversion is asked.
  if (seconds < -62135596800 + 2 * kDay || seconds > 253402300799 - 2 * kDay) {
    out->append(LocalTimeText(seconds));
    return;
  }
  // Rounds down for times before 1970 too, where plain division would round towards zero: -1 gives
  // -((1 + 86399) / 86400) = -1, the day before day 0.
  int64_t day = seconds >= 0 ? seconds / kDay : -((-seconds + kDay - 1) / kDay);
  std::optional<long> offset;
  bool found = false;
  for (const auto& [known, knownOffset] : days_)
    if (known == day) {
      offset = knownOffset;
      found = true;
      break;
    }
  if (!found) {
    // The offset is kept for the day only when its first and last second agree. A day on which the
    // clocks change is remembered without an offset, and its times go through LocalTimeText one by
    // one.
    std::optional<long> first = UtcOffset(day * kDay);
    std::optional<long> last = UtcOffset(day * kDay + kDay - 1);
    if (first && last && *first == *last) offset = first;
    // At most 64 days are kept; the one added first makes room.
    if (days_.size() >= 64) days_.erase(days_.begin());
    days_.emplace_back(day, offset);
  }
  if (!offset) {
    out->append(LocalTimeText(seconds));
    return;
  }
  // The civil date of the shifted time (days since 1970-01-01 to year, month, day).
  int64_t local = seconds + *offset;
  // Rounded down as above, so secondOfDay lies between 0 and 86399 for negative times as well.
  int64_t days = local >= 0 ? local / kDay : -((-local + kDay - 1) / kDay);
  int64_t secondOfDay = local - days * kDay;
  // Counts from 1 March of year 0 instead, so that a leap day falls at the end of a year. The
  // arithmetic then goes by spans of 400 years, which have 146097 days. For 2000-02-29, days is
  // 11016; it becomes 730484, which is era 4 and dayOfEra 146096, giving yearOfEra 399 and year
  // 1999.
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t year = yearOfEra + era * 400;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March as 0. In the example dayOfYear is 365, so shifted is 1827 / 153 = 11,
  // the day is 365 - 337 + 1 = 29 and the month is 11 - 9 = 2.
  int64_t shifted = (5 * dayOfYear + 2) / 153;
  int64_t dayOfMonth = dayOfYear - (153 * shifted + 2) / 5 + 1;
  int64_t month = shifted < 10 ? shifted + 3 : shifted - 9;
  // January and February belong to the year that began the March before, so the example's 1999
  // becomes 2000.
  if (month <= 2) ++year;
  AppendDigits(out, year, 4);
  out->push_back('-');
  AppendDigits(out, month, 2);
  out->push_back('-');
  AppendDigits(out, dayOfMonth, 2);
  out->push_back(' ');
  AppendDigits(out, secondOfDay / 3600, 2);
  out->push_back(':');
  AppendDigits(out, secondOfDay / 60 % 60, 2);
  out->push_back(':');
  AppendDigits(out, secondOfDay % 60, 2);
}

// Only records the paths; the disk is first touched in Open. The two later paths are built from
// the member engineFolder_, as the parameter has been moved from, so that member must be declared
// before them.
Store::Store(std::filesystem::path engineFolder, std::function<Bounds()> bounds)
    : engineFolder_(std::move(engineFolder)),
      folder_(engineFolder_ / "quarantine"),
      databasePath_(engineFolder_ / "quarantine.db"),
      bounds_(std::move(bounds)) {}

Store::~Store() {
  std::lock_guard lock(mutex_);
  if (db_ != nullptr) sqlite3_close_v2(db_);
  if (folderFd_ >= 0) ::close(folderFd_);
}

// For statements without results. The connection must be open and mutex_ held by the caller.
bool Store::Execute(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Store::Open(std::string* error) {
  std::lock_guard lock(mutex_);
  // A second call on an open store changes nothing.
  if (db_ != nullptr) return true;
  // Undoes a partial open so that Open can be tried again. The message is built before the call,
  // so it can still quote the connection's last error. sqlite3_close_v2 is used because a
  // statement may still be alive in the caller's block; the connection then goes with that
  // statement.
  auto fail = [&](const std::string& why) {
    *error = why;
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
    if (folderFd_ >= 0) ::close(folderFd_);
    folderFd_ = -1;
    return false;
  };
  // The folder and the database are root's alone, and neither may be a link.
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create " + folder_.string() + ": " + std::strerror(errno));
  // The checks below go through this descriptor, not the path, so they hold for the very folder
  // that the store goes on to use.
  folderFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (folderFd_ < 0 || ::fstat(folderFd_, &st) != 0 || st.st_uid != ::geteuid())
    return fail("refusing " + folder_.string() + ": not a folder of this account");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(folderFd_, 0700) != 0)
    return fail("cannot set the mode of " + folder_.string());
  {
    // Created here because SQLite is opened below without its create flag, and so that the file
    // has mode 0600 from the start. The block closes the descriptor before SQLite opens the file:
    // closing a descriptor of a file drops the process's POSIX locks on it, SQLite's included.
    Descriptor file(::open(databasePath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      return fail("refusing " + databasePath_.string() + ": not a file of this account");
    if ((st.st_mode & 07777) != 0600 && ::fchmod(file.get(), 0600) != 0)
      return fail("cannot set the mode of " + databasePath_.string());
  }
  // NOMUTEX leaves out SQLite's own lock on the connection, so db_ may be used only while mutex_
  // is held.
  if (sqlite3_open_v2(databasePath_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return fail("cannot open " + databasePath_.string());
  sqlite3_busy_timeout(db_, 5000);
  // A committed row lasts through a kill and a power cut.
  if (!Execute("PRAGMA journal_mode=WAL") || !Execute("PRAGMA synchronous=FULL") ||
      !Execute(kSchema))
    return fail(databasePath_.string() + " is unreadable: " + sqlite3_errmsg(db_));
  // Stores made before the rows named their originals get the column, empty for their rows.
  {
    bool hasOrigin = false;
    Statement columns(db_, "PRAGMA table_info(items)");
    // Column 1 of a table_info row is the column's name.
    while (columns.ok() && columns.Step() == SQLITE_ROW)
      if (columns.Text(1) == "origin") hasOrigin = true;
    if (!hasOrigin && !Execute("ALTER TABLE items ADD COLUMN origin TEXT"))
      return fail(databasePath_.string() + " cannot be updated: " + sqlite3_errmsg(db_));
  }

  // Copies whose rows were never committed (an add that was killed) are removed.
  std::set<std::string> stored;
  {
    Statement select(db_, "SELECT stored FROM items");
    if (!select.ok()) return fail("cannot read " + databasePath_.string());
    while (select.Step() == SQLITE_ROW) stored.insert(select.Text(0));
  }
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate keeps
  // folderFd_ open for the rest of the store's life.
  int listFd = ::dup(folderFd_);
  DIR* listing = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (listing == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return fail("cannot list " + folder_.string());
  }
  // Names are collected first, so that the folder does not change while it is being read. A copy
  // still being made cannot be among them, since Add refuses until db_ is set.
  std::vector<std::string> strays;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && stored.count(name) == 0) strays.push_back(name);
  }
  ::closedir(listing);
  // Unlinking a folder fails with EISDIR on Linux; a second try removes it if it is empty. What
  // cannot be removed is left and does not fail the open.
  for (const std::string& name : strays)
    if (::unlinkat(folderFd_, name.c_str(), 0) != 0 && errno == EISDIR)
      ::unlinkat(folderFd_, name.c_str(), AT_REMOVEDIR);
  if (!strays.empty()) SyncFolder(folderFd_);
  ReconcileLocked();
  return true;
}

// Decrypts the copy in memory and compares the digest; the plain bytes are not written anywhere.
// The size is compared first, which spares reading a copy that cannot match.
bool Store::StoredCopyHolds(const std::string& stored, const std::string& key,
                            const std::string& sha256, int64_t size) {
  Descriptor copy(::openat(folderFd_, stored.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!copy.valid() || ::fstat(copy.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size)
    return false;
  Transform transform(key);
  if (!transform.ok()) return false;
  std::vector<unsigned char> in(kChunk);
  std::vector<unsigned char> out(kChunk);
  int64_t total = 0;
  while (true) {
    ssize_t got = ::read(copy.get(), in.data(), in.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    const size_t count = static_cast<size_t>(got);
    if (!transform.Apply(in.data(), count, out.data()) || !transform.Hash(out.data(), count))
      return false;
    total += got;
  }
  return total == size && transform.Digest() == sha256;
}

// Items that a kill or a failed write left half done, judged by the file at their path:
//   - none there, or one that is not a regular file or has other content: the item stays (a
//     file of other content is the user's and is never touched; the item is only reported);
//   - the very file an add read (same device, inode, size and times), with the item's content:
//     the add was killed before it removed the original; with a stored copy that gives the
//     same content back, the original goes now, as the add would have removed it;
//   - another file with the item's content (a restore that named its file but did not remove
//     the item, or a copy put back by hand): the item is what is at the path, and it goes.
void Store::ReconcileLocked() {
  // The fields are filled by position, so their order must agree with the list given to push_back,
  // where size comes last although it is column 2.
  struct Half {
    int64_t qrid;
    std::string content, sha256, stored, key, origin;
    int64_t size;
  };
  // Rows are read in full before the work starts, so no select is open on the table while items
  // are deleted from it.
  std::vector<Half> items;
  {
    Statement select(db_, "SELECT qrid, content, size, sha256, stored, key, origin FROM items");
    if (!select.ok()) return;
    while (select.Step() == SQLITE_ROW)
      items.push_back({select.Int(0), select.Text(1), select.Blob(3), select.Text(4),
                       select.Blob(5), select.Text(6), select.Int(2)});
  }
  bool removedCopies = false;
  for (const Half& item : items) {
    std::string leaf;
    Descriptor parent = OpenParentFolder(item.content, &leaf);
    if (!parent.valid()) continue;
    struct stat at {};
    if (::fstatat(parent.get(), leaf.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto report = [&](const char* what) {
      std::fprintf(stderr, "kavoengine: quarantine item %lld: %s (%s)\n",
                   static_cast<long long>(item.qrid), what, item.content.c_str());
    };
    // A different type or size settles the matter without reading the file.
    if (!S_ISREG(at.st_mode) || at.st_size != item.size) {
      report("another file is at its path; both are kept");
      continue;
    }
    // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place since the look
    // above; the comparison of states then rejects it.
    Descriptor file(::openat(parent.get(), leaf.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !SameState(at, opened)) continue;
    if (HashOf(file.get()) != item.sha256) {
      report("another file is at its path; both are kept");
      continue;
    }
    // A file written to during the hashing is left for another open, because the digest may
    // describe content it no longer has.
    struct stat again {};
    if (::fstat(file.get(), &again) != 0 || !SameState(at, again)) continue;
    // An item without an origin goes on to the last case, where matching content at the path is
    // enough for the item to go.
    if (!item.origin.empty() && item.origin == OriginOf(at)) {
      // The add's own original: it goes only when the quarantine can give its content back.
      if (!StoredCopyHolds(item.stored, item.key, item.sha256, item.size)) {
        report(
            "its add did not remove the original, and the stored copy does not hold it; "
            "both are kept");
        continue;
      }
      // Unlinking goes by name, not by the open descriptor, so the name is looked up once more
      // right before it.
      struct stat now {};
      if (::fstatat(parent.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
          !SameState(at, now) || ::unlinkat(parent.get(), leaf.c_str(), 0) != 0) {
        report("its add did not remove the original, which cannot be removed now; both are kept");
        continue;
      }
      SyncFolder(parent.get());
      report("the original its add left in place was removed");
      continue;
    }
    // The row goes before the copy. The other way round, a kill in between would leave an item
    // with nothing to restore.
    Statement remove(db_, "DELETE FROM items WHERE qrid = ?");
    remove.Bind(1, item.qrid);
    if (!remove.ok() || remove.Step() != SQLITE_DONE) continue;
    // A kill before the copy goes leaves it without a row, and the next open removes it.
    ::unlinkat(folderFd_, item.stored.c_str(), 0);
    removedCopies = true;
    report("its content is back at its path; the item was removed");
  }
  if (removedCopies) SyncFolder(folderFd_);
}

// Pauses the calling operation at the given point for kLongestHold. The predicate is constantly
// false, so a wake-up does not end the wait early. mutex_ is free during the wait, so Held can
// report the point and other calls go on.
void Store::Hold(HoldPoint point) {
  std::unique_lock lock(mutex_);
  held_ = point;
  released_.wait_for(lock, kLongestHold, [] { return false; });
  held_ = HoldPoint::kNone;
}

// Applies to one restore: the next one to find its row takes the value and sets it back to kNone.
void Store::HoldNextRestore(HoldPoint point) {
  std::lock_guard lock(mutex_);
  nextRestoreHold_ = point;
}

HoldPoint Store::Held() {
  std::lock_guard lock(mutex_);
  return held_;
}

// Returns the new qrid, or a failure that leaves the original where it was. The steps run in the
// order copy, sync, row, removal, and the guards below undo the earlier ones when a later one
// fails.
Outcome Store::Add(const std::string& path, const std::string& infectionName,
                   const std::string& infectionType, std::optional<int64_t> time, HoldPoint hold) {
  // spyware and riskware share type 3, so the word itself is stored too, as itype, to tell them
  // apart.
  int type = 0;
  if (infectionType == "virus")
    type = 1;
  else if (infectionType == "spyware" || infectionType == "riskware")
    type = 3;
  else
    return Failed(NORVKAVO_WRONG_PARAMS, "unknown infection type");
  if (infectionName.size() > kMaxInfectionName)
    return Failed(NORVKAVO_WRONG_PARAMS, "infection name too long");
  if (!IsAcceptablePath(path)) return Failed(NORVKAVO_WRONG_PARAMS, "not an absolute path");
  {
    // Held only for the check. The copying below can take long and runs without the lock.
    std::lock_guard lock(mutex_);
    if (db_ == nullptr) return Failed(NORVKAVO_OPERATION_FAILED, "the quarantine is not open");
  }

  std::string leaf;
  Descriptor parent = OpenParentFolder(path, &leaf);
  if (!parent.valid()) {
    if (errno == ENOENT) return Failed(NORVKAVO_NO_OBJECT, "no such file");
    return FolderFailure("the path");
  }
  // O_NONBLOCK lets the open of a pipe return at once instead of waiting for a writer; the type
  // check then refuses it.
  Descriptor source(::openat(parent.get(), leaf.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!source.valid()) {
    if (errno == ENOENT) return Failed(NORVKAVO_NO_OBJECT, "no such file");
    if (errno == ELOOP) return Failed(NORVKAVO_OPERATION_FAILED, "the path names a link");
    return Failed(NORVKAVO_OPERATION_FAILED,
                  std::string("cannot open the file: ") + std::strerror(errno));
  }
  struct stat before {};
  if (::fstat(source.get(), &before) != 0 || !S_ISREG(before.st_mode))
    return Failed(NORVKAVO_OPERATION_FAILED, "not a regular file");
  uint64_t size = static_cast<uint64_t>(before.st_size);

  // Room is reserved before the copy, so that adds at the same time cannot pass the bounds.
  Bounds bounds = bounds_ ? bounds_() : Bounds{};
  {
    std::lock_guard lock(mutex_);
    Statement totals(db_, "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM items");
    if (!totals.ok() || totals.Step() != SQLITE_ROW)
      return Failed(NORVKAVO_OPERATION_FAILED, "cannot read the quarantine");
    // Counts committed items and adds under way. From its commit until its return an add counts in
    // both, which can refuse another add too early but cannot let one pass the bounds.
    uint64_t items = static_cast<uint64_t>(totals.Int(0)) + reservedItems_;
    uint64_t bytes = static_cast<uint64_t>(totals.Int(1)) + reservedBytes_;
    // Testing size against maxBytes first keeps the subtraction from wrapping. With a limit of 100
    // and 70 held, 30 more bytes fit, as 70 > 70 is false, while 31 do not, as 70 > 69.
    if (items + 1 > bounds.maxItems || size > bounds.maxBytes || bytes > bounds.maxBytes - size)
      return Failed(NORVKAVO_OPERATION_FAILED, "the quarantine is full");
    reservedItems_ += 1;
    reservedBytes_ += size;
  }
  // Gives the room back on every way out, exceptions included. The destructor takes mutex_, so it
  // must not run while this function holds it; the locks below sit in inner blocks that end first.
  struct Reservation {
    Store& store;
    uint64_t size;
    ~Reservation() {
      std::lock_guard lock(store.mutex_);
      store.reservedItems_ -= 1;
      store.reservedBytes_ -= size;
    }
  } reservation{*this, size};

  // The key and counter are new for each item, because counter mode with the same pair twice would
  // give away how two contents differ. The 16 random bytes make a name of 32 digits that says
  // nothing about the original.
  std::string key = RandomBytes(kKeyBytes + kCounterBytes);
  std::string stored = Hex(RandomBytes(16));
  Descriptor copy(::openat(folderFd_, stored.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy.valid()) return Failed(NORVKAVO_OPERATION_FAILED, "cannot create the stored file");
  bool keep = false;
  // Refers to keep rather than copying it, so the value at the time of return decides whether the
  // stored file stays.
  struct CopyGuard {
    int folder;
    const std::string& name;
    const bool& keep;
    ~CopyGuard() {
      if (!keep) {
        ::unlinkat(folder, name.c_str(), 0);
        ::fsync(folder);
      }
    }
  } copyGuard{folderFd_, stored, keep};

  Transform transform(key);
  if (!transform.ok()) return Failed(NORVKAVO_OPERATION_FAILED, "cannot set up the transform");
  int64_t copied = Stream(source.get(), copy.get(), transform, true);
  std::string digest = transform.Digest();
  struct stat after {};
  // Both are tested: a failed read or write shows only in copied, a failed finish of the hash only
  // in the digest.
  if (copied < 0 || digest.empty())
    return Failed(NORVKAVO_OPERATION_FAILED, "cannot copy the file into the quarantine");
  // Catches a file written to during the copy, whose stored content could be a mix of old and new.
  if (::fstat(source.get(), &after) != 0 || !SameState(before, after) ||
      static_cast<uint64_t>(copied) != size)
    return Failed(NORVKAVO_OPERATION_FAILED, "the file changed while it was read");
  // Must come before the insert: a committed row may then rely on its copy being on disk, even
  // after a power cut.
  if (::fsync(copy.get()) != 0 || !SyncFolder(folderFd_))
    return Failed(NORVKAVO_OPERATION_FAILED, "cannot sync the stored file");
  copy.Reset();
  // At this point the copy has no row, so a kill here leaves a stray that the next Open removes.
  if (hold == HoldPoint::kCopied) Hold(hold);

  int64_t when = time.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
  int64_t qrid = 0;
  {
    std::lock_guard lock(mutex_);
    Statement insert(
        db_,
        "INSERT INTO items (type, itype, size, time, iname, content, uid, gid, mode,"
        " sha256, stored, key, origin) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert.ok()) return Failed(NORVKAVO_OPERATION_FAILED, "cannot write the quarantine");
    insert.Bind(1, type);
    insert.Bind(2, infectionType);
    insert.Bind(3, static_cast<int64_t>(size));
    insert.Bind(4, when);
    insert.Bind(5, infectionName);
    insert.Bind(6, path);
    insert.Bind(7, static_cast<int64_t>(before.st_uid));
    insert.Bind(8, static_cast<int64_t>(before.st_gid));
    insert.Bind(9, static_cast<int64_t>(before.st_mode & 07777));
    insert.BindBlob(10, digest);
    insert.Bind(11, stored);
    insert.BindBlob(12, key);
    insert.Bind(13, OriginOf(before));
    if (insert.Step() != SQLITE_DONE)
      return Failed(NORVKAVO_OPERATION_FAILED, "cannot write the quarantine");
    // The number belongs to the connection's latest insert, so it is read under the same lock,
    // before another add can insert.
    qrid = sqlite3_last_insert_rowid(db_);
    // From here the copy belongs to the row, and the guard must leave it alone.
    keep = true;
  }
  // Now the row and the original both exist; after a kill here ReconcileLocked knows the file by
  // its origin.
  if (hold == HoldPoint::kCommitted) Hold(hold);

  // The original goes only when its entry still names the file that was copied, unchanged.
  struct stat now {};
  // The descriptor shows whether the copied file has changed, and the name shows whether the path
  // still leads to it. Either alone would miss a write or a replacement.
  bool same = ::fstatat(parent.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
              ::fstat(source.get(), &after) == 0 && SameState(before, after) &&
              SameState(before, now);
  if (same && ::unlinkat(parent.get(), leaf.c_str(), 0) == 0) {
    SyncFolder(parent.get());
    // Called without mutex_ held, so the callback may use the store.
    if (changed_) changed_();
    return {NORVKAVO_OK, {}, qrid};
  }
  // Reads the errno of the failed unlink, so it comes before the database is used again.
  std::string why = same ? std::string("cannot remove the file: ") + std::strerror(errno)
                         : "the file changed while it was quarantined";
  {
    // Takes the item back. Once the row is gone, clearing keep lets the guard remove the copy as
    // well.
    std::lock_guard lock(mutex_);
    Statement remove(db_, "DELETE FROM items WHERE qrid = ?");
    remove.Bind(1, qrid);
    // When even this fails the item stays in the quarantine beside the file: nothing is lost.
    if (remove.ok() && remove.Step() == SQLITE_DONE) keep = false;
  }
  return Failed(NORVKAVO_OPERATION_FAILED, why);
}

// In the order of adding, since numbers only grow. A store that is not open gives an empty list,
// the same as one without items; AppendList tells the two apart.
std::vector<Item> Store::List() {
  std::vector<Item> items;
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return items;
  Statement select(db_,
                   "SELECT qrid, type, itype, size, time, iname, content FROM items ORDER BY qrid");
  if (!select.ok()) return items;
  while (select.Step() == SQLITE_ROW) {
    Item item;
    item.qrid = select.Int(0);
    item.type = static_cast<int>(select.Int(1));
    item.itype = select.Text(2);
    item.size = select.Int(3);
    item.time = select.Int(4);
    item.iname = select.Text(5);
    item.content = select.Text(6);
    items.push_back(std::move(item));
  }
  return items;
}

// Adds the JSON array to what the text already holds, writing it straight from the rows without
// building a JSON tree. On failure the text is cut back to its former length. shownPath, when
// given, turns the stored path into the one to show, and it runs while mutex_ is held.
bool Store::AppendList(std::string* out,
                       const std::function<std::string(std::string_view)>& shownPath) {
  std::string& text = *out;
  size_t opening = text.size();
  text += '[';
  LocalTimes times;
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) {
    text.resize(opening);
    return false;
  }
  {
    // Room for the usual item up front spares most of the copies of a growing text.
    Statement count(db_, "SELECT COUNT(*) FROM items");
    // An estimate of 192 bytes an item plus the brackets: 10 items reserve 1922 more bytes. A
    // longer list still grows as needed.
    if (count.ok() && count.Step() == SQLITE_ROW)
      text.reserve(text.size() + static_cast<size_t>(count.Int(0)) * 192 + 2);
    Statement select(
        db_, "SELECT qrid, type, itype, size, time, iname, content FROM items ORDER BY qrid");
    // Starts as an error, so a statement that could not be prepared fails the test after the loop
    // just as a broken read does.
    int step = SQLITE_ERROR;
    while (select.ok() && (step = select.Step()) == SQLITE_ROW) {
      // More than the opening bracket has been written, so this is not the first item.
      if (text.size() > opening + 1) text += ',';
      text += "{\"qrid\":";
      AppendNumber(&text, select.Int(0));
      text += ",\"type\":";
      AppendNumber(&text, select.Int(1));
      text += ",\"itype\":";
      AppendJsonString(&text, ColumnText(select.get(), 2));
      text += ",\"size\":";
      AppendNumber(&text, select.Int(3));
      text += ",\"time\":\"";
      // The time is put between quotes without escaping, as it holds only digits and separators.
      times.Append(&text, select.Int(4));
      text += "\",\"iname\":";
      AppendJsonString(&text, ColumnText(select.get(), 5));
      text += ",\"content\":[";
      if (shownPath)
        AppendJsonString(&text, shownPath(ColumnText(select.get(), 6)));
      else
        AppendJsonString(&text, ColumnText(select.get(), 6));
      text += "]}";
    }
    if (step != SQLITE_DONE) {
      text.resize(opening);
      return false;
    }
  }
  text += ']';
  return true;
}

std::optional<nlohmann::json> Store::ListJson() {
  std::string text;
  if (!AppendList(&text)) return std::nullopt;
  // Parses without exceptions; text that is not valid JSON gives a discarded value instead.
  // Nothing at all is returned when the list could not be read.
  return nlohmann::json::parse(text, nullptr, false);
}

// Nothing for an unknown item and for a store that is not open. A row found means that db_ is set,
// which Delete and Restore rely on when they use it later.
std::optional<Store::Row> Store::FindRow(int64_t qrid) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return std::nullopt;
  Statement select(db_,
                   "SELECT qrid, type, itype, size, time, iname, content, uid, gid, mode, sha256,"
                   " stored, key FROM items WHERE qrid = ?");
  if (!select.ok()) return std::nullopt;
  select.Bind(1, qrid);
  if (select.Step() != SQLITE_ROW) return std::nullopt;
  Row row;
  row.item.qrid = select.Int(0);
  row.item.type = static_cast<int>(select.Int(1));
  row.item.itype = select.Text(2);
  row.item.size = select.Int(3);
  row.item.time = select.Int(4);
  row.item.iname = select.Text(5);
  row.item.content = select.Text(6);
  row.uid = static_cast<uid_t>(select.Int(7));
  row.gid = static_cast<gid_t>(select.Int(8));
  row.mode = static_cast<mode_t>(select.Int(9) & 07777);
  row.sha256 = select.Blob(10);
  row.stored = select.Text(11);
  row.key = select.Blob(12);
  return row;
}

// Marks an item as being worked on, false when it already is. The claim spans the file work that
// runs without mutex_, so that a delete cannot remove the copy a restore is reading.
bool Store::Claim(int64_t qrid) {
  std::lock_guard lock(mutex_);
  return busy_.insert(qrid).second;
}

void Store::Release(int64_t qrid) {
  std::lock_guard lock(mutex_);
  busy_.erase(qrid);
}

Outcome Store::Delete(int64_t qrid) {
  if (!Claim(qrid))
    return Failed(NORVKAVO_OPERATION_FAILED, "the item is being restored or deleted");
  // Serves only to call Release on the way out; the store itself is not deleted. It is set up
  // after Claim has succeeded, since otherwise a refused call would end the claim of the one at
  // work.
  std::unique_ptr<Store, std::function<void(Store*)>> release(
      this, [qrid](Store* store) { store->Release(qrid); });
  std::optional<Row> row = FindRow(qrid);
  if (!row) return Failed(NORVKAVO_NO_OBJECT, "no such item");
  {
    std::lock_guard lock(mutex_);
    // Row before copy, as in ReconcileLocked, so that no item is listed without its content.
    Statement remove(db_, "DELETE FROM items WHERE qrid = ?");
    remove.Bind(1, qrid);
    if (!remove.ok() || remove.Step() != SQLITE_DONE)
      return Failed(NORVKAVO_OPERATION_FAILED, "cannot write the quarantine");
  }
  // A stored file left by a kill here has no row and goes when the store opens next.
  ::unlinkat(folderFd_, row->stored.c_str(), 0);
  SyncFolder(folderFd_);
  if (changed_) changed_();
  return {};
}

// Restores to the given path, or to the original one when there is none. The item is removed only
// after the file stands complete under its name; a failure before that leaves the item as it was.
Outcome Store::Restore(int64_t qrid, const std::optional<std::string>& to) {
  if (!Claim(qrid))
    return Failed(NORVKAVO_OPERATION_FAILED, "the item is being restored or deleted");
  std::unique_ptr<Store, std::function<void(Store*)>> release(
      this, [qrid](Store* store) { store->Release(qrid); });
  std::optional<Row> row = FindRow(qrid);
  if (!row) return Failed(NORVKAVO_NO_OBJECT, "no such item");
  HoldPoint hold;
  {
    std::lock_guard lock(mutex_);
    // Taken and cleared in one step under the lock, even if this restore fails later.
    hold = std::exchange(nextRestoreHold_, HoldPoint::kNone);
  }
  const std::string& target = to ? *to : row->item.content;
  if (!IsAcceptablePath(target)) return Failed(NORVKAVO_WRONG_PARAMS, "not an absolute path");

  std::string leaf;
  Descriptor parent = OpenParentFolder(target, &leaf);
  if (!parent.valid()) return FolderFailure("the path");
  // A file put into the quarantine's own folder would be taken for a stray copy and removed.
  struct stat parentState {};
  struct stat ownState {};
  // Compares device and inode, so the folder is recognised however its path is written.
  if (::fstat(parent.get(), &parentState) != 0 || ::fstat(folderFd_, &ownState) != 0 ||
      (parentState.st_dev == ownState.st_dev && parentState.st_ino == ownState.st_ino))
    return Failed(NORVKAVO_OPERATION_FAILED, "not a folder to restore into");
  struct stat existing {};
  // Only a clear ENOENT goes on. This spares the work when the path is taken, but the link further
  // down is what decides, as a file may appear in between.
  if (::fstatat(parent.get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return Failed(NORVKAVO_OPERATION_FAILED, "a file is already at the path");

  Descriptor stored(::openat(folderFd_, row->stored.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!stored.valid() || ::fstat(stored.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Failed(NORVKAVO_OPERATION_FAILED, "the stored file is missing");
  if (st.st_size != row->item.size)
    return Failed(NORVKAVO_OPERATION_FAILED, "the stored file is damaged");

  // An unnamed file in the target folder, named only once it is whole: a kill leaves nothing.
  // Where the file system has no unnamed files, a hidden name of our own stands in.
  std::string temporary;
  Descriptor out(::openat(parent.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!out.valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    temporary = ".kavo-restore-" + Hex(RandomBytes(8));
    out = Descriptor(::openat(parent.get(), temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!out.valid())
    return Failed(NORVKAVO_OPERATION_FAILED,
                  std::string("cannot create the file: ") + std::strerror(errno));
  // Refers to the string itself: it stays empty for an unnamed file, and clearing it after the
  // link leaves the guard with nothing to remove.
  struct TemporaryGuard {
    int folder;
    const std::string& name;
    ~TemporaryGuard() {
      if (!name.empty()) ::unlinkat(folder, name.c_str(), 0);
    }
  } temporaryGuard{parent.get(), temporary};

  Transform transform(row->key);
  if (!transform.ok()) return Failed(NORVKAVO_OPERATION_FAILED, "cannot set up the transform");
  int64_t written = Stream(stored.get(), out.get(), transform, false);
  if (written < 0) return Failed(NORVKAVO_OPERATION_FAILED, "cannot write the file");
  // Checked while the file has no name at the target, so damaged content does not show up there.
  if (written != row->item.size || transform.Digest() != row->sha256)
    return Failed(NORVKAVO_OPERATION_FAILED, "the stored file is damaged: its checksum differs");
  // The owner is set first, because chown can clear the setuid and setgid bits that the mode then
  // puts back. Until here the file is closed to others by its mode of 0600.
  if (::fchown(out.get(), row->uid, row->gid) != 0 || ::fchmod(out.get(), row->mode) != 0)
    return Failed(NORVKAVO_OPERATION_FAILED, "cannot set the owner and mode of the file");
  // The content must be on disk before the name, or a power cut could leave the name on an
  // incomplete file.
  if (::fsync(out.get()) != 0) return Failed(NORVKAVO_OPERATION_FAILED, "cannot sync the file");
  if (hold == HoldPoint::kWritten) Hold(hold);

  // A link never replaces an entry, so a file that appeared meanwhile is kept.
  int linked;
  if (temporary.empty()) {
    // Linking a descriptor by an empty path needs a capability the process may lack, so the way
    // through /proc is tried next. A name already taken is final and is not tried again.
    linked = ::linkat(out.get(), "", parent.get(), leaf.c_str(), AT_EMPTY_PATH);
    if (linked != 0 && errno != EEXIST) {
      std::string self = "/proc/self/fd/" + std::to_string(out.get());
      linked = ::linkat(AT_FDCWD, self.c_str(), parent.get(), leaf.c_str(), AT_SYMLINK_FOLLOW);
    }
  } else {
    // Gives the file a second name; the temporary one is removed below.
    linked = ::linkat(parent.get(), temporary.c_str(), parent.get(), leaf.c_str(), 0);
  }
  if (linked != 0) {
    if (errno == EEXIST) return Failed(NORVKAVO_OPERATION_FAILED, "a file is already at the path");
    return Failed(NORVKAVO_OPERATION_FAILED,
                  std::string("cannot name the file: ") + std::strerror(errno));
  }
  if (!temporary.empty()) {
    ::unlinkat(parent.get(), temporary.c_str(), 0);
    temporary.clear();
  }
  // On failure the file stays and so does the item. If the file is at the item's own path, the
  // next Open finds its content there and removes the item; one restored elsewhere is not looked
  // for.
  if (!SyncFolder(parent.get())) return Failed(NORVKAVO_OPERATION_FAILED, "cannot sync the folder");
  if (hold == HoldPoint::kLinked) Hold(hold);

  // The file is complete and lasting: the item may go. A kill before this leaves it in both.
  {
    std::lock_guard lock(mutex_);
    Statement remove(db_, "DELETE FROM items WHERE qrid = ?");
    remove.Bind(1, qrid);
    // The restored file is kept even though this is reported as a failure, and the item can still
    // be deleted.
    if (!remove.ok() || remove.Step() != SQLITE_DONE)
      return Failed(NORVKAVO_OPERATION_FAILED, "restored, but the item could not be removed");
  }
  ::unlinkat(folderFd_, row->stored.c_str(), 0);
  SyncFolder(folderFd_);
  // Runs without mutex_, but the claim on the item lasts until the return, so a delete or restore
  // of this item from the callback is refused.
  if (changed_) changed_();
  return {};
}

}  // namespace kavo::quarantine
