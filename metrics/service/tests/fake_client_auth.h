// A client-authentication service scripted by a test, on "CLIENT_AUTH_SERVICE" of the test
// machine: per account the result of a token request (and its token) and the uuid, and the
// refresh requests it received. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win32/base.h"

namespace metrics_test {

class FakeClientAuth {
 public:
  FakeClientAuth();
  ~FakeClientAuth();
  FakeClientAuth(const FakeClientAuth&) = delete;
  FakeClientAuth& operator=(const FakeClientAuth&) = delete;
  bool running() const { return server_ != nullptr; }

  // The answer to a token request for the account: a code and, for 0, the token. Accounts not
  // set get 6 (account not found).
  void SetToken(const std::string& sid, int code, const std::string& token = "");
  void SetUuid(const std::string& sid, const std::string& uuid);
  std::vector<std::string> Refreshes();
  std::vector<std::string> TokenRequests();

 private:
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE message,
                       void* context);
  HANDLE server_ = nullptr;
  std::mutex lock_;  // guards the maps and lists
  std::map<std::string, std::pair<int, std::string>> tokens_;
  std::map<std::string, std::string> uuids_;
  std::vector<std::string> refreshes_;
  std::vector<std::string> tokenRequests_;
};

}  // namespace metrics_test
