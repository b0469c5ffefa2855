#include "download_fixture.h"

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "win32/machine.h"
#include "win32/path.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace download_test {

std::unique_ptr<backend::testing::BackendProcess> DownloadTest::backend_;
std::string DownloadTest::certificate_;

namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Pattern(size_t size, const std::string& seed) {
  std::string bytes(size, '\0');
  uint32_t state = 2166136261u;
  for (char c : seed) state = (state ^ static_cast<uint8_t>(c)) * 16777619u;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace

void Completion::Callback(void* context, uint32_t kind, uint32_t a, uint32_t b) {
  auto* completion = static_cast<Completion*>(context);
  if (kind == TOLM_DOWNLOAD_PROGRESS) {
    ++completion->progressCalls;
    completion->lastBytes = a;
    completion->lastExpected = b;
  } else {
    completion->result = static_cast<int32_t>(a);
    completion->upToDate = b;
  }
}

int Pin::Verify(void* context, const BYTE* certificate, DWORD length) {
  auto* pin = static_cast<Pin*>(context);
  ++pin->calls;
  if (pin->refuseAll) return 0;
  return pin->der.size() == length && std::memcmp(pin->der.data(), certificate, length) == 0;
}

namespace {

// The simulator's folder lies beside the process's machine root, outside the simulated drives.
std::filesystem::path BackendFolder() {
  return win32::machine::Root().parent_path() /
         (win32::machine::Root().filename().string() + "-backend");
}

}  // namespace

void DownloadTest::SetUpTestSuite() {
  // The process's own machine root; the machine trusts the simulator's certificate.
  auto data = BackendFolder();
  backend_ = std::make_unique<backend::testing::BackendProcess>(
      data, std::vector<std::string>{"--install"});
  certificate_ = backend_->CertificateDer();
  std::filesystem::create_directories(*win32::ToPosixPath(u"C:\\Downloads"));
}

void DownloadTest::TearDownTestSuite() {
  TolmDownload_Shutdown();
  backend_.reset();
  // Unlike the machine root, nothing else removes it, and every test process would leave one;
  // it is kept with the root when asked.
  std::error_code ec;
  if (std::getenv("TOLM_KEEP_TEST_ROOT") == nullptr)
    std::filesystem::remove_all(BackendFolder(), ec);
}

void DownloadTest::SetUp() {
  TolmDownload_SetProxy(nullptr);
  Backend().Control("DELETE", "/_sim/downloads/faults");
  Backend().ClearFaults();
}

void DownloadTest::TearDown() { TolmDownload_SetProxy(nullptr); }

std::u16string DownloadTest::UrlOf(const std::string& name, int port) {
  return win32::Utf8ToUtf16("https://127.0.0.1:" + std::to_string(port ? port : Backend().Port()) +
                            "/downloads/" + name);
}

std::string DownloadTest::Serve(const std::string& name, size_t size, int ageSeconds) {
  auto path = Backend().Folder() / "downloads" / name;
  std::filesystem::create_directories(path.parent_path());
  std::string bytes = Pattern(size, name + std::to_string(size) + std::to_string(ageSeconds));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  struct utimbuf times {};
  times.actime = times.modtime = std::time(nullptr) - ageSeconds;
  ::utime(path.c_str(), &times);
  return bytes;
}

std::string DownloadTest::Served(const std::string& name) {
  return ReadAll(Backend().Folder() / "downloads" / name);
}

void DownloadTest::FaultPath(const std::string& name, const nlohmann::json& fault) {
  auto reply = Backend().Control("PUT", "/_sim/downloads/faults/" + name, fault.dump());
  ASSERT_EQ(reply.status, 204) << reply.body;
}

std::u16string DownloadTest::TargetOf(const std::string& name) {
  return u"C:\\Downloads\\" + win32::Utf8ToUtf16(name);
}

std::filesystem::path DownloadTest::PosixOf(const std::u16string& target) {
  return *win32::ToPosixPath(target.empty() ? u"C:\\Downloads\\x" : target);
}

std::string DownloadTest::ReadTarget(const std::string& name) {
  return ReadAll(PosixOf(TargetOf(name)));
}

bool DownloadTest::Exists(const std::u16string& target) {
  return std::filesystem::exists(PosixOf(target));
}

int64_t DownloadTest::Metafile(const std::string& name) {
  auto path = PosixOf(TargetOf(name + ".dl"));
  if (!std::filesystem::exists(path)) return -1;
  std::string bytes = ReadAll(path);
  if (bytes.size() != 4) return -2;
  return static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8 |
         static_cast<uint8_t>(bytes[2]) << 16 |
         static_cast<int64_t>(static_cast<uint8_t>(bytes[3])) << 24;
}

void DownloadTest::WriteMetafile(const std::string& name, uint32_t size) {
  char bytes[4] = {static_cast<char>(size), static_cast<char>(size >> 8),
                   static_cast<char>(size >> 16), static_cast<char>(size >> 24)};
  std::ofstream(PosixOf(TargetOf(name + ".dl")), std::ios::binary | std::ios::trunc)
      .write(bytes, 4);
}

std::vector<nlohmann::json> DownloadTest::RequestsFor(const std::string& name) {
  std::vector<nlohmann::json> found;
  for (auto& request : Backend().Requests())
    if (request.value("path", "") == "/downloads/" + name) found.push_back(request);
  return found;
}

std::vector<std::string> DownloadTest::MethodsFor(const std::string& name) {
  std::vector<std::string> methods;
  for (auto& request : RequestsFor(name)) methods.push_back(request.value("method", ""));
  return methods;
}

std::string DownloadTest::ReadLog(const std::u16string& product, const std::u16string& component) {
  auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\" + product + u"\\" + component +
                                 u".log");
  if (!path) return {};
  std::string bytes = ReadAll(*path);
  std::u16string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  return win32::Utf16ToUtf8(text);
}

const std::string& DownloadTest::ServerCertificate() { return certificate_; }

Completion DownloadTest::Download(const std::string& name, uint32_t retries,
                                  TolmDownloadCertVerifier verifier, void* verifierContext,
                                  const std::u16string& url) {
  Completion completion;
  auto* job = TolmDownload_CreateJob(url.empty() ? UrlOf(name).c_str() : url.c_str());
  EXPECT_NE(job, nullptr);
  TolmDownload_SetRetryCount(job, retries);
  if (verifier != nullptr) TolmDownload_SetServerCertVerifier(job, verifier, verifierContext);
  int32_t result = TolmDownload_DownloadFileBlocking(job, TargetOf(name).c_str(),
                                                     &Completion::Callback, &completion, nullptr);
  EXPECT_EQ(result, completion.result);
  TolmDownload_DeleteJob(job);
  return completion;
}

}  // namespace download_test
