// The simulator's diagnostics upload: bodies kept whole in the upload area with their size and
// SHA-256, listed and handed out through the control interface, the default endpoint
// bearer-checked, and a body beyond the bound refused with nothing left behind.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "backend_process.h"
#include "win32_testing.h"

namespace {

using backend::testing::BackendProcess;
using nlohmann::json;

// Computes the expected hash apart from the simulator. Each byte becomes two lower-case digits,
// high half first, so 0x4f gives "4f"; the 32 bytes of SHA-256 give 64 characters. EVP_Digest sets
// `length`, which bounds the loop, as the buffer is sized for the largest digest.
std::string Sha256Of(const std::string& bytes) {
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

class UploadServiceTest : public win32::testing::MachineTest {
 protected:
  // The simulator has to run before its certificate can be asked for, and the certificate has to
  // be in caFile_ before Client() is used.
  void SetUp() override {
    MachineTest::SetUp();
    sim_ = std::make_unique<BackendProcess>(root() / "backend");
    caFile_ = (root() / "ca.pem").string();
    std::ofstream(caFile_) << sim_->CertificatePem();
  }
  void TearDown() override {
    sim_.reset();
    MachineTest::TearDown();
  }
  std::unique_ptr<httplib::SSLClient> Client() {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", sim_->Port());
    client->set_ca_cert_path(caFile_.c_str());
    client->enable_server_certificate_verification(true);
    return client;
  }
  json Uploads() { return json::parse(sim_->Control("GET", "/_sim/uploads").body); }
  // Counts what is on disk, apart from what the simulator lists, so that a leftover file missing
  // from the list is still noticed. With the error code given, a folder that does not exist counts
  // as 0 and does not throw.
  size_t FilesInUploadArea() {
    size_t count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sim_->Folder() / "uploads", ec)) {
      (void)entry;
      ++count;
    }
    return count;
  }

  std::unique_ptr<BackendProcess> sim_;
  std::string caFile_;
};

TEST_F(UploadServiceTest, BodiesAreKeptWholeWithTheirHashAndHandedOutAgain) {
  std::string large(3 << 20, '\0');
  // The first term repeats after 256 bytes; the second adds one for each 4096-byte block, so
  // neighbouring blocks differ. Byte 0 is 0 and byte 4096 is 1. A block lost or swapped with its
  // neighbour on the way therefore changes the content and the hash.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + (i >> 12));
  struct Case {
    const char* name;
    std::string path;
    std::string bytes;
    const char* token;  // "" for none
    const char* endpoint;
  };
  // The custom path is tried with no body, with further path parts and with 3 MiB, each without a
  // token. The default path gets a token no login issued, which passes here because the simulator
  // was started without extra switches.
  const Case cases[] = {
      {"custom, empty", "/custom/upload", "", "", "diagnostics.custom"},
      {"custom, text", "/custom/upload/x/y", "abc", "", "diagnostics.custom"},
      {"custom, 3 MiB", "/custom/upload/big", large, "", "diagnostics.custom"},
      {"default, with a token", "/upload/package/norvdiag", large, "any", "diagnostics.upload"},
  };
  // Uploads pile up over the cases, so the expected list length grows by one with each.
  size_t kept = 0;
  for (const Case& c : cases) {
    auto client = Client();
    httplib::Headers headers;
    if (*c.token != '\0') headers.emplace("Authorization", std::string("Bearer ") + c.token);
    auto result = client->Put(c.path.c_str(), headers, c.bytes, "application/octet-stream");
    ASSERT_TRUE(result) << c.name;
    ASSERT_EQ(result->status, 200) << c.name << result->body;
    json answer = json::parse(result->body);
    EXPECT_EQ(answer["size"], c.bytes.size()) << c.name;
    EXPECT_EQ(answer["sha256"], Sha256Of(c.bytes)) << c.name;
    ++kept;
    json uploads = Uploads();
    ASSERT_EQ(uploads.size(), kept) << c.name;
    EXPECT_EQ(uploads.back()["endpoint"], c.endpoint) << c.name;
    EXPECT_EQ(uploads.back()["path"], c.path) << c.name;
    // The id from the PUT answer is the key under which the control interface hands the bytes out.
    auto bytes = sim_->Control("GET", "/_sim/uploads/" + answer["id"].get<std::string>());
    EXPECT_EQ(bytes.status, 200) << c.name;
    EXPECT_EQ(bytes.body, c.bytes) << c.name;
    // The log keeps what the upload was, not its bytes.
    json entry = sim_->Requests().back();
    EXPECT_EQ(entry["upload"]["sha256"], Sha256Of(c.bytes)) << c.name;
    EXPECT_EQ(entry["body"], "") << c.name;
  }
  // One file for each of the four uploads, the empty one included.
  EXPECT_EQ(FilesInUploadArea(), kept);
  EXPECT_EQ(sim_->Control("GET", "/_sim/uploads/u-999").status, 404);
}

TEST_F(UploadServiceTest, TheDefaultEndpointRefusesARequestWithoutATokenAndKeepsNothing) {
  auto result =
      Client()->Put("/upload/package/norvdiag", std::string(1000, 'x'), "application/octet-stream");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 401);
  EXPECT_TRUE(Uploads().empty());
  // The 1000 bytes sent must not stay on disk either, which an empty list alone would not show.
  EXPECT_EQ(FilesInUploadArea(), 0u);
  EXPECT_EQ(sim_->Requests().back()["auth"], "none");
}

TEST_F(UploadServiceTest, ABodyBeyondTheBoundIsRefusedAndLeavesNothingBehind) {
  // 256 MiB is 268435456 bytes, so 268435457 are announced.
  const size_t announced = (256u << 20) + 1;
  // The result of this PUT is not looked at, since the simulator may refuse and close while the
  // body is still being sent. The verdict is read from its request log below.
  auto client = Client();
  // One byte beyond the bound, offered as the simulator reads it.
  client->Put(
      "/custom/upload", announced,
      [](size_t offset, size_t length, httplib::DataSink& sink) {
        // Chunks of at most 64 KiB keep the body from being held in memory whole. A failed write
        // returns false, which ends the sending.
        std::string chunk(std::min<size_t>(length, 65536), 'x');
        return sink.write(chunk.data(), chunk.size());
      },
      "application/octet-stream");
  // Polled, because the log entry may appear after the client has already given up. The default in
  // value() covers entries without an endpoint.
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    for (const json& entry : sim_->Requests())
      if (entry.value("endpoint", "") == "diagnostics.custom" && entry["status"] == json(413))
        return true;
    return false;
  }));
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(FilesInUploadArea(), 0u);
}

}  // namespace
