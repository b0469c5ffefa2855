/*
 * Runs real requests over the loopback address and checks what the client reports: result, WinHTTP
 * error, description, headers and body. A scripted HTTPS server records the requests it receives,
 * which lets a test tell a failure in the handshake from one after sending. Two small TCP servers
 * play peers that never read or never answer. Tests that need shared connections open a session,
 * build several requests on it and close it themselves. The setup tests look at state that needs
 * no server, and the last part stores pins in the registry and has VoraCertVerifier install them
 * in a request.
 */
#include "norv/http_request.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "https_test_server.h"
#include "win32/sync.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

using tolm::testing::HttpRequestRecord;
using tolm::testing::HttpScriptedResponse;
using tolm::testing::HttpsTestServer;

// The client takes and returns UTF-16, while the test server and the standard library calls here
// work with bytes.
std::string Narrow(const std::u16string& s) { return win32::Utf16ToUtf8(s); }
std::u16string Wide(const std::string& s) { return win32::Utf8ToUtf16(s); }

// Pins exactly the bytes it holds, as a pinned certificate from the registry does.
struct Pin {
  // The certificate in binary DER form, held in a string that may contain NUL bytes.
  std::string der;
  // `context` is the pointer given to SetCertificateVerifier, so the Pin must outlive the runs
  // that use it. The lengths are compared first, which keeps memcmp within both buffers and
  // refuses a certificate that merely begins with the pinned bytes.
  static bool Verify(void* context, const BYTE* certificate, DWORD length) {
    auto* pin = static_cast<Pin*>(context);
    return pin->der.size() == length && std::memcmp(pin->der.data(), certificate, length) == 0;
  }
};

// Gives each test its own server, with that server's certificate ready in `pin_`.
class HttpRequestTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    server_ = std::make_unique<HttpsTestServer>();
    pin_.der = server_->CertificateDer();
  }
  void TearDown() override {
    // The server ends before the base fixture takes the machine down, the reverse of the order in
    // SetUp.
    server_.reset();
    MachineTest::TearDown();
  }
  // A request to the test server, pinned to its certificate.
  void Prepare(NorvHttpRequest& request, const std::string& path) {
    // The last argument asks for TLS. Method and time-outs keep their defaults, and a test that
    // needs another verifier sets it after Prepare, where the later one replaces this one.
    request.SetServer(u"127.0.0.1", static_cast<uint32_t>(server_->Port()), true);
    request.SetPath(Wide(path));
    request.SetCertificateVerifier(&Pin::Verify, &pin_);
  }
  void TrustServerCertificateOnMachine() {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next request is made.
    std::ofstream(root() / "machine/trusted-roots.pem") << server_->CertificatePem();
  }

  std::unique_ptr<HttpsTestServer> server_;
  // Requests hold its address, not a copy, so tests change or replace a pin by passing a different
  // object.
  Pin pin_;
};

TEST_F(HttpRequestTest, PinnedMatchGetsBodyHeadersAndTransactionId) {
  server_->Respond(
      "POST", "/v1/items",
      HttpScriptedResponse{200, R"({"ok":true})", "application/json", {{"X-Extra", "1"}}});
  NorvHttpRequest request;
  Prepare(request, "/v1/items?q=1");
  request.SetMethod(NorvHttpRequest::Post);
  request.SetBody(std::string(R"({"a":1})"));
  request.AddHeader(u"Content-Type", u"application/json");
  ASSERT_TRUE(request.AddTransactionIdHeader());
  // The second call is refused, and the count at the end of the test confirms that the header went
  // out once.
  EXPECT_FALSE(request.AddTransactionIdHeader());

  EXPECT_EQ(request.Execute(nullptr), NorvHttpRequest::Ok);
  EXPECT_EQ(request.GetWinHttpError(), 0u);
  EXPECT_EQ(request.GetHttpStatus(), 200u);
  std::string text;
  EXPECT_TRUE(request.GetResponseText(text));
  EXPECT_EQ(text, R"({"ok":true})");
  // {"ok":true} is 11 bytes long.
  EXPECT_EQ(request.GetContentLength(), 11);
  std::vector<std::pair<std::u16string, std::u16string>> pairs;
  NorvHttpRequest::ParseHeaderLines(request.GetResponseHeaderLines(), pairs);
  // The parsed name keeps the spelling the server sent, whereas the server's own record below is
  // searched by lower-case names.
  EXPECT_NE(std::find(pairs.begin(), pairs.end(),
                      std::make_pair(std::u16string(u"X-Extra"), std::u16string(u"1"))),
            pairs.end());

  auto seen = server_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "q=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  // This request was made without a session, so the client's default agent name is sent.
  EXPECT_EQ(seen[0].Header("user-agent"), "NorvHttpRequest/Win32");
  std::string txid = Narrow(request.GetTransactionId());
  EXPECT_TRUE(std::regex_match(txid, std::regex("0000-[0-9a-f]{16}"))) << txid;
  EXPECT_EQ(seen[0].Header("x-transaction"), txid);
  EXPECT_EQ(std::count_if(seen[0].headers.begin(), seen[0].headers.end(),
                          [](const auto& h) { return h.first == "x-transaction"; }),
            1);
}

TEST_F(HttpRequestTest, PinMismatchFailsInHandshakeBeforeServerSeesRequest) {
  server_->Respond("GET", "/secret", HttpScriptedResponse{200, "data"});
  HttpsTestServer other;
  // The second server is there only for its certificate, which is well formed but belongs to
  // another peer.
  Pin wrong{other.CertificateDer()};
  NorvHttpRequest request;
  Prepare(request, "/secret");
  request.SetCertificateVerifier(&Pin::Verify, &wrong);
  // The description names the verifier callback, which sets this failure apart from the
  // "AsyncSendRequest SSL fail" that standard verification gives in a later test.
  EXPECT_EQ(request.Execute(nullptr), NorvHttpRequest::SecureFailure);
  EXPECT_EQ(request.GetWinHttpError(), ERROR_WINHTTP_SECURE_FAILURE);
  EXPECT_EQ(request.GetErrorDescription(), u"CertVerifierCallback SSL fail: 12175 [0x00000000]");
  // The refusal comes before anything of the request is sent, so path, headers and body do not
  // reach a peer with the wrong certificate.
  EXPECT_EQ(server_->RequestCount(), 0u);
  EXPECT_TRUE(request.GetResponseBody().empty());
}

TEST_F(HttpRequestTest, PinHoldsOnReusedConnection) {
  server_->Respond("GET", "/a", HttpScriptedResponse{200, "a"});
  HINTERNET session = NorvHttpRequest::OpenSession(u"Test/1");
  {
    // The inner block destroys both requests before their session is closed. The first one leaves
    // a connection that passed its own pin; the second must not ride on it, because its pin
    // differs.
    NorvHttpRequest first(session);
    Prepare(first, "/a");
    EXPECT_EQ(first.Execute(nullptr), NorvHttpRequest::Ok);
    HttpsTestServer other;
    Pin wrong{other.CertificateDer()};
    NorvHttpRequest second(session);
    Prepare(second, "/a");
    second.SetCertificateVerifier(&Pin::Verify, &wrong);
    EXPECT_EQ(second.Execute(nullptr), NorvHttpRequest::SecureFailure);
  }
  // Only the first request arrived.
  EXPECT_EQ(server_->RequestCount(), 1u);
  NorvHttpRequest::CloseSession(session);
}

TEST_F(HttpRequestTest, WithoutPinStandardVerificationApplies) {
  server_->Respond("GET", "/", HttpScriptedResponse{200, "hi"});
  // Without a verifier callback the server's certificate is checked against the machine's trusted
  // roots, where it is not yet listed. No path is set either, and the server sees "/".
  NorvHttpRequest untrusted;
  untrusted.SetServer(u"127.0.0.1", static_cast<uint32_t>(server_->Port()), true);
  EXPECT_EQ(untrusted.Execute(nullptr), NorvHttpRequest::SecureFailure);
  EXPECT_EQ(untrusted.GetErrorDescription(), u"AsyncSendRequest SSL fail: 12175 [0x00000008]");

  TrustServerCertificateOnMachine();
  NorvHttpRequest trusted;
  trusted.SetServer(u"127.0.0.1", static_cast<uint32_t>(server_->Port()), true);
  EXPECT_EQ(trusted.Execute(nullptr), NorvHttpRequest::Ok);
  // The untrusted attempt ended in the handshake, so the count holds just the trusted one.
  EXPECT_EQ(server_->RequestCount(), 1u);
}

TEST_F(HttpRequestTest, NoBodyIsReadFor204And304AndHead) {
  server_->Respond("GET", "/204", HttpScriptedResponse{204, ""});
  server_->Respond("GET", "/304", HttpScriptedResponse{304, ""});
  server_->Respond("GET", "/head", HttpScriptedResponse{200, "a body HEAD must not read"});
  // HTTP defines these three answers as having no body, whatever their headers say. A client that
  // waited for one could stall on a connection that stays open.
  struct Case {
    std::string path;
    int32_t method;
    DWORD status;
  } cases[] = {{"/204", NorvHttpRequest::Get, 204},
               {"/304", NorvHttpRequest::Get, 304},
               {"/head", NorvHttpRequest::Head, 200}};
  for (const auto& c : cases) {
    NorvHttpRequest request;
    Prepare(request, c.path);
    request.SetMethod(c.method);
    EXPECT_EQ(request.Execute(nullptr), NorvHttpRequest::Ok) << c.path;
    EXPECT_EQ(request.GetHttpStatus(), c.status) << c.path;
    EXPECT_TRUE(request.GetResponseBody().empty()) << c.path;
  }
}

TEST_F(HttpRequestTest, ResponseTextRefusesBytesOutsideTheTextRange) {
  // The accepted body sits on the edges of the range: 0x1F and 0xF5 pass along with tab, CR and
  // LF. A single 0x01 or 0xF6 makes the whole body count as binary.
  server_->Respond("GET", "/text", HttpScriptedResponse{200, "a\t\r\n\x1F\xF5"});
  server_->Respond("GET", "/binary", HttpScriptedResponse{200, std::string("ab\x01", 3)});
  server_->Respond("GET", "/high", HttpScriptedResponse{200, "\xF6"});
  struct Case {
    std::string path;
    bool text;
  } cases[] = {{"/text", true}, {"/binary", false}, {"/high", false}};
  for (const auto& c : cases) {
    NorvHttpRequest request;
    Prepare(request, c.path);
    ASSERT_EQ(request.Execute(nullptr), NorvHttpRequest::Ok);
    // The old content shows that a refusal also empties the output: `out` must be empty exactly
    // when the call returns false.
    std::string out = "stale";
    EXPECT_EQ(request.GetResponseText(out), c.text) << c.path;
    EXPECT_EQ(out.empty(), !c.text) << c.path;
  }
}

TEST_F(HttpRequestTest, NotFoundIsHttpErrorWithTransactionIdInDescription) {
  NorvHttpRequest request;
  Prepare(request, "/missing");
  request.AddTransactionIdHeader();
  // The exchange itself worked, so the status is readable, but Execute still reports an error. The
  // server has no answer scripted for this path.
  EXPECT_EQ(request.Execute(nullptr), NorvHttpRequest::HttpError);
  EXPECT_EQ(request.GetHttpStatus(), 404u);
  EXPECT_EQ(request.GetErrorDescription(), u"HTTP 404 - txid: " + request.GetTransactionId());
}

TEST_F(HttpRequestTest, ResponseOfExactlyTheMaximumPassesAndOneByteMoreFails) {
  server_->Respond("GET", "/exact", HttpScriptedResponse{200, std::string(1000, 'x')});
  server_->Respond("GET", "/over", HttpScriptedResponse{200, std::string(1001, 'x')});
  NorvHttpRequest exact;
  Prepare(exact, "/exact");
  // The limit is inclusive: 1000 bytes pass a maximum of 1000 and 1001 bytes do not.
  exact.SetMaxResponseSize(1000);
  EXPECT_EQ(exact.Execute(nullptr), NorvHttpRequest::Ok);
  EXPECT_EQ(exact.GetResponseBody().size(), 1000u);

  NorvHttpRequest over;
  Prepare(over, "/over");
  over.SetMaxResponseSize(1000);
  EXPECT_EQ(over.Execute(nullptr), NorvHttpRequest::OtherFailure);
  // Going over the limit is reported with the system's out-of-memory code, which is the 8 in the
  // description. What was read up to then is dropped, so no caller sees a cut-off body.
  EXPECT_EQ(over.GetWinHttpError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(over.GetErrorDescription(), u"AsyncReadData failed: 8");
  EXPECT_TRUE(over.GetResponseBody().empty());
}

TEST_F(HttpRequestTest, StalledServerTimesOut) {
  server_->Respond(
      "GET", "/slow",
      HttpScriptedResponse{200, "late", "text/plain", {}, std::chrono::milliseconds(3500)});
  NorvHttpRequest request;
  Prepare(request, "/slow");
  // The values are seconds in the order connect, send, receive, and 0 selects the default of 60.
  // One second is well below the 3.5 seconds the server waits.
  request.SetTimeouts(0, 1, 1);
  EXPECT_EQ(request.Execute(nullptr), NorvHttpRequest::TimedOut);
  EXPECT_EQ(request.GetWinHttpError(), ERROR_WINHTTP_TIMEOUT);
}

// Each phase has its own time-out: a server that is slow to answer meets the receive time-out
// even when the send time-out is far longer.
TEST_F(HttpRequestTest, ReceiveTimeoutFiresAloneWhenTheSendTimeoutIsLonger) {
  // The answer would come after 8 s; the stop of the server at the end cuts the delay short.
  server_->Respond(
      "GET", "/slow",
      HttpScriptedResponse{200, "late", "text/plain", {}, std::chrono::milliseconds(8000)});
  NorvHttpRequest request;
  Prepare(request, "/slow");
  request.SetTimeouts(0, 30, 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request.Execute(nullptr), NorvHttpRequest::TimedOut);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(request.GetWinHttpError(), ERROR_WINHTTP_TIMEOUT);
  // The description names the phase that ran out of time; 12002 is ERROR_WINHTTP_TIMEOUT.
  EXPECT_EQ(request.GetErrorDescription(), u"AsyncReceiveResponse failed: 12002");
  // The bound lies below both the server's delay and the send time-out, so only the receive
  // time-out of 1 second can meet it.
  EXPECT_LT(elapsed, std::chrono::seconds(8)) << "the longer send time-out is 30 s";
  EXPECT_EQ(server_->RequestCount(), 1u);
}

// A TCP server that takes connections and never reads from them: a request body fills the
// socket buffers and then stops moving.
class DeafServer {
 public:
  DeafServer() {
    // There is no accept call. The kernel completes connections within the listen backlog, and as
    // nobody reads, the client's writes stop once the socket buffers are full.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The zeroed address asks for port 0, so the kernel picks a free one. getsockname reads it
    // back in network byte order.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~DeafServer() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(HttpRequestTest, SendTimeoutFiresAloneWhenTheReceiveTimeoutIsLonger) {
  DeafServer deaf;
  NorvHttpRequest request;
  // Plain HTTP, because this peer could not take part in a TLS handshake and the run would stop
  // before the body.
  request.SetServer(u"127.0.0.1", static_cast<uint32_t>(deaf.Port()), false);
  request.SetMethod(NorvHttpRequest::Post);
  // 32 << 20 is 33,554,432 bytes.
  request.SetBody(std::string(32 << 20, 'b'));  // far more than the socket buffers hold
  request.SetTimeouts(0, 1, 30);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request.Execute(nullptr), NorvHttpRequest::TimedOut);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(request.GetErrorDescription(), u"AsyncSendRequest failed: 12002");
  // Fifteen seconds lies between the two time-outs, with room for a slow machine above the 1
  // second that should fire.
  EXPECT_LT(elapsed, std::chrono::seconds(15)) << "the longer receive time-out is 30 s";
}

TEST_F(HttpRequestTest, RequestsOfOneSessionShareOneKeptConnection) {
  // The handler echoes the query, so each answer can be matched to the request that asked for it.
  server_->Handle("GET", "/n", [](const HttpRequestRecord& r) {
    return HttpScriptedResponse{200, r.query};
  });
  HINTERNET session = NorvHttpRequest::OpenSession(u"Test/1");
  constexpr int kCount = 12;  // more than one connection would carry if the server closed it early
  for (int i = 0; i < kCount; ++i) {
    NorvHttpRequest request(session);
    Prepare(request, "/n?" + std::to_string(i));
    if (i % 2 == 0) {
      ASSERT_EQ(request.Execute(nullptr), NorvHttpRequest::Ok) << i;
    } else {  // the worker threads' runs use the same connections as Execute's
      // The completion callback sets this event. The result is read only after the wait, when the
      // run on the worker thread has ended.
      HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      request.Send([](void* e, NorvHttpRequest*) { SetEvent(static_cast<HANDLE>(e)); }, done);
      ASSERT_EQ(WaitForSingleObject(done, 20000), WAIT_OBJECT_0);
      CloseHandle(done);
      ASSERT_EQ(request.GetResult(), NorvHttpRequest::Ok) << i;
    }
    std::string text;
    EXPECT_TRUE(request.GetResponseText(text));
    EXPECT_EQ(text, std::to_string(i));
  }
  auto seen = server_->Requests();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kCount));
  // The client's port identifies its TCP connection: the same port in all records means that one
  // connection carried all twelve requests.
  for (const auto& r : seen) EXPECT_EQ(r.remotePort, seen[0].remotePort) << r.query;
  NorvHttpRequest::CloseSession(session);
}

TEST_F(HttpRequestTest, KeptConnectionIsNotInheritedByChildProcesses) {
  server_->Respond("GET", "/", HttpScriptedResponse{200, "ok"});
  HINTERNET session = NorvHttpRequest::OpenSession(u"Test/1");
  {
    // The request is gone when this block ends, so a connection still open afterwards belongs to
    // the session.
    NorvHttpRequest request(session);
    Prepare(request, "/");
    ASSERT_EQ(request.Execute(nullptr), NorvHttpRequest::Ok);
  }
  ASSERT_EQ(server_->RequestCount(), 1u);
  // The server runs in this same process, so both ends of the connection are among its
  // descriptors. Only the client's end has this number as its local port.
  int clientPort = server_->Requests()[0].remotePort;
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Descriptors that are not sockets, such as the one that reads this directory, make
    // getsockname fail and are passed over.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != clientPort)
      continue;
    ++found;
    // The flag makes the kernel close the descriptor on exec, so a started program cannot hold the
    // connection open.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_EQ(found, 1);  // the kept connection is still open
  NorvHttpRequest::CloseSession(session);
}

TEST_F(HttpRequestTest, CancelFromAnotherThreadEndsABlockingExecute) {
  server_->Respond(
      "GET", "/slow",
      HttpScriptedResponse{200, "late", "text/plain", {}, std::chrono::milliseconds(8000)});
  NorvHttpRequest request;
  Prepare(request, "/slow");
  std::thread canceller([&] {
    // Waiting until the server has the request makes sure that Cancel meets a run in progress,
    // blocked on the answer, and not one that has yet to start.
    EXPECT_TRUE(win32::testing::WaitFor([&] { return server_->RequestCount() == 1; }));
    request.Cancel();
  });
  EXPECT_EQ(request.Execute(nullptr), NorvHttpRequest::Cancelled);
  canceller.join();
  // 12017 is ERROR_WINHTTP_OPERATION_CANCELLED.
  EXPECT_EQ(request.GetErrorDescription(), u"AsyncGeneric failed: 12017");
}

TEST_F(HttpRequestTest, ClosingASessionEndsItsRunsOnceAsCancelled) {
  server_->Respond(
      "GET", "/slow",
      HttpScriptedResponse{200, "late", "text/plain", {}, std::chrono::milliseconds(8000)});
  HINTERNET session = NorvHttpRequest::OpenSession(u"Test/1");
  // Atomic because the callback may run on a worker thread while the test reads the count.
  std::atomic<int> calls{0};
  NorvHttpRequest request(session);
  Prepare(request, "/slow");
  request.Send([](void* c, NorvHttpRequest*) { ++*static_cast<std::atomic<int>*>(c); }, &calls);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return server_->RequestCount() == 1; }));
  NorvHttpRequest::CloseSession(session);
  // Read with no wait in between: CloseSession must not return before the completion callbacks of
  // its runs have been made.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(request.GetResult(), NorvHttpRequest::Cancelled);
}

TEST_F(HttpRequestTest, StopEventCancelsRunAlsoWhenAlreadySet) {
  server_->Respond(
      "GET", "/slow",
      HttpScriptedResponse{200, "late", "text/plain", {}, std::chrono::milliseconds(1500)});
  // A manual-reset event that starts out set. The run has to notice a stop that came before it,
  // not only a change while it waits.
  HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  NorvHttpRequest already;
  Prepare(already, "/slow");
  EXPECT_EQ(already.Execute(stop), NorvHttpRequest::Cancelled);
  EXPECT_EQ(already.GetWinHttpError(), ERROR_WINHTTP_OPERATION_CANCELLED);

  // A manual-reset event stays set until it is reset, so without this call the second run would
  // repeat the first case.
  ResetEvent(stop);
  NorvHttpRequest later;
  Prepare(later, "/slow");
  std::thread stopper([&] {
    // 200 ms is far below the server's delay of 1.5 seconds, so the stop arrives while the answer
    // is outstanding.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SetEvent(stop);
  });
  EXPECT_EQ(later.Execute(stop), NorvHttpRequest::Cancelled);
  stopper.join();
  // Closed only after the join, since the other thread sets this event.
  CloseHandle(stop);
}

TEST_F(HttpRequestTest, CompletionComesExactlyOnceAlsoAfterCancel) {
  server_->Respond(
      "GET", "/slow",
      HttpScriptedResponse{200, "late", "text/plain", {}, std::chrono::milliseconds(1500)});
  // Declared outside the block, so that it outlives the request whose callback counts in it.
  std::atomic<int> calls{0};
  {
    NorvHttpRequest request;
    Prepare(request, "/slow");
    request.Send([](void* c, NorvHttpRequest*) { ++*static_cast<std::atomic<int>*>(c); }, &calls);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    request.Cancel();
    // A second Cancel must neither fail nor bring a second completion.
    request.Cancel();
  }  // the destructor waits for the run to end
  EXPECT_EQ(calls.load(), 1);
}

// A plain TCP server that accepts connections and closes them without answering.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown makes accept4 fail, and this is how the thread ends.
        if (c < 0) return;
        // The request is taken from the socket before the close. Closing with unread data would
        // reset the connection, and the client would see an error instead of an end without an
        // answer.
        char buf[4096];
        (void)!::read(c, buf, sizeof buf);
        // Counted before the close, so by the time the client sees its connection end, the number
        // already includes it.
        ++accepted_;
        ::close(c);
      }
    });
  }
  // The order matters: shutdown wakes the thread blocked in accept4. With close alone it could
  // stay blocked, and join would not return.
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Written by the accepting thread and read by the test.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(HttpRequestTest, ResendStopsAfterFiveSends) {
  SilentServer silent;
  NorvHttpRequest request;
  request.SetServer(u"127.0.0.1", static_cast<uint32_t>(silent.Port()), false);
  EXPECT_EQ(request.Execute(nullptr), NorvHttpRequest::OtherFailure);
  EXPECT_EQ(request.GetWinHttpError(), ERROR_WINHTTP_RESEND_REQUEST);
  EXPECT_EQ(request.GetErrorDescription(), u"AsyncSendRequest failed: 12032");
  // The five include the first send, so there are four repeats. The server counts five as well:
  // each attempt came on a connection of its own.
  EXPECT_EQ(request.GetSendAttempts(), 5u);
  EXPECT_EQ(silent.Accepted(), 5);
}

TEST_F(HttpRequestTest, ProxyIsSkippedForBypassedHostsOnly) {
  server_->Respond("GET", "/", HttpScriptedResponse{200, "direct"});
  // A proxy nobody listens on: a request that uses it cannot connect.
  SilentServer unused;
  // An attempt through this proxy fails to connect, so an Ok in the table proves that the request
  // went directly to the server.
  std::u16string deadProxy = u"127.0.0.1:1";
  struct Case {
    std::u16string host;
    std::u16string bypass;
    int result;
  } cases[] = {
      {u"localhost", u"", NorvHttpRequest::Ok},                       // <local>: no dot in the name
      {u"127.0.0.1", u"", NorvHttpRequest::OtherFailure},             // has dots: through the proxy
      {u"127.0.0.1", u"127.0.0.*", NorvHttpRequest::Ok},              // wildcard entry
      {u"127.0.0.1", u"example.com;127.0.0.1", NorvHttpRequest::Ok},  // exact entry in a list
  };
  for (const auto& c : cases) {
    NorvHttpRequest request;
    request.SetServer(c.host, static_cast<uint32_t>(server_->Port()), true);
    request.SetCertificateVerifier(&Pin::Verify, &pin_);
    request.SetProxy(deadProxy, c.bypass);
    EXPECT_EQ(request.Execute(nullptr), c.result)
        << Narrow(c.host) << " bypass " << Narrow(c.bypass) << ": "
        << Narrow(request.GetErrorDescription());
  }
}

TEST_F(HttpRequestTest, ConcurrentRequestsOnOneSessionAllComplete) {
  server_->Handle("GET", "/n", [](const HttpRequestRecord& r) {
    return HttpScriptedResponse{200, r.query};
  });
  HINTERNET session = NorvHttpRequest::OpenSession(u"Test/1");
  // All events go into one WaitForMultipleObjects call, which takes at most 64 handles; a larger
  // count would need several waits.
  constexpr int kCount = 24;
  std::vector<std::unique_ptr<NorvHttpRequest>> requests;
  HANDLE done[kCount];
  for (int i = 0; i < kCount; ++i) {
    done[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Held by pointer so that a request stays at its address while the vector grows, since earlier
    // runs are already using theirs.
    requests.push_back(std::make_unique<NorvHttpRequest>(session));
    Prepare(*requests.back(), "/n?" + std::to_string(i));
    requests.back()->Send([](void* e, NorvHttpRequest*) { SetEvent(static_cast<HANDLE>(e)); },
                          done[i]);
  }
  EXPECT_EQ(WaitForMultipleObjects(kCount, done, TRUE, 20000), WAIT_OBJECT_0);
  for (int i = 0; i < kCount; ++i) {
    std::string text;
    EXPECT_EQ(requests[i]->GetResult(), NorvHttpRequest::Ok);
    EXPECT_TRUE(requests[i]->GetResponseText(text));
    // Each answer must belong to its own request; a mix-up between parallel runs would show as a
    // wrong number.
    EXPECT_EQ(text, std::to_string(i));
    CloseHandle(done[i]);
  }
  // The requests go first, then the session they were built on.
  requests.clear();
  NorvHttpRequest::CloseSession(session);
}

TEST_F(HttpRequestTest, BlockingRequestsFromManyThreadsShareTheSessionsConnections) {
  server_->Handle("GET", "/n", [](const HttpRequestRecord& r) {
    return HttpScriptedResponse{200, r.query};
  });
  HINTERNET session = NorvHttpRequest::OpenSession(u"Test/1");
  constexpr int kThreads = 6, kEach = 8;
  // The threads only count their successes; the assertion is made once, after all of them have
  // been joined.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        NorvHttpRequest request(session);
        // Unique over all threads as long as `kEach` stays below 100: thread 5 in round 7 asks for
        // 507.
        std::string query = std::to_string(t * 100 + i);
        Prepare(request, "/n?" + query);
        std::string text;
        if (request.Execute(nullptr) == NorvHttpRequest::Ok && request.GetResponseText(text) &&
            text == query)
          ++ok;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // The distinct client ports give the number of connections. For 6 x 8 = 48 requests there must
  // be fewer than 24.
  std::set<int> ports;
  for (const auto& r : server_->Requests()) ports.insert(r.remotePort);
  // At most one connection per thread stays busy at a time; far fewer connections than requests.
  EXPECT_LT(ports.size(), static_cast<size_t>(kThreads * kEach / 2));
  NorvHttpRequest::CloseSession(session);
}

TEST(HttpRequestSetup, FailureBeforeSendingCompletesOnCallingThread) {
  // The null session makes the connect step fail with 6, ERROR_INVALID_HANDLE, before any network
  // traffic.
  NorvHttpRequest request(nullptr);
  request.SetServer(u"example.com", 443, true);
  // A default-made id belongs to no thread, so if the callback did not run the comparison below
  // would fail.
  std::thread::id caller = std::this_thread::get_id(), calledOn;
  // The callback has to run before Send returns, so a caller must not hold a lock here that its
  // callback also takes.
  request.Send(
      [](void* c, NorvHttpRequest*) {
        *static_cast<std::thread::id*>(c) = std::this_thread::get_id();
      },
      &calledOn);
  EXPECT_EQ(calledOn, caller);
  EXPECT_EQ(request.GetErrorDescription(), u"WinHttpConnect failed: 6");
  EXPECT_EQ(request.GetResult(), NorvHttpRequest::OtherFailure);
}

TEST(HttpRequestSetup, BeforeTheFirstRunTheResultIsCancelled) {
  // A request that has not run reports the cancelled state and its matching error code, so reading
  // the result early cannot be taken for success.
  NorvHttpRequest request;
  EXPECT_EQ(request.GetResult(), NorvHttpRequest::Cancelled);
  EXPECT_EQ(request.GetWinHttpError(), ERROR_WINHTTP_OPERATION_CANCELLED);
}

TEST(HttpRequestSetup, ProxyBypassListAlwaysHoldsLocal) {
  // <local> is appended, after a semicolon if the list has entries, unless the text already
  // occurs. An occurrence inside another entry counts as well, so x<local>y is stored unchanged.
  struct Case {
    std::u16string given, stored;
  } cases[] = {{u"", u"<local>"},
               {u"intranet", u"intranet;<local>"},
               {u"a;<local>;b", u"a;<local>;b"},
               {u"x<local>y", u"x<local>y"}};
  for (const auto& c : cases) {
    NorvHttpRequest request;
    request.SetProxy(u"proxy:8080", c.given);
    EXPECT_EQ(request.GetProxyBypass(), c.stored);
  }
}

TEST(HttpRequestSetup, TimeoutsInSecondsWithZeroMeaningSixty) {
  NorvHttpRequest request;
  // Given in seconds and kept in milliseconds: 30 becomes 30000, and each 0 becomes 60000 on its
  // own, without touching the others.
  request.SetTimeouts(0, 30, 0);
  EXPECT_EQ(request.GetConnectTimeoutMs(), 60000u);
  EXPECT_EQ(request.GetSendTimeoutMs(), 30000u);
  EXPECT_EQ(request.GetReceiveTimeoutMs(), 60000u);
}

TEST(HttpRequestSetup, UrlSplitsIntoServerAndPathWithQuery) {
  // The table covers the port taken from the scheme, a path left empty, a scheme in capitals and a
  // fragment that is dropped. Refused are other schemes, text without a scheme, a port above 65535
  // and an empty host.
  struct Case {
    std::u16string url;
    bool ok;
    std::u16string host;
    uint32_t port;
    bool secure;
    std::u16string path;
  } cases[] = {
      {u"https://api.example.com/v1/x?y=1", true, u"api.example.com", 443, true, u"/v1/x?y=1"},
      {u"http://h:8080", true, u"h", 8080, false, u""},
      {u"HTTPS://h:1/p#frag", true, u"h", 1, true, u"/p"},
      {u"ftp://h/p", false, u"", 0, false, u""},
      {u"no scheme", false, u"", 0, false, u""},
      {u"https://h:99999/", false, u"", 0, false, u""},
      {u"https:///path", false, u"", 0, false, u""},
  };
  for (const auto& c : cases) {
    NorvHttpRequest request;
    // These values are set first to show that a refused URL leaves the earlier server in place.
    request.SetServer(u"before", 1, false);
    ASSERT_EQ(request.SetUrl(c.url), c.ok) << Narrow(c.url);
    if (!c.ok) {
      EXPECT_EQ(request.GetHost(), u"before");
      continue;
    }
    EXPECT_EQ(request.GetHost(), c.host);
    EXPECT_EQ(request.GetPort(), c.port);
    EXPECT_EQ(request.IsSecure(), c.secure);
    EXPECT_EQ(request.GetPath(), c.path);
  }
}

TEST(HttpRequestSetup, HeaderLinesSplitAtFirstColon) {
  std::vector<std::pair<std::u16string, std::u16string>> out;
  // Lines without a colon, with an empty name or with an empty value give no pair. Only the first
  // colon splits, so "value: more" stays whole, and blanks are removed before the value but not
  // after it.
  NorvHttpRequest::ParseHeaderLines({u"HTTP/1.1 200 OK", u"Name: value: more", u"Empty:",
                                     u":novalue", u"Tight:x", u"Spaces:   y "},
                                    out);
  std::vector<std::pair<std::u16string, std::u16string>> expected = {
      {u"Name", u"value: more"}, {u"Tight", u"x"}, {u"Spaces", u"y "}};
  EXPECT_EQ(out, expected);
}

TEST(RandomBackoffDelay, StaysBelowTheDoubledBaseAndTheCap) {
  // The bound is the base doubled once per attempt after the first, cut at the maximum: attempt 4
  // gives 1000 x 8 = 8000, and attempt 10 would give 512000 but stops at 60000. For attempt 40 the
  // doubling has to stop before it overflows 32 bits; the bound there is 3 x 2^30, or 0xC0000000.
  struct Case {
    uint32_t attempt, maximum, base, bound;
  } cases[] = {{1, 60000, 1000, 1000},
               {4, 60000, 1000, 8000},
               {10, 60000, 1000, 60000},
               {40, 0xFFFFFFFF, 3, 0xC0000000u}};
  // The delay is random, so each case is drawn 200 times. The bound itself must not come up.
  for (const auto& c : cases)
    for (int i = 0; i < 200; ++i)
      EXPECT_LT(GetRandomBackoffDelay(c.attempt, c.maximum, c.base), c.bound);
  // A zero for the attempt, the maximum or the base means no delay at all.
  EXPECT_EQ(GetRandomBackoffDelay(0, 60000, 1000), 0u);
  EXPECT_EQ(GetRandomBackoffDelay(5, 0, 1000), 0u);
  EXPECT_EQ(GetRandomBackoffDelay(5, 1000, 0), 0u);
}

}  // namespace

// ---- Pinned certificates from the registry ----

#include "norv/cert_verifier.h"
#include "norv/win32_registry.h"
#include "win32/registry.h"

namespace {

class CertVerifierTest : public HttpRequestTest {
 protected:
  // Stores the bytes as value certificate<n>, by default in the 32-bit view, where the verifier
  // looks. Within this class the name Pin means this function and hides the struct of the same
  // name.
  void Pin(unsigned n, const std::string& bytes, REGSAM view = KEY_WOW64_32KEY) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Certificates", 0, nullptr, 0,
                              KEY_ALL_ACCESS | view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    Win32Registry registry;
    // The same view as in the raw call above, so the value lands in the key just created.
    registry.SetViewFlags(view);
    std::u16string name = u"certificate" + Wide(std::to_string(n));
    ASSERT_TRUE(registry.WriteBinary(u"SOFTWARE\\Norvane\\Certificates", name,
                                     std::vector<uint8_t>(bytes.begin(), bytes.end())));
  }
};

TEST_F(CertVerifierTest, ServerMatchingTheSecondPinIsAccepted) {
  server_->Respond("GET", "/", HttpScriptedResponse{200, "ok"});
  // A first pin that does not match must not end the search.
  Pin(1, "not the server's certificate");
  Pin(2, server_->CertificateDer());
  VoraCertVerifier verifier;
  NorvHttpRequest request;
  request.SetServer(u"127.0.0.1", static_cast<uint32_t>(server_->Port()), true);
  ASSERT_TRUE(verifier.Install(request));
  EXPECT_EQ(request.Execute(nullptr), NorvHttpRequest::Ok);
}

TEST_F(CertVerifierTest, NearMissesAndGapsAreNotPins) {
  std::string der = server_->CertificateDer();
  Pin(1, der + "x");  // one trailing byte more
  Pin(2, "");         // an empty value is loaded but never matches
  Pin(4, der);        // after the gap at 3: never read
  VoraCertVerifier verifier;
  ASSERT_TRUE(verifier.LoadCertificates());
  // Loading counts up from 1 and stops at the first missing number, so pins 1 and 2 are held,
  // although neither can match.
  EXPECT_EQ(verifier.Certificates().size(), 2u);
  auto* bytes = reinterpret_cast<const BYTE*>(der.data());
  EXPECT_FALSE(verifier.IsPinnedCertificate(bytes, static_cast<DWORD>(der.size())));
  // A certificate of length 0 equals the empty second pin byte for byte and must still be refused.
  EXPECT_FALSE(verifier.IsPinnedCertificate(bytes, 0));

  server_->Respond("GET", "/", HttpScriptedResponse{200, "ok"});
  NorvHttpRequest request;
  request.SetServer(u"127.0.0.1", static_cast<uint32_t>(server_->Port()), true);
  ASSERT_TRUE(verifier.Install(request));
  // Pins that do not match still switch pinning on, so the connection is refused before the server
  // sees a request.
  EXPECT_EQ(request.Execute(nullptr), NorvHttpRequest::SecureFailure);
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(CertVerifierTest, PinsAreReadFromThe32BitViewOnlyAndNoneMeansNoPinning) {
  Pin(1, server_->CertificateDer(), KEY_WOW64_64KEY);
  VoraCertVerifier verifier;
  NorvHttpRequest request;
  EXPECT_FALSE(verifier.Install(request));  // the 64-bit copy is not where pins are kept
  // The same verifier succeeds once the value is in the 32-bit view, so Install reads the registry
  // again and does not keep the earlier empty result.
  Pin(1, server_->CertificateDer());
  EXPECT_TRUE(verifier.Install(request));
}

}  // namespace
