// The session table and the WTS calls over it.
#include "win32/wts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "handles.h"
#include "sync_named.h"
#include "win32/eventlog.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/security.h"
#include "win32/sid.h"
#include "win32/utf.h"
#include "win32/window.h"

namespace win32::wts {
namespace fs = std::filesystem;
namespace {

// The order must follow the numeric values of WTS_CONNECTSTATE_CLASS: StateName indexes this array
// with the state, and StateFromName casts the index back. The words are also what the table file
// stores, so after a renamed entry ParseLine rejects lines written with the old word.
constexpr const char* kStateNames[] = {"Active",       "Connected", "ConnectQuery", "Shadow",
                                       "Disconnected", "Idle",      "Listen",       "Reset",
                                       "Down",         "Init"};
constexpr DWORD kConsoleClientProtocol = 0;
// Counted in UTF-16 units, not in the UTF-8 bytes written to the file.
constexpr size_t kMaxStationChars = 32;

// A primary token of an account in a session.
class SessionToken : public detail::KernelObject {
 public:
  SessionToken(uid_t uid, DWORD session) : uid_(uid), session_(session) {}
  uid_t uid() const { return uid_; }
  DWORD session() const { return session_; }

 private:
  // Both values are fixed at construction, so a token keeps its account and session even after the
  // table changes.
  uid_t uid_;
  DWORD session_;
};

fs::path TablePath() { return machine::Root() / "machine/sessions"; }

// Stands in while no table file can be opened. Session 1 has the Console station and no user, so a
// first Logon without an id lands there, and that change writes both rows out.
std::vector<Session> DefaultSessions() {
  return {Session{0, WTSDisconnected, std::nullopt, u"Services"},
          Session{1, WTSConnected, std::nullopt, u"Console"}};
}

// Reads one row: "1", "Active", "1000", "Console" parted by tabs becomes session 1, active, uid
// 1000. One bad field rejects the whole row.
std::optional<Session> ParseLine(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  // The station may be missing: getline yields no last field after a trailing tab, so a row
  // written with an empty station comes back as three fields.
  if (fields.size() < 3) return std::nullopt;
  Session session;
  char* end = nullptr;
  unsigned long id = std::strtoul(fields[0].c_str(), &end, 10);
  // The empty check is needed because strtoul turns "" into 0 with end at the terminator, which
  // would pass as session 0. The end check refuses trailing text such as "12x", and the bound
  // refuses 0xFFFFFFFF and whatever would not fit a DWORD.
  if (fields[0].empty() || *end != 0 || id >= 0xFFFFFFFFul) return std::nullopt;
  session.id = static_cast<DWORD>(id);
  auto state = StateFromName(fields[1]);
  if (!state) return std::nullopt;
  session.state = *state;
  // "-" leaves uid unset, which is different from uid 0.
  if (fields[2] != "-") {
    unsigned long uid = std::strtoul(fields[2].c_str(), &end, 10);
    if (fields[2].empty() || *end != 0 || uid >= 0xFFFFFFFFul) return std::nullopt;
    session.uid = static_cast<uid_t>(uid);
  }
  if (fields.size() > 3) session.station = Utf8ToUtf16(fields[3]);
  return session;
}

// An exclusive lock on the table, held while it is read, changed and written back.
class TableLock {
 public:
  TableLock() {
    // The lock sits on a file of its own because WriteLocked replaces the table by rename, and a
    // lock on the table itself would stay with the replaced file. O_CLOEXEC matters since a flock
    // lives as long as any copy of its descriptor, including one inherited by a started program.
    fd_ = ::open((machine::Root() / "machine/sessions.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~TableLock() {
    // Closing the descriptor also drops the flock.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The caller must hold the TableLock, since the temporary file has one fixed name. The vector is
// taken by value so that it can be sorted here.
DWORD WriteLocked(std::vector<Session> sessions) {
  std::sort(sessions.begin(), sessions.end(),
            [](const Session& a, const Session& b) { return a.id < b.id; });
  std::ostringstream out;
  out << "# session table: id, state, uid (- for none), station\n";
  for (const auto& s : sessions) {
    std::string station = Utf16ToUtf8(s.station);
    // Tabs and line breaks separate fields and rows, so a station "A\tB" is stored as "A B" rather
    // than spilling into another field.
    std::replace_if(
        station.begin(), station.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; },
        ' ');
    out << s.id << '\t' << StateName(s.state) << '\t' << (s.uid ? std::to_string(*s.uid) : "-")
        << '\t' << station << '\n';
  }
  // Written beside the table and renamed over it, so readers that take no lock, such as
  // FindSession, see the old table or the new one but no half-written one.
  fs::path tmp = TablePath();
  tmp += ".tmp";
  // O_TRUNC clears what an interrupted write left behind. The umask can narrow the mode given
  // here, hence the fchmod after the write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  std::string text = out.str();
  // A short write counts as a failure, which keeps a truncated table from replacing the good one.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, 0644);
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), TablePath().c_str()) != 0) return ERROR_WRITE_FAULT;
  return ERROR_SUCCESS;
}

// Ids must be unique because Find stops at the first match and would hide a second row.
bool ValidSessions(const std::vector<Session>& sessions) {
  if (sessions.size() > kMaxSessions) return false;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].id == WTS_NO_SESSION || sessions[i].station.size() > kMaxStationChars)
      return false;
    for (size_t j = i + 1; j < sessions.size(); ++j)
      if (sessions[i].id == sessions[j].id) return false;
  }
  return true;
}

fs::path EventsPath() { return machine::Root() / "machine/session-events"; }

std::vector<SessionEvent> ReadEvents() {
  // A missing file gives a failed stream, which parses to an empty list.
  std::ifstream in(EventsPath());
  return ParseSessionEvents(in);
}

bool IsConsole(const Session& s) { return s.station == u"Console"; }

// What changed between two tables, as the session-change codes a service hears.
std::vector<std::pair<DWORD, DWORD>> Differences(const std::vector<Session>& before,
                                                 const std::vector<Session>& after) {
  // Logoffs are gathered in a first pass, so a session passing from uid 1000 to uid 1001 reports
  // the logoff before the logon.
  std::vector<std::pair<DWORD, DWORD>> changes;
  auto find = [](const std::vector<Session>& table, DWORD id) -> const Session* {
    for (const auto& s : table)
      if (s.id == id) return &s;
    return nullptr;
  };
  for (const auto& old : before) {
    const Session* now = find(after, old.id);
    // Comparing the optionals covers a cleared user as well as a replaced one; a null now means
    // the session was removed.
    if (old.uid && (now == nullptr || now->uid != old.uid))
      changes.emplace_back(WTS_SESSION_LOGOFF, old.id);
  }
  for (const auto& now : after) {
    const Session* old = find(before, now.id);
    // Needs an earlier row in the Disconnected state, so a session that is new and active reports
    // just its logon.
    if (old != nullptr && now.state == WTSActive && old->state == WTSDisconnected)
      changes.emplace_back(IsConsole(now) ? WTS_CONSOLE_CONNECT : WTS_REMOTE_CONNECT, now.id);
    if (now.uid && (old == nullptr || old->uid != now.uid))
      changes.emplace_back(WTS_SESSION_LOGON, now.id);
    if (old != nullptr && now.state == WTSDisconnected && old->state != WTSDisconnected)
      changes.emplace_back(IsConsole(now) ? WTS_CONSOLE_DISCONNECT : WTS_REMOTE_DISCONNECT, now.id);
  }
  return changes;
}

// Appends the changes to the event record, keeping the newest kMaxSessionEvents (lock held).
void RecordEvents(const std::vector<std::pair<DWORD, DWORD>>& changes) {
  if (changes.empty()) return;
  std::vector<SessionEvent> events = ReadEvents();
  // Trimming drops from the front, so the last entry holds the highest number and counting goes on
  // from it: after 41 come 42 and 43.
  uint64_t next = events.empty() ? 1 : events.back().sequence + 1;
  for (const auto& [code, session] : changes) events.push_back(SessionEvent{next++, code, session});
  if (events.size() > kMaxSessionEvents)
    events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kMaxSessionEvents));
  std::ostringstream out;
  for (const auto& e : events) out << e.sequence << '\t' << e.code << '\t' << e.sessionId << '\n';
  // Replaced by rename, as the table is, because SessionEventsSince reads without the lock.
  fs::path tmp = EventsPath();
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = out.str();
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, 0644);
  ::close(fd);
  if (ok) ::rename(tmp.c_str(), EventsPath().c_str());
}

// The pointer goes into the vector, so a push_back or erase on the table makes it invalid. Null
// means no such id.
Session* Find(std::vector<Session>& sessions, DWORD id) {
  for (auto& s : sessions)
    if (s.id == id) return &s;
  return nullptr;
}

// Runs a change of the table under its lock; only SYSTEM may change it.
template <typename Fn>
DWORD Change(Fn&& fn) {
  if (::getuid() != 0) return ERROR_ACCESS_DENIED;
  // Held until the function returns, so reading, writing, the clean-up for new users and the event
  // record form one step for other writers.
  TableLock lock;
  if (!lock.held()) return ERROR_ACCESS_DENIED;
  std::vector<Session> sessions = ReadSessions();
  std::vector<Session> before = sessions;
  // The callback edits the vector in place while before keeps the old rows for Differences. An
  // error from it ends the change with nothing written.
  DWORD rc = fn(sessions);
  if (rc != ERROR_SUCCESS) return rc;
  if (!ValidSessions(sessions))
    return sessions.size() > kMaxSessions ? ERROR_NOT_ENOUGH_QUOTA : ERROR_INVALID_PARAMETER;
  auto changes = Differences(before, sessions);
  // The ids and the new users are collected now because sessions is moved into WriteLocked below.
  std::vector<DWORD> ids;
  for (const auto& s : sessions) ids.push_back(s.id);
  std::vector<std::pair<DWORD, uid_t>> logons;
  for (const auto& [code, id] : changes)
    if (code == WTS_SESSION_LOGON)
      if (const Session* s = Find(sessions, id); s != nullptr && s->uid)
        logons.emplace_back(id, *s->uid);
  rc = WriteLocked(std::move(sessions));
  if (rc != ERROR_SUCCESS) return rc;
  // From the logon on, a session's names are its user's: what other accounts left for it before
  // (while nobody, or someone else, was logged on to it) is taken away, and so is what they left
  // under the names of the user's own event log.
  for (const auto& [id, uid] : logons) {
    // The predicate accepts the new user and service accounts as owners. The uid = uid capture is
    // there because a structured binding cannot be captured by plain name before C++20.
    machine::TakeBackSessionNames(
        id, [uid = uid](uid_t owner) { return owner == uid || detail::IsServiceAccount(owner); });
    eventlog::ClaimAccountLog(uid);
  }
  RecordEvents(changes);
  // Every session has its folder for window announcements before its programs start.
  for (DWORD id : ids) win32::window::PrepareSessionFolder(id);
  return rc;
}

void* Block(const void* data, size_t bytes) {
  // Memory comes from malloc to match WTSFreeMemory. Zero bytes are rounded up to one since
  // malloc(0) may return null, which callers take as out of memory.
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block != nullptr && bytes != 0) std::memcpy(block, data, bytes);
  return block;
}

}  // namespace

std::string StateName(WTS_CONNECTSTATE_CLASS state) {
  auto index = static_cast<size_t>(state);
  // A value outside the array, including a negative one that the cast makes huge, reads as "Down".
  return index < std::size(kStateNames) ? kStateNames[index] : "Down";
}

std::optional<WTS_CONNECTSTATE_CLASS> StateFromName(std::string_view name) {
  for (size_t i = 0; i < std::size(kStateNames); ++i) {
    std::string_view known = kStateNames[i];
    // The sizes are compared first because std::equal reads as many characters from name as known
    // has.
    if (known.size() == name.size() &&
        std::equal(known.begin(), known.end(), name.begin(), [](char a, char b) {
          // tolower is undefined for negative char values, hence the casts.
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return static_cast<WTS_CONNECTSTATE_CLASS>(i);
  }
  return std::nullopt;
}

// Strictly newer entries: passing the last sequence seen returns what came after it, and 0 returns
// all that is kept, since numbering starts at 1.
std::vector<SessionEvent> SessionEventsSince(uint64_t sequence) {
  std::vector<SessionEvent> events = ReadEvents();
  events.erase(std::remove_if(events.begin(), events.end(),
                              [&](const SessionEvent& e) { return e.sequence <= sequence; }),
               events.end());
  return events;
}

std::vector<Session> ReadSessions() {
  std::ifstream in(TablePath());
  // The defaults apply when the file cannot be opened; a file with no rows gives an empty table
  // instead.
  if (!in) return DefaultSessions();
  return ParseSessionTable(in);
}

std::vector<Session> ParseSessionTable(std::istream& in) {
  std::vector<Session> sessions;
  std::string line;
  // The limit counts accepted rows, so comments, blank lines and bad rows use none of it.
  while (std::getline(in, line) && sessions.size() < kMaxSessions) {
    if (line.empty() || line[0] == '#') continue;
    auto session = ParseLine(line);
    // Of two rows with the same id the first wins.
    if (session && Find(sessions, session->id) == nullptr) sessions.push_back(*session);
  }
  std::sort(sessions.begin(), sessions.end(),
            [](const Session& a, const Session& b) { return a.id < b.id; });
  return sessions;
}

std::vector<SessionEvent> ParseSessionEvents(std::istream& in) {
  std::vector<SessionEvent> events;
  std::string line;
  while (std::getline(in, line)) {
    SessionEvent event;
    // sscanf needs exactly the types that %llu and %lu name, so the values are read into these and
    // then converted.
    unsigned long long sequence = 0;
    unsigned long code = 0, session = 0;
    if (std::sscanf(line.c_str(), "%llu\t%lu\t%lu", &sequence, &code, &session) != 3) continue;
    event.sequence = sequence;
    event.code = static_cast<DWORD>(code);
    event.sessionId = static_cast<DWORD>(session);
    events.push_back(event);
  }
  return events;
}

// Returns a copy from a fresh read, which a later change does not update.
std::optional<Session> FindSession(DWORD id) {
  for (const auto& s : ReadSessions())
    if (s.id == id) return s;
  return std::nullopt;
}

DWORD WriteSessions(const std::vector<Session>& sessions) {
  // Checked ahead of Change so that a bad table is refused before the lock is taken. Replacing all
  // rows still goes through Differences, so the resulting logons and logoffs are recorded.
  if (!ValidSessions(sessions))
    return sessions.size() > kMaxSessions ? ERROR_NOT_ENOUGH_QUOTA : ERROR_INVALID_PARAMETER;
  return Change([&](std::vector<Session>& table) {
    table = sessions;
    return ERROR_SUCCESS;
  });
}

// With an id, that session is reused or created; without one, a Console session with no user is
// preferred, then a new session. Session 0 is refused. The assigned id is filled in before the
// table is written, so it counts only on ERROR_SUCCESS.
DWORD Logon(uid_t uid, std::optional<DWORD> sessionId, DWORD* assigned) {
  if (uid == 0 || uid == static_cast<uid_t>(-1) ||
      (sessionId && (*sessionId == 0 || *sessionId == WTS_NO_SESSION)))
    return ERROR_INVALID_PARAMETER;
  return Change([&](std::vector<Session>& table) {
    Session* target = nullptr;
    if (sessionId) {
      target = Find(table, *sessionId);
      // The same user passes this check, so logging on again to a disconnected session makes it
      // active and is reported as a connect, not a logon.
      if (target != nullptr && target->uid && *target->uid != uid)
        return static_cast<DWORD>(ERROR_ALREADY_EXISTS);
      if (target == nullptr) {
        table.push_back(Session{*sessionId, WTSActive, uid,
                                u"RDP-Tcp#" + Utf8ToUtf16(std::to_string(*sessionId))});
        // Taken after the push_back, which may move the rows.
        target = &table.back();
      }
    } else {
      for (auto& s : table)
        if (s.station == u"Console" && !s.uid) target = &s;
      if (target == nullptr) {
        DWORD next = 1;
        // One above the highest id, without filling gaps: ids 0, 1 and 4 give 5.
        for (const auto& s : table) next = std::max(next, s.id + 1);
        table.push_back(
            Session{next, WTSActive, uid, u"RDP-Tcp#" + Utf8ToUtf16(std::to_string(next))});
        target = &table.back();
      }
    }
    target->uid = uid;
    target->state = WTSActive;
    if (assigned != nullptr) *assigned = target->id;
    return static_cast<DWORD>(ERROR_SUCCESS);
  });
}

// The table has no field for a locked session, so this records just the event and does not use
// Change, whose comparison would find no difference. The lock is still needed because RecordEvents
// reads and rewrites the record.
DWORD SetLocked(DWORD sessionId, bool locked) {
  if (::getuid() != 0) return ERROR_ACCESS_DENIED;
  TableLock lock;
  if (!lock.held()) return ERROR_ACCESS_DENIED;
  std::vector<Session> sessions = ReadSessions();
  Session* target = Find(sessions, sessionId);
  if (target == nullptr || !target->uid) return ERROR_FILE_NOT_FOUND;
  // WTS_SESSION_LOCK and WTS_SESSION_UNLOCK of service.h.
  RecordEvents({{locked ? 0x7u : 0x8u, sessionId}});
  return ERROR_SUCCESS;
}

DWORD Logoff(DWORD sessionId) {
  if (sessionId == 0) return ERROR_INVALID_PARAMETER;
  return Change([&](std::vector<Session>& table) {
    Session* target = Find(table, sessionId);
    if (target == nullptr) return static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
    // The Console row stays, without a user, so that the next Logon can take it again; other
    // sessions are removed.
    if (target->station == u"Console") {
      target->uid.reset();
      target->state = WTSConnected;
    } else {
      // The pointer's distance from the start of the storage gives the iterator erase needs.
      table.erase(table.begin() + (target - table.data()));
    }
    return static_cast<DWORD>(ERROR_SUCCESS);
  });
}

// An unknown id adds a session without a user, named for example "Session7" when station is empty.
// For a known id an empty station keeps the old name, and the user is left alone, so no logon or
// logoff follows.
DWORD SetState(DWORD sessionId, WTS_CONNECTSTATE_CLASS state, const std::u16string& station) {
  if (static_cast<size_t>(state) >= std::size(kStateNames) || sessionId == WTS_NO_SESSION)
    return ERROR_INVALID_PARAMETER;
  return Change([&](std::vector<Session>& table) {
    Session* target = Find(table, sessionId);
    if (target == nullptr) {
      table.push_back(
          Session{sessionId, state, std::nullopt,
                  station.empty() ? u"Session" + Utf8ToUtf16(std::to_string(sessionId)) : station});
      return static_cast<DWORD>(ERROR_SUCCESS);
    }
    target->state = state;
    if (!station.empty()) target->station = station;
    return static_cast<DWORD>(ERROR_SUCCESS);
  });
}

bool TokenAccount(HANDLE token, uid_t* uid, DWORD* sessionId) {
  // The cast gives null for an object of another kind, which then takes the path below.
  if (auto object = std::dynamic_pointer_cast<SessionToken>(detail::LookupHandle(token))) {
    if (uid != nullptr) *uid = object->uid();
    if (sessionId != nullptr) *sessionId = object->session();
    return true;
  }
  // A token of OpenProcessToken: the current process's account and session.
  PreserveLastError keep;
  DWORD size = 0;
  // With no buffer this call serves only to learn the size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0 || size > 4096) return false;
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return false;
  // The SID that User.Sid points to lies in the same buffer, so the buffer must outlive the
  // conversion to text.
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
  auto account = identity::UidForSidString(security::SidToString(user->User.Sid));
  if (!account) return false;
  DWORD session = 0, sessionSize = 0;
  if (!GetTokenInformation(token, TokenSessionId, &session, sizeof session, &sessionSize))
    return false;
  // The results are stored after the last query has succeeded, so a failure leaves the caller's
  // variables unchanged.
  if (uid != nullptr) *uid = *account;
  if (sessionId != nullptr) *sessionId = session;
  return true;
}

// Takes the pair as given; WTSQueryUserToken checks the caller and the session's user before
// calling it.
HANDLE CreateSessionToken(uid_t uid, DWORD sessionId) {
  return detail::InsertHandle(std::make_shared<SessionToken>(uid, sessionId));
}

}  // namespace win32::wts

namespace wts = win32::wts;

BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                           PWTS_SESSION_INFOW* sessionInfo, DWORD* count) {
  if (server != WTS_CURRENT_SERVER_HANDLE || reserved != 0 || version != 1 ||
      sessionInfo == nullptr || count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *sessionInfo = nullptr;
  *count = 0;
  // One read serves both the size and the copy, so the block fits even if the table changes
  // meanwhile.
  auto sessions = wts::ReadSessions();
  // One block: the records, then the station names they point to.
  size_t bytes = sessions.size() * sizeof(WTS_SESSION_INFOW);
  // The extra unit is the terminator. The default table needs 9 units for "Services" and 8 for
  // "Console", 34 bytes after the two records.
  for (const auto& s : sessions) bytes += (s.station.size() + 1) * sizeof(char16_t);
  // At least one byte is asked for, so an empty table returns a valid block with a count of 0.
  auto* block = static_cast<BYTE*>(std::calloc(1, bytes == 0 ? 1 : bytes));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto* records = reinterpret_cast<WTS_SESSION_INFOW*>(block);
  // The records come first because they need the stricter alignment.
  auto* text = reinterpret_cast<char16_t*>(block + sessions.size() * sizeof(WTS_SESSION_INFOW));
  for (size_t i = 0; i < sessions.size(); ++i) {
    records[i].SessionId = sessions[i].id;
    records[i].State = sessions[i].state;
    records[i].pWinStationName = text;
    std::memcpy(text, sessions[i].station.c_str(),
                (sessions[i].station.size() + 1) * sizeof(char16_t));
    text += sessions[i].station.size() + 1;
  }
  *sessionInfo = records;
  *count = static_cast<DWORD>(sessions.size());
  return TRUE;
}

BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                 LPWSTR* buffer, DWORD* bytes) {
  if (server != WTS_CURRENT_SERVER_HANDLE || buffer == nullptr || bytes == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *buffer = nullptr;
  *bytes = 0;
  if (sessionId == WTS_CURRENT_SESSION) sessionId = win32::machine::CurrentSessionId();
  auto session = wts::FindSession(sessionId);
  if (!session) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  auto giveText = [&](const std::u16string& text) {
    // The reported size is in bytes and includes the terminator: "Console" gives 16.
    size_t size = (text.size() + 1) * sizeof(char16_t);
    *buffer = static_cast<LPWSTR>(wts::Block(text.c_str(), size));
    *bytes = static_cast<DWORD>(size);
  };
  auto giveValue = [&](const void* value, size_t size) {
    *buffer = static_cast<LPWSTR>(wts::Block(value, size));
    *bytes = static_cast<DWORD>(size);
  };
  switch (infoClass) {
    case WTSUserName:
      // A session without a user answers with an empty string, not an error.
      giveText(session->uid ? win32::identity::AccountNameForUid(*session->uid) : u"");
      break;
    case WTSDomainName:
      giveText(session->uid ? win32::security::ComputerNetbiosName() : u"");
      break;
    case WTSWinStationName:
      giveText(session->station);
      break;
    case WTSInitialProgram:
    case WTSApplicationName:
    case WTSWorkingDirectory:
    case WTSOEMId:
    case WTSClientName:
    case WTSClientDirectory:
      giveText(u"");
      break;
    case WTSSessionId:
      // Numeric answers are raw bytes behind the LPWSTR, so the caller must cast the buffer before
      // reading them.
      giveValue(&session->id, sizeof(DWORD));
      break;
    case WTSConnectState: {
      WTS_CONNECTSTATE_CLASS state = session->state;
      giveValue(&state, sizeof state);
      break;
    }
    case WTSClientProtocolType: {
      // Narrowed first so that the answer is the two bytes of a USHORT.
      USHORT protocol = static_cast<USHORT>(wts::kConsoleClientProtocol);
      giveValue(&protocol, sizeof protocol);
      break;
    }
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
  }
  // Block returns null only when the allocation fails, so this one check serves all the cases
  // above.
  if (*buffer == nullptr) {
    *bytes = 0;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

// One free is enough for either query, as WTSEnumerateSessionsW keeps its names in the same block
// as the records.
void WTSFreeMemory(PVOID memory) { std::free(memory); }

DWORD WTSGetActiveConsoleSessionId() {
  // The console is known by its station name, not by its id; 0xFFFFFFFF means no row has that
  // name.
  for (const auto& s : wts::ReadSessions())
    if (s.station == u"Console") return s.id;
  return 0xFFFFFFFF;
}

BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  // Tested before the lookup, so other callers get the same error whether or not the session
  // exists.
  if (::getuid() != 0) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  auto session = wts::FindSession(sessionId);
  if (!session) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // An existing session with nobody logged on gets its own error, apart from an unknown id.
  if (!session->uid) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  *token = wts::CreateSessionToken(*session->uid, session->id);
  return TRUE;
}
