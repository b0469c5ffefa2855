// The library against a stand-in engine of the test's own that sends what the real one never
// does: messages whose members have the wrong types. The context drops each with a line of the
// debugger output and goes on serving its caller.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavoapi/kavoapi.h"
#include "win32/debug.h"
#include "win32_testing.h"
#include "wire.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::optional<json> ReadMessage(int fd, kavo::wire::FrameDecoder& decoder) {
  std::string body;
  char buffer[4096];
  while (decoder.Next(&body) != kavo::wire::FrameDecoder::Result::kFrame) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    decoder.Feed(buffer, static_cast<size_t>(got));
  }
  return json::parse(body, nullptr, false);
}

// Listens on the engine's socket of the test's root, as the engine service would.
class StandInEngine {
 public:
  bool Listen() {
    fs::create_directories(kavo::wire::EngineFolder());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = kavo::wire::SocketPath().string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return listener_ >= 0 &&
           ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(listener_, 4) == 0;
  }
  ~StandInEngine() {
    if (peer_ >= 0) ::close(peer_);
    if (listener_ >= 0) ::close(listener_);
  }
  // Takes the context's connection and answers its introduction.
  bool Accept() {
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer_ < 0) return false;
    auto hello = ReadMessage(peer_, decoder_);
    return hello && hello->value("op", "") == "hello" &&
           Send(json({{"r", NORVKAVO_OK}, {"hello", true}}).dump());
  }
  bool Send(const std::string& body) {
    return kavo::wire::WriteAll(peer_, kavo::wire::Encode(body));
  }
  std::optional<json> Next() { return ReadMessage(peer_, decoder_); }

 private:
  int listener_ = -1;
  int peer_ = -1;
  kavo::wire::FrameDecoder decoder_;
};

std::string DebugOutput() {
  std::ifstream in(win32::DebugOutputLogPath());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class EngineMessagesTest : public win32::testing::MachineTest {};

TEST_F(EngineMessagesTest, MessagesWithMembersOfTheWrongTypeAreDroppedAndTheCallerIsStillServed) {
  // Each of these once ended the process that bound the library.
  const std::vector<std::string> wrong = {
      R"({"ev":1})",
      R"({"id":"x"})",
      R"({"ev":"task","tskid":"x"})",
      R"({"ev":"completed","tskid":1,"status":"done"})",
      R"({"ev":"alert","text":7})",
      R"({"id":1,"r":"0"})",
      R"({"id":1,"r":0,"tskid":-4})",
      R"({"id":1,"r":0,"result":{"a":1}})",
      R"({"hello":true,"r":[0]})",
      "[1,2]",
      "not json",
  };
  StandInEngine engine;
  ASSERT_TRUE(engine.Listen());
  NORVKAVO_PlatformParameters parameters{24, 2, "ASYNC=1", nullptr, nullptr, nullptr};
  NORVKAVO_HANDLE handle = 0;
  ASSERT_EQ(NORVKAVO_InitializeScanningPlatformContext(&parameters, &handle), NORVKAVO_OK);
  ASSERT_TRUE(engine.Accept());
  for (const std::string& message : wrong) ASSERT_TRUE(engine.Send(message)) << message;

  // A query after them is answered: the connection thread read past every one of them.
  std::thread caller([&] {
    std::string text = R"({"rl":"kavo.stat.engine"})";
    NORVKAVO_QueryCommand query{12, text.c_str(), nullptr};
    // The context counts as connected once the introduction's answer is read; until then a call
    // is refused at once, and is asked again.
    NORVKAVO_Status status = NORVKAVO_CONNECTION_ERROR;
    ASSERT_TRUE(win32::testing::WaitFor([&] {
      status = NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_QUERY, &query, 12);
      return status != NORVKAVO_CONNECTION_ERROR;
    }));
    EXPECT_EQ(status, NORVKAVO_OK);
    if (status == NORVKAVO_OK) {
      EXPECT_STREQ(query.result, R"({"kavo.stat.engine":1})");
      NORVKAVO_FreeMemory(handle, query.result);
    }
  });
  std::optional<json> request;
  while ((request = engine.Next()) && request->value("op", "") != "cmd") {
  }
  ASSERT_TRUE(request);
  // A wrong answer to the very call first, then the right one.
  ASSERT_TRUE(engine.Send(json({{"id", (*request)["id"]}, {"r", "0"}}).dump()));
  ASSERT_TRUE(engine.Send(
      json({{"id", (*request)["id"]}, {"r", NORVKAVO_OK}, {"result", R"({"kavo.stat.engine":1})"}})
          .dump()));
  caller.join();
  EXPECT_EQ(NORVKAVO_UninitializeScanningPlatformContext(handle), NORVKAVO_OK);

  const std::string output = DebugOutput();
  size_t lines = 0;
  for (size_t at = 0;
       (at = output.find("dropped a message of the engine", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, wrong.size() + 1) << output;
  EXPECT_NE(output.find("member \"ev\""), std::string::npos) << output;
  EXPECT_NE(output.find("member \"tskid\""), std::string::npos) << output;
}

}  // namespace
