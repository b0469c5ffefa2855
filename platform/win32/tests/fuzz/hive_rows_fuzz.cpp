// Fuzz target of what the registry reads from a hive database: the rows of one key's values and
// subkeys, as any writer of the file may have left them (a value's type that its data does not
// fit, names of any bytes, subkeys whose rows do not agree), read back through the registry calls
// that programs use. The hive is the machine hive of a throw-away machine root, which root keeps
// (run as another account, the target has no hive it may write and plants nothing); each input
// replaces the key's rows directly in the database, then every call must answer without a crash
// and within its buffer.
//
// The input is a list of rows: a flag byte (bit 0: a subkey, else a value), a type (u32, little
// endian), a name's length (u8) and a data length (u16), then the name and the data; the first 32
// rows are planted.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_machine_root.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace {

constexpr char16_t kKey[] = u"SOFTWARE\\TolmFuzz";

sqlite3* g_db = nullptr;
int64_t g_key = 0;
std::string g_path;  // the key's path as the hive keeps it
uint64_t* g_generation = nullptr;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Exec(const char* sql) {
  return sqlite3_exec(g_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void ReadBack() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  DWORD subKeys = 0, maxSubKey = 0, values = 0, maxName = 0, maxData = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values, &maxName,
                   &maxData, nullptr, nullptr);
  for (DWORD i = 0; i < 40; ++i) {
    char16_t name[300];
    DWORD nameChars = 300;
    DWORD type = 0;
    BYTE data[1024];
    DWORD dataSize = sizeof data;
    LSTATUS rc = RegEnumValueW(key, i, name, &nameChars, nullptr, &type, data, &dataSize);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) continue;
    if (rc == ERROR_SUCCESS) Check(dataSize <= sizeof data && nameChars < 300);
    if (rc != ERROR_SUCCESS) continue;
    // The typed reads a program makes of the same value (a type asked of each value in turn),
    // into a small buffer and a fitting one.
    constexpr DWORD kAsked[] = {RRF_RT_REG_SZ,
                                RRF_RT_REG_DWORD,
                                RRF_RT_REG_QWORD,
                                RRF_RT_REG_MULTI_SZ,
                                RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                                RRF_RT_REG_EXPAND_SZ};
    for (DWORD flags : {static_cast<DWORD>(RRF_RT_ANY), kAsked[i % std::size(kAsked)]}) {
      BYTE small[6];
      DWORD smallSize = sizeof small;
      RegGetValueW(key, nullptr, name, flags, nullptr, small, &smallSize);
      BYTE big[2048];
      DWORD bigSize = sizeof big;
      if (RegGetValueW(key, nullptr, name, flags, nullptr, big, &bigSize) == ERROR_SUCCESS)
        Check(bigSize <= sizeof big);
    }
    BYTE queried[1024];
    DWORD queriedSize = sizeof queried;
    RegQueryValueExW(key, name, nullptr, &type, queried, &queriedSize);
  }
  for (DWORD i = 0; i < 40; ++i) {
    char16_t name[300];
    DWORD nameChars = 300;
    LSTATUS rc = RegEnumKeyExW(key, i, name, &nameChars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;
    HKEY sub = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) RegCloseKey(sub);
  }
  RegCloseKey(key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (win32::fuzzing::EnterThrowAwayMachineRoot("hive-rows-fuzz") != 0) return 1;
  if (::geteuid() != 0) return 0;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return 1;
  DWORD one = 1;
  RegSetValueExW(key, u"seed", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(key);
  // The hive the registry just wrote, opened beside the registry's own connection.
  std::string hive;
  std::string generation;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(win32::machine::Root())) {
    if (entry.path().filename() == "machine.live") hive = entry.path().string();
    if (entry.path().filename() == "machine.gen") generation = entry.path().string();
  }
  if (hive.empty() || sqlite3_open_v2(hive.c_str(), &g_db, SQLITE_OPEN_READWRITE, nullptr) != 0)
    return 1;
  sqlite3_busy_timeout(g_db, 10000);
  Exec("PRAGMA synchronous=OFF");
  sqlite3_stmt* find = nullptr;
  sqlite3_prepare_v2(g_db, "SELECT id, path FROM keys WHERE name LIKE 'TolmFuzz'", -1, &find,
                     nullptr);
  if (find == nullptr || sqlite3_step(find) != SQLITE_ROW) return 1;
  g_key = sqlite3_column_int64(find, 0);
  g_path = reinterpret_cast<const char*>(sqlite3_column_text(find, 1));
  sqlite3_finalize(find);
  // The registry drops what it keeps of the hive once the generation moves, as after any writer.
  int fd = generation.empty() ? -1 : ::open(generation.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    void* map = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) g_generation = static_cast<uint64_t*>(map);
    ::close(fd);
  }
  return g_generation != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_db == nullptr) return 0;
  Exec("BEGIN IMMEDIATE");
  sqlite3_stmt* clear = nullptr;
  sqlite3_prepare_v2(g_db, "DELETE FROM vals WHERE key=?1", -1, &clear, nullptr);
  sqlite3_bind_int64(clear, 1, g_key);
  sqlite3_step(clear);
  sqlite3_finalize(clear);
  sqlite3_prepare_v2(g_db, "DELETE FROM keys WHERE parent=?1", -1, &clear, nullptr);
  sqlite3_bind_int64(clear, 1, g_key);
  sqlite3_step(clear);
  sqlite3_finalize(clear);
  sqlite3_stmt* value = nullptr;
  sqlite3_prepare_v2(g_db,
                     "INSERT OR IGNORE INTO vals(key, name, lname, type, data) "
                     "VALUES(?1, ?2, lower(?2), ?3, ?4)",
                     -1, &value, nullptr);
  sqlite3_stmt* subkey = nullptr;
  sqlite3_prepare_v2(g_db,
                     "INSERT OR IGNORE INTO keys(parent, name, path, volatile) "
                     "VALUES(?1, ?2, ?3 || '\\' || lower(?2), ?4)",
                     -1, &subkey, nullptr);
  // A key of a few dozen rows shows every way of reading them; more only slow each input down.
  constexpr int kMaxRows = 32;
  size_t at = 0;
  for (int rows = 0; rows < kMaxRows && at + 8 <= size; ++rows) {
    uint8_t flags = data[at];
    uint32_t type = 0;
    std::memcpy(&type, data + at + 1, 4);
    size_t nameSize = data[at + 5];
    size_t dataSize = data[at + 6] | (data[at + 7] << 8);
    at += 8;
    if (nameSize > size - at) break;
    std::string name(reinterpret_cast<const char*>(data + at), nameSize);
    at += nameSize;
    dataSize = std::min(dataSize, size - at);
    sqlite3_stmt* row = (flags & 1) != 0 ? subkey : value;
    sqlite3_reset(row);
    sqlite3_bind_int64(row, 1, g_key);
    sqlite3_bind_text(row, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if ((flags & 1) != 0) {
      sqlite3_bind_text(row, 3, g_path.data(), static_cast<int>(g_path.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(row, 4, type);
    } else {
      sqlite3_bind_int64(row, 3, static_cast<int32_t>(type));
      sqlite3_bind_blob(row, 4, data + at, static_cast<int>(dataSize), SQLITE_TRANSIENT);
    }
    sqlite3_step(row);
    at += dataSize;
  }
  sqlite3_finalize(value);
  sqlite3_finalize(subkey);
  Exec("COMMIT");
  __atomic_fetch_add(g_generation, 1, __ATOMIC_RELEASE);
  ReadBack();
  return 0;
}
