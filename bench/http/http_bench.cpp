// Requests per second against the local HTTPS test server: one session, so connections are reused
// after the first handshake; and, beside it, a fresh session per request, which pays the handshake
// every time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "https_test_server.h"
#include "norv/http_request.h"
#include "win32/machine.h"

namespace {

struct Pin {
  std::string der;
  static bool Verify(void* context, const BYTE* certificate, DWORD length) {
    auto* pin = static_cast<Pin*>(context);
    return pin->der.size() == length && std::memcmp(pin->der.data(), certificate, length) == 0;
  }
};

tolm::testing::HttpsTestServer& Server() {
  static auto* server = [] {
    auto* s = new tolm::testing::HttpsTestServer;
    s->Respond("GET", "/item", {200, std::string(100, 'x')});
    return s;
  }();
  return *server;
}

void RunOne(HINTERNET session, Pin& pin, benchmark::State& state) {
  NorvHttpRequest request(session);
  request.SetServer(u"127.0.0.1", static_cast<uint32_t>(Server().Port()), true);
  request.SetPath(u"/item");
  request.SetCertificateVerifier(&Pin::Verify, &pin);
  if (request.Execute(nullptr) != NorvHttpRequest::Ok) state.SkipWithError("request failed");
}

void BM_RequestsOnOneSession(benchmark::State& state) {
  Pin pin{Server().CertificateDer()};
  HINTERNET session = NorvHttpRequest::OpenSession(u"Bench/1");
  for (auto _ : state) RunOne(session, pin, state);
  state.SetItemsProcessed(state.iterations());
  NorvHttpRequest::CloseSession(session);
}
BENCHMARK(BM_RequestsOnOneSession)->UseRealTime()->MinTime(2.0);

void BM_RequestsWithNewSessionEach(benchmark::State& state) {
  Pin pin{Server().CertificateDer()};
  for (auto _ : state) {
    HINTERNET session = NorvHttpRequest::OpenSession(u"Bench/1");
    RunOne(session, pin, state);
    NorvHttpRequest::CloseSession(session);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestsWithNewSessionEach)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  auto root = std::filesystem::temp_directory_path() / "tolm-http-bench";
  std::filesystem::create_directories(root);
  ::setenv("TOLM_ROOT", root.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
