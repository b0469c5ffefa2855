// The back-end simulator as a child process of a test: started on a data folder of the test's,
// scripted and inspected through its control interface. Not thread-safe; used from the test's
// main thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace backend::testing {

struct ControlReply {
  int status = 0;  // 0: no answer
  std::string body;
};

class BackendProcess {
 public:
  // Starts `backend --data folder` with the extra arguments and waits until it listens. Throws
  // std::runtime_error when it does not start.
  explicit BackendProcess(std::filesystem::path folder, std::vector<std::string> arguments = {});
  // A simulator that another process started on `folder` (the run command's, for one), once its
  // port file is written: inspected and scripted, never stopped (Stop and Restart do nothing).
  // Throws std::runtime_error when its port or control key cannot be read.
  static std::unique_ptr<BackendProcess> Attach(std::filesystem::path folder);
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  // Ends the simulator (SIGTERM) and waits for it; its exit code.
  int Stop();
  // Stops and starts it again on the same data folder and port.
  void Restart();

  int Port() const { return port_; }
  const std::filesystem::path& Folder() const { return folder_; }
  std::string CertificatePem() const;
  std::string CertificateDer() const;

  // One control request (method, path below the server, body).
  ControlReply Control(const std::string& method, const std::string& path,
                       const std::string& body = "") const;
  // Scripts faults; fails the test when the script is refused.
  void Fault(const std::string& script) const;
  void ClearFaults() const;
  // Every logged request so far (the control interface's own are not logged).
  std::vector<nlohmann::json> Requests() const;
  // The logged ingestion requests answered 200 under a topic and content format, in arrival order.
  std::vector<nlohmann::json> IngestRequests(const std::string& topic,
                                             const std::string& contentFormat) const;
  // The JSON records of those requests, the elements of a batch one by one.
  std::vector<nlohmann::json> Ingested(const std::string& topic,
                                       const std::string& contentFormat) const;
  // Requests that have arrived and are not answered yet.
  int InFlight() const;
  // Replaces the product's base document; returns its new entity tag.
  std::string PutDocument(const std::string& product, const nlohmann::json& document) const;
  // The product's record: {"document", "etag", "pns_id", ...}.
  nlohmann::json Record(const std::string& product) const;

  // The simulator program.
  static std::string Program();

 private:
  BackendProcess() = default;
  void Launch();
  bool attached_ = false;

  std::filesystem::path folder_;
  std::vector<std::string> arguments_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string controlKey_;
};

}  // namespace backend::testing
