// The test back end itself: it must speak real TLS with its own certificate, answer what it is
// told, and record what it received, or every HTTP test built on it proves nothing.
#include "https_test_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using tolm::testing::HttpScriptedResponse;
using tolm::testing::HttpsTestServer;

// libcurl may hand over one body in several pieces, so each piece is appended. Returning anything
// other than the byte count received would make the transfer fail with a write error.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// When the handshake fails, `code` holds the error and `status` stays 0, since no HTTP response
// came.
struct Fetch {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// Uses a new handle for each call, so no connection is carried over from an earlier one. An HTTP
// error such as 404 still gives CURLE_OK; callers must check `status` as well.
Fetch Get(const std::string& url, const std::string& caFile, const char* header = nullptr) {
  Fetch result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_slist* headers = header ? curl_slist_append(nullptr, header) : nullptr;
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  // libcurl does not copy the header list, so it is freed only after the transfer. A null list is
  // accepted here.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

class HttpsTestServerTest : public ::testing::Test {
 protected:
  std::string folder_ = ::testing::TempDir();
};

TEST_F(HttpsTestServerTest, AnswersScriptedResponsesOverTlsAndRecordsRequests) {
  HttpsTestServer server;
  server.Respond("GET", "/v1/settings", HttpScriptedResponse{200, R"({"a":1})"});
  // The response was scripted for the path alone, so this also shows that a query does not prevent
  // the match.
  auto fetch = Get(server.Url("/v1/settings?x=1"), server.WriteCertificatePem(folder_),
                   "X-Transaction-Id: abc");
  ASSERT_EQ(fetch.code, CURLE_OK) << curl_easy_strerror(fetch.code);
  EXPECT_EQ(fetch.status, 200);
  EXPECT_EQ(fetch.body, R"({"a":1})");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/settings");
  EXPECT_EQ(requests[0].query, "x=1");
  // Sent as X-Transaction-Id but looked up in lower case: the spelling of a header name must not
  // matter.
  EXPECT_EQ(requests[0].Header("x-transaction-id"), "abc");

  auto missing = Get(server.Url("/nothing"), server.WriteCertificatePem(folder_));
  EXPECT_EQ(missing.status, 404);
}

TEST_F(HttpsTestServerTest, EachServerHasItsOwnCertificate) {
  HttpsTestServer first;
  HttpsTestServer second;
  EXPECT_NE(first.CertificateDer(), second.CertificateDer());
  // The inequality above would also hold if just this certificate were empty.
  EXPECT_FALSE(first.CertificateDer().empty());
  // Trusting only the first server's certificate, the second server is refused in the handshake.
  auto fetch = Get(second.Url("/"), first.WriteCertificatePem(folder_));
  EXPECT_NE(fetch.code, CURLE_OK);
  EXPECT_EQ(second.RequestCount(), 0u);
}

TEST_F(HttpsTestServerTest, KeepsAConnectionForManyRequests) {
  HttpsTestServer server;
  server.Respond("GET", "/", HttpScriptedResponse{200, "ok"});
  std::string caFile = server.WriteCertificatePem(folder_);
  std::string url = server.Url("/");
  std::string body;
  // One handle serves the whole loop because libcurl keeps its open connections in the handle.
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  long connects = 0;
  constexpr int kCount = 12;  // more than a connection of the library's default carries
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK) << i;
    long opened = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened);
    // The count covers only the latest transfer, so it is summed: 1 for the first request and 0
    // for each of the 11 reuses gives 1.
    connects += opened;
  }
  curl_easy_cleanup(curl);
  EXPECT_EQ(connects, 1);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), static_cast<size_t>(kCount));
  // The same client port on every recorded request confirms the single connection from the
  // server's side.
  for (const auto& r : requests) EXPECT_EQ(r.remotePort, requests[0].remotePort);
}

}  // namespace
