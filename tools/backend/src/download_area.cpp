// The download area: files served from a folder with HEAD and GET, Last-Modified (the file's
// time), Date, single "Range" requests (206 with Content-Range) and "If-Unmodified-Since" (412 when
// the file is newer), and faults per path: HEAD refused, no Last-Modified, "Range" ignored, a
// wrong Content-Range, the body cut after N bytes, a stall, a rate limit, any status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include "simulator.h"

namespace backend {
namespace {

using nlohmann::json;

// The largest piece read and written at once, and so also the step in which a rate limit takes
// effect.
constexpr size_t kChunk = 64 * 1024;

// ReadFault fills one of these from a control request, Area keeps it under its path, and Serve
// works on a copy. Members left at their defaults change nothing, so several faults can be
// combined on one path.
struct PathFault {
  int times = 0;  // requests it applies to; 0: every one
  std::optional<int> headStatus;
  std::optional<int> status;
  bool noLastModified = false;
  bool ignoreRange = false;
  std::optional<uint64_t> contentRangeStart;  // announced first byte instead of the real one
  std::optional<uint64_t> cutAfter;           // body bytes sent before the connection closes
  uint64_t stallAfter = 0;                    // body bytes sent before the stall
  uint32_t stallMs = 0;
  uint64_t rate = 0;  // body bytes per second; 0: no limit
};

// Shared by the endpoint handlers, which may run at the same time. The folder is set before the
// endpoints are registered and is just read afterwards, so the mutex is needed for the faults
// alone.
struct Area {
  std::filesystem::path folder;
  std::mutex mutex;  // guards faults
  std::map<std::string, PathFault> faults;

  // Hands out a copy, so the caller needs no lock while it serves. Each call uses up one request:
  // with times = 2 the first call leaves 1, the second reaches 0 and erases the entry, and the
  // third finds nothing. An entry that starts at 0 is not counted down and stays until it is
  // replaced or cleared.
  std::optional<PathFault> Take(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = faults.find(path);
    if (it == faults.end()) return std::nullopt;
    PathFault fault = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return fault;
  }
};

// HTTP dates are in GMT with English names, which strftime gives in the "C" locale. Second 0
// becomes "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HttpDate(time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// The whole text must match the one format that HttpDate writes; anything left over gives nullopt.
// timegm reads the fields as UTC, where mktime would shift them by the local time zone.
std::optional<time_t> ParseHttpDate(const std::string& text) {
  std::tm utc{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&utc);
}

// "bytes=FIRST-" or "bytes=FIRST-LAST"; nullopt for anything else.
std::optional<std::pair<uint64_t, std::optional<uint64_t>>> ParseRange(const std::string& text) {
  if (text.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string spec = text.substr(6);
  auto dash = spec.find('-');
  // A dash in front, as in "bytes=-500", and lists of ranges are refused here, and Serve answers
  // them with 416.
  if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos)
    return std::nullopt;
  // Nineteen digits are at most 9999999999999999999, which still fits in 64 bits, so std::stoull
  // below cannot throw for overflow.
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  std::string first = spec.substr(0, dash), last = spec.substr(dash + 1);
  if (!digits(first) || (!last.empty() && !digits(last))) return std::nullopt;
  std::optional<uint64_t> lastByte;
  if (!last.empty()) lastByte = std::stoull(last);
  return std::make_pair(std::stoull(first), lastByte);
}

// A path below the area that names a regular file in it, or nullopt. No component may leave
// the folder or be hidden, and the resolved file must lie inside it.
std::optional<std::filesystem::path> Resolve(const Area& area, const std::string& relative) {
  std::filesystem::path path;
  size_t pos = 0;
  // The comparison includes the end of the string, so that a trailing slash yields one more, empty
  // part and is refused: for "a/" the second round starts at 2, the string's size. An empty path
  // is refused in the same way.
  while (pos <= relative.size()) {
    size_t end = relative.find('/', pos);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(pos, end - pos);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos)
      return std::nullopt;
    path /= part;
    pos = end + 1;
  }
  std::error_code ec;
  // canonical() follows symbolic links on both sides, so a link in the folder that leads out of it
  // shows its real target. It also fails for a path that does not exist, which ends in nullopt.
  auto root = std::filesystem::canonical(area.folder, ec);
  if (ec) return std::nullopt;
  auto full = std::filesystem::canonical(area.folder / path, ec);
  if (ec) return std::nullopt;
  // The paths are compared component by component, not as text: with the root /srv/files, a file
  // in /srv/files2 does not match. The file lies inside when the root's components are used up
  // without a difference.
  auto [rootEnd, fullIt] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
  if (rootEnd != root.end()) return std::nullopt;
  if (!std::filesystem::is_regular_file(full, ec)) return std::nullopt;
  return full;
}

// GET and HEAD share this path, and just head_status tells them apart. The fault is taken before
// the file is looked up, so a request for a missing file uses up one of its times as well. For
// HEAD, head_status wins over status, and both answer without touching the file.
void Serve(Simulator& sim, Area& area, const Call& call, Reply& reply) {
  const std::string& relative = call.captures.at(0);
  auto fault = area.Take(relative);
  bool head = call.method == "HEAD";
  if (fault && head && fault->headStatus) {
    reply.status = *fault->headStatus;
    return;
  }
  if (fault && fault->status) {
    reply.status = *fault->status;
    return;
  }
  auto path = Resolve(area, relative);
  if (!path) {
    reply.Json(404, {{"error", "no such file"}});
    return;
  }
  // The size and the time come from the opened descriptor, so they describe the very file that is
  // sent even if the name is replaced meanwhile. Until the shared pointer below takes over the
  // descriptor, each early return has to close it.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    reply.Json(404, {{"error", "no such file"}});
    return;
  }
  auto size = static_cast<uint64_t>(info.st_size);
  // Whole seconds, because an HTTP date carries no fraction. A client that sends back the
  // Last-Modified it was given therefore compares equal and passes.
  time_t modified = info.st_mtim.tv_sec;
  reply.contentType = "application/octet-stream";
  reply.headers.emplace_back("Date", HttpDate(std::time(nullptr)));
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  // The fault drops just the header; If-Unmodified-Since is still checked against the real time.
  if (!(fault && fault->noLastModified))
    reply.headers.emplace_back("Last-Modified", HttpDate(modified));
  std::string unmodifiedSince = call.Header("if-unmodified-since");
  if (!unmodifiedSince.empty()) {
    auto since = ParseHttpDate(unmodifiedSince);
    // A date that cannot be read counts as a failed condition. The check comes before the range,
    // so a changed file gives 412 even when the range would not fit either.
    if (!since || modified > *since) {
      ::close(fd);
      reply.status = 412;
      reply.body.clear();
      return;
    }
  }
  uint64_t first = 0, length = size;
  std::string range = call.Header("range");
  if (!range.empty() && !(fault && fault->ignoreRange)) {
    auto parsed = ParseRange(range);
    // In an empty file no first byte exists, so any range gives 416 there. Past this check size is
    // at least 1, and size - 1 below cannot wrap.
    if (!parsed || parsed->first >= size) {
      ::close(fd);
      reply.status = 416;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    first = parsed->first;
    // A last byte beyond the end is cut to the file: with 100 bytes, "bytes=90-200" gives last 99
    // and length 10.
    uint64_t last = std::min<uint64_t>(parsed->second.value_or(size - 1), size - 1);
    length = last - first + 1;
    // The fault shifts just the announcement. With content_range_start 5, "bytes=10-19" of 100
    // bytes is announced as "bytes 5-14/100", while the body still holds bytes 10 to 19.
    uint64_t announced = fault && fault->contentRangeStart ? *fault->contentRangeStart : first;
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(announced) + "-" +
                                                    std::to_string(announced + length - 1) + "/" +
                                                    std::to_string(size));
  }
  if (length == 0) {
    ::close(fd);
    return;
  }
  PathFault effects = fault.value_or(PathFault{});
  auto source = std::make_shared<BodySource>();
  source->length = length;
  // The reader below holds this pointer, so the descriptor stays open after Serve returns and is
  // closed when the last copy is gone, even if the body is never read.
  auto descriptor = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  // Streaming runs on the server's thread after the handler returns; the simulator outlives it.
  Simulator* simulator = &sim;
  // Offsets count from the start of the body, and first is added at the read, so cut_after and
  // stall_after are also relative to the range sent. Returning false breaks the body off before
  // its announced length.
  source->read = [descriptor, first, effects, simulator](uint64_t offset, uint64_t count,
                                                         const BodySource::Write& write) {
    std::vector<char> buffer(kChunk);
    uint64_t end = offset + count;
    bool stalled = false;
    while (offset < end) {
      if (effects.cutAfter && offset >= *effects.cutAfter) return false;
      // stalled is set before the wait, so the loop waits once and then goes on. Delay returning
      // false ends the body.
      if (effects.stallMs > 0 && !stalled && offset >= effects.stallAfter) {
        stalled = true;
        if (!simulator->Delay(effects.stallMs)) return false;
      }
      uint64_t want = std::min<uint64_t>(end - offset, kChunk);
      // The check at the top of the loop has made sure that offset is below the cut, so this
      // cannot wrap. With cut_after 70000 the pieces are 65536 and 4464 bytes, and the next round
      // returns false.
      if (effects.cutAfter) want = std::min<uint64_t>(want, *effects.cutAfter - offset);
      if (effects.stallMs > 0 && !stalled && effects.stallAfter > offset)
        want = std::min<uint64_t>(want, effects.stallAfter - offset);
      ssize_t n = ::pread(*descriptor, buffer.data(), want, static_cast<off_t>(first + offset));
      // Zero means that the file has become shorter since its size was taken; the length is
      // already announced, so the body is broken off.
      if (n <= 0) return false;
      if (!write(buffer.data(), static_cast<size_t>(n))) return false;
      offset += static_cast<uint64_t>(n);
      if (effects.rate > 0) {
        // The pause follows the piece it pays for: 65536 bytes at a rate of 32768 wait 2000 ms.
        // Pieces worth less than a millisecond are sent without a pause.
        uint64_t ms = static_cast<uint64_t>(n) * 1000 / effects.rate;
        if (ms > 0 && !simulator->Delay(static_cast<uint32_t>(ms))) return false;
      }
    }
    return true;
  };
  reply.source = std::move(source);
}

// The fault is filled key by key, so after a failure it may be half set; the caller must drop it
// and use the error text alone.
bool ReadFault(const json& spec, PathFault& fault, std::string& error) {
  if (!spec.is_object()) {
    error = "a fault is a JSON object";
    return false;
  }
  try {
    for (const auto& [key, value] : spec.items()) {
      if (key == "times")
        fault.times = value.get<int>();
      else if (key == "head_status")
        fault.headStatus = value.get<int>();
      else if (key == "status")
        fault.status = value.get<int>();
      else if (key == "no_last_modified")
        fault.noLastModified = value.get<bool>();
      else if (key == "ignore_range")
        fault.ignoreRange = value.get<bool>();
      else if (key == "content_range_start")
        fault.contentRangeStart = value.get<uint64_t>();
      else if (key == "cut_after")
        fault.cutAfter = value.get<uint64_t>();
      else if (key == "stall_after")
        fault.stallAfter = value.get<uint64_t>();
      else if (key == "stall_ms")
        fault.stallMs = value.get<uint32_t>();
      else if (key == "rate")
        fault.rate = value.get<uint64_t>();
      else {
        error = "unknown fault '" + key + "'";
        return false;
      }
    }
  } catch (const json::exception& e) {
    error = std::string("a fault value has the wrong type: ") + e.what();
    return false;
  }
  // Checked after the loop, so the order of keys in the JSON does not matter. A status that was
  // not given is skipped; 99 is refused, 100 accepted.
  for (auto status : {fault.headStatus, fault.status})
    if (status && (*status < 100 || *status > 999)) {
      error = "a status is a number from 100 to 999";
      return false;
    }
  return true;
}

}  // namespace

void AddDownloadArea(Simulator& sim, const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
  // The handlers below hold this pointer, which keeps the area alive after this function returns.
  // The simulator is held by reference and must outlive them.
  auto area = std::make_shared<Area>();
  area->folder = folder;
  auto serve = [&sim, area](const Call& call, Reply& reply) { Serve(sim, *area, call, reply); };
  sim.AddEndpoint("downloads.get", "GET", "/downloads/(.+)", serve, /*bearer=*/false);
  sim.AddEndpoint("downloads.head", "HEAD", "/downloads/(.+)", serve, /*bearer=*/false);
  sim.AddEndpoint("control.downloads.fault", "PUT", "/_sim/downloads/faults/(.+)",
                  [area](const Call& call, Reply& reply) {
                    json spec = json::parse(call.body, nullptr, false);
                    PathFault fault;
                    std::string error;
                    // ReadFault is not called when the parse failed, so an empty error means that
                    // the body was no JSON. The fault is complete before the lock is taken, and a
                    // bad request leaves the path's former fault in place.
                    if (spec.is_discarded() || !ReadFault(spec, fault, error)) {
                      reply.Json(400, {{"error", error.empty() ? "the body is no JSON" : error}});
                      return;
                    }
                    std::lock_guard lock(area->mutex);
                    // Replaces the path's former fault whole, with its count. The key is the
                    // captured path, which must be the same text that a download request captures.
                    area->faults[call.captures.at(0)] = fault;
                    reply.status = 204;
                  });
  sim.AddEndpoint("control.downloads.faults.clear", "DELETE", "/_sim/downloads/faults",
                  [area](const Call&, Reply& reply) {
                    std::lock_guard lock(area->mutex);
                    // A request that has already taken its fault keeps its own copy and finishes
                    // with it.
                    area->faults.clear();
                    reply.status = 204;
                  });
}

}  // namespace backend
