// Downloads against the simulator's download area: full, up to date, resumed, changed and
// refused files, faults of the server and of the network, the certificate verifier, cancel and
// the summary log.
#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "download_fixture.h"
#include "win32_testing.h"

namespace download_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(DownloadTest, AMissingTargetIsDownloadedWholeWithOneGet) {
  std::string bytes = Serve("full.bin", 300000);
  Completion done = Download("full.bin");
  EXPECT_EQ(done.result, TolmDownloadSuccess);
  EXPECT_EQ(done.upToDate, 0u);
  EXPECT_EQ(ReadTarget("full.bin"), bytes);
  EXPECT_EQ(Metafile("full.bin"), -1);
  EXPECT_THAT(MethodsFor("full.bin"), ElementsAre("GET"));
  EXPECT_GT(done.progressCalls, 0u);
  EXPECT_EQ(done.lastBytes, bytes.size());
  EXPECT_EQ(done.lastExpected, bytes.size());
}

TEST_F(DownloadTest, ACompleteUnchangedTargetIsUpToDateAfterOneHead) {
  std::string bytes = Serve("same.bin", 5000);
  ASSERT_EQ(Download("same.bin").result, TolmDownloadSuccess);
  Completion again = Download("same.bin");
  EXPECT_EQ(again.result, TolmDownloadSuccess);
  EXPECT_EQ(again.upToDate, 1u);
  EXPECT_THAT(MethodsFor("same.bin"), ElementsAre("GET", "HEAD"));
  EXPECT_EQ(ReadTarget("same.bin"), bytes);
}

TEST_F(DownloadTest, APartialTargetIsResumedWithRangeAndIfUnmodifiedSince) {
  std::string bytes = Serve("resume.bin", 100000);
  { std::ofstream(PosixOf(TargetOf("resume.bin")), std::ios::binary) << bytes.substr(0, 40000); }
  WriteMetafile("resume.bin", 100000);
  Completion done = Download("resume.bin");
  EXPECT_EQ(done.result, TolmDownloadSuccess);
  EXPECT_EQ(ReadTarget("resume.bin"), bytes);
  EXPECT_EQ(Metafile("resume.bin"), -1);
  auto requests = RequestsFor("resume.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "HEAD");
  EXPECT_EQ(requests[1]["method"], "GET");
  EXPECT_EQ(requests[1]["status"], 206);
  EXPECT_EQ(requests[1]["headers"].value("range", ""), "bytes=40000-");
  EXPECT_FALSE(requests[1]["headers"].value("if-unmodified-since", "").empty());
}

TEST_F(DownloadTest, A200ToARangeRequestTruncatesAndWritesTheWholeBody) {
  std::string bytes = Serve("norange.bin", 50000);
  std::ofstream(PosixOf(TargetOf("norange.bin")), std::ios::binary) << bytes.substr(0, 10000);
  WriteMetafile("norange.bin", 50000);
  FaultPath("norange.bin", {{"ignore_range", true}});
  Completion done = Download("norange.bin");
  EXPECT_EQ(done.result, TolmDownloadSuccess);
  EXPECT_EQ(ReadTarget("norange.bin"), bytes);
  auto requests = RequestsFor("norange.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["status"], 200);
}

TEST_F(DownloadTest, AFileChangedSinceTheHeadGets412AndTheRetryFetchesItWhole) {
  std::string old = Serve("changed.bin", 30000);
  std::ofstream(PosixOf(TargetOf("changed.bin")), std::ios::binary) << old.substr(0, 10000);
  WriteMetafile("changed.bin", 30000);
  // The job keeps the header of the old file; the file is newer when the GET comes.
  auto* job = TolmDownload_CreateJob(UrlOf("changed.bin").c_str());
  ASSERT_EQ(TolmDownload_DownloadHeaderBlocking(job, nullptr, nullptr), TolmDownloadSuccess);
  std::string fresh = Serve("changed.bin", 30000, 10);
  Completion done;
  ASSERT_EQ(TolmDownload_DownloadFileBlocking(job, TargetOf("changed.bin").c_str(),
                                              &Completion::Callback, &done, nullptr),
            TolmDownloadSuccess);
  TolmDownload_DeleteJob(job);
  EXPECT_EQ(ReadTarget("changed.bin"), fresh);
  auto requests = RequestsFor("changed.bin");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["status"], 412);
  EXPECT_EQ(requests[2]["status"], 200);
  EXPECT_EQ(requests[2]["headers"].value("range", ""), "");
}

TEST_F(DownloadTest, AServerThatRefusesHeadIsAskedWithGet) {
  std::string bytes = Serve("nohead.bin", 20000);
  std::ofstream(PosixOf(TargetOf("nohead.bin")), std::ios::binary) << bytes.substr(0, 5000);
  WriteMetafile("nohead.bin", 20000);
  FaultPath("nohead.bin", {{"head_status", 405}});
  Completion done = Download("nohead.bin");
  EXPECT_EQ(done.result, TolmDownloadSuccess);
  EXPECT_EQ(ReadTarget("nohead.bin"), bytes);
  EXPECT_THAT(MethodsFor("nohead.bin"), ElementsAre("HEAD", "GET"));
}

TEST_F(DownloadTest, AHeadAnswered404EndsWithNotFoundAndNoGet) {
  Serve("gone.bin", 1000);
  std::ofstream(PosixOf(TargetOf("gone.bin")), std::ios::binary) << "partial";
  FaultPath("gone.bin", {{"head_status", 404}});
  Completion done = Download("gone.bin");
  EXPECT_EQ(done.result, TolmDownloadHttpNotFound);
  EXPECT_THAT(MethodsFor("gone.bin"), ElementsAre("HEAD"));
}

TEST_F(DownloadTest, StatusesGiveTheirResults) {
  struct Case {
    int status;
    int32_t result;
    size_t requests;  // with retry count 1
  } cases[] = {
      {401, TolmDownloadHttpForbidden, 2},      {403, TolmDownloadHttpForbidden, 2},
      {404, TolmDownloadHttpNotFound, 1},       {408, TolmDownloadHttpRetryableError, 2},
      {503, TolmDownloadHttpRetryableError, 2}, {500, TolmDownloadHttpPermanentError, 1},
      {302, TolmDownloadHttpPermanentError, 1},
  };
  for (const auto& c : cases) {
    std::string name = "status" + std::to_string(c.status) + ".bin";
    Serve(name, 100);
    FaultPath(name, {{"status", c.status}});
    Completion done = Download(name, 1);
    EXPECT_EQ(done.result, c.result) << c.status;
    EXPECT_EQ(RequestsFor(name).size(), c.requests) << c.status;
    EXPECT_FALSE(Exists(TargetOf(name)) && !ReadTarget(name).empty()) << c.status;
  }
}

TEST_F(DownloadTest, AShortBodyIsRetriedAndKeepsItsBytesAndMetafile) {
  std::string bytes = Serve("short.bin", 200000);
  // Every answer ends 30000 bytes into its body; each retry asks for the rest.
  FaultPath("short.bin", {{"cut_after", 30000}});
  Completion done = Download("short.bin", 2);
  EXPECT_EQ(done.result, TolmDownloadNetworkReset);
  auto requests = RequestsFor("short.bin");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2]["headers"].value("range", ""), "bytes=60000-");
  std::string kept = ReadTarget("short.bin");
  EXPECT_EQ(kept, bytes.substr(0, 90000));
  EXPECT_EQ(Metafile("short.bin"), 200000);
  // The next run resumes where the bytes end.
  Backend().Control("DELETE", "/_sim/downloads/faults");
  EXPECT_EQ(Download("short.bin").result, TolmDownloadSuccess);
  EXPECT_EQ(ReadTarget("short.bin"), bytes);
  EXPECT_EQ(Metafile("short.bin"), -1);
  requests = RequestsFor("short.bin");
  EXPECT_EQ(requests.back()["headers"].value("range", ""),
            "bytes=" + std::to_string(kept.size()) + "-");
}

TEST_F(DownloadTest, AWrongContentRangeStartsTheTargetAgain) {
  std::string bytes = Serve("badrange.bin", 40000);
  std::ofstream(PosixOf(TargetOf("badrange.bin")), std::ios::binary) << bytes.substr(0, 8000);
  WriteMetafile("badrange.bin", 40000);
  FaultPath("badrange.bin", {{"times", 2}, {"content_range_start", 4000}});
  Completion done = Download("badrange.bin");
  EXPECT_EQ(done.result, TolmDownloadSuccess);
  EXPECT_EQ(ReadTarget("badrange.bin"), bytes);
  auto requests = RequestsFor("badrange.bin");
  ASSERT_EQ(requests.size(), 3u);  // HEAD, GET from 8000 (refused part), GET whole
  EXPECT_EQ(requests[2]["headers"].value("range", ""), "");
}

TEST_F(DownloadTest, RetryCountZeroMeansOneAttempt) {
  Serve("once.bin", 100);
  FaultPath("once.bin", {{"status", 503}});
  EXPECT_EQ(Download("once.bin", 0).result, TolmDownloadHttpRetryableError);
  EXPECT_EQ(RequestsFor("once.bin").size(), 1u);
}

TEST_F(DownloadTest, AVerifierAcceptingTheServerCertificateIsAskedInTheHandshake) {
  std::string bytes = Serve("pinned.bin", 1000);
  Pin pin{ServerCertificate()};
  EXPECT_EQ(Download("pinned.bin", 3, &Pin::Verify, &pin).result, TolmDownloadSuccess);
  EXPECT_GE(pin.calls, 1);
  EXPECT_EQ(ReadTarget("pinned.bin"), bytes);
}

TEST_F(DownloadTest, AVerifierAnswering0Gives11AfterTheRetriesAndNoRequest) {
  Serve("refused.bin", 1000);
  Pin pin{ServerCertificate(), /*refuseAll=*/true};
  Completion done = Download("refused.bin", 2, &Pin::Verify, &pin);
  EXPECT_EQ(done.result, TolmDownloadNetworkInvalidCertificate);
  EXPECT_EQ(pin.calls, 3);
  EXPECT_TRUE(RequestsFor("refused.bin").empty());
}

TEST_F(DownloadTest, AnInvalidUrlEndsWith2AtOnceWithoutARequest) {
  for (const char16_t* url :
       {u"ftp://127.0.0.1/downloads/x", u"https://", u"not a url", u"https://127.0.0.1:99999/x",
        u"https://host name/x", u"https://127.0.0.1/a\r\nInjected: 1"}) {
    Completion done;
    auto* job = TolmDownload_CreateJob(url);
    TolmDownload_DownloadFile(job, TargetOf("invalid.bin").c_str(), &Completion::Callback, &done,
                              nullptr);
    EXPECT_EQ(done.result, TolmDownloadInvalidUrl);  // on this thread, before the call returns
    TolmDownload_DeleteJob(job);
  }
  EXPECT_FALSE(Exists(TargetOf("invalid.bin")));
}

TEST_F(DownloadTest, ASchemeInCapitalsIsSecure) {
  std::string bytes = Serve("caps.bin", 1000);
  std::u16string url = UrlOf("caps.bin");
  url.replace(0, 5, u"HTTPS");
  Pin pin{ServerCertificate()};
  EXPECT_EQ(Download("caps.bin", 0, &Pin::Verify, &pin, url).result, TolmDownloadSuccess);
  EXPECT_EQ(pin.calls, 1);  // a TLS handshake took place
}

TEST_F(DownloadTest, CancelFromAnotherThreadAbortsAStalledTransferAt13) {
  Serve("stall.bin", 500000);
  FaultPath("stall.bin", {{"stall_after", 100000}, {"stall_ms", 60000}});
  Completion done;
  auto* job = TolmDownload_CreateJob(UrlOf("stall.bin").c_str());
  std::atomic<bool> finished{false};
  std::thread runner([&] {
    TolmDownload_DownloadFileBlocking(job, TargetOf("stall.bin").c_str(), &Completion::Callback,
                                      &done, nullptr);
    finished = true;
  });
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return Exists(TargetOf("stall.bin")) && ReadTarget("stall.bin").size() >= 100000; }));
  TolmDownload_CancelJob(job);
  EXPECT_TRUE(win32::testing::WaitFor([&] { return finished.load(); }, 5000));
  runner.join();
  EXPECT_EQ(done.result, TolmDownloadCancelled);
  EXPECT_EQ(RequestsFor("stall.bin").size(), 1u);  // no retry after a cancel
  EXPECT_EQ(Metafile("stall.bin"), 500000);
  // A job cancelled while idle reports 13 at its next start, once.
  TolmDownload_CancelJob(job);
  EXPECT_EQ(TolmDownload_DownloadHeaderBlocking(job, nullptr, nullptr), TolmDownloadCancelled);
  TolmDownload_DeleteJob(job);
}

TEST_F(DownloadTest, AMetafileSmallerThanTheTargetTruncatesIt) {
  std::string bytes = Serve("toolong.bin", 10000);
  std::ofstream(PosixOf(TargetOf("toolong.bin")), std::ios::binary) << bytes;
  WriteMetafile("toolong.bin", 9999);
  EXPECT_EQ(Download("toolong.bin").result, TolmDownloadSuccess);
  EXPECT_EQ(ReadTarget("toolong.bin"), bytes);
  auto requests = RequestsFor("toolong.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["headers"].value("range", ""), "");  // the whole body again
}

TEST_F(DownloadTest, AMetafileCutShortStartsTheDownloadAgainInsteadOfCountingAsComplete) {
  // What a crash while the metafile was rewritten could leave: the name, but no size in it.
  std::string bytes = Serve("cut.bin", 30000);
  std::ofstream(PosixOf(TargetOf("cut.bin")), std::ios::binary) << bytes.substr(0, 12000);
  std::ofstream(PosixOf(TargetOf("cut.bin.dl")), std::ios::binary) << "\x01";
  Completion done = Download("cut.bin");
  EXPECT_EQ(done.result, TolmDownloadSuccess);
  EXPECT_EQ(ReadTarget("cut.bin"), bytes);
  EXPECT_EQ(Metafile("cut.bin"), -1);
  EXPECT_FALSE(std::filesystem::exists(PosixOf(TargetOf("cut.bin.dl.tmp"))));
}

TEST_F(DownloadTest, WithoutLastModifiedTheNextGetIsAFullOne) {
  std::string bytes = Serve("nodate.bin", 20000);
  std::ofstream(PosixOf(TargetOf("nodate.bin")), std::ios::binary) << bytes.substr(0, 5000);
  WriteMetafile("nodate.bin", 20000);
  FaultPath("nodate.bin", {{"no_last_modified", true}});
  EXPECT_EQ(Download("nodate.bin").result, TolmDownloadSuccess);
  EXPECT_EQ(ReadTarget("nodate.bin"), bytes);
  auto requests = RequestsFor("nodate.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["headers"].value("range", ""), "");
  EXPECT_EQ(requests[1]["headers"].value("if-unmodified-since", ""), "");
}

TEST_F(DownloadTest, HeaderRequestsKeepTheHeader) {
  std::string bytes = Serve("header.bin", 4321, 7200);
  auto* job = TolmDownload_CreateJob(UrlOf("header.bin").c_str());
  EXPECT_EQ(TolmDownload_GetHeaderContentLength(job), -1);
  EXPECT_EQ(TolmDownload_DownloadHeaderBlocking(job, nullptr, nullptr), TolmDownloadSuccess);
  EXPECT_EQ(TolmDownload_GetHeaderContentLength(job), 4321);
  int64_t modified = TolmDownload_GetHeaderLastModified(job);
  // Seconds apart at most by how long the test took to get here, on a loaded machine too.
  EXPECT_NEAR(static_cast<double>(modified), static_cast<double>(std::time(nullptr) - 7200), 120);
  EXPECT_NEAR(static_cast<double>(TolmDownload_GetHeaderServerTime(job)),
              static_cast<double>(std::time(nullptr)), 120);
  EXPECT_LT(modified, TolmDownload_GetHeaderServerTime(job) - 3600);
  TolmDownload_DeleteJob(job);
  EXPECT_THAT(MethodsFor("header.bin"), ElementsAre("HEAD"));
}

TEST_F(DownloadTest, AdditionalHeadersGoWithEveryRequest) {
  Serve("extra.bin", 100);
  auto* job = TolmDownload_CreateJob(UrlOf("extra.bin").c_str());
  const char16_t* headers[] = {u"X-One: 1", nullptr, u"", u"X-Two: 2"};
  EXPECT_EQ(TolmDownload_SetAdditionalHeaders(job, headers, 4), 1);
  EXPECT_EQ(TolmDownload_DownloadFileBlocking(job, TargetOf("extra.bin").c_str(), nullptr, nullptr,
                                              nullptr),
            TolmDownloadSuccess);
  TolmDownload_DeleteJob(job);
  auto requests = RequestsFor("extra.bin");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"].value("x-one", ""), "1");
  EXPECT_EQ(requests[0]["headers"].value("x-two", ""), "2");
  EXPECT_EQ(requests[0]["headers"].value("user-agent", ""), "NorvTolmDownload");
}

TEST_F(DownloadTest, EveryFinishedJobWritesOneSummaryLine) {
  Serve("summary.bin", 2048);
  ASSERT_EQ(Download("summary.bin").result, TolmDownloadSuccess);
  ASSERT_EQ(Download("summary.bin").result, TolmDownloadSuccess);
  auto* job = TolmDownload_CreateJob(UrlOf("summary.bin").c_str());
  ASSERT_EQ(TolmDownload_DownloadHeaderBlocking(job, nullptr, nullptr), TolmDownloadSuccess);
  TolmDownload_DeleteJob(job);
  std::string url =
      "https://127.0.0.1:" + std::to_string(Backend().Port()) + "/downloads/summary.bin";
  std::string head = "(HEAD) Success '" + url + "': (0 retries) [HTTP 200][Win32 0] in ";
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return ReadLog(u"TOLM", u"downloaded_files").find(head) != std::string::npos; }));
  std::string log = ReadLog(u"TOLM", u"downloaded_files");
  EXPECT_THAT(log, HasSubstr("(FILE) Success '" + url +
                             "' -> 'C:\\Downloads\\summary.bin':(0 retries) "
                             "[HTTP 200][Win32 0] in "));
  EXPECT_THAT(log, HasSubstr("ms (2048 bytes -> "));
  EXPECT_THAT(log, HasSubstr("(FILE) Success '" + url +
                             "' -> 'C:\\Downloads\\summary.bin': UP-TO-DATE (0 retries) in "));
  EXPECT_THAT(log, HasSubstr("(HEAD) Success '" + url + "': (0 retries) [HTTP 200][Win32 0] in "));
}

TEST_F(DownloadTest, AfterShutdownTheNextRequestStartsTheTransferThreadAgain) {
  std::string bytes = Serve("again.bin", 1000);
  ASSERT_EQ(Download("again.bin").result, TolmDownloadSuccess);
  TolmDownload_Shutdown();
  TolmDownload_Shutdown();  // twice is harmless
  std::filesystem::remove(PosixOf(TargetOf("again.bin")));
  EXPECT_EQ(Download("again.bin").result, TolmDownloadSuccess);
  EXPECT_EQ(ReadTarget("again.bin"), bytes);
}

TEST_F(DownloadTest, ResultNames) {
  EXPECT_EQ(std::u16string(TolmDownload_GetErrorString(0)), u"Success");
  EXPECT_EQ(std::u16string(TolmDownload_GetErrorString(11)), u"NetworkInvalidCertificate");
  EXPECT_EQ(std::u16string(TolmDownload_GetErrorString(13)), u"Cancelled");
  EXPECT_EQ(std::u16string(TolmDownload_GetErrorString(14)), u"UnknownError");
  EXPECT_EQ(std::u16string(TolmDownload_GetErrorString(-1)), u"UnknownError");
}

}  // namespace
}  // namespace download_test
