/*
 * Runs a TLS server inside the test process and answers from a table of handlers keyed by method
 * and path. The constructor makes a certificate, gives it to the library's server, registers one
 * catch-all function, binds a port and starts the listening thread; library threads then enter
 * Serve, which records the request, looks up its handler and fills in the response. One mutex
 * guards what those threads share with the test thread. Stop raises a flag that ends pending
 * delays before it stops the listener and joins the thread. The macro must precede httplib.h,
 * which declares SSLServer only when it is defined.
 */
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "https_test_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

namespace tolm::testing {
namespace {

// Owns both raw OpenSSL pointers. The free functions accept null, so a pair left half filled by a
// throw in MakeCertificate is still released. Fill it by reference and never copy it: a copy would
// free both pointers a second time.
struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyAndCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Builds the extension from OpenSSL's configuration text syntax. Passing cert as both issuer and
// subject fits a self-signed certificate. X509_add_ext stores its own duplicate, so the local
// extension has to be freed here.
void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test certificate: bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A P-256 key and a self-signed certificate valid for 127.0.0.1 and localhost, made per server so
// that two servers never share a certificate (a pin of one fails against the other).
void MakeCertificate(KeyAndCert& out) {
  out.key = EVP_EC_gen("P-256");
  if (out.key == nullptr) throw std::runtime_error("test certificate: key generation failed");
  out.cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(out.cert, 2);
  static std::atomic<long> serial{1};
  // The counter keeps serials apart for servers made within the same second: at time T the first
  // two get T+1 and T+2.
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++ + static_cast<long>(::time(nullptr)));
  // Starting an hour back keeps the certificate valid for a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 7 * 24 * 3600);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(out.cert, name);
  // Clients match the host of the URL against these names; Url uses the numeric address, which
  // needs an IP entry rather than a DNS one.
  AddExtension(out.cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // CA:TRUE together with keyCertSign lets the certificate act as its own issuer when a client
  // loads it as a CA file.
  AddExtension(out.cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(out.cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(out.cert, out.key, EVP_sha256()) == 0)
    throw std::runtime_error("test certificate: signing failed");
}

std::string ToDer(X509* cert) {
  unsigned char* buffer = nullptr;
  // With a null buffer i2d_X509 allocates the output itself, which the caller frees. A negative
  // length reports failure and becomes an empty string.
  int len = i2d_X509(cert, &buffer);
  std::string der(reinterpret_cast<char*>(buffer), static_cast<size_t>(len > 0 ? len : 0));
  OPENSSL_free(buffer);
  return der;
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string HttpRequestRecord::Header(const std::string& lowerName) const {
  // Keys were lower-cased by Serve, so "Content-Type" finds nothing while "content-type" does. A
  // missing header and an empty one both give an empty string.
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

struct HttpsTestServer::Impl {
  KeyAndCert keyAndCert;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  mutable std::mutex mutex;         // guards handlers, requests and stopping
  std::condition_variable stopped;  // ends the delays of answers when the server stops
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::vector<HttpRequestRecord> requests;

  // Runs on library threads, possibly several at once. The mutex is held for the record and the
  // lookup, but not while the handler runs.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    HttpRequestRecord record;
    record.method = req.method;
    record.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) record.query = req.target.substr(q + 1);
    record.body = req.body;
    record.remotePort = req.remote_port;
    for (const auto& [k, v] : req.headers) record.headers.emplace(Lower(k), v);
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // Recorded before the answer is made, so a request still waiting in its delay is already
      // counted.
      requests.push_back(record);
      // HEAD is answered by the GET script, as a server answers it with the GET headers.
      auto it = handlers.find({req.method == "HEAD" ? std::string("GET") : req.method, req.path});
      // Copying the handler lets it run without the lock: it may call Requests or Handle without a
      // deadlock, and a replacement cannot destroy it while it runs.
      if (it != handlers.end()) handler = it->second;
    }
    HttpScriptedResponse response;
    if (handler)
      response = handler(record);
    else
      response.status = 404;
    if (response.delay.count() > 0) {
      std::unique_lock lock(mutex);
      // The wait releases the mutex, so other requests proceed meanwhile. The predicate covers a
      // stop that came before the wait as well as spurious wake-ups.
      stopped.wait_for(lock, response.delay, [this] { return stopping; });
    }
    res.status = response.status;
    for (const auto& [k, v] : response.headers) res.set_header(k, v);
    // A 204 or 404 without a body gets no content type, while an empty 200 still gets one.
    if (!response.body.empty() || response.status == 200)
      res.set_content(response.body, response.contentType);
  }
};

HttpsTestServer::HttpsTestServer() : impl_(std::make_unique<Impl>()) {
  MakeCertificate(impl_->keyAndCert);
  certDer_ = ToDer(impl_->keyAndCert.cert);
  certPem_ = ToPem(impl_->keyAndCert.cert);
  impl_->server =
      std::make_unique<httplib::SSLServer>(impl_->keyAndCert.cert, impl_->keyAndCert.key);
  if (!impl_->server->is_valid()) throw std::runtime_error("test server: TLS setup failed");
  // Captures the heap-allocated Impl by raw pointer, which stays valid because the destructor
  // joins the thread before impl_ is released.
  auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->Serve(req, res);
  };
  auto& server = *impl_->server;
  // Idle kept-alive connections hold the server's stop for this long.
  server.set_keep_alive_timeout(1);
  // The library's default closes a connection after 5 requests, which makes every fifth request
  // of a client pay a new handshake; the back end keeps its connections.
  server.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  // Answers go out in several writes; without this, Nagle and delayed ACKs add 40 ms to each.
  // Accepted sockets inherit the option from the listening one.
  server.set_socket_options([](int sock) {
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
  server.Get(".*", serve);  // also answers HEAD
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Delete(".*", serve);
  server.Patch(".*", serve);
  server.Options(".*", serve);
  // Binding here rather than on the thread makes the port known, and a failure throwable, before
  // the constructor returns.
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
  // The loop below waits until the server runs; a Stop before that would find nothing to stop, and
  // its join would hang.
  impl_->thread = std::thread([impl = impl_.get()] { impl->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsTestServer::~HttpsTestServer() { Stop(); }

// May be called again, as the destructor does after an explicit Stop: the thread is then no longer
// joinable. The request log stays readable afterwards.
void HttpsTestServer::Stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that a delayed answer cannot miss the notification between testing
    // the flag and going to sleep.
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  if (impl_->server) impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HttpsTestServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpsTestServer::WriteCertificatePem(const std::string& folder) const {
  // The port in the name keeps servers that run at the same time from overwriting each other's
  // file. The folder must already exist.
  std::string path = folder + "/test-server-" + std::to_string(port_) + ".pem";
  std::ofstream(path, std::ios::trunc) << certPem_;
  return path;
}

void HttpsTestServer::Respond(const std::string& method, const std::string& path,
                              HttpScriptedResponse response) {
  Handle(method, path, [response](const HttpRequestRecord&) { return response; });
}

void HttpsTestServer::Handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier script for the same pair. The path must match exactly and without a query;
  // an empty handler leads to 404, like no entry.
  impl_->handlers[{method, path}] = std::move(handler);
}

std::vector<HttpRequestRecord> HttpsTestServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

size_t HttpsTestServer::RequestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

void HttpsTestServer::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace tolm::testing
