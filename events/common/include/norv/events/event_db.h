// The events database: one SQLite file holding every product event in the table `event`, the
// filters that limit what an open list shows (as SQL for pages, in memory for notifications) and
// the window of the page a list read last.
//
// EventDb is thread-safe: every operation runs whole under the database lock. A Filter may be used
// by several threads: its statements are used only under the lock of the EventDb that runs them,
// and its window has a lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace norv::events {

// The exact statement that creates the table of a new database.
extern const char kCreateEventTable[];

// The text parameters a filter's SQL refers to, numbered from 12 on (1 to 11 name the columns, the
// offset and the limit), so that no text of a caller ever becomes part of the SQL itself.
class SqlParameters {
 public:
  static constexpr int kFirstNumber = 12;
  // The placeholder ("?12", ...) that stands for the text.
  std::string Add(std::string text);
  const std::vector<std::pair<int, std::string>>& Texts() const { return texts_; }

 private:
  std::vector<std::pair<int, std::string>> texts_;
};

// A value a predicate compares with.
class Functor {
 public:
  virtual ~Functor();
  virtual nlohmann::json Value() const = 0;
  virtual std::string ToSql(SqlParameters& parameters) const = 0;
};

// A text, bound as a statement parameter.
class TrivialFunctor : public Functor {
 public:
  explicit TrivialFunctor(std::string value) : value_(std::move(value)) {}
  nlohmann::json Value() const override;
  std::string ToSql(SqlParameters& parameters) const override;

 private:
  std::string value_;
};

// The current time in seconds since 1970 (SQLite's clock in SQL).
class CurrentTimeFunctor : public Functor {
 public:
  nlohmann::json Value() const override;
  std::string ToSql(SqlParameters& parameters) const override;
};

class Filter {
 public:
  class Predicate {
   public:
    virtual ~Predicate();
    virtual bool Matches(const nlohmann::json& event) const = 0;
    virtual std::string ToSql(SqlParameters& parameters) const = 0;
  };

  struct Order {
    std::string column;
    bool ascending = false;
    // True when b's value of the column is less than a's (the JSON library's ordering), and when
    // either event lacks the column.
    bool Less(const nlohmann::json& a, const nlohmann::json& b) const;
  };

  // The list's filter for the caller. The default predicate (the caller's own and all-users
  // events, unexpired) is used whatever the member holds: no member, null and any other value
  // (which is logged at debug level) alike.
  Filter(const std::optional<nlohmann::json>& member, const std::string& callerSid);
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  const std::string& GetOwnerSid() const { return ownerSid_; }
  // " WHERE " and the predicate's SQL; empty when that is empty. `parameters` receives the texts
  // its placeholders stand for.
  std::string GetWhereClause(SqlParameters& parameters) const;
  std::string GetWhereClause() const;
  // " ORDER BY " column " ASC"/" DESC"; empty when there is no column.
  std::string GetOrderClause() const;

  // An empty array clears the window; otherwise it becomes copies of the first and last events.
  void SetWindow(const nlohmann::json& events);
  // Whether the list is concerned by the event, and the hint to send it (with a window bit when
  // the list has a window).
  std::pair<bool, uint32_t> Match(const nlohmann::json& event, uint32_t hint) const;

 private:
  friend class EventDb;

  std::shared_ptr<Predicate> predicate_;
  std::string ownerSid_;
  std::shared_ptr<Order> order_;

  mutable std::mutex windowMutex_;  // guards window_
  std::optional<std::pair<nlohmann::json, nlohmann::json>> window_;

  // Used only under the lock of the EventDb that prepared them.
  sqlite3_stmt* listStatement_ = nullptr;
  sqlite3_stmt* countStatement_ = nullptr;
  // The where clause of both statements and the texts its placeholders stand for, bound each time
  // a statement runs.
  std::string where_;
  SqlParameters statementParameters_;
};

// The predicate classes a filter is built of.
class PredicateIs : public Filter::Predicate {
 public:
  PredicateIs(std::string column, std::shared_ptr<TrivialFunctor> value)
      : column_(std::move(column)), value_(std::move(value)) {}
  bool Matches(const nlohmann::json& event) const override;
  std::string ToSql(SqlParameters& parameters) const override;

 private:
  std::string column_;
  std::shared_ptr<TrivialFunctor> value_;
};

class PredicateIsNull : public Filter::Predicate {
 public:
  explicit PredicateIsNull(std::string column) : column_(std::move(column)) {}
  bool Matches(const nlohmann::json& event) const override;
  std::string ToSql(SqlParameters& parameters) const override;

 private:
  std::string column_;
};

class PredicateGreater : public Filter::Predicate {
 public:
  PredicateGreater(std::string column, std::shared_ptr<CurrentTimeFunctor> value)
      : column_(std::move(column)), value_(std::move(value)) {}
  bool Matches(const nlohmann::json& event) const override;
  std::string ToSql(SqlParameters& parameters) const override;

 private:
  std::string column_;
  std::shared_ptr<CurrentTimeFunctor> value_;
};

// Any is 1: true when any child matches (false for none), joined by " OR "; 0: every child
// (true for none), joined by " AND ".
template <int Any>
class PredicateOrAnd : public Filter::Predicate {
 public:
  explicit PredicateOrAnd(std::vector<std::shared_ptr<Filter::Predicate>> children)
      : children_(std::move(children)) {}
  bool Matches(const nlohmann::json& event) const override;
  std::string ToSql(SqlParameters& parameters) const override;

 private:
  std::vector<std::shared_ptr<Filter::Predicate>> children_;
};

// The default predicate for a caller: (sid = caller or sid null) and (no expiration time or one
// later than now).
std::shared_ptr<Filter::Predicate> MakeDefaultPredicate(const std::string& callerSid);

class EventDb {
 public:
  // Opens the database file at a Windows path, creating it (with its table) when it is missing.
  // An empty path opens nothing.
  explicit EventDb(const std::u16string& path);
  ~EventDb();
  EventDb(const EventDb&) = delete;
  EventDb& operator=(const EventDb&) = delete;

  bool IsOpen() const;
  // The value of a pragma on the store's own connection ("synchronous", "journal_mode"), as
  // text; empty when closed.
  std::string PragmaForTesting(const std::string& name) const;
  // Inserts one row for the event; `id` receives its ref_id. A true answer means the row is
  // committed to disk.
  bool Insert(const nlohmann::json& event, int64_t& id);
  // Rewrites end_time, expiration_time and data of the row with the event's ref_id (true also
  // when no row has it).
  bool Update(const nlohmann::json& event);
  // The stored event with its ref_id. On failure `rowMissing`, when given, says whether the reason
  // was that no row has the id.
  bool FindByRefId(int64_t id, nlohmann::json& event, bool* rowMissing = nullptr);
  // One page of the filter's list (count 0: every row from the first).
  bool GetEventList(Filter& filter, int32_t offset, int32_t count, nlohmann::json& list,
                    int32_t& rows);
  // The page object {total, count, list[, offset]}; the page becomes the filter's window.
  bool GetEventTotalCount(Filter& filter, int32_t offset, int32_t count, nlohmann::json& page);
  bool DeleteAll();
  // Keeps at most `limit` events of the account: when it holds more, its oldest ones (lowest
  // ref_id) are deleted. `removed` receives how many went. False when the database fails.
  bool TrimAccount(const std::string& sid, int64_t limit, int64_t& removed);
  void Close();

 private:
  void Open(const std::u16string& path);
  bool CreateDbFromScratch(const std::string& posixPath, const std::string& shownPath);
  bool CreateEventTable();
  // Makes every commit reach the disk before it returns.
  void SetDurability();
  // The statement, prepared on first use; null (logged) when it cannot be prepared.
  sqlite3_stmt* PrepareStatement(sqlite3_stmt*& statement, const std::string& sql);
  bool Ready(const char16_t* operation) const;
  bool ReadPage(Filter& filter, int32_t offset, int32_t count, nlohmann::json& list, int32_t& rows);
  void CloseLocked();

  mutable std::mutex mutex_;  // guards db_ and every statement prepared on it
  sqlite3* db_ = nullptr;
  sqlite3_stmt* findStatement_ = nullptr;
  sqlite3_stmt* insertStatement_ = nullptr;
  sqlite3_stmt* updateStatement_ = nullptr;
  sqlite3_stmt* deleteStatement_ = nullptr;
};

}  // namespace norv::events
