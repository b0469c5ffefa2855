// A real HTTPS server on 127.0.0.1 that plays the back end in tests: a certificate made for it at
// start, scripted responses per method and path, and a record of every request it received.
// Connections are kept open for any number of requests, as the back end keeps them, until they
// have been idle for a second.
// Thread-safe: handlers run on the server's threads while the test thread scripts and inspects.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tolm::testing {

struct HttpRequestRecord {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without '?'
  std::string body;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  int remotePort = -1;  // the client's port: requests on one kept connection share it
  std::string Header(const std::string& lowerName) const;
};

struct HttpScriptedResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering (a stalled server); a stop of the server ends the wait.
  std::chrono::milliseconds delay{0};
};

class HttpsTestServer {
 public:
  using Handler = std::function<HttpScriptedResponse(const HttpRequestRecord&)>;

  // Generates a fresh key and self-signed certificate for 127.0.0.1 and localhost and starts
  // listening on an ephemeral port. Throws std::runtime_error when it cannot.
  HttpsTestServer();
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int Port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by path.
  std::string Url(const std::string& path = "/") const;

  // The server's leaf certificate: DER bytes (what a pinned certificate value holds) and PEM
  // (what a client given a CA file trusts).
  const std::string& CertificateDer() const { return certDer_; }
  const std::string& CertificatePem() const { return certPem_; }
  // Writes the PEM certificate to a file and returns its path (for clients that take a CA file).
  std::string WriteCertificatePem(const std::string& folder) const;

  // Answers method + path with a fixed response, or with a handler. Unscripted requests get 404.
  void Respond(const std::string& method, const std::string& path, HttpScriptedResponse response);
  void Handle(const std::string& method, const std::string& path, Handler handler);

  // Every request received so far, in order of arrival.
  std::vector<HttpRequestRecord> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();

  // Stops accepting and answering; the destructor does it too.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string certDer_;
  std::string certPem_;
};

}  // namespace tolm::testing
