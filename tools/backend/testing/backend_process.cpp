/*
 * Runs the simulator as a child process and talks to it over HTTPS on the loopback address. Launch
 * hands it the data folder on its command line, then learns the port and the control key from
 * files in that folder. Control sends the key with each request, and the calls for faults, the
 * request log, documents and records are built on it. A restart reuses the port learned at the
 * first start. Stop sets the process id back to -1, the value an attached simulator has from the
 * beginning, so stopping either does nothing.
 */
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "backend_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; Launch passes it on so that the child gets the
// test's environment.
extern char** environ;

namespace backend::testing {
namespace {

// Holds SIGPIPE back in this thread for one exchange with the simulator. The HTTP client writes
// without MSG_NOSIGNAL, so a simulator that ends in the middle of a call (its run command stopped,
// a test killed it) would end the whole test process with SIGPIPE and take the test's output with
// it; held back, the write fails and the call reports no answer. A SIGPIPE that came meanwhile is
// taken before the thread's mask is given back.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeHold() {
    // If the thread already blocked SIGPIPE, a pending one may be the caller's, so it is left for
    // the caller to take.
    if (!sigismember(&previous_, SIGPIPE)) {
      sigset_t pending;
      // A zero timeout makes sigtimedwait poll instead of wait, so the destructor cannot hang when
      // nothing is pending.
      const timespec now{0, 0};
      while (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) &&
             ::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  // A copy would restore the mask a second time, possibly over a later change.
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

// A file that is missing gives an empty string, which the wait in Launch takes as "not written
// yet".
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// posix_spawn does no PATH search, so this must name the program by its path.
std::string BackendProcess::Program() { return BACKEND_PROGRAM; }

BackendProcess::BackendProcess(std::filesystem::path folder, std::vector<std::string> arguments)
    : folder_(std::move(folder)), arguments_(std::move(arguments)) {
  Launch();
}

std::unique_ptr<BackendProcess> BackendProcess::Attach(std::filesystem::path folder) {
  // The default constructor is private and launches nothing, so make_unique cannot be used here.
  std::unique_ptr<BackendProcess> attached(new BackendProcess());
  attached->folder_ = std::move(folder);
  attached->attached_ = true;
  std::string port = ReadFile(attached->folder_ / "port");
  // The newline marks a port file written to its end. Without this check "84" could be read from a
  // half-written "8443\n".
  if (port.empty() || port.back() != '\n')
    throw std::runtime_error("no port file in " + attached->folder_.string());
  attached->port_ = std::stoi(port);
  attached->controlKey_ = ReadFile(attached->folder_ / "control-key");
  if (attached->controlKey_.empty())
    throw std::runtime_error("no control key in " + attached->folder_.string());
  return attached;
}

BackendProcess::~BackendProcess() { Stop(); }

void BackendProcess::Launch() {
  std::filesystem::create_directories(folder_);
  // A port file left by an earlier run would end the wait below at once, before the new process
  // listens.
  std::filesystem::remove(folder_ / "port");
  std::vector<std::string> args = {Program(), "--data", folder_.string()};
  // Zero on the first launch, so no port is asked for; on a restart it holds the earlier port,
  // which keeps clients' addresses valid.
  if (port_ > 0) {
    args.push_back("--port");
    args.push_back(std::to_string(port_));
  }
  args.insert(args.end(), arguments_.begin(), arguments_.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change or go away before the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + Program());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::string port = ReadFile(folder_ / "port");
    if (!port.empty() && port.back() == '\n') {
      port_ = std::stoi(port);
      break;
    }
    int status = 0;
    // With WNOHANG the result is 0 while the child runs. A match means it has ended and is now
    // reaped, so its id is forgotten: the system may give it to another process, which Stop must
    // not signal.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the back-end simulator ended at start");
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the back-end simulator did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Read after each start, so the key in use is the one of the running process.
  controlKey_ = ReadFile(folder_ / "control-key");
}

int BackendProcess::Stop() {
  if (pid_ <= 0) return 0;
  ::kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // An end by signal is reported as a shell does it: SIGTERM, signal 15, gives 128 + 15 = 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void BackendProcess::Restart() {
  if (attached_) return;
  Stop();
  Launch();
}

std::string BackendProcess::CertificatePem() const { return ReadFile(folder_ / "server.pem"); }

std::string BackendProcess::CertificateDer() const {
  std::string pem = CertificatePem();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why OPENSSL_free releases
  // it below. Without a readable certificate the length is 0 and the result empty.
  unsigned char* buffer = nullptr;
  int len = cert == nullptr ? 0 : i2d_X509(cert, &buffer);
  std::string der(reinterpret_cast<char*>(buffer), static_cast<size_t>(len > 0 ? len : 0));
  OPENSSL_free(buffer);
  X509_free(cert);
  return der;
}

ControlReply BackendProcess::Control(const std::string& method, const std::string& path,
                                     const std::string& body) const {
  // Declared before the client and so destroyed after it, as closing the TLS connection may write
  // too.
  SigpipeHold sigpipeHold;
  httplib::SSLClient client("127.0.0.1", port_);
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(10);
  client.set_read_timeout(30);
  httplib::Headers headers = {{"X-Sim-Control", controlKey_}};
  // A method other than the three named here goes out as GET, without the body.
  auto send = [&]() {
    if (method == "POST") return client.Post(path.c_str(), headers, body, "text/plain");
    if (method == "PUT") return client.Put(path.c_str(), headers, body, "application/json");
    if (method == "DELETE") return client.Delete(path.c_str(), headers);
    return client.Get(path.c_str(), headers);
  };
  // A connection or handshake that failed carried no request: tried again, a few times, as a
  // loaded machine can refuse one; any later failure is the caller's to see.
  httplib::Result result = send();
  // Six attempts at most, 100 ms apart. An HTTP error status is an answer and is not retried.
  for (int retry = 0; !result && retry < 5; ++retry) {
    const httplib::Error error = result.error();
    if (error != httplib::Error::Connection && error != httplib::Error::SSLConnection &&
        error != httplib::Error::ConnectionTimeout)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    result = send();
  }
  ControlReply reply;
  if (result) {
    reply.status = result->status;
    reply.body = result->body;
  } else {
    reply.body = "no answer from the simulator: " + httplib::to_string(result.error());
  }
  return reply;
}

void BackendProcess::Fault(const std::string& script) const {
  ControlReply reply = Control("POST", "/_sim/faults", script);
  EXPECT_EQ(reply.status, 204) << reply.body;
}

void BackendProcess::ClearFaults() const { Control("DELETE", "/_sim/faults"); }

// A reply that is not a JSON array, such as the text Control gives when there was no answer,
// yields an empty list.
std::vector<nlohmann::json> BackendProcess::Requests() const {
  ControlReply reply = Control("GET", "/_sim/requests");
  std::vector<nlohmann::json> list;
  auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
  if (parsed.is_array())
    for (auto& entry : parsed) list.push_back(entry);
  return list;
}

std::vector<nlohmann::json> BackendProcess::IngestRequests(const std::string& topic,
                                                           const std::string& contentFormat) const {
  std::vector<nlohmann::json> requests;
  // Compared with the end of the path, whatever comes before it. The leading slash keeps topic "b"
  // from matching ".../topic/ab/...".
  const std::string wanted = "/topic/" + topic + "/contentformat/" + contentFormat;
  for (nlohmann::json& entry : Requests()) {
    if (entry.value("endpoint", "") != "pelmo.ingest" || entry.value("status", 0) != 200) continue;
    const std::string path = entry.value("path", "");
    if (path.size() >= wanted.size() &&
        path.compare(path.size() - wanted.size(), wanted.size(), wanted) == 0)
      requests.push_back(std::move(entry));
  }
  return requests;
}

std::vector<nlohmann::json> BackendProcess::Ingested(const std::string& topic,
                                                     const std::string& contentFormat) const {
  std::vector<nlohmann::json> records;
  for (const nlohmann::json& entry : IngestRequests(topic, contentFormat)) {
    // A batch of three elements adds three records and a single object adds one; a body that is
    // not JSON adds none.
    nlohmann::json body = nlohmann::json::parse(entry.value("body", ""), nullptr, false);
    if (body.is_array()) {
      for (nlohmann::json& element : body) records.push_back(std::move(element));
    } else if (!body.is_discarded()) {
      records.push_back(std::move(body));
    }
  }
  return records;
}

// Gives -1 when the count cannot be read, so that a failed call is not taken for an idle
// simulator.
int BackendProcess::InFlight() const {
  auto parsed = nlohmann::json::parse(Control("GET", "/_sim/health").body, nullptr, false);
  return parsed.is_object() ? parsed.value("in_flight", -1) : -1;
}

std::string BackendProcess::PutDocument(const std::string& product,
                                        const nlohmann::json& document) const {
  ControlReply reply = Control("PUT", "/_sim/products/" + product + "/settings", document.dump());
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
  return parsed.is_object() ? parsed.value("etag", "") : "";
}

// Gives a null value when the reply is not JSON; an error reply in JSON is returned as it came.
nlohmann::json BackendProcess::Record(const std::string& product) const {
  ControlReply reply = Control("GET", "/_sim/products/" + product + "/settings");
  auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

}  // namespace backend::testing
