// The parts of the diagnostics upload that stand alone, on a machine root of their own: which
// action parameters name a custom target, how the archive is read (sizes at and beyond the bound,
// links, folders and FIFOs), and the table of HTTP results.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "norv/http_request.h"
#include "norv/string.h"
#include "remoteactions/diagnostics/upload.h"
#include "win32/path.h"
#include "win32_testing.h"

namespace {

using namespace remoteactions::diagnostics;
namespace fs = std::filesystem;

// Checks four separate pieces of the upload: parameter parsing, archive reading, the mapping from
// HTTP results to upload codes, and the refusal of unusable action modes. Parsing is table-driven,
// with one ParamsCase row per generated test, giving the expected verdict and the request fields
// that go with it. ReaderTest builds real files through POSIX calls and then reads them back by
// their Windows names, so its folder and its name prefix must stay the same place. The last two
// tests need no files and compare returned codes only.
struct ParamsCase {
  const char* name;
  const char* params;
  bool target;  // a custom target is named
  // Refused rows stop after `target`, so aggregate initialisation leaves host and path null and
  // port 0.
  const char16_t* host;
  const char16_t* path;
  uint16_t port;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in a
// failure instead of its raw bytes.
void PrintTo(const ParamsCase& value, std::ostream* out) { *out << value.name; }

class ParamsTest : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(ParamsTest, OnlyAValidUrlNamesACustomTarget) {
  const ParamsCase& c = GetParam();
  // A new request per row: after a refusal the fields must still be empty, even where part of the
  // input was good. PortTooLarge has a valid host and path, yet host must come out as "".
  HttpRequestData request;
  EXPECT_EQ(
      HttpRequestPreparer::parseHttpRequestFromParams(NorvString::Utf8ToWide(c.params), request),
      c.target);
  // The condition also keeps the null host and path of refused rows out of the comparison, since
  // comparing a u16string with a null pointer is undefined.
  EXPECT_EQ(request.host, c.target ? c.host : u"");
  EXPECT_EQ(request.urlPath, c.target ? c.path : u"");
  EXPECT_EQ(request.port, c.target ? c.port : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Params, ParamsTest,
    ::testing::Values(
        ParamsCase{"DnsName", R"({"url":{"host":"diag.example.com","path":"/in","port":443}})",
                   true, u"diag.example.com", u"/in", 443},
        ParamsCase{"Ipv4", R"({"url":{"host":"127.0.0.1","path":"/a/b?c=d","port":65535}})", true,
                   u"127.0.0.1", u"/a/b?c=d", 65535},
        ParamsCase{"Ipv6", R"({"url":{"host":"[::1]","path":"/","port":1}})", true, u"[::1]", u"/",
                   1},
        ParamsCase{"OtherMembersIgnored",
                   R"({"x":1,"url":{"host":"h.example","path":"/p","port":8443,"q":[]}})", true,
                   u"h.example", u"/p", 8443},
        ParamsCase{"Empty", "", false}, ParamsCase{"NotJson", "url=https://h/p", false},
        ParamsCase{"NoUrl", R"({"host":"h.example","path":"/p","port":1})", false},
        ParamsCase{"UrlNotObject", R"({"url":"https://h.example/p"})", false},
        ParamsCase{"Array", R"([{"url":{}}])", false},
        ParamsCase{"NoPort", R"({"url":{"host":"h.example","path":"/p"}})", false},
        ParamsCase{"PortZero", R"({"url":{"host":"h.example","path":"/p","port":0}})", false},
        ParamsCase{"PortTooLarge", R"({"url":{"host":"h.example","path":"/p","port":65536}})",
                   false},
        ParamsCase{"PortNegative", R"({"url":{"host":"h.example","path":"/p","port":-1}})", false},
        ParamsCase{"PortFraction", R"({"url":{"host":"h.example","path":"/p","port":443.5}})",
                   false},
        ParamsCase{"PortText", R"({"url":{"host":"h.example","path":"/p","port":"443"}})", false},
        ParamsCase{"NoHost", R"({"url":{"path":"/p","port":1}})", false},
        ParamsCase{"HostUserPart", R"({"url":{"host":"user@h.example","path":"/p","port":1}})",
                   false},
        ParamsCase{"HostSlash", R"({"url":{"host":"h.example/x","path":"/p","port":1}})", false},
        ParamsCase{"HostBlank", R"({"url":{"host":"h .example","path":"/p","port":1}})", false},
        ParamsCase{"HostControl", R"({"url":{"host":"h\r\n.example","path":"/p","port":1}})",
                   false},
        ParamsCase{"HostPort", R"({"url":{"host":"h.example:444","path":"/p","port":1}})", false},
        ParamsCase{"HostShortIpv4", R"({"url":{"host":"127.1","path":"/p","port":1}})", false},
        ParamsCase{"HostNumber", R"({"url":{"host":"2130706433","path":"/p","port":1}})", false},
        ParamsCase{"HostBareIpv6", R"({"url":{"host":"::1","path":"/p","port":1}})", false},
        ParamsCase{"HostNonAscii", R"({"url":{"host":"h\u00e9.example","path":"/p","port":1}})",
                   false},
        ParamsCase{"HostLabelHyphen", R"({"url":{"host":"-h.example","path":"/p","port":1}})",
                   false},
        ParamsCase{"PathRelative", R"({"url":{"host":"h.example","path":"p","port":1}})", false},
        ParamsCase{"PathBlank", R"({"url":{"host":"h.example","path":"/a b","port":1}})", false},
        ParamsCase{"PathTab", R"({"url":{"host":"h.example","path":"/a\tb","port":1}})", false},
        ParamsCase{"PathControl", R"({"url":{"host":"h.example","path":"/a\nHost: x","port":1}})",
                   false},
        ParamsCase{"PathFragment", R"({"url":{"host":"h.example","path":"/a#b","port":1}})", false},
        ParamsCase{"PathEmpty", R"({"url":{"host":"h.example","path":"","port":1}})", false},
        ParamsCase{"DeepNesting",
                   "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                   "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                   "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
                   false}),
    [](const ::testing::TestParamInfo<ParamsCase>& info) { return info.param.name; });

// The archive on a machine root of the test's own.
class ReaderTest : public win32::testing::MachineTest {
 protected:
  // The base set-up runs first, because the folder is to lie on the test's own machine root.
  void SetUp() override {
    MachineTest::SetUp();
    folder_ = *win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Diag");
    fs::create_directories(folder_);
  }
  // A file of `size` bytes (sparse, with marks at both ends) in the test's folder.
  void MakeFile(const std::string& name, int64_t size) {
    int fd = ::open((folder_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // ASSERT macros need a function returning void, and a failure leaves only this helper: the
    // calling test runs on, already marked as failed.
    ASSERT_GE(fd, 0);
    // An empty file gets no marks, as the end mark would need offset -1.
    if (size > 0) {
      ASSERT_EQ(::pwrite(fd, "A", 1, 0), 1);
      // Growing the file leaves a hole that reads as zeros, so a file at the bound needs no bulk
      // writing. Size 3 gives 'A', 0, 'Z'; a size of 1 would keep only the 'Z'.
      ASSERT_EQ(::ftruncate(fd, size), 0);
      ASSERT_EQ(::pwrite(fd, "Z", 1, size - 1), 1);
    }
    ::close(fd);
  }
  // The name is appended as it stands, so it may hold a further folder, as "linked\\small.zip"
  // does.
  static std::u16string Windows(const std::string& name) {
    return u"C:\\ProgramData\\Norvane\\Diag\\" + NorvString::Utf8ToWide(name);
  }
  // The POSIX form of the folder that Windows() spells out; change both together.
  fs::path folder_;
};

TEST_F(ReaderTest, ArchivesAreReadWholeUpToTheBoundAndRefusedBeyondOrWhenTheyAreNoFiles) {
  MakeFile("exact.zip", kMaxArchiveSize);
  MakeFile("over.zip", kMaxArchiveSize + 1);
  MakeFile("small.zip", 3);
  MakeFile("empty.zip", 0);
  // The target is a readable file, so a refusal can only come from the link itself.
  fs::create_symlink(folder_ / "small.zip", folder_ / "link.zip");
  fs::create_directory(folder_ / "folder.zip");
  // Nothing opens the writing end, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((folder_ / "fifo.zip").c_str(), 0600), 0);
  // The link leads back to the same folder, so following it would find small.zip. This covers a
  // link in the middle of a path, which a check of the last component alone would miss.
  fs::create_directory_symlink(folder_, folder_ / "linked");

  struct Case {
    const char* file;
    int code;
    size_t size;
  };
  // Names that are no regular file share one code with the missing file, while a regular file of
  // unusable size gets a code for its size: one for 0 bytes, another for one byte over the bound.
  const Case cases[] = {
      {"exact.zip", kUploaded, static_cast<size_t>(kMaxArchiveSize)},
      {"over.zip", kArchiveTooLarge, 0},
      {"small.zip", kUploaded, 3},
      {"empty.zip", kArchiveSizeUnreadable, 0},
      {"missing.zip", kArchiveNotOpened, 0},
      {"link.zip", kArchiveNotOpened, 0},
      {"folder.zip", kArchiveNotOpened, 0},
      {"fifo.zip", kArchiveNotOpened, 0},  // and never waits for a writer
      {"linked\\small.zip", kArchiveNotOpened, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(FileReader::readFile(Windows(c.file), bytes), c.code) << c.file;
    // This has to be an ASSERT, because front() and back() on an empty vector are undefined. A
    // mismatch therefore ends the whole test, not just this row.
    ASSERT_EQ(bytes.size(), c.size) << c.file;
    if (c.size > 0) {
      EXPECT_EQ(bytes.front(), 'A') << c.file;
      EXPECT_EQ(bytes.back(), 'Z') << c.file;
    }
  }
  std::vector<uint8_t> bytes;
  // A path without a drive gets the same code as a file that cannot be opened.
  EXPECT_EQ(FileReader::readFile(u"relative\\small.zip", bytes), kArchiveNotOpened);
}

TEST(UploadCodes, EveryHttpResultHasItsCode) {
  struct Case {
    int result;
    uint32_t status;
    int code;
  };
  // The status matters only for HttpError, where 400 has its own code and 500 and 413 share the
  // general one. The bare numbers 6 and -1 check that unlisted results still get a code.
  const Case cases[] = {
      {NorvHttpRequest::Ok, 200, kUploaded},
      {NorvHttpRequest::Cancelled, 0, kHttpCancelled},
      {NorvHttpRequest::HttpError, 400, kHttpBadRequest},
      {NorvHttpRequest::HttpError, 500, kHttpError},
      {NorvHttpRequest::HttpError, 413, kHttpError},
      {NorvHttpRequest::OtherFailure, 0, kHttpOtherFailure},
      {NorvHttpRequest::TimedOut, 0, kHttpTimedOut},
      {NorvHttpRequest::SecureFailure, 0, kHttpSecureFailure},
      {6, 0, kHttpOtherResult},
      {-1, 0, kHttpOtherResult},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UploadCodeOfHttpResult(c.result, c.status), c.code) << c.result << " " << c.status;
}

TEST(UploadModes, AnUninitialisedOrUnknownModeSendsNothing) {
  for (int mode : {static_cast<int>(kModeUninitialized), 3, -1}) {
    FileUploader uploader(nullptr);
    HttpRequestData request;
    request.actionMode = mode;
    // Host, port and path are values that the parameter table accepts, so the target gives no
    // cause for refusal.
    request.host = u"127.0.0.1";
    request.port = 1;
    request.urlPath = u"/";
    EXPECT_EQ(uploader.upload(request), kBadActionMode) << mode;
  }
}

}  // namespace
