/*
 * Measures how long operations take and turns the totals into a JSON record. A Scope picks up the
 * running session when it is built and adds its elapsed time to that session when it is destroyed.
 * The session sums entries by type and originator, and ToJson groups the same entries both ways.
 * Rollover starts and ends sessions, and Snapshot yields interim records at a limited rate. The
 * collector's lock covers which session runs and who owns it, while each session guards its own
 * table, so a record is built without holding the collector's lock.
 */
#include "statistics.h"

#include <chrono>

#include "win32/time.h"
#include "zendra/ipc_message.h"

namespace zendra {
namespace {

constexpr int64_t kUnitsPerMs = 10000;
constexpr int64_t kStatUnitsPerSecond = 10000000;
constexpr int64_t kSnapshotIntervalSeconds = 59;  // a record is refreshed when more have passed

// Elapsed times of the production store: immune to changes of the system time.
class SteadyClock : public Norv::Clock {
 public:
  int64_t Now() const override {
    using Units = std::chrono::duration<int64_t, std::ratio<1, kStatUnitsPerSecond>>;
    // The steady clock's epoch is arbitrary, so these values serve for differences and never as a
    // date.
    return std::chrono::duration_cast<Units>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // Returns at once when `due` has passed. The wait has no predicate and may wake early, so a
  // caller has to check its own condition and the time again.
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 int64_t due) override {
    const int64_t now = Now();
    if (due > now) wake.wait_for(lock, std::chrono::microseconds((due - now) / 10));
  }
};

// Reads a member as a number into `out`; false when missing or not a number.
bool ReadTotal(const nlohmann::json& member, const char* name, nlohmann::json& out) {
  // `out` keeps its old value on failure. AddToGroup therefore resets both totals when just one of
  // the two could be read.
  auto it = member.find(name);
  if (it == member.end() || !it->is_number()) return false;
  out = *it;
  return true;
}

// Adds one entry to a member of "by_type" or "by_originator", starting the member afresh when
// its totals are missing or not numbers.
void AddToGroup(nlohmann::json& group, const std::string& outer, const std::string& inner,
                uint32_t count, int64_t total) {
  nlohmann::json member = nlohmann::json::object();
  nlohmann::json totalCount = 0u, totalDuration = 0u;
  auto it = group.find(outer);
  if (it != group.end() && it->is_object() && ReadTotal(*it, "total_count", totalCount) &&
      ReadTotal(*it, "total_duration", totalDuration)) {
    member = *it;
  } else {
    totalCount = 0u;
    totalDuration = 0u;
  }
  // Example: type 100 with originator "a" (count 2, 30 ms) and then "b" (count 1, 5 ms) gives
  // "base_update" one entry for each, a total_count of 3 and a total_duration of 35.
  member[inner] = {{"count", count}, {"duration", total}};
  member["total_count"] = totalCount.get<uint64_t>() + count;
  member["total_duration"] = static_cast<uint64_t>(totalDuration.get<int64_t>() + total);
  group[outer] = std::move(member);
}

}  // namespace

void Statistics::Session::Add(int32_t type, const std::string& originator, int64_t milliseconds) {
  std::lock_guard<std::mutex> guard(lock_);
  // The first use of a pair creates its entry with zero count and total.
  Entry& entry = table_[{type, originator}];
  entry.count += 1;
  entry.total += milliseconds;
}

nlohmann::json Statistics::Session::ToJson(int64_t now) const {
  nlohmann::json byType = nlohmann::json::object();
  nlohmann::json byOriginator = nlohmann::json::object();
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [key, entry] : table_) {
      const std::string typeName = TypeName(key.first);
      AddToGroup(byType, typeName, key.second, entry.count, entry.total);
      AddToGroup(byOriginator, key.second, typeName, entry.count, entry.total);
    }
  }
  return {{"by_type", std::move(byType)},
          {"by_originator", std::move(byOriginator)},
          {"start", FormatTime(start_)},
          {"finish", FormatTime(now)}};
}

Statistics::Scope::Scope(Statistics* collector, int32_t type, std::string originator)
    : collector_(collector), type_(type), originator_(std::move(originator)) {
  // With no collector or no running session, `session_` stays null, the clock is not read and the
  // destructor does nothing.
  if (collector_ == nullptr) return;
  session_ = collector_->CurrentSession();
  if (session_) start_ = collector_->SteadyNow();
}

Statistics::Scope::~Scope() {
  if (!session_) return;
  // The collector is used here again for its clock, so it must outlive the scope, even though the
  // session is kept alive by shared ownership.
  int64_t elapsed = collector_->SteadyNow() - start_;
  if (elapsed < 0) elapsed = 0;
  // Rounded up: any part of a millisecond counts as one.
  session_->Add(type_, originator_, (elapsed + kUnitsPerMs - 1) / kUnitsPerMs);
}

Statistics::Statistics(std::shared_ptr<Norv::Clock> clock) {
  if (clock) {
    steadyClock_ = clock;
    wallClock_ = std::move(clock);
  } else {
    steadyClock_ = std::make_shared<SteadyClock>();
    wallClock_ = Norv::SystemClock::Instance();
  }
  lastSnapshot_ = SteadyNow();
}

Statistics::~Statistics() { EndSession(); }

int64_t Statistics::SteadyNow() const { return steadyClock_->Now(); }
int64_t Statistics::WallNow() const { return wallClock_->Now(); }

std::shared_ptr<Statistics::Session> Statistics::CurrentSession() const {
  // The flag spares the lock while nothing is recorded. The session can still end between this
  // check and the lock, so the result may be null even after the flag was seen set.
  if (!recording_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  return session_;
}

bool Statistics::Recording() const { return CurrentSession() != nullptr; }

nlohmann::json Statistics::EndSession() {
  std::shared_ptr<Session> ended;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ended = std::move(session_);
    session_.reset();
    recording_ = false;
    owner_.clear();
  }
  // Scopes still running keep the ended session alive and record into it alone.
  if (!ended) return nullptr;
  return ended->ToJson(WallNow());
}

nlohmann::json Statistics::Snapshot(const std::u16string& owner) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!session_ || owner_ != owner) return nullptr;
    const int64_t now = SteadyNow();
    // Whole seconds are compared: 59.9 s divides down to 59 and is refused, 60 s passes.
    if ((now - lastSnapshot_) / kStatUnitsPerSecond <= kSnapshotIntervalSeconds) return nullptr;
    lastSnapshot_ = now;
    session = session_;
  }
  return session->ToJson(WallNow());
}

void Statistics::Rollover(const std::u16string& owner, bool statisticsOn, nlohmann::json& section) {
  if (!section.is_array()) section = nlohmann::json::array();
  std::unique_lock<std::mutex> guard(lock_);
  if (!statisticsOn && session_) {
    // Only the machine hive that started the session ends it.
    if (owner_ != owner) return;
    // EndSession takes the same lock, which is not recursive, so holding it here would deadlock.
    // If another thread ends the session in between, the record is null and the section stays as
    // it is.
    guard.unlock();
    nlohmann::json record = EndSession();
    if (record.is_null()) return;
    if (section.empty())
      section.push_back(std::move(record));
    else
      section.back() = std::move(record);
  } else if (statisticsOn && !session_) {
    // Reserves the new session's place in the array. The record written at its end replaces this
    // last element, so earlier sessions' records are kept.
    section.push_back(nlohmann::json::object());
    session_ = std::make_shared<Session>(WallNow());
    recording_ = true;
    owner_ = owner;
    lastSnapshot_ = SteadyNow();
  }
}

std::string Statistics::FormatTime(int64_t time) {
  // Moves the time from the 1970 epoch to that of FILETIME. If the conversion to local time fails,
  // the text is in UTC, and it is empty if that fails too. Numbers are not padded, as in "2024-3-5
  // 7:4:9".
  FILETIME utc = win32::Uint64ToFileTime(static_cast<ULONGLONG>(time) + win32::kFileTimeUnixEpoch);
  FILETIME local{};
  SYSTEMTIME parts{};
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &parts)) {
    if (!FileTimeToSystemTime(&utc, &parts)) return std::string();
  }
  std::string text = std::to_string(parts.wYear) + "-" + std::to_string(parts.wMonth) + "-" +
                     std::to_string(parts.wDay) + " " + std::to_string(parts.wHour) + ":" +
                     std::to_string(parts.wMinute) + ":" + std::to_string(parts.wSecond);
  if (text.size() > 31) text.resize(31);  // the record's texts hold at most 31 characters
  return text;
}

std::string Statistics::TypeName(int32_t type) {
  if (type == kStatisticsTypeBaseUpdate) return "base_update";
  // The range check comes before the cast to one byte, where 256 would otherwise wrap to 0 and
  // take another type's name.
  if (type < 0 || type > 255) return "Unknown";
  return IpcMessageTypeName(static_cast<uint8_t>(type));
}

}  // namespace zendra
