// The component packs of the simulator: put through the control interface, served as files of the
// download area with their time, listed, and replaced whole.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <memory>
#include <string>

#include "backend_process.h"
#include "win32_testing.h"

namespace {

using backend::testing::BackendProcess;
using nlohmann::json;

class PackServiceTest : public win32::testing::MachineTest {
 protected:
  // The base class goes first because the backend folder and the CA file both lie under its
  // root(). The temporary stream closes at the end of its statement, so the certificate is on disk
  // before a client reads it.
  void SetUp() override {
    MachineTest::SetUp();
    sim_ = std::make_unique<BackendProcess>(root() / "backend");
    caFile_ = (root() / "ca.pem").string();
    std::ofstream(caFile_) << sim_->CertificatePem();
  }
  // Reverse of SetUp: the backend object goes before the base class tears down the root that holds
  // its folder.
  void TearDown() override {
    sim_.reset();
    MachineTest::TearDown();
  }
  // A new connection per call, verified against the simulator's own certificate. A failed
  // connection or handshake gives an empty Result, not a status.
  httplib::Result Get(const std::string& path) {
    httplib::SSLClient client("127.0.0.1", sim_->Port());
    client.set_ca_cert_path(caFile_.c_str());
    client.enable_server_certificate_verification(true);
    return client.Get(path.c_str());
  }

  std::unique_ptr<BackendProcess> sim_;
  std::string caFile_;
};

TEST_F(PackServiceTest, APutPackIsServedWithItsTimeAndListed) {
  struct Case {
    std::string control, path, bytes;
  };
  // The explicit length 4 keeps the zero byte in the first pack; built from the literal alone, the
  // string would stop after "PK".
  const Case cases[] = {
      {"/_sim/packs/settings", "/downloads/packs/settings/settings.zip", std::string("PK\0\1", 4)},
      {"/_sim/packs/localization/de", "/downloads/packs/localization/de/localization.zip", "de"},
  };
  for (const Case& c : cases) {
    auto reply = sim_->Control("PUT", c.control, c.bytes);
    ASSERT_EQ(reply.status, 200) << reply.body;
    json pack = json::parse(reply.body);
    EXPECT_EQ(pack["path"], c.path);
    EXPECT_EQ(pack["size"], c.bytes.size());
    auto got = Get(c.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, c.bytes);
    EXPECT_EQ(got->get_header_value("Content-Length"), std::to_string(c.bytes.size()));
    EXPECT_FALSE(got->get_header_value("Last-Modified").empty());
  }
  // A replaced pack is the new bytes whole.
  ASSERT_EQ(sim_->Control("PUT", "/_sim/packs/settings", "second, longer").status, 200);
  EXPECT_EQ(Get("/downloads/packs/settings/settings.zip")->body, "second, longer");
  json list = json::parse(sim_->Control("GET", "/_sim/packs").body);
  // Three PUTs leave two entries, since the second one for settings replaced the first.
  EXPECT_EQ(list.size(), 2u);
  // A pack put without a language is keyed with an empty part after the slash. "second, longer" is
  // 14 bytes.
  EXPECT_EQ(list["settings/"]["size"], 14);
  EXPECT_EQ(list["localization/de"]["language"], "de");
}

TEST_F(PackServiceTest, OnlyPlainNamesNameAPack) {
  // In turn: a parent step, one part too many, an empty name, and a dot inside a name.
  for (const char* control :
       {"/_sim/packs/../x", "/_sim/packs/a/b/c", "/_sim/packs/", "/_sim/packs/a.b"})
    EXPECT_EQ(sim_->Control("PUT", control, "x").status, 404) << control;
  // An empty list shows that the refused PUTs stored nothing.
  EXPECT_EQ(json::parse(sim_->Control("GET", "/_sim/packs").body).size(), 0u);
}

}  // namespace
