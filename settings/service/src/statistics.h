// Statistics: the store's measurement of its own work. While the machine hive's switch
// "windows.zendra.statistics_on" is true a session runs and counts, per type (a request's
// message type, or 100 for a synchronisation's finish) and originator, how many operations ran
// and how long they took; its record is kept in the machine hive's "statistics" section and
// refreshed at most once a minute.
// Thread-safe: scopes end on any thread; a session's table has its own lock, and a scope shares
// ownership of the session it began in, so it never records into a freed session. Session start,
// end and snapshot run under the machine hive's document lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "norv/task_scheduler.h"

namespace zendra {

// The type under which a synchronisation's finishes are counted, and its originator.
constexpr int32_t kStatisticsTypeBaseUpdate = 100;
constexpr char kStatisticsBaseUpdater[] = "base_updater";

class Statistics {
 public:
  class Session {
   public:
    // `start`: 100-ns units since 1970 (UTC).
    explicit Session(int64_t start) : start_(start) {}
    virtual ~Session() = default;

    void Add(int32_t type, const std::string& originator, int64_t milliseconds);
    // The record: "by_type", "by_originator", "start" and "finish" (`now`, 100-ns units since
    // 1970) as local-time texts.
    nlohmann::json ToJson(int64_t now) const;

   private:
    struct Entry {
      uint32_t count = 0;
      int64_t total = 0;  // milliseconds
    };
    const int64_t start_;
    mutable std::mutex lock_;  // guards table_: scopes end on many threads at once
    std::map<std::pair<int32_t, std::string>, Entry> table_;
  };

  // A measurement on the caller's stack: its end records the elapsed time, rounded up to whole
  // milliseconds, into the session that ran when it began (nothing when none ran).
  class Scope {
   public:
    Scope(Statistics* collector, int32_t type, std::string originator);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Statistics* const collector_;
    std::shared_ptr<Session> session_;
    int64_t start_ = 0;
    const int32_t type_;
    const std::string originator_;
  };

  // `clock` is the store's one clock, read for elapsed times and for the record's times (null:
  // a steady clock for elapsed times and the system clock for the record's texts).
  explicit Statistics(std::shared_ptr<Norv::Clock> clock = nullptr);
  // Ends a running session and drops its record.
  ~Statistics();
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  // The running session's record and its end; null when none runs.
  nlohmann::json EndSession();
  // The running session's record when the session belongs to `owner` and more than 59 s have
  // passed since the last one; else null.
  nlohmann::json Snapshot(const std::u16string& owner);
  // Starts or ends the session by a machine hive's switch. `owner` names the machine hive's
  // document (its product): only the owner of the running session ends it or refreshes its
  // record, so two products' machine hives never write one session into each other's section.
  // `section` is the owner's "statistics" array.
  void Rollover(const std::u16string& owner, bool statisticsOn, nlohmann::json& section);
  bool Recording() const;

  // The "%d-%d-%d %d:%d:%d" local-time text of a time in 100-ns units since 1970.
  static std::string FormatTime(int64_t time);
  static std::string TypeName(int32_t type);

 private:
  int64_t SteadyNow() const;
  int64_t WallNow() const;
  std::shared_ptr<Session> CurrentSession() const;

  std::shared_ptr<Norv::Clock> steadyClock_;
  std::shared_ptr<Norv::Clock> wallClock_;
  mutable std::mutex lock_;  // guards session_, owner_ and lastSnapshot_
  std::shared_ptr<Session> session_;
  // Whether session_ is set, for the requests that look without the lock: every request asks, and
  // most of the time nothing is recorded.
  std::atomic<bool> recording_{false};
  std::u16string owner_;
  int64_t lastSnapshot_ = 0;  // steady time, 100-ns units
};

}  // namespace zendra
