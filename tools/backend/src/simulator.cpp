#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "simulator.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace backend {
namespace {

using nlohmann::json;

// Log entries kept in memory for the control endpoint (the file keeps all).
constexpr size_t kMaxLogEntries = 10000;
// Body bytes written into one log entry.
constexpr size_t kMaxLoggedBody = 64 * 1024;

// A request body as the log keeps it: a JSON object's passwords become "(set)", so the log (which
// persists in the data folder) never holds a client's secret. Other bodies stay as they came.
std::string LoggedBody(const std::string& body) {
  // Only the logged copy is cut. The parse below works on the whole body, since a JSON text cut at
  // 64 KiB would no longer parse and its password would be kept as it came.
  std::string kept = body.substr(0, kMaxLoggedBody);
  if (body.find("password") == std::string::npos) return kept;
  // With exceptions off, a body that is not JSON gives a discarded value, which is not an object,
  // so it takes the plain path below.
  json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return kept;
  bool changed = false;
  for (auto& [key, value] : parsed.items()) {
    // A substring match, so that keys such as "old_password" are covered along with "password".
    if (key.find("password") != std::string::npos) {
      value = "(set)";
      changed = true;
    }
  }
  // The dumped form loses the client's spacing and key order, so it is used only when a value was
  // replaced.
  return changed ? parsed.dump().substr(0, kMaxLoggedBody) : kept;
}

// An answer as the log keeps it: a bearer token that the token endpoint hands out becomes
// "(set)", so that the log never holds a secret a client could present.
std::string LoggedAnswer(const std::string& body) {
  std::string kept = body.substr(0, kMaxLoggedBody);
  // The text search spares ordinary answers the cost of a parse; the key itself is checked after
  // parsing.
  if (body.find("access_token") == std::string::npos) return kept;
  json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || !parsed.contains("access_token")) return kept;
  parsed["access_token"] = "(set)";
  return parsed.dump().substr(0, kMaxLoggedBody);
}

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char gives for bytes from 0x80 up.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Gives an empty string for a file that cannot be opened as well as for an empty one; the callers
// here treat both as "nothing stored yet".
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a file whole, through a temporary file renamed over it, readable only by its owner
// when `secret`.
void WriteFileAtomically(const std::filesystem::path& path, const std::string& text, bool secret) {
  // Appending to the full name keeps neighbours apart: server.pem and server.key use
  // server.pem.tmp and server.key.tmp. Two writers of the same path would share one temporary
  // file, so callers must take turns, as the state does under its mutex.
  auto temporary = path;
  temporary += ".tmp";
  {
    // The inner block closes the stream before the rename, so the file that takes the final name
    // is complete.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
    // The mode is narrowed while the file is still empty, before the secret text goes in; the
    // rename then carries the mode over to the final name.
    if (secret) ::chmod(temporary.c_str(), 0600);
    out << text;
    // Flushing first brings a write error, such as a full disk, to light here, while the old file
    // is still in place under its own name.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) throw std::runtime_error("cannot rename " + temporary.string() + ": " + ec.message());
}

// Gives two characters per byte, high half first: the byte 0x3f becomes "3f", and 16 bytes make a
// string of 32. Throws instead of returning weak data when OpenSSL has no randomness.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> data(bytes);
  if (RAND_bytes(data.data(), static_cast<int>(data.size())) != 1)
    throw std::runtime_error("no random bytes");
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps only the part below one second: 1700000000042 ms since the epoch leaves
  // 42, printed as ".042". Fixed widths make the texts sort in time order.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms.count()));
  return text;
}

// A key and certificate, kept as PEM in the data folder so that a restart presents the same
// certificate (which the machine pins).
struct Identity {
  // Both pointers are owned here and freed by the destructor, which is why copying is deleted. The
  // OpenSSL free functions accept null, so a half-filled Identity can be destroyed too.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Both encodings are filled in by Finish, once the certificate is loaded or signed.
  std::string der;
  std::string pem;
  Identity() = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Adds one extension given in OpenSSL's text form. The certificate serves as both issuer and
// subject in the context because it signs itself.
void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate: bad extension");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free
  // releases it.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string KeyToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted; its caller stores it with the
  // owner-only mode.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

// Derives the DER and PEM forms from the certificate. It must run after signing, as a later change
// to the certificate would not show in them.
void Finish(Identity& id) {
  unsigned char* buffer = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself and leaves it to the caller to
  // free.
  int len = i2d_X509(id.cert, &buffer);
  id.der.assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(len > 0 ? len : 0));
  OPENSSL_free(buffer);
  id.pem = ToPem(id.cert);
}

// A P-256 key and a self-signed certificate for 127.0.0.1 and localhost, valid for ten years.
void Generate(Identity& id, const char* commonName) {
  id.key = EVP_EC_gen("P-256");
  if (id.key == nullptr) throw std::runtime_error("certificate: key generation failed");
  id.cert = X509_new();
  // X.509 versions count from zero, so 2 means version 3, the one that allows the extensions added
  // below.
  X509_set_version(id.cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial number within 63 bits, so its DER form needs no extra
  // leading zero byte: 0xff as first byte becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(id.cert));
  BN_free(bn);
  // Starting the validity an hour in the past lets a client whose clock runs slightly behind
  // accept a fresh certificate.
  X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(id.cert), 10L * 365 * 24 * 3600);
  X509_set_pubkey(id.cert, id.key);
  X509_NAME* name = X509_get_subject_name(id.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // Issuer equal to subject makes it self-signed, so the name must be complete before it is copied
  // here.
  X509_set_issuer_name(id.cert, name);
  AddExtension(id.cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  AddExtension(id.cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(id.cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(id.cert, id.key, EVP_sha256()) == 0)
    throw std::runtime_error("certificate: signing failed");
  Finish(id);
}

// Returns false for a missing, unreadable or mismatched pair. The Identity may then hold one of
// the two objects, which the caller must free before filling it again.
bool Load(Identity& id, const std::filesystem::path& certFile,
          const std::filesystem::path& keyFile) {
  std::string certPem = ReadFile(certFile), keyPem = ReadFile(keyFile);
  if (certPem.empty() || keyPem.empty()) return false;
  // The BIO reads straight from the string's memory, so the string has to outlive it.
  BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  id.cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  id.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (id.cert == nullptr || id.key == nullptr || X509_check_private_key(id.cert, id.key) != 1)
    return false;
  Finish(id);
  return true;
}

void LoadOrGenerate(Identity& id, const std::filesystem::path& folder, const std::string& stem,
                    const char* commonName) {
  auto certFile = folder / (stem + ".pem"), keyFile = folder / (stem + ".key");
  if (Load(id, certFile, keyFile)) return;
  // A failed Load may have left a certificate or key behind; Generate overwrites the pointers
  // without freeing them.
  X509_free(id.cert);
  EVP_PKEY_free(id.key);
  id.cert = nullptr;
  id.key = nullptr;
  Generate(id, commonName);
  // If the process ends between these two writes, the next start finds a new key beside an old or
  // absent certificate. Load rejects that pair and a new one is generated.
  WriteFileAtomically(keyFile, KeyToPem(id.key), true);
  WriteFileAtomically(certFile, id.pem, false);
}

// One route. Either handler or stream is set, not both, and Serve uses that to tell the two kinds
// apart. The Add methods fill it by position, so the order of the fields matters.
struct Endpoint {
  std::string name;
  std::string method;
  std::regex pattern;
  Simulator::Handler handler;
  // When true, Serve answers 401 unless the request's token was judged "ok". Control endpoints do
  // not reach that check; they ask for the control key instead.
  bool bearer = true;
  bool control = false;  // the simulator's own control interface: never faulted or logged
  std::string patternText;
  Simulator::StreamHandler stream;  // set for an endpoint that reads its body as it arrives
};

// The Content-Length a request announces; -1 for none or one that is not a number.
long long AnnouncedLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return -1;
  const std::string text = req.get_header_value("Content-Length");
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoll(text);
}

}  // namespace

// The name must be given in lower case, since Serve lowers the header names as it stores them. A
// missing header gives an empty string, the same as an empty value.
std::string Call::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

// A parameter may occur several times, so all values under the name are compared: with
// "tag=a&tag=b", asking for tag and b is true.
bool Call::HasQuery(const std::string& name, const std::string& value) const {
  auto [first, last] = query.equal_range(name);
  for (auto it = first; it != last; ++it)
    if (it->second == value) return true;
  return false;
}

void Reply::Json(int code, const json& value) {
  status = code;
  body = value.dump();
  contentType = "application/json";
}

struct Simulator::Impl {
  Simulator* owner = nullptr;
  Identity identity;
  // Made anew at each construction and not saved, so a client that pinned the regular certificate
  // finds a different one here.
  Identity wrongIdentity;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::vector<Endpoint> endpoints;
  std::string controlKey;

  // Neither mutex is recursive: code that runs under one must not call a method that locks it
  // again. Serve releases this one before it takes the other.
  std::mutex stateMutex;  // guards state and its file
  json state = json::object();
  BearerCheck bearerCheck;  // set before Start, read-only after

  std::mutex mutex;  // guards faults, log, stopping
  std::condition_variable wake;
  // Nothing sets this back to false, so after Stop the delays of this object return at once.
  bool stopping = false;
  std::vector<FaultRule> faults;
  std::deque<json> log;
  // Starts at zero with each process while the file is appended to, so sequence numbers in the
  // file begin again at 1 after a restart.
  uint64_t logSequence = 0;
  FILE* logFile = nullptr;
  // Handshakes still to be made with the wrong certificate.
  std::atomic<long> wrongHandshakes{0};
  // Requests to service endpoints that have arrived and are not answered yet.
  std::atomic<int> inFlight{0};

  // OpenSSL calls this during a handshake, before the certificate is sent. Returning 1 lets the
  // handshake go on, with the regular certificate from the context unless it is replaced here for
  // this connection alone.
  static int ChooseCertificate(SSL* ssl, void* arg) {
    auto* impl = static_cast<Impl*>(arg);
    // Claims one of the remaining wrong handshakes without a lock. A failed exchange reloads left:
    // with one remaining and two handshakes at once, one keeps left at 1 and presents the wrong
    // certificate, while the other reloads 0 and presents the right one.
    long left = impl->wrongHandshakes.load();
    while (left > 0 && !impl->wrongHandshakes.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) {
      // The certificate goes first, because OpenSSL refuses a key that does not fit the
      // certificate already set.
      SSL_use_certificate(ssl, impl->wrongIdentity.cert);
      SSL_use_PrivateKey(ssl, impl->wrongIdentity.key);
    }
    return 1;
  }

  // The caller holds stateMutex, except in the constructor, where no other thread exists yet. The
  // file is written as secret because the state includes the token.
  void SaveState() {
    WriteFileAtomically(owner->options_.dataFolder / "state.json", state.dump(2) + "\n", true);
  }

  // Numbering, writing and queueing happen under one lock, so the file and the memory list keep
  // the same order.
  void Log(json entry) {
    std::lock_guard lock(mutex);
    entry["seq"] = ++logSequence;
    // Invalid UTF-8 is replaced instead of raising an exception; a body cut at the size limit can
    // end in the middle of a character.
    std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (logFile != nullptr) {
      std::fwrite(line.data(), 1, line.size(), logFile);
      // Flushed line by line, so that a reader of the file sees a request as soon as it is logged.
      std::fflush(logFile);
    }
    log.push_back(std::move(entry));
    while (log.size() > kMaxLogEntries) log.pop_front();
  }

  // The first rule that applies to the endpoint, consumed once; nullopt when none.
  std::optional<FaultRule> TakeFault(const std::string& endpoint, bool goodCertificate) {
    std::lock_guard lock(mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->endpoint != "*" && it->endpoint != endpoint) continue;
      if (it->wrongCertificate) {
        // A kept connection was made with the right certificate: closing it makes the client
        // connect again, and the new handshake presents the wrong one.
        if (wrongHandshakes.load() <= 0) {
          // The handshakes this rule asked for are used up, so the rule is spent. Erasing
          // invalidates the iterator, so the search starts again from the front, in the variant
          // that expects the mutex to be held already.
          faults.erase(it);
          return TakeFaultLocked(endpoint);
        }
        // This connection already presented the wrong certificate, so there is no need to close
        // it; a later rule may still apply to the request.
        if (!goodCertificate) continue;
        // A changed copy is returned and the stored rule stays as it is: handshakes use it up, not
        // requests.
        FaultRule closeRule = *it;
        closeRule.close = true;
        return closeRule;
      }
      // Copied before the count changes, since erase destroys the original. With times 2 the first
      // use leaves 1 and the second reaches 0 and removes the rule; a rule with times 0 is not
      // counted and stays until the faults are cleared.
      FaultRule rule = *it;
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      return rule;
    }
    return std::nullopt;
  }
  // The same search for a caller that already holds the mutex, leaving out the wrong-certificate
  // rules.
  std::optional<FaultRule> TakeFaultLocked(const std::string& endpoint) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->endpoint != "*" && it->endpoint != endpoint) continue;
      if (it->wrongCertificate) continue;
      FaultRule rule = *it;
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      return rule;
    }
    return std::nullopt;
  }

  // Waits out a scripted delay; the server's stop ends it at once.
  void Delay(uint32_t ms) {
    // The wait releases the mutex, so other requests can log and take faults meanwhile. The
    // predicate makes spurious wake-ups harmless and returns at once if the stop came first.
    std::unique_lock lock(mutex);
    wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
  }

  // A streamed body read to its end and dropped (a refused or faulted request), up to the limit;
  // false when it did not end within it or the connection failed.
  static bool DropBody(const httplib::ContentReader& reader) {
    uint64_t total = 0;
    return reader([&total](const char*, size_t size) {
      total += size;
      return total <= Simulator::kMaxStreamedBody;
    });
  }

  // Whether a streaming endpoint takes this request (what the server's own size limit leaves to
  // that endpoint).
  bool IsStreamed(const httplib::Request& req) const {
    // Must agree with the choice in Serve, which also matches the method and the whole path
    // against the pattern.
    for (const auto& candidate : endpoints)
      if (candidate.stream && candidate.method == req.method &&
          std::regex_match(req.path, candidate.pattern))
        return true;
    return false;
  }

  void Serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader = nullptr) {
    Call call;
    call.method = req.method;
    call.path = req.path;
    call.body = req.body;
    for (const auto& [k, v] : req.params) call.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) call.headers.emplace(Lower(k), v);
    std::string authorization = call.Header("authorization");
    // The scheme is compared exactly and its 7 characters are cut off: "Bearer abc" gives the
    // token "abc". Another scheme leaves the token empty, which counts as none.
    if (authorization.rfind("Bearer ", 0) == 0) call.token = authorization.substr(7);

    const Endpoint* endpoint = nullptr;
    std::smatch match;
    for (const auto& candidate : endpoints) {
      if (candidate.method != req.method) continue;
      // A request with a reader can go only to a streaming endpoint and one without only to an
      // ordinary one, so the handler called below is the one that is set.
      if (static_cast<bool>(candidate.stream) != (reader != nullptr)) continue;
      // The match keeps iterators into call.path, so that string must stay unchanged until the
      // captures are copied out. The first match wins, which makes the order of registration
      // count.
      if (std::regex_match(call.path, match, candidate.pattern)) {
        endpoint = &candidate;
        break;
      }
    }
    Reply reply;
    json entry = {{"time", Timestamp()},
                  {"method", call.method},
                  {"path", call.path},
                  {"query", req.params},
                  {"remote_port", req.remote_port}};
    if (endpoint != nullptr && endpoint->control) {
      if (call.Header("x-sim-control") != controlKey) {
        reply.Json(403, {{"error", "the control key (header X-Sim-Control) is missing or wrong"}});
      } else {
        // Group 0 is the whole path, so captures start at 1: "/items/(.*)" on "/items/7" gives one
        // capture, "7".
        for (size_t i = 1; i < match.size(); ++i) call.captures.push_back(match[i].str());
        call.endpoint = endpoint->name;
        endpoint->handler(call, reply);
      }
      Answer(reply, res);
      return;
    }
    ++inFlight;
    // The destructor counts down on every way out of Serve, early returns and exceptions included.
    struct InFlight {
      std::atomic<int>& count;
      ~InFlight() { --count; }
    } inFlightMark{inFlight};
    // The authorization header is left out and the apikey value masked; the token's fate is
    // recorded under "auth" instead.
    json headers = json::object();
    for (const auto& [k, v] : call.headers)
      if (k != "authorization") headers[k] = k == "apikey" ? std::string("(set)") : v;
    entry["headers"] = headers;
    entry["body"] = LoggedBody(call.body);
    entry["endpoint"] = endpoint != nullptr ? endpoint->name : "";

    std::string expected;
    bool issued = false;
    {
      // The bearer check runs with the state locked, so it sees a consistent state but must not
      // call WithState, which would lock the same mutex again.
      std::lock_guard lock(stateMutex);
      expected = state.value("token", "");
      if (bearerCheck && !call.token.empty()) issued = bearerCheck(call.token, state);
    }
    if (bearerCheck)
      entry["auth"] = call.token.empty() ? "none" : issued ? "ok" : "refused";
    else
      entry["auth"] = call.token.empty()                           ? "none"
                      : expected.empty() || call.token == expected ? "ok"
                                                                   : "refused";

    if (endpoint == nullptr) {
      if (reader != nullptr) DropBody(*reader);
      reply.Json(404, {{"error", "no such resource"}});
      entry["status"] = reply.status;
      Log(std::move(entry));
      Answer(reply, res);
      return;
    }
    for (size_t i = 1; i < match.size(); ++i) call.captures.push_back(match[i].str());
    call.endpoint = endpoint->name;

    // Comparing pointers is enough, since ChooseCertificate installs this very object.
    bool goodCertificate = req.ssl == nullptr || SSL_get_certificate(req.ssl) != wrongIdentity.cert;
    // The fault is taken before the token is judged for the answer, so a request that would get
    // 401 also uses up a rule, and a scripted status replaces that 401.
    std::optional<FaultRule> fault = TakeFault(endpoint->name, goodCertificate);
    const bool streamed = reader != nullptr;
    if (fault) {
      entry["fault"] = FormatFaultRule(*fault);
      // A streaming endpoint stalls its answer once the body is in, below.
      if (fault->delayMs > 0 && !streamed) Delay(fault->delayMs);
      if (fault->close) {
        // A streamed body is taken first: the client then finds the connection closed where it
        // waits for the answer, as with any other endpoint, not while it still sends.
        if (streamed) DropBody(*reader);
        entry["status"] = nullptr;
        Log(std::move(entry));
        // Shutting down the socket beneath TLS means the client sees the connection end without an
        // answer; the status set below is only for httplib's own bookkeeping.
        if (req.ssl != nullptr) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
        res.status = 500;
        return;
      }
    }
    bool bodyRead = true;
    if (fault && fault->status) {
      reply.status = *fault->status;
      if (streamed) bodyRead = DropBody(*reader);
    } else if (endpoint->bearer && entry["auth"] != "ok") {
      reply.Json(401, {{"error", "invalid_token"}});
      if (streamed) bodyRead = DropBody(*reader);
    } else if (streamed) {
      // Adapts httplib's reader to the handler's interface. It holds a pointer to the reader,
      // which belongs to this request, so the handler must not keep the BodyReader after it
      // returns.
      BodyReader body = [reader](const BodyPiece& piece) {
        return (*reader)([&piece](const char* data, size_t size) { return piece(data, size); });
      };
      endpoint->stream(call, body, reply);
    } else {
      endpoint->handler(call, reply);
    }
    // What is left of a body that was not read to its end must not be taken for the next request.
    if (!bodyRead) reply.headers.emplace_back("Connection", "close");
    if (streamed && fault && fault->delayMs > 0) Delay(fault->delayMs);
    // Fields a handler adds may replace earlier ones of the same name, but not "status" and
    // "response", which are written afterwards.
    for (auto& [key, value] : reply.logged.items()) entry[key] = value;
    if (fault) {
      // The handler's ETag is dropped before the rule's headers are added, so a rule can put its
      // own ETag in place of the real one.
      if (fault->dropEtag)
        std::erase_if(reply.headers, [](const auto& h) { return Lower(h.first) == "etag"; });
      for (const auto& header : fault->headers) reply.headers.push_back(header);
      if (fault->body) reply.body = *fault->body;
      // Applied after the fixed body and therefore stronger: a bodySize of 5 gives "xxxxx" even if
      // the rule also names a body.
      if (fault->bodySize) reply.body.assign(*fault->bodySize, 'x');
    }
    // Recorded after the fault's changes, so the log shows the altered status and body and not
    // what the handler first made.
    entry["status"] = reply.status;
    entry["response"] = LoggedAnswer(reply.body);
    Log(std::move(entry));
    // A held answer is already made and logged: what changes meanwhile is not in it.
    if (fault && fault->holdMs > 0) Delay(fault->holdMs);
    // A streamed body is cut by its handler alone: the server's own "Range" handling is off.
    if (reply.source) const_cast<httplib::Request&>(req).ranges.clear();
    Answer(reply, res);
  }

  static void Answer(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.source && reply.source->length > 0) {
      // httplib calls the provider after Serve has returned and the Reply is gone; the captured
      // shared pointer keeps the source alive until the answer is written.
      std::shared_ptr<BodySource> source = reply.source;
      res.set_content_provider(static_cast<size_t>(source->length), reply.contentType,
                               [source](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return source->read(offset, length,
                                                     [&sink](const char* data, size_t size) {
                                                       return sink.write(data, size);
                                                     });
                               });
    } else if (reply.status != 204 && reply.status != 304 && !reply.body.empty()) {
      res.set_content(reply.body, reply.contentType.c_str());
    }
  }

  // A body over the bound of requests held in memory: a JSON error that says so, and its line in
  // the request log.
  void RefuseOversized(const httplib::Request& req, httplib::Response& res) {
    const std::string error = "the body is larger than " +
                              std::to_string(Simulator::kMaxRequestBody) +
                              " bytes, the most this request may carry";
    Log({{"time", Timestamp()},
         {"method", req.method},
         {"path", req.path},
         {"remote_port", req.remote_port},
         {"endpoint", ""},
         {"status", 413},
         {"error", error}});
    res.status = 413;
    // The rest of the body is still unread on the connection and would be taken for the next
    // request if it stayed open.
    res.set_header("Connection", "close");
    res.set_content(json({{"error", error}}).dump(), "application/json");
  }

  // Any other request with a body, whatever its content type: read here to the bound of bodies
  // held in memory and served as it came (the server's own reading would refuse a form body over
  // 8 KiB, which is how curl sends a body by default). A multipart body, which no call takes, is
  // refused in words.
  void ServeWhole(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
    if (req.is_multipart_form_data()) {
      res.status = 415;
      res.set_header("Connection", "close");
      res.set_content(json({{"error",
                             "multipart bodies are not taken; send the body as it is "
                             "(for example curl --data-binary @file)"}})
                          .dump(),
                      "application/json");
      return;
    }
    std::string body;
    bool over = false;
    const bool read = reader([&](const char* data, size_t size) {
      // Checked before appending, so memory stays within the bound even when no length was
      // announced. A body of exactly the bound is accepted.
      if (body.size() + size > Simulator::kMaxRequestBody) {
        over = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    // The reader also reports failure when the lambda stops it, so this flag separates a body that
    // is too large, which gets an answer, from a broken connection.
    if (over) {
      RefuseOversized(req, res);
      return;
    }
    if (!read) return;  // the connection failed midway: nobody to answer
    // The request is const, so the body goes into a copy; Serve then sees it as if the server had
    // read it.
    httplib::Request whole = req;
    whole.body = std::move(body);
    Serve(whole, res);
  }

  void AddControlEndpoints();
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>()), options_(options) {
  impl_->owner = this;
  auto& folder = options_.dataFolder;
  if (folder.empty()) throw std::runtime_error("no data folder given");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
  ::chmod(folder.c_str(), 0700);
  LoadOrGenerate(impl_->identity, folder, "server", "127.0.0.1");
  Generate(impl_->wrongIdentity, "127.0.0.1 (wrong)");

  impl_->controlKey = ReadFile(folder / "control-key");
  // A stored key has exactly the 32 hex digits that 16 random bytes give. A missing file or
  // another length leads to a new key; otherwise a restart keeps the old one.
  if (impl_->controlKey.size() != 32) {
    impl_->controlKey = RandomHex(16);
    WriteFileAtomically(folder / "control-key", impl_->controlKey, true);
  }

  std::string stateText = ReadFile(folder / "state.json");
  if (!stateText.empty()) {
    json loaded = json::parse(stateText, nullptr, false);
    // A damaged state file stops the start, so that it is not overwritten by the save below.
    if (loaded.is_discarded() || !loaded.is_object())
      throw std::runtime_error(folder.string() + "/state.json is not a JSON object");
    impl_->state = std::move(loaded);
  }
  // A token given in the options replaces the stored one; without it, the token of the last run
  // stays valid.
  if (!options_.token.empty()) impl_->state["token"] = options_.token;
  impl_->SaveState();

  // Opened for appending, so earlier runs stay in the file; the "e" closes the descriptor in
  // programs this process may execute.
  impl_->logFile = std::fopen((folder / "requests.jsonl").c_str(), "ae");
  if (impl_->logFile == nullptr)
    throw std::runtime_error("cannot open " + (folder / "requests.jsonl").string());
  impl_->AddControlEndpoints();
}

// Stop joins the server thread first, because requests still being finished write to the log file.
Simulator::~Simulator() {
  Stop();
  if (impl_->logFile != nullptr) std::fclose(impl_->logFile);
}

void Simulator::AddEndpoint(const std::string& name, const std::string& method,
                            const std::string& pattern, Handler handler, bool bearer) {
  // A name that begins with "control." makes a control endpoint, whatever its path. A malformed
  // pattern throws std::regex_error here, at registration.
  impl_->endpoints.push_back(Endpoint{name, method, std::regex(pattern), std::move(handler), bearer,
                                      name.rfind("control.", 0) == 0, pattern, nullptr});
}

void Simulator::AddStreamingEndpoint(const std::string& name, const std::string& method,
                                     const std::string& pattern, StreamHandler handler,
                                     bool bearer) {
  if (method != "PUT" && method != "POST" && method != "PATCH" && method != "DELETE")
    throw std::invalid_argument("a streaming endpoint takes PUT, POST, PATCH or DELETE");
  impl_->endpoints.push_back(Endpoint{name, method, std::regex(pattern), nullptr, bearer, false,
                                      pattern, std::move(handler)});
}

void Simulator::SetBearerCheck(BearerCheck check) { impl_->bearerCheck = std::move(check); }

// The callback runs with the state locked, so reading and changing it is one step for other
// requests. It must not call WithState itself. If it throws, nothing is saved, but changes already
// made stay in memory.
void Simulator::WithState(const std::function<void(json& state)>& work, bool save) {
  std::lock_guard lock(impl_->stateMutex);
  work(impl_->state);
  if (save) impl_->SaveState();
}

bool Simulator::AddFaults(const std::string& script, std::string& error) {
  std::vector<FaultRule> rules;
  // The whole script is parsed before any rule is queued, so an error in a later rule leaves the
  // queue unchanged.
  if (!ParseFaultScript(script, rules, error)) return false;
  std::lock_guard lock(impl_->mutex);
  for (auto& rule : rules) {
    // Raised under the same lock as the rule is queued: TakeFault would otherwise meet the rule
    // with a count of zero and discard it as spent. Rules add up, so times 2 and times 3 give five
    // wrong handshakes; times 0 adds the largest int, in effect no end.
    if (rule.wrongCertificate)
      impl_->wrongHandshakes += rule.times > 0 ? rule.times : std::numeric_limits<int>::max();
    impl_->faults.push_back(std::move(rule));
  }
  return true;
}

void Simulator::ClearFaults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
  // Handshakes consult only this counter, so clearing the rules alone would leave the wrong
  // certificate in use.
  impl_->wrongHandshakes = 0;
}

// Registers the "/_sim" interface. The constructor calls it, so these routes come first in the
// list and a broad pattern added later cannot take their paths.
void Simulator::Impl::AddControlEndpoints() {
  Simulator& sim = *owner;
  sim.AddEndpoint("control.health", "GET", "/_sim/health", [this](const Call&, Reply& reply) {
    reply.Json(200, {{"port", owner->port_}, {"in_flight", inFlight.load()}});
  });
  sim.AddEndpoint("control.faults.add", "POST", "/_sim/faults",
                  [this](const Call& call, Reply& reply) {
                    std::string error;
                    if (owner->AddFaults(call.body, error))
                      reply.status = 204;
                    else
                      reply.Json(400, {{"error", error}});
                  });
  sim.AddEndpoint("control.faults.clear", "DELETE", "/_sim/faults",
                  [this](const Call&, Reply& reply) {
                    owner->ClearFaults();
                    reply.status = 204;
                  });
  sim.AddEndpoint("control.faults.list", "GET", "/_sim/faults", [this](const Call&, Reply& reply) {
    json list = json::array();
    std::lock_guard lock(mutex);
    for (const auto& rule : faults) list.push_back(FormatFaultRule(rule));
    reply.Json(200, list);
  });
  sim.AddEndpoint("control.requests", "GET", "/_sim/requests",
                  [this](const Call& call, Reply& reply) {
                    // A client passes the last sequence number it saw and gets only newer entries.
                    // Without the parameter, or with text that is no number, this stays 0 and the
                    // whole list kept in memory is returned.
                    uint64_t since = 0;
                    auto it = call.query.find("since");
                    if (it != call.query.end())
                      since = std::strtoull(it->second.c_str(), nullptr, 10);
                    json list = json::array();
                    std::lock_guard lock(mutex);
                    for (const auto& entry : log)
                      if (entry["seq"].get<uint64_t>() > since) list.push_back(entry);
                    reply.Json(200, list);
                  });
  sim.AddEndpoint("control.token", "PUT", "/_sim/token", [this](const Call& call, Reply& reply) {
    // The whole body is the token, with no JSON around it and no trimming. An empty body empties
    // the stored token.
    owner->WithState([&](json& state) { state["token"] = call.body; });
    reply.status = 204;
  });
  sim.AddEndpoint("control.state", "GET", "/_sim/state", [this](const Call&, Reply& reply) {
    // Reading changes nothing, so the file is not written again.
    owner->WithState([&](json& state) { reply.Json(200, state); }, false);
  });
}

void Simulator::Start() {
  auto* impl = impl_.get();
  impl->server = std::make_unique<httplib::SSLServer>([impl](SSL_CTX& ctx) {
    if (SSL_CTX_use_certificate(&ctx, impl->identity.cert) != 1) return false;
    if (SSL_CTX_use_PrivateKey(&ctx, impl->identity.key) != 1) return false;
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    // The callback runs per handshake, which lets fault rules switch certificates while the server
    // is running.
    SSL_CTX_set_cert_cb(&ctx, &Impl::ChooseCertificate, impl);
    return true;
  });
  if (!impl->server->is_valid()) throw std::runtime_error("TLS setup failed");
  auto& server = *impl->server;
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Serve(req, res);
  };
  server.set_keep_alive_timeout(5);
  // Without a limit on requests per connection, a kept connection is not closed by a count in the
  // middle of a test.
  server.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  // The streaming endpoints check their own bound as the body arrives; every other body is held
  // in memory and refused beyond its smaller bound before it is read.
  server.set_payload_max_length(kMaxStreamedBody);
  server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    // An announced length can be refused before the body is read. A chunked body announces none
    // and gives -1 here, so ServeWhole counts it as it arrives.
    if (AnnouncedLength(req) > static_cast<long long>(kMaxRequestBody) && !impl->IsStreamed(req)) {
      impl->RefuseOversized(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_socket_options([](int sock) {
    // SO_REUSEADDR lets a restart bind the port again while old connections linger; TCP_NODELAY
    // sends small answers without waiting to fill a packet.
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
  // The streaming endpoints first: the server offers a body reader only to these handlers.
  auto stream = [impl](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) { impl->Serve(req, res, &reader); };
  for (const auto& endpoint : impl->endpoints) {
    if (!endpoint.stream) continue;
    if (endpoint.method == "PUT") server.Put(endpoint.patternText, stream);
    if (endpoint.method == "POST") server.Post(endpoint.patternText, stream);
    if (endpoint.method == "PATCH") server.Patch(endpoint.patternText, stream);
    if (endpoint.method == "DELETE") server.Delete(endpoint.patternText, stream);
  }
  auto whole = [impl](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) { impl->ServeWhole(req, res, reader); };
  // These catch-all routes must follow the streaming ones, because httplib takes the first pattern
  // that matches. The real routing is done in Serve, over the endpoint list.
  server.Post(".*", whole);
  server.Put(".*", whole);
  server.Patch(".*", whole);
  server.Delete(".*", whole);
  // Requests for which httplib offers no body reader, GET among them, go straight to Serve.
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Delete(".*", serve);
  server.Patch(".*", serve);
  // Binding happens on the calling thread, so a port already in use is reported to the caller as
  // an exception. Port 0 lets the system choose a free one, and port_ holds the result.
  if (options_.port > 0) {
    if (!server.bind_to_port("127.0.0.1", options_.port))
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port));
    port_ = options_.port;
  } else {
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// To be called after Start, which sets the port. Written through the rename, so a process waiting
// for the file cannot read half a number.
void Simulator::AnnounceReady() {
  WriteFileAtomically(options_.dataFolder / "port", std::to_string(port_) + "\n", false);
}

// Wakes the delayed requests first, since the server's thread would otherwise wait for them to
// sleep out their time. A second call, such as the destructor's, finds no thread left to join.
void Simulator::Stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->server) impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Lets a handler wait; false means the server is stopping and the handler should finish early.
bool Simulator::Delay(uint32_t ms) {
  impl_->Delay(ms);
  std::lock_guard lock(impl_->mutex);
  return !impl_->stopping;
}

// The reference stays valid as long as the Simulator, whose certificate does not change after
// construction.
const std::string& Simulator::CertificateDer() const { return impl_->identity.der; }
const std::string& Simulator::CertificatePem() const { return impl_->identity.pem; }

}  // namespace backend
