/*
 * Sets up an events store on the machine root and runs the Garrow host that serves it.
 * RegisterEventsStore writes the plug-in's registry entries and MakeEventsDatabase fills a
 * database under the same data path, both meant to come before StartEventsHost. The family and
 * host numbers are shared, so that registration, start and end concern one host.
 */
#include "support/events_host.h"

#include <sqlite3.h>

#include <filesystem>

#include "bexlo/bexlo.h"
#include "norv/events/event_db.h"
#include "norv/win32_registry.h"
#include "support/family_host.h"
#include "win32/path.h"

namespace bench {
namespace {

constexpr int kFamily = 7;
constexpr int kHosterId = 3;

}  // namespace

// The INSERT needs an event table, which is left to the EventDb constructed and destroyed in the
// inner block before SQLite opens the same file.
bool FillEventsDatabase(const std::string& posixPath, int rows, const std::string& eventText) {
  { norv::events::EventDb create(win32::ToWindowsPath(posixPath)); }
  sqlite3* db = nullptr;
  if (sqlite3_open(posixPath.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO event (sid,category,type,importance,begin_time,end_time,"
                     "expiration_time,data) VALUES (NULL,6,'product_updated',3,?1,?1,NULL,?2)",
                     -1, &insert, nullptr);
  for (int i = 0; i < rows; ++i) {
    sqlite3_reset(insert);
    // Parameter 1 fills both begin_time and end_time, so row 2 begins and ends at 1600000002.
    sqlite3_bind_int64(insert, 1, 1600000000 + i);
    // Bound without a copy, which holds because eventText outlives the statement.
    sqlite3_bind_text(insert, 2, eventText.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(insert);
  }
  sqlite3_finalize(insert);
  bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

void RegisterEventsStore(const std::string& bexloPath, const std::string& vendrelPath) {
  MapFamilyLibrary(kFamily, u"Bexlo.dll", bexloPath);
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  // The 7 in this path is kFamily written out, so the two must change together.
  std::u16string key = u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\7\\Plugins\\Vendrel";
  registry.CreateKey(key);
  registry.WriteString(key, std::u16string(u"Name"), std::u16string(u"Vendrel"));
  registry.WriteString(key, std::u16string(u"DllName"), win32::ToWindowsPath(vendrelPath));
  registry.WriteString(key, std::u16string(u"DataPath"), std::u16string(kEventsDataPath));
  registry.WriteDword(key, std::u16string(u"HosterID"), kHosterId);
}

bool MakeEventsDatabase(int rows, const std::string& eventText) {
  std::filesystem::path data = *win32::ToPosixPath(kEventsDataPath);
  std::filesystem::create_directories(data);
  // Replaces the mode, so a folder that already existed becomes owner-only too.
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  return FillEventsDatabase((data / "event").string(), rows, eventText);
}

pid_t StartEventsHost(const std::string& garrowPath) {
  pid_t host = StartFamilyHost(garrowPath, kFamily, kHosterId);
  WaitForChannel(kEventsChannel, BEXLO_SCOPE_SERVICES, 30000);
  return host;
}

void EndEventsHost(pid_t pid) { EndFamilyHost(pid, kFamily, kHosterId); }

}  // namespace bench
