// The back-end simulator: one HTTPS server on 127.0.0.1 that plays every back-end service the
// product calls. Services register named endpoints; every request to any endpoint passes the
// same steps: it is logged (a JSON line in the data folder), its bearer token is checked, and
// the fault rules scripted for its endpoint are applied before (or instead of) its handler.
// State that a service keeps lives in one JSON document saved in the data folder, so that a
// restart keeps it.
// Thread-safe: handlers run on the server's threads; each reaches the state through WithState.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "fault_script.h"

namespace backend {

// One request as a handler sees it.
struct Call {
  std::string endpoint;
  std::string method;
  std::string path;
  std::vector<std::string> captures;  // the groups of the endpoint's path pattern
  std::multimap<std::string, std::string> query;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string token;                                // the bearer token, empty when none
  std::string Header(const std::string& lowerName) const;
  bool HasQuery(const std::string& name, const std::string& value) const;
};

// A body streamed from a source instead of held in memory (large files, slow or cut answers).
struct BodySource {
  uint64_t length = 0;  // the Content-Length
  // Sends the bytes [offset, offset + length) through `write`; false ends the connection.
  using Write = std::function<bool(const char* data, size_t size)>;
  std::function<bool(uint64_t offset, uint64_t length, const Write& write)> read;
};

// What a handler answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body comes from here (also for HEAD, which sends only its length); the handler
  // then answers a "Range" itself: the server never cuts the body.
  std::shared_ptr<BodySource> source;
  // Members added to the request's log entry (a streamed request body is logged this way, as
  // what the handler made of it, never as its bytes).
  nlohmann::json logged = nlohmann::json::object();
  void Json(int code, const nlohmann::json& value);
};

// A request body read as it arrives: hands each piece to `piece` until the body ends; false when
// the connection failed or `piece` returned false (the rest of the body is then not read).
using BodyPiece = std::function<bool(const char* data, size_t size)>;
using BodyReader = std::function<bool(const BodyPiece& piece)>;

struct Options {
  std::filesystem::path dataFolder;
  int port = 0;       // 0: any free port
  std::string token;  // bearer token to expect; empty: keep the stored one (any, when none)
};

class Simulator {
 public:
  using Handler = std::function<void(const Call&, Reply&)>;

  // Loads or makes the certificates and the state in the data folder. Throws std::runtime_error
  // naming what failed.
  explicit Simulator(Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // An endpoint: its name (for fault rules and the log), method and a path pattern (ECMAScript
  // regular expression matched against the whole path). Endpoints marked `bearer` answer 401
  // when the token is not the expected one. Register before Start.
  void AddEndpoint(const std::string& name, const std::string& method, const std::string& pattern,
                   Handler handler, bool bearer = true);

  // An endpoint whose body the handler reads as it arrives (PUT, POST, PATCH or DELETE), up to
  // kMaxStreamedBody; the call's body stays empty. Logging, the bearer check and the faults are as
  // for AddEndpoint; a refused or faulted request's body is read and dropped, and a scripted
  // delay stalls the answer after the body has been read.
  using StreamHandler = std::function<void(const Call&, const BodyReader& body, Reply&)>;
  void AddStreamingEndpoint(const std::string& name, const std::string& method,
                            const std::string& pattern, StreamHandler handler, bool bearer = true);
  // The largest body a streaming endpoint reads; and that of the other endpoints, held in memory.
  static constexpr uint64_t kMaxStreamedBody = 256ull << 20;
  static constexpr uint64_t kMaxRequestBody = 8ull << 20;

  // Replaces the expected-token rule of the bearer check: a non-empty token passes when `check`
  // (called under the state lock with the state) says so. Set before Start.
  using BearerCheck = std::function<bool(const std::string& token, const nlohmann::json& state)>;
  void SetBearerCheck(BearerCheck check);

  // Runs `work` with the persisted state under the state lock; `save` writes it to disk after.
  void WithState(const std::function<void(nlohmann::json& state)>& work, bool save = true);

  // Adds fault rules; false with the parse error.
  bool AddFaults(const std::string& script, std::string& error);
  void ClearFaults();

  // Binds 127.0.0.1 and serves on a thread of its own.
  void Start();
  // Writes the port to "<data>/port": what waiters watch for once everything is set up.
  void AnnounceReady();
  // Stops serving; delays in progress end at once.
  void Stop();
  // Waits ms, ending early when the simulator stops; false when it stops.
  bool Delay(uint32_t ms);
  int Port() const { return port_; }

  // The server certificate (DER), its PEM, and the wrong certificate's PEM.
  const std::string& CertificateDer() const;
  const std::string& CertificatePem() const;
  // Enters the certificate into the machine root named by TOLM_ROOT: as the first pinned
  // certificate and as a trusted root. Throws std::runtime_error on failure.
  void InstallIntoMachine() const;

  const std::filesystem::path& DataFolder() const { return options_.dataFolder; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Options options_;
  int port_ = 0;
};

// Writes the product "vessa"'s document as its late-bound base file into the machine root
// (TOLM_ROOT) and names the late-bound folder in the registry: the store copies that file when
// the machine has no base document yet, which points it at this simulator. Throws on failure.
void InstallLatebound(Simulator& simulator);

// Serves "CLIENT_AUTH_SERVICE" on the machine root, handing out the expected bearer token, until
// the product has a client-authentication service of its own. Throws when the channel cannot be
// served (another server holds it).
void StartClientAuthStandIn(Simulator& simulator);
void StopClientAuthStandIn();

// The token endpoint of the client-authentication service (POST "/dumra-login/token") over the
// account table in the state; `openAccounts` makes an unknown uuid an account on first use, and
// `requireIssuedTokens` makes the bearer-checked endpoints accept only tokens it issued.
void AddTokenService(Simulator& simulator, bool openAccounts, bool requireIssuedTokens);

// The download area: the files below `folder` under "/downloads/", with per-path faults scripted
// through "/_sim/downloads/faults/PATH".
void AddDownloadArea(Simulator& simulator, const std::filesystem::path& folder);
// The component packs of the update service as files of that download folder, put in place
// through "/_sim/packs/TYPE[/LANG]" (pack_service.cpp).
void AddPackService(Simulator& simulator, const std::filesystem::path& downloads);
// The push notification service: registration, long poll and acknowledgement, with control
// calls that queue signed messages (push_service.cpp). StopPushService ends held polls at once.
void AddPushService(Simulator& simulator);
// Queues a message with `payload`, signed RS256, for a PNS id; its message id, or empty when the
// simulator has no signing key. Not under WithState.
std::string QueuePushMessage(Simulator& simulator, const std::string& pnsId,
                             const std::string& payload);
void StopPushService();
// The ingestion service of the data pipeline (POST "/pelmo/v1/..."), checking "apikey" against
// the key configured per topic or a bearer token; see ingestion_service.cpp.
void AddIngestionService(Simulator& simulator);
// The diagnostics upload (PUT "/upload/package/norvdiag", bearer-checked) and a custom target
// without a bearer check; the bodies are kept as files of the data folder's upload area
// (upload_service.cpp).
void AddUploadService(Simulator& simulator);

// The settings and node resources of the back end's client interface.
void AddSettingsService(Simulator& simulator);
// The back end's remote-action orders: control endpoints that place orders into a product's
// pending table and list them with the results that came back (remote_action_orders.cpp).
void AddRemoteActionOrders(Simulator& simulator);
// Notes what an accepted settings patch of the product brought back for its orders (under the
// state lock, with the patch's values and the merged values).
void NoteRemoteActionResults(nlohmann::json& state, const std::string& product,
                             const nlohmann::json& patch, const nlohmann::json& values);
// Notes the command status messages that an accepted ingestion body carries (under the state
// lock).
void NoteCommandStatuses(nlohmann::json& state, const std::string& body);
// The client core's update service (GET "/update/spi/55/operators/OP/products/PROD").
void AddUpdateService(Simulator& simulator);
// Gives the product "vessa" its default document when it has none (after Start: the document
// points at the simulator's own port).
void SeedSettings(Simulator& simulator);
// The default document of the product "vessa" pointing at server:port: a schema and values for
// the settings the product's components read.
nlohmann::json DefaultVessaDocument(const std::string& server, int port);

}  // namespace backend
