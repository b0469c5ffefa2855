// Fuzz target of the counters file's text and of the caller data that the envelope parses: a
// first byte of 0 feeds the rest as a counters file (read, counted into, turned into metric
// items); any other byte picks a channel message type whose body goes through the event maker.
// Built with libFuzzer (tolm_fuzz); the unit tests replay the corpus and seeds through the same
// entry.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "channel_message.h"
#include "counters.h"
#include "event_maker.h"

namespace {

using nlohmann::json;

std::string Serialise(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void FuzzCounters(const std::string& text) {
  json document = dulvane::ParseCountersDocument(text);
  if (document.is_null()) return;
  int64_t count = 0;
  dulvane::CountInDocument(document, "varnek", "opened", &count);
  dulvane::CountInDocument(document, "gallow_mere", text.substr(0, 8), &count);
  Serialise(dulvane::MetricItems(document, "2026-01-01T00:00:00Z"));
  Serialise(document);
}

void FuzzEnvelope(uint32_t type, const std::string& body) {
  dulvane::ChannelMessage message;
  if (!dulvane::ReadChannelMessage(type, body, message)) return;
  dulvane::EventMakerInputs inputs;
  inputs.source = inputs.tenant = inputs.productName = inputs.version = inputs.language = u"x";
  inputs.productImprovement = (body.size() & 1) != 0;
  // A device that was not initialised: no system or registry queries, a null "device".
  dulvane::DpEventMaker maker(inputs, std::make_unique<dulvane::DpEventMaker::DeviceInfo>(true));
  const dulvane::ErrorContext* error = message.error ? &*message.error : nullptr;
  if (type == 3)
    Serialise(maker.MakeUserInteractionEvent(message.click, message.actionId, &message.elementId,
                                             message.data, error, message.ignoreConsent));
  else
    Serialise(
        maker.MakeApplicationAction(message.actionId, message.data, error, message.ignoreConsent));
  Serialise(maker.MakeMetricsEvent(json::parse(body, nullptr, false)));
}

int FuzzEnvelope(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0)
    FuzzCounters(rest);
  else
    FuzzEnvelope(data[0] % 2 == 0 ? 2 : 3, rest);
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzEnvelope(data, size);
}
#endif

#ifdef TOLM_FUZZ_REPLAY
#include <gtest/gtest.h>

#include <vector>

TEST(EnvelopeFuzz, SeedsReplayThroughTheFuzzEntry) {
  const std::vector<std::string> seeds = {
      std::string(1, '\0') + R"({"ver":4,"period_start":[],"events":{"varnek":[]}})",
      std::string(1, '\0') + R"({"ver":4,"period_start":"p","events":{"varnek":{"opened":-4}}})",
      std::string(1, '\0') + "\xff\xfe",
      "\x02{\"action_id\":\"a\",\"data\":\"{\\\"\\\\udc00\\\":\\\"\xc3\\\"}\"}",
      "\x03{\"view_id\":\"v\",\"interaction_type\":1,\"data\":\"{}\"}",
      "\x02[{}]",
  };
  for (const std::string& seed : seeds)
    EXPECT_EQ(FuzzEnvelope(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}

TEST(EnvelopeFuzz, CountsStayWithinTheirRange) {
  struct Case {
    json before;
    int64_t after;
  } cases[] = {{json(nullptr), 1},
               {json(41), 42},
               {json(-7), 1},
               {json("3"), 1},
               {json(INT64_MAX), INT64_MAX},
               {json(UINT64_MAX), INT64_MAX}};
  for (const Case& c : cases) {
    json document = {{"ver", 4}, {"period_start", "p"}, {"events", {{"varnek", json::object()}}}};
    if (!c.before.is_null()) document["events"]["varnek"]["opened"] = c.before;
    int64_t count = 0;
    ASSERT_EQ(dulvane::CountInDocument(document, "varnek", "opened", &count), 0);
    EXPECT_EQ(count, c.after) << c.before;
    EXPECT_EQ(document["events"]["varnek"]["opened"], c.after);
  }
  json empty = json::object();
  EXPECT_EQ(dulvane::CountInDocument(empty, "a", "b", nullptr), 4);
  json items = dulvane::MetricItems({{"period_start", 5}, {"events", {{"a", {{"b", 1}}}}}}, "now");
  EXPECT_EQ(items[0]["period_start"], "");
  EXPECT_EQ(items[0]["period_end"], "now");
}
#endif
