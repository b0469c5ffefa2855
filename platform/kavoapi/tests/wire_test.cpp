// The channel's frame coder and the readers of the command texts, apart from any process.
#include "wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"
#include "kavoapi/kavoapi.h"

namespace {

using kavo::wire::FrameDecoder;
using nlohmann::json;

TEST(KavoFrames, FramesSplitAnywhereComeOutWhole) {
  // The empty body in the middle must come out as a frame of its own, not be taken for missing
  // input. The third body is longer than the largest fixed piece, 4096, so it always arrives over
  // several feeds there.
  std::string stream = kavo::wire::Encode("{\"a\":1}") + kavo::wire::Encode("") +
                       kavo::wire::Encode(std::string(70000, 'x'));
  // Pieces of 1 and 3 bytes cut through the four-byte header itself, while a piece of the full
  // size puts three frames into one Feed, which is why the inner loop drains until no frame is
  // left.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, stream.size()}) {
    FrameDecoder decoder;
    std::vector<std::string> bodies;
    for (size_t at = 0; at < stream.size(); at += piece) {
      decoder.Feed(stream.data() + at, std::min(piece, stream.size() - at));
      std::string body;
      while (decoder.Next(&body) == FrameDecoder::Result::kFrame) bodies.push_back(body);
    }
    ASSERT_EQ(bodies.size(), 3u) << piece;
    EXPECT_EQ(bodies[0], "{\"a\":1}");
    EXPECT_EQ(bodies[1], "");
    EXPECT_EQ(bodies[2].size(), 70000u);
    // Nothing may stay behind once the last frame is out, or the next frame would be read from the
    // wrong place.
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

TEST(KavoFrames, AnnouncedLengthPastTheBoundIsRefusedBeforeItsBytesArrive) {
  FrameDecoder decoder;
  uint32_t length = kavo::wire::kMaxFrame + 1;
  // The length goes out lowest byte first. No body byte follows, so the refusal has to come from
  // these four bytes alone.
  char header[4] = {static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                    static_cast<char>((length >> 16) & 0xff), static_cast<char>(length >> 24)};
  decoder.Feed(header, 4);
  std::string body;
  EXPECT_EQ(decoder.Next(&body), FrameDecoder::Result::kTooLong);
}

TEST(KavoCommands, KeysAreDotSeparatedNames) {
  struct Case {
    const char* key;
    bool valid;
  } cases[] = {{"kavo.stat.engine", true},
               {"a", true},
               {"a-b.c_d.9", true},
               {"", false},
               {".a", false},
               {"a.", false},
               {"a..b", false},
               {"a b", false},
               {"a/b", false},
               {"ä", false}};
  for (const Case& c : cases) EXPECT_EQ(kavo::commands::IsValidKey(c.key), c.valid) << c.key;
  // Every character here is allowed, so only the length can be the reason for the refusal.
  EXPECT_FALSE(kavo::commands::IsValidKey(std::string(300, 'a')));
}

TEST(KavoCommands, ChangeIsTheKeyAsNestedObjectsWithTheValueAtTheLeaf) {
  EXPECT_EQ(kavo::commands::NestedChange("kavo.stat.engine", json::array({1})).dump(),
            R"({"kavo":{"stat":{"engine":[1]}}})");
  EXPECT_EQ(kavo::commands::NestedChange("a", 5).dump(), R"({"a":5})");
}

TEST(KavoCommands, TextsGiveTheirStatusWhenTheyCannotBeRead) {
  using kavo::commands::CommandError;
  // A missing or empty "sess" gives the session status even when "methd" is there; text that is no
  // JSON object, or a session without a method, gives wrong parameters.
  struct Case {
    const char* text;
    uint32_t status;
  } launches[] = {
      {"not json", NORVKAVO_WRONG_PARAMS},
      {"[1]", NORVKAVO_WRONG_PARAMS},
      {R"({"methd":"scan"})", NORVKAVO_SESSION_NOT_FOUND},
      {R"({"sess":"s"})", NORVKAVO_WRONG_PARAMS},
      {R"({"sess":"","methd":"scan"})", NORVKAVO_SESSION_NOT_FOUND},
  };
  for (const Case& c : launches) {
    try {
      kavo::commands::ParseLaunch(c.text);
      // Reached only when ParseLaunch returned without throwing.
      ADD_FAILURE() << c.text;
    } catch (const CommandError& error) {
      EXPECT_EQ(error.status, c.status) << c.text;
    }
  }
  // Both texts are well-formed JSON, so it is the nesting that decides: 100 levels are refused and
  // 60 are read.
  EXPECT_THROW(kavo::commands::ParseText(std::string(100, '[') + std::string(100, ']')),
               CommandError);
  EXPECT_NO_THROW(kavo::commands::ParseText(std::string(60, '[') + std::string(60, ']')));
  EXPECT_EQ(kavo::commands::ParseCancel(R"({"par":{"tskid":0},"sess":"s"})").taskId, 0u);
  EXPECT_EQ(kavo::commands::ParseCancel(R"({"par":{"tskid":12},"sess":"s"})").taskId, 12u);
  // A negative id must be refused, not wrapped into a large unsigned one; zero, above, is
  // accepted.
  EXPECT_THROW(kavo::commands::ParseCancel(R"({"par":{"tskid":-3},"sess":"s"})"), CommandError);
  EXPECT_EQ(kavo::commands::ParseSubscription(R"({"sub" :["kavo.evt.oas","kavo.stat"]})").size(),
            2u);
  EXPECT_THROW(kavo::commands::ParseSubscription(R"({"sub":["bad topic"]})"), CommandError);
  EXPECT_THROW(kavo::commands::ParseChannelSubscription(R"({"sub":{"authority":"a"}})"),
               CommandError);
}

}  // namespace
