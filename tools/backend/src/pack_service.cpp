// The component packs of the update service: the packs (settings, customization, localization,
// help, per language where one is given) are files of the download area, so that they are served
// with its Last-Modified, ranges and per-path faults. A control call puts a pack's bytes in place
// and answers the path to name in an update document's "latebounds".
// State: state["packs"] = {"TYPE/LANG": {"type", "language", "path", "size", "modified"}} (LANG
// empty when the pack has none).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "simulator.h"

namespace backend {
namespace {

using json = nlohmann::json;

json& PackState(json& state) {
  json& service = state["packs"];
  if (!service.is_object()) service = json::object();
  return service;
}

// Writes the bytes to the file through a neighbour that is renamed over it, so a request being
// served never sees half a pack; the modification time is `modified` (seconds since 1970).
bool WritePack(const std::filesystem::path& file, const std::string& bytes, int64_t modified,
               std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    error = "cannot create " + file.parent_path().string() + ": " + ec.message();
    return false;
  }
  const std::filesystem::path temporary = file.string() + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = "cannot write " + temporary.string();
    return false;
  }
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const struct timespec times[2] = {{modified, 0}, {modified, 0}};
  bool ok = written == bytes.size() && ::futimens(fd, times) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    error = "cannot write " + file.string();
    return false;
  }
  return true;
}

}  // namespace

void AddPackService(Simulator& sim, const std::filesystem::path& downloads) {
  sim.AddEndpoint("control.packs.put", "PUT", "/_sim/packs/([A-Za-z0-9_-]+)(?:/([A-Za-z0-9_-]+))?",
                  [&sim, downloads](const Call& call, Reply& reply) {
                    const std::string type = call.captures.at(0);
                    const std::string language = call.captures.size() > 1 ? call.captures[1] : "";
                    const std::string relative = "packs/" + type +
                                                 (language.empty() ? "" : "/" + language) + "/" +
                                                 type + ".zip";
                    const std::string key = type + "/" + language;
                    sim.WithState([&](json& state) {
                      json& packs = PackState(state);
                      // The file's own time: a copy fetched since then is not older than it, so
                      // only a pack put after a download counts as changed (or one of another
                      // size).
                      int64_t modified = std::chrono::floor<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count();
                      std::string error;
                      if (!WritePack(downloads / relative, call.body, modified, error)) {
                        reply.Json(500, {{"error", error}});
                        return;
                      }
                      packs[key] = {{"type", type},
                                    {"language", language},
                                    {"path", "/downloads/" + relative},
                                    {"size", call.body.size()},
                                    {"modified", modified}};
                      reply.Json(200, packs[key]);
                    });
                  });
  sim.AddEndpoint("control.packs.get", "GET", "/_sim/packs", [&sim](const Call&, Reply& reply) {
    sim.WithState([&](json& state) { reply.Json(200, PackState(state)); }, false);
  });
}

}  // namespace backend
