// The ingestion requests the back-end simulator has taken, counted from its request log for the
// benchmarks that time messages until they have reached it. Not thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "backend_process.h"
#include "norv/cert_verifier.h"
#include "norv/http_request.h"

namespace bench {

// Counts the successful ingestion requests to one path, reading the simulator's request log from
// where it last stopped, on a kept connection.
class IngestLog {
 public:
  using Clock = std::chrono::steady_clock;

  IngestLog(const backend::testing::BackendProcess& backend, std::string path)
      : port_(static_cast<uint32_t>(backend.Port())), path_(std::move(path)) {
    std::ifstream in(backend.Folder() / "control-key");
    std::getline(in, key_);
  }
  ~IngestLog() { NorvHttpRequest::CloseSession(session_); }
  IngestLog(const IngestLog&) = delete;
  IngestLog& operator=(const IngestLog&) = delete;

  // The count so far; -1 when the log could not be read.
  long Poll() {
    NorvHttpRequest request(session_);
    request.SetServer(u"127.0.0.1", port_, true);
    request.SetPath(Wide("/_sim/requests?since=" + std::to_string(seq_)));
    request.SetMethod(NorvHttpRequest::Get);
    request.AddHeader(u"X-Sim-Control", Wide(key_));
    verifier_.Install(request);
    std::string text;
    if (request.Execute(nullptr) != NorvHttpRequest::Ok || !request.GetResponseText(text))
      return -1;
    nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
    if (!list.is_array()) return -1;
    for (const nlohmann::json& entry : list) {
      seq_ = std::max(seq_, entry.value("seq", uint64_t{0}));
      count_ += entry.value("endpoint", "") == "pelmo.ingest" && entry.value("status", 0) == 200 &&
                entry.value("path", "") == path_;
    }
    return count_;
  }
  // Polls until the count reaches `count`; the time it was seen, or a default time point when
  // it did not come within the time-out.
  Clock::time_point WaitFor(long count, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      long seen = Poll();
      if (seen >= count) return Clock::now();
      if (seen < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  }
  long count() const { return count_; }

  static std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
  }

 private:
  HINTERNET session_ = NorvHttpRequest::OpenSession(u"bench-ingest-log");
  VoraCertVerifier verifier_;
  uint32_t port_;
  std::string path_;
  std::string key_;
  uint64_t seq_ = 0;
  long count_ = 0;
};

}  // namespace bench
