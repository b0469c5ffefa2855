// The diagnostics upload: PUT "/upload/package/norvdiag" (bearer-checked like every service
// endpoint) and a custom target under "/custom/upload" without a bearer check, standing for a
// server that an action's parameters name. A body is written as it arrives into a new file of the
// upload area (<data>/uploads), hashed on the way, and put in place under its id only once it is
// whole; one beyond the bound gets 413 and leaves nothing behind. The request log keeps its size
// and SHA-256, never its bytes; the control interface lists the uploads and hands out one's bytes.
// State: state["uploads"] = {"next": N, "items": [{"id", "endpoint", "path", "size", "sha256",
// "auth", "time"}]}, the newest kMaxUploads (older files are removed).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "simulator.h"

namespace backend {
namespace {

using json = nlohmann::json;

constexpr size_t kMaxUploads = 100;

json& UploadState(json& state) {
  json& service = state["uploads"];
  if (!service.is_object()) service = json::object();
  if (!service["items"].is_array()) service["items"] = json::array();
  if (!service["next"].is_number_unsigned()) service["next"] = 1;
  return service;
}

std::filesystem::path UploadArea(const Simulator& sim) { return sim.DataFolder() / "uploads"; }

std::string HexOfDigest(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Closes the descriptor and removes the unfinished file unless it was put in place.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool open() const { return fd_ >= 0; }
  bool Write(const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool KeepAs(const std::filesystem::path& target) {
    bool ok = ::close(fd_) == 0;
    fd_ = -1;
    kept_ = ok && ::rename(path_.c_str(), target.c_str()) == 0;
    return kept_;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

void ReceiveUpload(Simulator& sim, const Call& call, const BodyReader& body, Reply& reply,
                   const std::string& auth) {
  std::string id;
  sim.WithState([&](json& state) {
    json& uploads = UploadState(state);
    uint64_t next = uploads["next"].get<uint64_t>();
    id = "u-" + std::to_string(next);
    uploads["next"] = next + 1;
  });
  const std::string announced = call.Header("content-length");
  if (!announced.empty() && announced.size() < 20 &&
      announced.find_first_not_of("0123456789") == std::string::npos &&
      std::stoull(announced) > Simulator::kMaxStreamedBody) {
    // The server skips a body announced beyond its bound when asked for it; nothing is written.
    body([](const char*, size_t) { return true; });
    reply.Json(413, {{"error", "the upload exceeds " + std::to_string(Simulator::kMaxStreamedBody) +
                                   " bytes"}});
    reply.headers.emplace_back("Connection", "close");
    reply.logged["upload"] = {{"refused", "too large"}, {"announced", announced}};
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(UploadArea(sim), ec);
  ::chmod(UploadArea(sim).c_str(), 0700);
  PartFile part(UploadArea(sim) / (id + ".part"));
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!part.open() || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    reply.Json(500, {{"error", "cannot open the upload area"}});
    return;
  }
  uint64_t size = 0;
  bool tooLarge = false, writeFailed = false;
  bool whole = body([&](const char* data, size_t length) {
    size += length;
    if (size > Simulator::kMaxStreamedBody) {
      tooLarge = true;
      return false;
    }
    if (!part.Write(data, length) || EVP_DigestUpdate(digest.get(), data, length) != 1) {
      writeFailed = true;
      return false;
    }
    return true;
  });
  if (tooLarge) {
    reply.Json(413, {{"error", "the upload exceeds " + std::to_string(Simulator::kMaxStreamedBody) +
                                   " bytes"}});
    reply.headers.emplace_back("Connection", "close");
    reply.logged["upload"] = {{"refused", "too large"}, {"received", size}};
    return;
  }
  if (!whole || writeFailed) {
    reply.Json(writeFailed ? 500 : 400, {{"error", "the body did not arrive whole"}});
    reply.headers.emplace_back("Connection", "close");
    reply.logged["upload"] = {{"refused", "incomplete"}, {"received", size}};
    return;
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned hashLength = 0;
  EVP_DigestFinal_ex(digest.get(), hash, &hashLength);
  const std::string sha256 = HexOfDigest(hash, hashLength);
  if (!part.KeepAs(UploadArea(sim) / id)) {
    reply.Json(500, {{"error", "cannot keep the upload"}});
    return;
  }
  json item = {{"id", id},
               {"endpoint", call.endpoint},
               {"path", call.path},
               {"size", size},
               {"sha256", sha256},
               {"auth", auth},
               {"time", std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()}};
  sim.WithState([&](json& state) {
    json& items = UploadState(state)["items"];
    items.push_back(item);
    while (items.size() > kMaxUploads) {
      std::filesystem::remove(UploadArea(sim) / items.front().value("id", ""), ec);
      items.erase(items.begin());
    }
  });
  reply.logged["upload"] = {{"id", id}, {"size", size}, {"sha256", sha256}};
  reply.Json(200, {{"id", id}, {"size", size}, {"sha256", sha256}});
}

// The bytes of one kept upload, streamed from its file.
std::shared_ptr<BodySource> FileSource(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  auto descriptor = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  auto source = std::make_shared<BodySource>();
  source->length = static_cast<uint64_t>(st.st_size);
  source->read = [descriptor](uint64_t offset, uint64_t length, const BodySource::Write& write) {
    char buffer[64 * 1024];
    while (length > 0) {
      size_t want = length < sizeof buffer ? static_cast<size_t>(length) : sizeof buffer;
      ssize_t n = ::pread(*descriptor, buffer, want, static_cast<off_t>(offset));
      if (n <= 0 || !write(buffer, static_cast<size_t>(n))) return false;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    return true;
  };
  return source;
}

}  // namespace

void AddUploadService(Simulator& sim) {
  // The token state as the request log shows it decides the bearer check of the default
  // endpoint; the custom target takes any request and only records it.
  auto receive = [&sim](const Call& call, const BodyReader& body, Reply& reply) {
    std::string auth = "none";
    if (!call.token.empty()) auth = call.endpoint == "diagnostics.upload" ? "ok" : "presented";
    ReceiveUpload(sim, call, body, reply, auth);
  };
  sim.AddStreamingEndpoint("diagnostics.upload", "PUT", "/upload/package/norvdiag", receive);
  sim.AddStreamingEndpoint("diagnostics.custom", "PUT", "/custom/upload(?:/[^?#]*)?", receive,
                           /*bearer=*/false);
  sim.AddEndpoint(
      "control.uploads.list", "GET", "/_sim/uploads", [&sim](const Call&, Reply& reply) {
        sim.WithState([&](json& state) { reply.Json(200, UploadState(state)["items"]); }, false);
      });
  sim.AddEndpoint("control.uploads.get", "GET", "/_sim/uploads/(u-[0-9]+)",
                  [&sim](const Call& call, Reply& reply) {
                    std::shared_ptr<BodySource> source =
                        FileSource(UploadArea(sim) / call.captures.at(0));
                    if (!source) {
                      reply.Json(404, {{"error", "no such upload"}});
                      return;
                    }
                    reply.status = 200;
                    reply.contentType = "application/octet-stream";
                    reply.source = source;
                  });
}

}  // namespace backend
