/*
 * Keeps events as rows of one SQLite table: the data column holds the whole event as JSON, and a
 * few members are copied into columns so that SQL can filter and sort on them. An EventDb
 * operation takes mutex_, checks that the database is open, fetches a cached statement, binds
 * values by fixed numbers and steps it. A Filter holds one predicate tree that works in two ways:
 * ToSql turns it into the WHERE clause for stored rows, and Matches tests an event in memory, so
 * both sides of a predicate must agree. GetEventTotalCount also records the first and last event
 * of the page it read in the filter, and Match later uses them to add window bits to a hint.
 */
#include "norv/events/event_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "norv/events/json_messages.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/path.h"

namespace norv::events {

using nlohmann::json;

// Columns without NOT NULL (sid, end_time, expiration_time, data) may be absent from an event; for
// the others the constraint makes the insert fail. AUTOINCREMENT keeps SQLite from handing out the
// ref_id of a deleted row again, so an old id cannot come to mean a new event.
const char kCreateEventTable[] =
    "CREATE TABLE event(ref_id          INTEGER PRIMARY KEY AUTOINCREMENT,sid             "
    "VARCHAR(184),category        SMALLINT NOT NULL,type            VARCHAR(32) NOT "
    "NULL,importance      SMALLINT NOT NULL,begin_time      INTEGER NOT NULL,end_time        "
    "INTEGER,expiration_time INTEGER,data            TEXT)";

namespace {

constexpr char kFindSql[] =
    "SELECT ref_id, sid, category, type, importance, begin_time, end_time, expiration_time, data "
    "FROM event WHERE ref_id=?1";
// ?1 is left out on purpose of the numbering: ref_id is not supplied, so SQLite assigns it and
// Insert reads it back.
constexpr char kInsertSql[] =
    "INSERT INTO event (sid,category,type,importance,begin_time,end_time,expiration_time,data) "
    "VALUES (?2,?3,?4,?5,?6,?7,?8,?9)";
// Replaces the whole JSON but just two of the copied columns. The sid, category, type, importance
// and begin_time columns keep their values from the insert, and filtering and sorting go by those
// columns.
constexpr char kUpdateSql[] =
    "UPDATE event SET end_time=?7,expiration_time=?8,data=?9 WHERE ref_id=?1";
// Removes the rows but not SQLite's AUTOINCREMENT counter, so later events continue with higher
// ids.
constexpr char kDeleteAllSql[] = "DELETE FROM event";
constexpr char kCountSql[] = "SELECT count(*) FROM event";
// Ends without a space or clause, because ReadPage appends the filter's WHERE, the ORDER BY and
// the LIMIT, each of which starts with its own space.
constexpr char kPageSql[] =
    "SELECT ref_id, sid, category, type, importance, begin_time, end_time, expiration_time, data "
    "FROM event";

// Parameter numbers, the same for a column in every statement.
constexpr int kParamRefId = 1;
constexpr int kParamSid = 2;
constexpr int kParamCategory = 3;
constexpr int kParamType = 4;
constexpr int kParamImportance = 5;
constexpr int kParamBeginTime = 6;
constexpr int kParamEndTime = 7;
constexpr int kParamExpirationTime = 8;
constexpr int kParamData = 9;
// ReadPage writes these two numbers literally as ?10 and ?11, so a change here must be made there
// too. The numbers that SqlParameters gives out from kFirstNumber must stay clear of both.
constexpr int kParamOffset = 10;
constexpr int kParamLimit = 11;

// Positions in the SELECT lists of kFindSql and kPageSql, which must keep the same column order.
// SQLite counts result columns from 0 but parameters from 1.
constexpr int kColumnRefId = 0;
constexpr int kColumnData = 8;

// A null handle means that SQLite could not even allocate the connection. Otherwise the text
// belongs to SQLite and may be overwritten by the next call on the connection, so it has to be
// used at once.
const char16_t* ErrorText(sqlite3* db) {
  if (db == nullptr) return u"out of memory";
  return static_cast<const char16_t*>(sqlite3_errmsg16(db));
}

// Ends a statement's use: resets it (which also ends the implicit transaction a read left open,
// so that later writes commit at once) and drops its bound values.
class StatementUse {
 public:
  // SQLite refuses to bind to a statement that was stepped and not reset, so the reset comes
  // first. A reset alone keeps the old values, hence the separate clearing; a parameter left
  // unbound afterwards is NULL.
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  // Runs on every return path of the caller, after the caller has logged, so the error text is
  // read before the reset can touch it.
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  // Borrowed: the statement stays cached in its EventDb or Filter, which finalizes it.
  sqlite3_stmt* statement_;
};

// Binds one member of the event by its JSON type; false for a null that may not be NULL and for
// booleans, objects and arrays.
bool BindMember(sqlite3_stmt* statement, const json& event, const char* key, int number,
                bool nullable) {
  const json* member = nullptr;
  if (event.is_object()) {
    auto it = event.find(key);
    if (it != event.end()) member = &*it;
  }
  // A missing key, a JSON null and an event that is no object are treated alike. With nullable set
  // they bind NULL, and a NOT NULL column then rejects the row when the statement is stepped.
  if (member == nullptr || member->is_null()) {
    return nullable && sqlite3_bind_null(statement, number) == SQLITE_OK;
  }
  if (member->is_string()) {
    const std::string& text = member->get_ref<const std::string&>();
    // SQLITE_TRANSIENT makes SQLite copy the text before returning, so the event need not outlive
    // the binding.
    return sqlite3_bind_text64(statement, number, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8) == SQLITE_OK;
  }
  // Tested before is_number, which is true for unsigned values as well. The JSON library parses a
  // non-negative integer literal as unsigned, so a usual time such as 1700000000 takes this
  // branch.
  if (member->is_number_unsigned()) {
    return sqlite3_bind_int64(statement, number,
                              static_cast<sqlite3_int64>(member->get<uint64_t>())) == SQLITE_OK;
  }
  if (member->is_number()) {
    // Negative integers and fractions arrive here. A fraction loses its decimals (12.9 binds 12),
    // and one beyond the 64-bit range fails the binding instead of being stored altered.
    std::optional<int64_t> value = JsonToInt64(member);
    return value && sqlite3_bind_int64(statement, number, *value) == SQLITE_OK;
  }
  return false;
}

// The length is passed explicitly, so a zero byte does not cut the text short. An empty string
// binds as empty text, not as NULL.
bool BindText(sqlite3_stmt* statement, int number, const std::string& text) {
  return sqlite3_bind_text64(statement, number, text.data(), text.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8) == SQLITE_OK;
}

// The row's data column as an event object; false (logged) when it is not one.
bool GetColumnAsJson(sqlite3_stmt* statement, int column, json& value) {
  // The text is fetched before its size, because the first call may convert the value to UTF-8 and
  // the byte count has to describe the converted form. The pointer lasts until the statement is
  // stepped or reset, so parsing happens right here.
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  int bytes = sqlite3_column_bytes(statement, column);
  std::optional<json> parsed =
      text != nullptr ? ParseJson(text, static_cast<size_t>(bytes)) : std::nullopt;
  // A NULL or empty column, broken JSON and valid JSON of another kind, such as an array, all end
  // here. The output parameter is then left as it was.
  if (!parsed || !parsed->is_object()) {
    std::string shown = text != nullptr ? std::string(text, static_cast<size_t>(bytes)) : "";
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to parse json data: %hs",
                       u"EventDb::GetColumnAsJson", shown.c_str());
    return false;
  }
  value = std::move(*parsed);
  return true;
}

// The result points into the event, so it is valid only while the event lives and is not changed.
const json* Member(const json& event, const std::string& column) {
  if (!event.is_object()) return nullptr;
  auto it = event.find(column);
  return it == event.end() ? nullptr : &*it;
}

}  // namespace

// SqlParameters and functors

std::string SqlParameters::Add(std::string text) {
  // The number follows from how many texts are already held: the first gets kFirstNumber, the
  // second kFirstNumber + 1. The SQL receives only the placeholder, and the text is bound later,
  // so quotes in it cannot alter the statement.
  int number = kFirstNumber + static_cast<int>(texts_.size());
  texts_.emplace_back(number, std::move(text));
  return "?" + std::to_string(number);
}

Functor::~Functor() = default;

json TrivialFunctor::Value() const { return value_; }

std::string TrivialFunctor::ToSql(SqlParameters& parameters) const {
  return parameters.Add(value_);
}

// Read anew on each call, so an event is compared with the time of the match and not with the time
// the filter was made.
json CurrentTimeFunctor::Value() const { return static_cast<int64_t>(std::time(nullptr)); }

// SQLite evaluates this whenever the statement runs, so a cached statement does not freeze the
// time. strftime yields text, but comparing it with an INTEGER column makes SQLite convert it to a
// number first.
std::string CurrentTimeFunctor::ToSql(SqlParameters&) const { return "strftime('%s', 'now')"; }

// Predicates

Filter::Predicate::~Predicate() = default;

// A null or missing member does not match, just as column=value is not true for NULL in SQL.
bool PredicateIs::Matches(const json& event) const {
  const json* member = Member(event, column_);
  return member != nullptr && member->is_string() && *member == value_->Value();
}

// The column name goes into the SQL as it is, so it must be a fixed name from the code and not
// data. The parentheses keep the term whole when it is joined with AND or OR.
std::string PredicateIs::ToSql(SqlParameters& parameters) const {
  return "(" + column_ + "=" + value_->ToSql(parameters) + ")";
}

// Missing and null count the same because BindMember stores both as NULL; otherwise a live event
// and its stored row could give different answers.
bool PredicateIsNull::Matches(const json& event) const {
  const json* member = Member(event, column_);
  return member == nullptr || member->is_null();
}

std::string PredicateIsNull::ToSql(SqlParameters&) const { return "(" + column_ + " IS NULL)"; }

// The comparison is strict, as in ToSql: with expiration_time 1000 an event matches at time 999
// and no longer at 1000. A missing or non-numeric member does not match. The functor must yield a
// number, since get throws on a string.
bool PredicateGreater::Matches(const json& event) const {
  const json* member = Member(event, column_);
  if (member == nullptr || !member->is_number()) return false;
  std::optional<int64_t> value = JsonToInt64(member);
  json now = value_->Value();
  return value && *value > now.get<int64_t>();
}

std::string PredicateGreater::ToSql(SqlParameters& parameters) const {
  return "(" + column_ + ">" + value_->ToSql(parameters) + ")";
}

// Any=1 is OR and Any=0 is AND. The loop stops at the first child that settles the result: a true
// one for OR, a false one for AND. If none does, the opposite is returned, so with no children OR
// gives false and AND gives true.
template <int Any>
bool PredicateOrAnd<Any>::Matches(const json& event) const {
  for (const auto& child : children_) {
    if (child->Matches(event) == static_cast<bool>(Any)) return static_cast<bool>(Any);
  }
  return !static_cast<bool>(Any);
}

// Children are visited in order, and each adds its texts to the same SqlParameters, so their
// placeholders get distinct numbers. A nested predicate must yield some text, as an empty one
// would leave an operator without an operand.
template <int Any>
std::string PredicateOrAnd<Any>::ToSql(SqlParameters& parameters) const {
  if (children_.empty()) return std::string();
  std::string sql = "(";
  for (size_t i = 0; i < children_.size(); ++i) {
    if (i != 0) sql += Any ? " OR " : " AND ";
    sql += children_[i]->ToSql(parameters);
  }
  return sql + ")";
}

// The member functions are defined in this source file, so other sources can link only to the
// variants instantiated here.
template class PredicateOrAnd<0>;
template class PredicateOrAnd<1>;

// Selects events that belong to the caller or to nobody in particular (null sid) and that have not
// expired. With the sid numbered ?n the SQL becomes (((sid=?n) OR (sid IS NULL)) AND
// ((expiration_time IS NULL) OR (expiration_time>strftime('%s', 'now')))).
std::shared_ptr<Filter::Predicate> MakeDefaultPredicate(const std::string& callerSid) {
  auto owner = std::make_shared<PredicateOrAnd<1>>(std::vector<std::shared_ptr<Filter::Predicate>>{
      std::make_shared<PredicateIs>("sid", std::make_shared<TrivialFunctor>(callerSid)),
      std::make_shared<PredicateIsNull>("sid")});
  auto unexpired =
      std::make_shared<PredicateOrAnd<1>>(std::vector<std::shared_ptr<Filter::Predicate>>{
          std::make_shared<PredicateIsNull>("expiration_time"),
          std::make_shared<PredicateGreater>("expiration_time",
                                             std::make_shared<CurrentTimeFunctor>())});
  return std::make_shared<PredicateOrAnd<0>>(
      std::vector<std::shared_ptr<Filter::Predicate>>{owner, unexpired});
}

// Filter

bool Filter::Order::Less(const json& a, const json& b) const {
  // Reports whether a belongs ahead of b in the descending order that the Filter constructor sets,
  // hence the swapped operands: begin_time 200 against 100 gives true, and 100 against 100 gives
  // false.
  const json* left = Member(a, column);
  const json* right = Member(b, column);
  if (left == nullptr || right == nullptr) return true;
  return *right < *left;
}

Filter::Filter(const std::optional<json>& member, const std::string& callerSid)
    : predicate_(MakeDefaultPredicate(callerSid)),
      ownerSid_(callerSid),
      order_(std::make_shared<Order>(Order{"begin_time", false})) {
  // Built once and kept, because each pass over the predicates adds its texts to the SqlParameters
  // again under new numbers. where_ and statementParameters_ have to come from the same pass.
  where_ = GetWhereClause(statementParameters_);
  // No rule maps a filter member onto predicates; whatever a request sends, a list stays limited
  // to the caller's own and all-users events.
  if (member && !member->is_null()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Filter member ignored, default filter used: %hs",
                       u"Filter::Filter", DumpCompact(*member).c_str());
  }
}

// The statements belong to the filter, and finalizing a null one does nothing. If the database was
// closed in the meantime, releasing the last statement also frees the connection that
// sqlite3_close_v2 kept alive.
Filter::~Filter() {
  sqlite3_finalize(listStatement_);
  sqlite3_finalize(countStatement_);
}

std::string Filter::GetWhereClause(SqlParameters& parameters) const {
  std::string sql = predicate_ ? predicate_->ToSql(parameters) : std::string();
  // The leading space lets the clause be appended directly to a query; without conditions nothing
  // is added.
  return sql.empty() ? std::string() : " WHERE " + sql;
}

std::string Filter::GetWhereClause() const { return where_; }

std::string Filter::GetOrderClause() const {
  if (!order_ || order_->column.empty()) return std::string();
  return " ORDER BY " + order_->column + (order_->ascending ? " ASC" : " DESC");
}

// Expects the events in page order, since the first and last element become the ends of the
// window. An empty page clears the window, and a page of one event uses it for both ends.
void Filter::SetWindow(const json& events) {
  std::lock_guard<std::mutex> lock(windowMutex_);
  if (!events.is_array() || events.empty()) {
    window_.reset();
    return;
  }
  window_.emplace(events.front(), events.back());
}

std::pair<bool, uint32_t> Filter::Match(const json& event, uint32_t hint) const {
  // An event outside the filter comes back as false with the hint unchanged. The predicate is set
  // by the constructor, so it is evaluated before the lock, which guards just the window.
  if (!predicate_ || !predicate_->Matches(event)) return {false, hint};
  std::lock_guard<std::mutex> lock(windowMutex_);
  // Until a page has been read there is nothing to compare with, so the event matches and the hint
  // passes through without a window bit.
  if (!window_ || window_->first.is_null() || window_->second.is_null()) return {true, hint};
  if (order_->Less(window_->first, event)) return {true, hint | kHintWindowBeforeFirst};
  if (order_->Less(event, window_->second)) return {true, hint | kHintWindowAfterLast};
  return {true, hint | kHintWindowOther};
}

// EventDb

EventDb::EventDb(const std::u16string& path) {
  // With an empty path the object stays closed; operations then log and return false until Open
  // succeeds.
  if (!path.empty()) Open(path);
}

EventDb::~EventDb() { Close(); }

void EventDb::Open(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string shown = NorvString::WideToUtf8(path);
  std::optional<std::filesystem::path> posix = win32::ToPosixPath(path);
  std::string file = posix ? posix->string() : std::string();
  // A link in place of the file is never followed, so the database is the file at its path.
  int result = file.empty()
                   ? SQLITE_CANTOPEN
                   : sqlite3_open_v2(file.c_str(), &db_,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // The open above leaves out SQLITE_OPEN_CREATE, so a missing file is reported as a failure and
  // goes through CreateDbFromScratch, which sets the file mode and is followed by making the
  // table. An existing file is used as it is.
  if (result == SQLITE_OK) {
    SetDurability();
    return;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to open database '%hs': %s",
                     u"EventDb::EventDb", shown.c_str(),
                     db_ != nullptr ? ErrorText(db_) : u"the path names no file");
  // SQLite usually hands back a handle even when opening fails. It has to be released before the
  // next attempt writes a new one into db_.
  CloseLocked();
  if (!CreateDbFromScratch(file, shown)) return;
  SetDurability();
  // Without its table the database is of no use, so it is closed and IsOpen reports false.
  if (!CreateEventTable()) CloseLocked();
}

// Has to run after every open, because SQLite keeps the synchronous setting per connection and not
// in the file. A failure is logged and the database stays in use.
void EventDb::SetDurability() {
  // An answered add is a committed row: in the rollback-journal mode the store uses, FULL syncs
  // the journal and the database at every commit, whatever the library was built to default to.
  // The journal stays beside the database with its owner and mode.
  for (const char* sql : {"PRAGMA journal_mode=DELETE", "PRAGMA synchronous=FULL"}) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: %hs failed: %s", u"EventDb::Open", sql,
                         ErrorText(db_));
  }
}

std::string EventDb::PragmaForTesting(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  if (db_ == nullptr) return text;
  sqlite3_stmt* statement = nullptr;
  const std::string sql = "PRAGMA " + name;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
    text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  return text;
}

// posixPath is the file to open and shownPath the caller's spelling for messages. An empty
// posixPath means the path could not be mapped, and is handled like a failed open.
bool EventDb::CreateDbFromScratch(const std::string& posixPath, const std::string& shownPath) {
  if (!posixPath.empty()) {
    // The events of every account are in the file: only the store's own account may read it.
    // SQLite's journal files take the mode of the database file.
    int fd = ::open(posixPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A failed open is not an error yet: O_EXCL refuses a file that already exists, and the SQLite
    // call below decides. The empty file counts as an empty database. It is closed before SQLite
    // opens it, because closing any descriptor of a file drops the process's POSIX locks on it.
    if (fd >= 0) ::close(fd);
  }
  int result =
      posixPath.empty()
          ? SQLITE_CANTOPEN
          : sqlite3_open_v2(posixPath.c_str(), &db_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                            nullptr);
  if (result == SQLITE_OK) return true;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to create database '%hs': %s",
                     u"EventDb::CreateDbFromScratch", shownPath.c_str(),
                     db_ != nullptr ? ErrorText(db_) : u"the path names no file");
  CloseLocked();
  return false;
}

bool EventDb::CreateEventTable() {
  sqlite3_stmt* statement = nullptr;
  int result = sqlite3_prepare_v2(db_, kCreateEventTable, -1, &statement, nullptr);
  if (result == SQLITE_OK) result = sqlite3_step(statement);
  // A statement that returns no rows finishes with SQLITE_DONE. A failed prepare keeps its own
  // code in result, so one test covers both steps, and the log reads the error before finalizing
  // can change it.
  bool done = result == SQLITE_DONE;
  if (!done) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to create event table: %s",
                       u"EventDb::CreateEventTable", ErrorText(db_));
  }
  sqlite3_finalize(statement);
  return done;
}

bool EventDb::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_ != nullptr;
}

// The caller must already hold mutex_. It tests db_ itself because IsOpen would lock the same
// non-recursive mutex a second time.
bool EventDb::Ready(const char16_t* operation) const {
  if (db_ != nullptr) return true;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Database is not ready", operation);
  return false;
}

// Returns the statement cached in the given slot, preparing it on first use. The SQL is ignored
// when the slot is filled, so a slot must be passed the same text each time. The caller holds
// mutex_ and must not finalize the result.
sqlite3_stmt* EventDb::PrepareStatement(sqlite3_stmt*& statement, const std::string& sql) {
  if (statement != nullptr && sqlite3_db_handle(statement) == db_) return statement;
  // A filter's statements may come from a database that was closed since.
  sqlite3_finalize(statement);
  statement = nullptr;
  // The persistent flag tells SQLite that the statement will be kept and reused for long.
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &statement, nullptr) == SQLITE_OK) {
    return statement;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: %hs", u"EventDb::PrepareStatement", sql.c_str());
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to prepare statement: %s",
                     u"EventDb::PrepareStatement", ErrorText(db_));
  sqlite3_finalize(statement);
  statement = nullptr;
  return nullptr;
}

// The id is written only on success. The JSON is stored as given, before SQLite has assigned the
// ref_id, which is why the readers put the row's id into the event themselves.
bool EventDb::Insert(const json& event, int64_t& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Ready(u"EventDb::Insert")) return false;
  sqlite3_stmt* statement = PrepareStatement(insertStatement_, kInsertSql);
  if (statement == nullptr) return false;
  StatementUse use(statement);
  // Missing members are bound as NULL here; the table's NOT NULL constraints decide which of them
  // are required, and such a failure shows up at the step below.
  if (!BindMember(statement, event, "sid", kParamSid, true) ||
      !BindMember(statement, event, "category", kParamCategory, true) ||
      !BindMember(statement, event, "type", kParamType, true) ||
      !BindMember(statement, event, "importance", kParamImportance, true) ||
      !BindMember(statement, event, "begin_time", kParamBeginTime, true) ||
      !BindMember(statement, event, "end_time", kParamEndTime, true) ||
      !BindMember(statement, event, "expiration_time", kParamExpirationTime, true) ||
      !BindText(statement, kParamData, DumpCompact(event))) {
    return false;
  }
  if (sqlite3_step(statement) != SQLITE_DONE) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to insert event: %s", u"EventDb::Insert",
                       ErrorText(db_));
    return false;
  }
  // SQLite keeps this value per connection, so it must be read under the same lock as the insert,
  // before another thread can add a row.
  id = sqlite3_last_insert_rowid(db_);
  return true;
}

bool EventDb::Update(const json& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Ready(u"EventDb::Update")) return false;
  sqlite3_stmt* statement = PrepareStatement(updateStatement_, kUpdateSql);
  if (statement == nullptr) return false;
  StatementUse use(statement);
  // ref_id is the one member that may not be missing: a NULL would match no row, and the step
  // would still finish normally.
  if (!BindMember(statement, event, "end_time", kParamEndTime, true) ||
      !BindMember(statement, event, "expiration_time", kParamExpirationTime, true) ||
      !BindMember(statement, event, "ref_id", kParamRefId, false) ||
      !BindText(statement, kParamData, DumpCompact(event))) {
    return false;
  }
  // SQLITE_DONE also comes when no row has this ref_id, so true means that the statement ran, not
  // that a row was changed.
  if (sqlite3_step(statement) != SQLITE_DONE) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to update event: %s", u"EventDb::Update",
                       ErrorText(db_));
    return false;
  }
  return true;
}

// rowMissing lets the caller tell an unknown id from a failure. It becomes true only when the
// query ran and found nothing; a closed database, a statement error or unreadable JSON leaves it
// false.
bool EventDb::FindByRefId(int64_t id, json& event, bool* rowMissing) {
  if (rowMissing != nullptr) *rowMissing = false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Ready(u"EventDb::FindByRefId")) return false;
  sqlite3_stmt* statement = PrepareStatement(findStatement_, kFindSql);
  if (statement == nullptr) return false;
  StatementUse use(statement);
  if (sqlite3_bind_int64(statement, kParamRefId, id) != SQLITE_OK) return false;
  int result = sqlite3_step(statement);
  if (result != SQLITE_ROW) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to get event by ref_id: %s",
                       u"EventDb::FindByRefId", ErrorText(db_));
    if (rowMissing != nullptr) *rowMissing = result == SQLITE_DONE;
    return false;
  }
  json found;
  if (!GetColumnAsJson(statement, kColumnData, found)) return false;
  // The row's id replaces whatever ref_id the stored JSON has, or adds it if there is none.
  found["ref_id"] = id;
  event = std::move(found);
  return true;
}

// Runs under the caller's lock. list and rows are assigned at the very end, so a failure leaves
// both untouched.
bool EventDb::ReadPage(Filter& filter, int32_t offset, int32_t count, json& list, int32_t& rows) {
  sqlite3_stmt* statement = PrepareStatement(
      filter.listStatement_,
      std::string(kPageSql) + filter.where_ + filter.GetOrderClause() + " LIMIT ?11 OFFSET ?10");
  if (statement == nullptr) return false;
  StatementUse use(statement);
  // Bound on each run, because StatementUse drops the values when the previous use ends.
  for (const auto& [number, text] : filter.statementParameters_.Texts()) {
    if (!BindText(statement, number, text)) return false;
  }
  // A count of 0 asks for the whole list: the offset is ignored, and a limit of -1 means no limit
  // in SQLite. Offset 20 with count 10 skips 20 rows and reads up to 10. A negative offset is
  // taken as unsigned, so -1 becomes 4294967295 and lies past the rows, where SQLite would treat a
  // negative one as 0.
  sqlite3_int64 start = count != 0 ? static_cast<sqlite3_int64>(static_cast<uint32_t>(offset)) : 0;
  sqlite3_int64 limit = count != 0 ? count : -1;
  if (sqlite3_bind_int64(statement, kParamOffset, start) != SQLITE_OK ||
      sqlite3_bind_int64(statement, kParamLimit, limit) != SQLITE_OK) {
    return false;
  }
  json page = json::array();
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
    json event;
    // One row with unreadable JSON fails the whole page, so the caller does not get a list with a
    // silent gap.
    if (!GetColumnAsJson(statement, kColumnData, event)) return false;
    event["ref_id"] = static_cast<int64_t>(sqlite3_column_int64(statement, kColumnRefId));
    page.push_back(std::move(event));
  }
  // The loop also ends on an error in the middle of the rows; the part read so far is then
  // dropped.
  if (result != SQLITE_DONE) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read events: %s",
                       u"EventDb::GetEventList", ErrorText(db_));
    return false;
  }
  rows = static_cast<int32_t>(page.size());
  list = std::move(page);
  return true;
}

// Unlike GetEventTotalCount, this leaves the filter's window as it is.
bool EventDb::GetEventList(Filter& filter, int32_t offset, int32_t count, json& list,
                           int32_t& rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Ready(u"EventDb::GetEventList")) return false;
  return ReadPage(filter, offset, count, list, rows);
}

// Count and page are read under one lock, so no other call on this EventDb can change the rows in
// between. With 25 matching events, offset 20 and count 10, the result has total 25, count 5 and
// offset 20.
bool EventDb::GetEventTotalCount(Filter& filter, int32_t offset, int32_t count, json& page) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Ready(u"EventDb::GetEventTotalCount")) return false;
  sqlite3_stmt* statement =
      PrepareStatement(filter.countStatement_, std::string(kCountSql) + filter.where_);
  if (statement == nullptr) return false;
  int32_t total = 0;
  {
    // The inner block ends the count statement's use, and with it its read, before ReadPage starts
    // its own.
    StatementUse use(statement);
    for (const auto& [number, text] : filter.statementParameters_.Texts()) {
      if (!BindText(statement, number, text)) return false;
    }
    // count(*) yields one row even for an empty table, so anything else is an error.
    if (sqlite3_step(statement) != SQLITE_ROW) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to count events: %s",
                         u"EventDb::GetEventTotalCount", ErrorText(db_));
      return false;
    }
    total = sqlite3_column_int(statement, 0);
  }
  json list;
  int32_t rows = 0;
  if (!ReadPage(filter, offset, count, list, rows)) return false;
  json result = json::object();
  result["total"] = total;
  result["count"] = rows;
  if (count != 0) result["offset"] = offset;
  // Must come before the list is moved into the result, since nothing can be relied on in it
  // afterwards.
  filter.SetWindow(list);
  result["list"] = std::move(list);
  page = std::move(result);
  return true;
}

// Clears the events of all accounts and those without a sid; no filter applies.
bool EventDb::DeleteAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Ready(u"EventDb::DeleteAll")) return false;
  sqlite3_stmt* statement = PrepareStatement(deleteStatement_, kDeleteAllSql);
  if (statement == nullptr) return false;
  StatementUse use(statement);
  if (sqlite3_step(statement) != SQLITE_DONE) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to clear events: %hs",
                       u"EventDb::DeleteAll", sqlite3_errmsg(db_));
    return false;
  }
  return true;
}

// Keeps the newest events of one account, judged by ref_id, and deletes the rest. With ids 3, 5, 8
// and 9 and a limit of 2, the inner query skips 9 and 8 and the statement removes 5 and 3. Rows
// with a null sid are not touched, since sid=?1 is not true for them. SQLite takes OFFSET only
// together with LIMIT, hence LIMIT -1.
bool EventDb::TrimAccount(const std::string& sid, int64_t limit, int64_t& removed) {
  removed = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Ready(u"EventDb::TrimAccount")) return false;
  // Rarely run (only when an account reached its bound), so prepared each time.
  static const char kTrimSql[] =
      "DELETE FROM event WHERE ref_id IN (SELECT ref_id FROM event WHERE sid=?1 ORDER BY ref_id "
      "DESC LIMIT -1 OFFSET ?2)";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, kTrimSql, -1, &statement, nullptr) != SQLITE_OK) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to prepare statement: %hs",
                       u"EventDb::TrimAccount", sqlite3_errmsg(db_));
    return false;
  }
  sqlite3_bind_text(statement, 1, sid.c_str(), static_cast<int>(sid.size()), SQLITE_TRANSIENT);
  // A negative limit counts as 0, which removes all events of the account; SQLite would read a
  // negative offset as 0 as well.
  sqlite3_bind_int64(statement, 2, limit < 0 ? 0 : limit);
  bool done = sqlite3_step(statement) == SQLITE_DONE;
  // The count describes the latest change on the connection, so it is read before the lock is
  // released.
  if (done)
    removed = sqlite3_changes(db_);
  else
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to remove old events: %hs",
                       u"EventDb::TrimAccount", sqlite3_errmsg(db_));
  sqlite3_finalize(statement);
  return done;
}

void EventDb::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

// Expects mutex_ to be held and may be called repeatedly or after a failed open. Setting the slots
// to null matters because PrepareStatement would otherwise ask a freed statement for its database.
void EventDb::CloseLocked() {
  for (sqlite3_stmt** statement :
       {&findStatement_, &insertStatement_, &updateStatement_, &deleteStatement_}) {
    sqlite3_finalize(*statement);
    *statement = nullptr;
  }
  // A filter still holding statements keeps the connection until it releases them.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

}  // namespace norv::events
