// The proxy circle (manual, direct, automatic) through a CONNECT proxy, the way that worked
// kept for the next job; and a download resumed by a new process after the first was killed.
#include <gmock/gmock.h>
#include <signal.h>

#include "connect_proxy.h"
#include "download_fixture.h"
#include "win32/registry.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace download_test {
namespace {

using ::testing::HasSubstr;

constexpr char16_t kAutoProxyKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Network\\AutoProxy";

void SetMachineAutoProxy(const std::u16string& proxy) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAutoProxyKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"Proxy", 0, REG_SZ, reinterpret_cast<const BYTE*>(proxy.c_str()),
                           static_cast<DWORD>((proxy.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

class DownloadProxyTest : public DownloadTest {
 protected:
  void TearDown() override {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kAutoProxyKey);
    DownloadTest::TearDown();
  }
};

TEST_F(DownloadProxyTest, RetriesGoManualThenDirectThenAutomaticAndTheWorkingWayIsKept) {
  std::string first = Serve("proxied.bin", 30000);
  std::string second = Serve("proxied2.bin", 1000);
  // Direct fails (nobody listens on the URL's port), the manual proxy is dead, the machine's
  // automatic proxy tunnels to the simulator.
  DeadPort unreachable, deadProxy;
  ConnectProxy proxy(Backend().Port());
  SetMachineAutoProxy(u"127.0.0.1:" + win32::Utf8ToUtf16(std::to_string(proxy.Port())));
  TolmDownload_SetProxy(
      win32::Utf8ToUtf16("127.0.0.1:" + std::to_string(deadProxy.Port())).c_str());

  Completion done =
      Download("proxied.bin", 3, nullptr, nullptr, UrlOf("proxied.bin", unreachable.Port()));
  ASSERT_EQ(done.result, TolmDownloadSuccess);
  EXPECT_EQ(ReadTarget("proxied.bin"), first);
  EXPECT_EQ(proxy.Tunnels(), 1);
  std::string log = ReadLog(u"tolm", u"download");
  size_t manual = log.find("Using manual proxy '127.0.0.1:" + std::to_string(deadProxy.Port()));
  size_t automatic = log.find("Using autoproxy '127.0.0.1:" + std::to_string(proxy.Port()));
  ASSERT_NE(manual, std::string::npos);
  ASSERT_NE(automatic, std::string::npos);
  EXPECT_LT(manual, automatic);

  // The next job starts with the automatic proxy, which worked last.
  Completion next =
      Download("proxied2.bin", 0, nullptr, nullptr, UrlOf("proxied2.bin", unreachable.Port()));
  EXPECT_EQ(next.result, TolmDownloadSuccess);
  EXPECT_EQ(ReadTarget("proxied2.bin"), second);
  EXPECT_GE(proxy.Tunnels(), 1);
  std::string url1 = win32::Utf16ToUtf8(UrlOf("proxied.bin", unreachable.Port()));
  std::string url2 = win32::Utf16ToUtf8(UrlOf("proxied2.bin", unreachable.Port()));
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return ReadLog(u"TOLM", u"downloaded_files").find(url2) != std::string::npos; }));
  std::string summary = ReadLog(u"TOLM", u"downloaded_files");
  EXPECT_THAT(summary,
              HasSubstr("(FILE) Success '" + url1 +
                        "' -> 'C:\\Downloads\\proxied.bin':(2 retries) [a-proxy][HTTP 200]"));
  EXPECT_THAT(summary,
              HasSubstr("(FILE) Success '" + url2 +
                        "' -> 'C:\\Downloads\\proxied2.bin':(0 retries) [a-proxy][HTTP 200]"));
  for (const auto& target : proxy.Targets())
    EXPECT_EQ(target, "127.0.0.1:" + std::to_string(unreachable.Port()));
}

TEST_F(DownloadProxyTest, AManualProxyIsUsedFirstOnceSet) {
  std::string bytes = Serve("manual.bin", 5000);
  DeadPort unreachable;
  ConnectProxy proxy(Backend().Port());
  TolmDownload_SetProxy(win32::Utf8ToUtf16("127.0.0.1:" + std::to_string(proxy.Port())).c_str());
  Completion done =
      Download("manual.bin", 0, nullptr, nullptr, UrlOf("manual.bin", unreachable.Port()));
  EXPECT_EQ(done.result, TolmDownloadSuccess);
  EXPECT_EQ(ReadTarget("manual.bin"), bytes);
  EXPECT_EQ(proxy.Tunnels(), 1);
  // Cleared, the first attempt goes direct again (and fails: nobody listens there).
  TolmDownload_SetProxy(nullptr);
  EXPECT_EQ(
      Download("manual.bin", 0, nullptr, nullptr, UrlOf("manual.bin", unreachable.Port())).result,
      TolmDownloadNetworkError);
  EXPECT_EQ(proxy.Tunnels(), 1);
}

// Downloads args[0] into args[1] from the simulator at port args[2]; killed by the test.
TOLM_TEST_CHILD(SlowDownloader) {
  std::u16string url = win32::Utf8ToUtf16("https://127.0.0.1:" + args[2] + "/downloads/" + args[0]);
  auto* job = TolmDownload_CreateJob(url.c_str());
  int32_t result = TolmDownload_DownloadFileBlocking(job, win32::Utf8ToUtf16(args[1]).c_str(),
                                                     nullptr, nullptr, nullptr);
  return result;
}

TEST_F(DownloadTest, ADownloadKilledMidFileIsResumedByTheNextProcess) {
  std::string bytes = Serve("killed.bin", 2000000);
  FaultPath("killed.bin", {{"rate", 400000}});
  pid_t child = win32::testing::SpawnChild(
      "SlowDownloader",
      {"killed.bin", win32::Utf16ToUtf8(TargetOf("killed.bin")), std::to_string(Backend().Port())});
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return Exists(TargetOf("killed.bin")) && ReadTarget("killed.bin").size() >= 300000; }));
  ::kill(child, SIGKILL);
  EXPECT_EQ(win32::testing::WaitChild(child), 128 + SIGKILL);
  size_t kept = ReadTarget("killed.bin").size();
  ASSERT_LT(kept, bytes.size());
  EXPECT_EQ(Metafile("killed.bin"), 2000000);

  Backend().Control("DELETE", "/_sim/downloads/faults");
  EXPECT_EQ(Download("killed.bin").result, TolmDownloadSuccess);
  EXPECT_EQ(ReadTarget("killed.bin"), bytes);
  EXPECT_EQ(Metafile("killed.bin"), -1);
  auto requests = RequestsFor("killed.bin");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["method"], "HEAD");
  EXPECT_EQ(requests[2]["headers"].value("range", ""), "bytes=" + std::to_string(kept) + "-");
}

}  // namespace
}  // namespace download_test
