// The download library's test fixture: one back-end simulator (a child process) for the whole
// test program, its download folder, targets below the machine's C:\Downloads, the requests the
// simulator saw for one file, and the library's logs read back. Not thread-safe; used from the
// test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend_process.h"
#include "zobrel/download.h"

namespace download_test {

// What the callbacks of one job reported.
struct Completion {
  int32_t result = -1;
  uint32_t upToDate = 0;
  uint32_t progressCalls = 0;
  uint32_t lastBytes = 0;
  uint32_t lastExpected = 0;
  static void Callback(void* context, uint32_t kind, uint32_t a, uint32_t b);
};

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static backend::testing::BackendProcess& Backend() { return *backend_; }
  // "https://127.0.0.1:PORT/downloads/NAME" (the port may be another one's).
  static std::u16string UrlOf(const std::string& name, int port = 0);
  // A file of the download area with `size` bytes of a pattern, its time `age` seconds ago.
  static std::string Serve(const std::string& name, size_t size, int ageSeconds = 3600);
  // The bytes a served file holds.
  static std::string Served(const std::string& name);
  // Puts a fault on one path of the area (a JSON object of the area's faults).
  static void FaultPath(const std::string& name, const nlohmann::json& fault);
  // C:\Downloads\NAME, and the POSIX path behind it.
  static std::u16string TargetOf(const std::string& name);
  static std::filesystem::path PosixOf(const std::u16string& target);
  static std::string ReadTarget(const std::string& name);
  static bool Exists(const std::u16string& target);
  // The metafile beside a target: its 4 bytes as a number; -1 when it does not exist.
  static int64_t Metafile(const std::string& name);
  static void WriteMetafile(const std::string& name, uint32_t size);
  // The requests of the area for one file, in order: {"method", "headers", "status", ...}.
  static std::vector<nlohmann::json> RequestsFor(const std::string& name);
  static std::vector<std::string> MethodsFor(const std::string& name);
  // The lines of a log of the library's ("download" or "downloaded_files"), UTF-8.
  static std::string ReadLog(const std::u16string& product, const std::u16string& component);
  // The server certificate, DER.
  static const std::string& ServerCertificate();

  // Downloads blocking with a fresh job (retry count given); the completion's details.
  Completion Download(const std::string& name, uint32_t retries = 3,
                      TolmDownloadCertVerifier verifier = nullptr, void* verifierContext = nullptr,
                      const std::u16string& url = {});

 private:
  static std::unique_ptr<backend::testing::BackendProcess> backend_;
  static std::string certificate_;
};

// A verifier that accepts exactly the simulator's certificate, or refuses everything.
struct Pin {
  std::string der;
  bool refuseAll = false;
  int calls = 0;
  static int Verify(void* context, const BYTE* certificate, DWORD length);
};

}  // namespace download_test
