// The diagnostics upload against the simulator, with the settings store and the
// client-authentication service Quessa in a real Garrow and the machine account logged in; the
// simulator takes only tokens its token endpoint issued. Each case prepares the target from the
// action's parameters and the settings as the action does and sends an archive the test wrote.
#include "remoteactions/diagnostics/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "keltra/zendra_api.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "quessa_fixture.h"
#include "win32/owners.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/sync.h"

namespace {

using namespace remoteactions::diagnostics;
using nlohmann::json;
namespace fs = std::filesystem;

// The well-known SID of the local system account. Start opens the settings handle under the same
// SID, written there as wide text.
constexpr char kMachine[] = "S-1-5-18";
constexpr char16_t kArchiveFolder[] = u"C:\\ProgramData\\Norvane\\Diag";

// Gives lowercase hex, the form of the simulator's sha256 field, so the two can be compared as
// text. Each byte yields its high half first: 0xAF becomes "af".
std::string Sha256(const std::string& bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += digits[hash[i] >> 4];
    out += digits[hash[i] & 15];
  }
  return out;
}

// Reads in binary so that no byte is changed before hashing. A file that cannot be opened gives an
// empty string.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// SetUp only prepares; each test calls Start itself, because some need the services without a
// login. A test then makes an archive, sends it with Upload and looks at what arrived through
// Uploads, usually limited to the requests after a LastSeq mark.
class DiagUploadTest : public quessa_test::QuessaTest {
 protected:
  std::vector<std::string> BackendArguments() const override {
    return {"--install", "--issued-tokens"};
  }

  void SetUp() override {
    QuessaTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Quillet_32.dll", QUILLET_32_PATH));
    // The registrations and the account have to be in place before Start launches the services and
    // logs in.
    RegisterStore();
    RegisterQuessa();
    AddAccount("machine-uuid", "machine-password");
    folder_ = *win32::ToPosixPath(kArchiveFolder);
    fs::create_directories(folder_);
    // Opened under the name that Log() reads back, so the checks on log lines see what the upload
    // wrote.
    NorvTolmLog_OpenW(u"TOLM", u"Norvdiag", 5, 0);
  }

  void TearDown() override {
    // The settings handle is closed while the services still run, and both steps are guarded,
    // since a test may have failed before Start opened or launched either one.
    if (handle_ != nullptr) TolmZendra_CloseHandle(handle_);
    if (host_ > 0) {
      EXPECT_EQ(StopServices(host_), 0);
    }
    NorvTolmLog_Close();
    QuessaTest::TearDown();
  }

  // Garrow with the store and Quessa; the machine logged in when `login`, and the default
  // target naming the simulator.
  void Start(bool login = true) {
    host_ = StartServices();
    if (login) {
      // A failed ASSERT returns from Start only, not from the test, which is why callers wrap
      // Start in ASSERT_NO_FATAL_FAILURE.
      ASSERT_EQ(Login(kMachine, "machine-uuid", "machine-password"), 0) << QuessaLog();
      BearerTokenProvider provider;
      // A login that returned 0 need not mean that a token can be had at once, so this waits until
      // the provider gives one. It is kept in `token_` to search the logs for it later.
      ASSERT_TRUE(win32::testing::WaitFor([&] { return provider.getBearerToken(token_); }))
          << QuessaLog();
    }
    int error = -1;
    handle_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"remote_action_handler", &error);
    ASSERT_NE(handle_, nullptr) << error;
    SetText(kServerAddressKey, u"127.0.0.1");
    // The simulator's port is known only at run time, so the default target has to be written for
    // each test.
    ASSERT_EQ(TolmZendra_SetInt32(handle_, kServerPortKey, Backend().Port()), 0);
  }
  void SetText(const char16_t* path, const std::u16string& value) {
    // A failure here ends SetText alone; the calling test runs on and is marked as failed.
    ASSERT_EQ(TolmZendra_SetString(handle_, path, value.c_str()), 0);
  }

  // An archive of the test's: `size` bytes, a pattern (large ones sparse, marked at both ends).
  std::u16string MakeArchive(const std::string& name, int64_t size) {
    const fs::path path = folder_ / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // Up to 1 MiB (1048576 bytes, included) real bytes are written; larger files are sparse so
    // that the tests at the size bound need little disk space. A size of 0 takes neither branch
    // and leaves an empty file.
    if (size > 0 && size <= (1 << 20)) {
      std::string bytes(static_cast<size_t>(size), '\0');
      // With `i * 7` alone the pattern would repeat every 256 bytes. The slow second term shifts
      // it: byte 0 is 0 but byte 256 is 1792 + 1, cut to 1. Blocks sent twice or in the wrong
      // order therefore change the hash.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
      EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    } else if (size > 0) {
      EXPECT_EQ(::pwrite(fd, "head", 4, 0), 4);
      // Extending the file leaves a hole that reads as zeros. The marks at both ends make the hash
      // depend on where the data starts and stops.
      EXPECT_EQ(::ftruncate(fd, size), 0);
      EXPECT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
    }
    ::close(fd);
    return Archive(name);
  }
  static std::u16string Archive(const std::string& name) {
    // Only builds the name, so it also serves for a file that does not exist and for a link.
    return std::u16string(kArchiveFolder) + u"\\" + NorvString::Utf8ToWide(name);
  }
  std::string ArchiveSha(const std::string& name) { return Sha256(ReadWhole(folder_ / name)); }

  // Prepares the target from the parameters and the settings and sends the archive.
  int Upload(const std::string& params, const std::u16string& archive, HANDLE stop = nullptr) {
    HttpRequestPreparer preparer(handle_);
    HttpRequestData request;
    // A failed preparation returns its code before any upload is tried, so a test sees preparation
    // codes and upload codes through the same return value.
    int code = preparer.prepareHttpRequestData(NorvString::Utf8ToWide(params), request);
    if (code != 0) return code;
    request.fileFullName = archive;
    // A null `stop` means that the upload has no event to be cancelled by; the stop test passes a
    // real one.
    FileUploader uploader(stop);
    return uploader.upload(request);
  }

  // The logged requests of the upload endpoints since `since` (a sequence number).
  std::vector<json> Uploads(uint64_t since = 0) {
    std::vector<json> found;
    for (const json& entry : Backend().Requests()) {
      const std::string endpoint = entry.value("endpoint", "");
      // The prefix takes in both the default and the custom endpoint, so a request that went to
      // the wrong one is still found. The comparison is strict: the request numbered `since` is
      // left out, and an entry without a number counts as 0 and never matches.
      if (endpoint.rfind("diagnostics.", 0) == 0 && entry.value("seq", uint64_t{0}) > since)
        found.push_back(entry);
    }
    return found;
  }
  uint64_t LastSeq() {
    uint64_t last = 0;
    // Relies on the log being in order, as the last entry with a number wins. It covers requests
    // of every endpoint, not just uploads, and gives 0 for an empty log.
    for (const json& entry : Backend().Requests()) last = entry.value("seq", last);
    return last;
  }
  // The bytes the simulator kept of an upload.
  std::string StoredBytes(const json& entry) {
    // Takes an entry that has an "upload" object; its id names the stored body, which is fetched
    // over the simulator's control interface.
    const std::string id = entry["upload"].value("id", "");
    backend::testing::ControlReply reply = Backend().Control("GET", "/_sim/uploads/" + id);
    EXPECT_EQ(reply.status, 200) << id;
    return reply.body;
  }
  static std::string Log() { return ReadLog(u"Norvdiag"); }
  std::string CustomParams(const std::string& host, const std::string& path, int port) {
    // The port is a plain int and nothing is checked here, so a test can write values that the
    // preparation must refuse.
    return json{{"url", {{"host", host}, {"path", path}, {"port", port}}}}.dump();
  }

  // Stays -1 until the services have been launched, which is how TearDown knows whether there is
  // something to stop.
  pid_t host_ = -1;
  TolmZendraHandle handle_ = nullptr;
  std::u16string token_;
  fs::path folder_;
};

TEST_F(DiagUploadTest, DefaultModeSendsTheArchiveOnceWithTheMachinesTokenAndKeepsNoTokenInLogs) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::u16string archive = MakeArchive("diag.zip", 1 << 20);
  EXPECT_EQ(Upload("", archive), 0) << Log();
  std::vector<json> uploads = Uploads();
  // Exactly one request: a first try without the token followed by a second with it would fail
  // here.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].value("endpoint", ""), "diagnostics.upload");
  EXPECT_EQ(uploads[0].value("method", ""), "PUT");
  EXPECT_EQ(uploads[0].value("path", ""), "/upload/package/norvdiag");
  // Under --issued-tokens "ok" means "Authorization: Bearer " and a token the endpoint issued.
  EXPECT_EQ(uploads[0].value("auth", ""), "ok");
  EXPECT_EQ(uploads[0].value("status", 0), 200);
  EXPECT_EQ(uploads[0]["upload"].value("size", 0), 1 << 20);
  EXPECT_EQ(uploads[0]["upload"].value("sha256", ""), ArchiveSha("diag.zip"));
  // The default "x" makes a missing field fail, so the entry must have a body field and it must be
  // empty.
  EXPECT_EQ(uploads[0].value("body", "x"), "");
  // Hashes the stored bytes here too, so the check does not rest on the hash the simulator
  // reported.
  EXPECT_EQ(Sha256(StoredBytes(uploads[0])), ArchiveSha("diag.zip"));
  EXPECT_NE(Log().find("URL was made successfully. Set default URL mode"), std::string::npos);

  const std::string token = NorvString::WideToUtf8(token_);
  // An empty search text is found at position 0 of any string, so the two searches below need a
  // token that is not empty.
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(ReadWhole(Backend().Folder() / "requests.jsonl").find(token), std::string::npos);
  EXPECT_EQ(Log().find(token), std::string::npos);
}

TEST_F(DiagUploadTest, ParametersWithoutAValidUrlFallBackToTheDefaultTarget) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::u16string archive = MakeArchive("diag.zip", 4096);
  const int port = Backend().Port();
  struct Case {
    const char* name;
    std::string params;
    const char* line;  // what the log says of the parameters
  };
  // The refused hosts, paths and ports stay close to good ones, so a target accepted by mistake
  // would tend to reach the simulator and show as diagnostics.custom. The port beyond 65535 is the
  // sharpest: with port 8443 it is 73979, which cut to 16 bits is 8443 again.
  const Case cases[] = {
      {"url without port", R"({"url":{"host":"127.0.0.1","path":"/custom/upload"}})",
       "URL from action params is not valid"},
      {"not JSON", "{url: 127.0.0.1", "Processing action params have thrown a JSON exception: "},
      {"host with a user part", CustomParams("user@127.0.0.1", "/custom/upload", port),
       "URL from action params is not valid"},
      {"path with a blank", CustomParams("127.0.0.1", "/custom/upload x", port),
       "URL from action params is not valid"},
      {"port 0", CustomParams("127.0.0.1", "/custom/upload", 0),
       "URL from action params is not valid"},
      {"port beyond 65535", CustomParams("127.0.0.1", "/custom/upload", port + 65536),
       "URL from action params is not valid"},
      {"empty", "", "Action params are empty"},
  };
  for (const Case& c : cases) {
    // Marks the end of the log before each case, so that the count below covers this case's upload
    // alone.
    const uint64_t since = LastSeq();
    // Falling back is not an error to the caller: the result is 0, and only the log tells that the
    // parameters were not used.
    EXPECT_EQ(Upload(c.params, archive), 0) << c.name;
    std::vector<json> uploads = Uploads(since);
    ASSERT_EQ(uploads.size(), 1u) << c.name;
    EXPECT_EQ(uploads[0].value("endpoint", ""), "diagnostics.upload") << c.name;
    EXPECT_EQ(uploads[0].value("auth", ""), "ok") << c.name;
    const std::string log = Log();
    EXPECT_NE(log.find(c.line), std::string::npos) << c.name;
    EXPECT_NE(log.find("Making URL from action params faild. Try to make URL from zendra"),
              std::string::npos)
        << c.name;
  }
}

TEST_F(DiagUploadTest, WithoutATargetInTheSettingsNothingIsSent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::u16string archive = MakeArchive("diag.zip", 100);
  // A stored 0 and, further down, a deleted value must give the same code.
  ASSERT_EQ(TolmZendra_SetInt32(handle_, kServerPortKey, 0), 0);
  EXPECT_EQ(Upload("", archive), kNoServerPort) << Log();
  ASSERT_EQ(TolmZendra_DeleteValue(handle_, kServerPortKey), 0);
  EXPECT_EQ(Upload("", archive), kNoServerPort);
  // The port is put back first, so that the missing address is the only reason left for the next
  // refusal.
  ASSERT_EQ(TolmZendra_SetInt32(handle_, kServerPortKey, Backend().Port()), 0);
  ASSERT_EQ(TolmZendra_DeleteValue(handle_, kServerAddressKey), 0);
  EXPECT_EQ(Upload("", archive), kNoServerAddress);
  // Without a `since` this covers all three attempts.
  EXPECT_TRUE(Uploads().empty());
  const std::string log = Log();
  EXPECT_NE(
      log.find("Reading port from windows.collect_norvdiag_remote_action.server_port failed."),
      std::string::npos);
  EXPECT_NE(
      log.find("Reading host from windows.collect_norvdiag_remote_action.server_address failed."),
      std::string::npos);
}

TEST_F(DiagUploadTest, ArchivesUpToTheBoundAreSentAndOthersRefusedBeforeAnythingGoesOut) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* name;
    int64_t size;  // -1: no file; -2: a link to a good archive
    int code;
  };
  // The link's target is an archive that would be accepted by itself, so only the link can be the
  // reason for the refusal.
  MakeArchive("target.zip", 10);
  fs::create_symlink(folder_ / "target.zip", folder_ / "link.zip");
  // The bound is inclusive: kMaxArchiveSize bytes go out and one byte more is refused. An empty
  // file gets the code for an unreadable size, not the one for a file that cannot be opened.
  const Case cases[] = {
      {"exact.zip", kMaxArchiveSize, kUploaded},
      {"over.zip", kMaxArchiveSize + 1, kArchiveTooLarge},
      {"empty.zip", 0, kArchiveSizeUnreadable},
      {"missing.zip", -1, kArchiveNotOpened},
      {"link.zip", -2, kArchiveNotOpened},
  };
  for (const Case& c : cases) {
    // Negative sizes mark the cases that must not be created here. For the link, MakeArchive would
    // open through it and truncate the target.
    const std::u16string archive = c.size >= 0 ? MakeArchive(c.name, c.size) : Archive(c.name);
    const uint64_t since = LastSeq();
    EXPECT_EQ(Upload("", archive), c.code) << c.name;
    std::vector<json> uploads = Uploads(since);
    if (c.code != kUploaded) {
      EXPECT_TRUE(uploads.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(uploads.size(), 1u) << c.name;
    // The type of the default decides the type of the value read, so int64_t keeps a large size
    // from being cut.
    EXPECT_EQ(uploads[0]["upload"].value("size", int64_t{0}), c.size) << c.name;
    EXPECT_EQ(uploads[0]["upload"].value("sha256", ""), ArchiveSha(c.name)) << c.name;
    // Frees the large archive once its hash has been compared.
    fs::remove(folder_ / c.name);
  }
  const std::string log = Log();
  EXPECT_NE(log.find("bytes exceeds maximum supported file size."), std::string::npos);
  // The log writes the path in quotes with each backslash doubled, which takes four in this
  // literal.
  EXPECT_NE(log.find("Failed to open: \"C:\\\\ProgramData\\\\Norvane\\\\Diag\\\\link.zip\""),
            std::string::npos);
}

TEST_F(DiagUploadTest, ServerStatusesAndCertificatesGiveTheirCodes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::u16string archive = MakeArchive("diag.zip", 2048);
  // With times=1 the fault is used up by one request, so the next upload meets only the fault set
  // after it.
  Backend().Fault("diagnostics.upload times=1 status=400");
  EXPECT_EQ(Upload("", archive), kHttpBadRequest);
  Backend().Fault("diagnostics.upload times=1 status=500");
  EXPECT_EQ(Upload("", archive), kHttpError);

  // Without a pinned certificate nothing goes out.
  HKEY key = nullptr;
  // The certificates are opened in the 32-bit view of the registry; without that flag a 64-bit
  // process would look under a different key.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Certificates", 0,
                          KEY_ALL_ACCESS | KEY_WOW64_32KEY, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key, u"certificate1"), ERROR_SUCCESS);
  // The two faulted uploads above are already in the log, so only later requests may count here.
  uint64_t since = LastSeq();
  EXPECT_EQ(Upload("", archive), kCertificatesNotInstalled);
  EXPECT_TRUE(Uploads(since).empty());
  const std::string der = Backend().CertificateDer();
  ASSERT_EQ(
      RegSetValueExW(key, u"certificate1", 0, REG_BINARY, reinterpret_cast<const BYTE*>(der.data()),
                     static_cast<DWORD>(der.size())),
      ERROR_SUCCESS);
  RegCloseKey(key);
  // Shows that the restored certificate works again, so the failure that follows comes from the
  // wrong certificate alone.
  EXPECT_EQ(Upload("", archive), 0);

  // This fault has no count and stays until ClearFaults.
  Backend().Fault("diagnostics.upload wrong-cert");
  since = LastSeq();
  EXPECT_EQ(Upload("", archive), kHttpSecureFailure);
  Backend().ClearFaults();
  // The failed connection may or may not leave an entry; what matters is that none was answered
  // with 200.
  for (const json& entry : Uploads(since)) EXPECT_NE(entry["status"], json(200));
  EXPECT_NE(Log().find("Set certificate for default mode fail. Install certificate fail"),
            std::string::npos);
}

TEST_F(DiagUploadTest, WithoutTheMachineAccountThereIsNoTokenAndNothingIsSent) {
  // The target is in the settings as usual, so the preparation gets past address and port and only
  // the token is lacking.
  ASSERT_NO_FATAL_FAILURE(Start(/*login=*/false));
  const std::u16string archive = MakeArchive("diag.zip", 100);
  EXPECT_EQ(Upload("", archive), kNoBearerToken);
  EXPECT_TRUE(Uploads().empty());
  const std::string log = Log();
  EXPECT_NE(log.find("Getting bearer token fail"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed adding headers for default mode"), std::string::npos);
}

TEST_F(DiagUploadTest, ACustomTargetGetsTheArchiveWithoutTheTokenAndOnlyOverAValidChain) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::u16string archive = MakeArchive("diag.zip", 65536);
  const std::string params = CustomParams("127.0.0.1", "/custom/upload/here", Backend().Port());
  // First, while this process has no connection to the simulator that a new one could resume:
  // a certificate that no trusted root signed.
  Backend().Fault("diagnostics.custom wrong-cert");
  EXPECT_EQ(Upload(params, archive), kHttpSecureFailure) << Log();
  Backend().ClearFaults();
  // Run before the successful upload, so every upload logged up to here belongs to the refused
  // attempt.
  for (const json& entry : Uploads()) EXPECT_NE(entry["status"], json(200));

  const uint64_t since = LastSeq();
  EXPECT_EQ(Upload(params, archive), 0) << Log();
  std::vector<json> uploads = Uploads(since);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].value("endpoint", ""), "diagnostics.custom");
  EXPECT_EQ(uploads[0].value("path", ""), "/custom/upload/here");
  // "none" means that the request carried no authorization: the machine's token must not go to a
  // server named in the parameters.
  EXPECT_EQ(uploads[0].value("auth", ""), "none");
  EXPECT_EQ(uploads[0]["upload"].value("sha256", ""), ArchiveSha("diag.zip"));
  EXPECT_NE(Log().find("URL was made successfully. Set custom URL mode"), std::string::npos);
}

TEST_F(DiagUploadTest, AStopWhileTheAnswerStallsCancelsTheRequestAndAwaitsItsEnd) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::u16string archive = MakeArchive("diag.zip", 8192);
  Backend().Fault("diagnostics.upload times=1 delay=600000");
  // A manual-reset event, not yet signalled: once set it stays set, however many waits look at it.
  win32::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  int code = -1;
  // Upload blocks until the request ends, so it runs on a thread of its own, and `code` is read
  // only after the join. The wait below is an EXPECT on purpose: leaving the test early would
  // destroy a joinable thread, which terminates the process.
  std::thread worker([&] { code = Upload("", archive, stop.get()); });
  // The simulator holds the request: the body is in, the answer stalls.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Backend().InFlight() >= 1; }, 30000));
  SetEvent(stop.get());
  worker.join();
  EXPECT_EQ(code, kHttpCancelled);
  const std::string log = Log();
  const size_t stopped = log.find("Appeared stop event. Start http aborting");
  ASSERT_NE(stopped, std::string::npos) << log;
  // The search starts at the abort line, so the finish has to be logged after it: the upload
  // waited for the request to end instead of just leaving it.
  EXPECT_NE(log.find("File upload finished", stopped), std::string::npos);
}

TEST_F(DiagUploadTest, AProxyIsPassedByForAServerOfTheBypassList) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::u16string archive = MakeArchive("diag.zip", 1000);
  // A proxy that takes no connection: through it nothing arrives.
  SetText(kProxyKey, u"127.0.0.1:1");
  SetText(kProxyBypassKey, u"");
  // Any failure code will do, as the point is only that the upload took the route through the
  // proxy.
  EXPECT_NE(Upload("", archive), 0);
  EXPECT_TRUE(Uploads().empty());
  // The entries are separated by semicolons, and the second one is the server's address as it
  // stands in the settings. The proxy itself stays set, so success means that it was passed by.
  SetText(kProxyBypassKey, u"localhost;127.0.0.1");
  EXPECT_EQ(Upload("", archive), 0) << Log();
  std::vector<json> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["upload"].value("sha256", ""), ArchiveSha("diag.zip"));
}

}  // namespace
