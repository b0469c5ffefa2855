/*
 * Keeps flyer records as JSON files, one per flyer, in a folder per session. WriteRecord turns a
 * record into text with RecordText and puts it in place through a temporary file and a rename, so
 * a reader finds the old text or the new one. ReadRecords goes the other way: it walks the session
 * folders, and ReadAt and RecordFromText must both accept a file before it counts. The id ties the
 * two together, being both a member of the record and the name of its file.
 */
#include "flyer_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "win32/machine.h"

namespace marrick {
namespace {

using nlohmann::json;

constexpr size_t kMaxRecordBytes = 256 * 1024;
// Counted over the sessions together. Files are taken in folder order and sorted only afterwards,
// so beyond this number the ones kept need not be the oldest.
constexpr size_t kMaxRecords = 4096;

json ActionJson(const Action& action) { return {{"kind", action.kind}, {"link", action.link}}; }

// A whole number of the type's range: the records hold nothing else, and a fraction or a number
// beyond the range (which another writer may have left) makes the record unreadable rather than
// converting outside the type.
template <typename T>
T Whole(const json& value) {
  // The parser stores numbers without a minus sign as unsigned and negative ones as signed, hence
  // two branches. For an int, 2147483648 is above 2147483647 and falls through to the throw; for a
  // uint32_t, -1 fails the test for at least 0.
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    if (number <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return static_cast<T>(number);
  } else if (value.is_number_integer()) {
    int64_t number = value.get<int64_t>();
    if (std::numeric_limits<T>::is_signed
            ? number >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                  number <= static_cast<int64_t>(std::numeric_limits<T>::max())
            : number >= 0 && static_cast<uint64_t>(number) <=
                                 static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return static_cast<T>(number);
  }
  // Fractions, strings and booleans also end here. The type derives from json::exception, which
  // RecordFromText catches and turns into no record.
  throw json::type_error::create(302, "not a whole number of the member's range", &value);
}

Action ActionFrom(const json& j) {
  return Action{Whole<uint32_t>(j.at("kind")), j.at("link").get<std::string>()};
}

// The id becomes a file name, so a slash must not pass. Dots are allowed inside, as in "7.1.2",
// but not in front and not two in a row.
bool ValidId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(
             id.begin(), id.end(),
             [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.'; }) &&
         id.find("..") == std::string::npos && id.front() != '.';
}

// The folder of a session's flyers, made by root; -1 when it cannot be opened.
int SessionFolder(uint32_t session) {
  // The parent folder is opened first so that it is there, with its own mode, before the session's
  // folder below it; its descriptor is not needed further.
  int base = win32::machine::OpenOwnedFolder("flyers", 0755);
  if (base < 0) return -1;
  ::close(base);
  return win32::machine::OpenOwnedFolder("flyers/" + std::to_string(session), 0755);
}

std::optional<std::string> ReadAt(int folder, const std::string& name) {
  // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps the open from waiting
  // on a pipe.
  int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  // The checks use the open descriptor, so they hold for the very file that is read. The size is
  // limited before memory is taken for it.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
      static_cast<size_t>(st.st_size) <= kMaxRecordBytes) {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    // A read that returns fewer bytes than the size gives no text, not a part of one.
    if (::read(fd, bytes.data(), bytes.size()) == st.st_size) text = std::move(bytes);
  }
  ::close(fd);
  return text;
}

}  // namespace

// The member names must match those in RecordFromText, which requires each of them; a flyer
// without an action of its own is written with a null "action".
std::string RecordText(const FlyerRecord& r) {
  json buttons = json::array();
  for (const auto& b : r.buttons)
    buttons.push_back({{"text", b.text}, {"action", ActionJson(b.action)}, {"flags", b.flags}});
  json j = {{"id", r.id},
            {"session", r.session},
            {"user", r.user},
            {"type", r.type},
            {"icon", r.icon},
            {"title", r.title},
            {"text", r.text},
            {"buttons", buttons},
            {"action", r.action ? ActionJson(*r.action) : json(nullptr)},
            {"tracking_id", r.trackingId},
            {"seconds", r.seconds},
            {"shown_at", r.shownAt},
            {"state", r.state},
            {"clicked_button", r.clickedButton},
            {"changed_at", r.changedAt}};
  // The replace handler puts a substitute character for bytes that are not valid UTF-8; the
  // default handler would throw.
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<FlyerRecord> RecordFromText(const std::string& text) {
  // Parsing with exceptions off gives a discarded value for bad JSON. Missing members and wrong
  // types do throw, and the catch below handles those.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    FlyerRecord r;
    r.id = j.at("id").get<std::string>();
    r.session = Whole<uint32_t>(j.at("session"));
    r.user = j.at("user").get<std::string>();
    r.type = Whole<int>(j.at("type"));
    r.icon = Whole<int>(j.at("icon"));
    r.title = j.at("title").get<std::string>();
    r.text = j.at("text").get<std::string>();
    for (const auto& b : j.at("buttons"))
      r.buttons.push_back(
          {b.at("text").get<std::string>(), ActionFrom(b.at("action")), Whole<int>(b.at("flags"))});
    if (!j.at("action").is_null()) r.action = ActionFrom(j.at("action"));
    r.trackingId = j.at("tracking_id").get<std::string>();
    r.seconds = Whole<int>(j.at("seconds"));
    r.shownAt = Whole<int64_t>(j.at("shown_at"));
    r.state = j.at("state").get<std::string>();
    r.clickedButton = Whole<int>(j.at("clicked_button"));
    r.changedAt = Whole<int64_t>(j.at("changed_at"));
    if (!ValidId(r.id)) return std::nullopt;
    return r;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

DWORD WriteRecord(const FlyerRecord& record) {
  if (::geteuid() != 0) return ERROR_ACCESS_DENIED;
  if (!ValidId(record.id)) return ERROR_INVALID_PARAMETER;
  int folder = SessionFolder(record.session);
  if (folder < 0) return ERROR_PATH_NOT_FOUND;
  std::string text = RecordText(record);
  // The ".new" ending keeps a half-written file out of ReadRecords, which looks at ".json" names
  // only. A leftover of that name is removed first, since O_EXCL would refuse to open over it.
  std::string temporary = record.id + ".new";
  ::unlinkat(folder, temporary.c_str(), 0);
  int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644);
  DWORD rc = ERROR_WRITE_FAULT;
  if (fd >= 0) {
    ::fchmod(fd, 0644);
    // The text must be complete and synced before the rename; otherwise the final name could point
    // to a file whose content never reached the disk.
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   ::fsync(fd) == 0;
    ::close(fd);
    std::string name = record.id + ".json";
    if (written && ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0)
      rc = ERROR_SUCCESS;
    else
      ::unlinkat(folder, temporary.c_str(), 0);
  }
  ::close(folder);
  return rc;
}

std::vector<FlyerRecord> ReadRecords(std::vector<std::string>* skipped) {
  std::vector<FlyerRecord> records;
  int base = win32::machine::OpenOwnedFolder("flyers", 0755);
  if (base < 0) return records;
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* sessions = ::fdopendir(base);
  if (sessions == nullptr) {
    ::close(base);
    return records;
  }
  std::vector<std::string> sessionNames;
  while (struct dirent* e = ::readdir(sessions)) {
    std::string name = e->d_name;
    // Session folders are named by number alone, so this also passes over "." and "..".
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit))
      sessionNames.push_back(name);
  }
  ::closedir(sessions);
  for (const auto& session : sessionNames) {
    int folder = win32::machine::OpenOwnedFolder("flyers/" + session, 0755);
    if (folder < 0) continue;
    DIR* dir = ::fdopendir(folder);
    if (dir == nullptr) {
      ::close(folder);
      continue;
    }
    while (struct dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      // Six characters is the shortest name with something before ".json".
      if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      if (records.size() >= kMaxRecords) break;
      auto text = ReadAt(::dirfd(dir), name);
      auto record = text ? RecordFromText(*text) : std::nullopt;
      // A copy of a record under another name would otherwise be listed twice with the same id.
      if (!record || record->id + ".json" != name) {
        if (skipped) skipped->push_back("flyers/" + session + "/" + name);
        continue;
      }
      records.push_back(std::move(*record));
    }
    ::closedir(dir);
  }
  // Records of one ShowFlyer call share their time, so the id, compared as text, gives them a
  // fixed order.
  std::sort(records.begin(), records.end(), [](const FlyerRecord& a, const FlyerRecord& b) {
    return a.shownAt != b.shownAt ? a.shownAt < b.shownAt : a.id < b.id;
  });
  return records;
}

// Reads the records afresh on each call and returns a copy; a change needs WriteRecord to reach
// the disk.
std::optional<FlyerRecord> FindRecord(const std::string& id) {
  for (auto& record : ReadRecords()) {
    if (record.id == id) return record;
  }
  return std::nullopt;
}

}  // namespace marrick
