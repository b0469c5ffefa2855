// Fuzz target of the client's reading of a "GetValueAndConstraints" answer: the bytes as a
// response record, whose payload splits into the flags and the value's own payload, and the same
// bytes as a bare payload. A payload that splits is exactly its flags followed by the value, and
// the value reads as the plain answer's readers read it. Built with libFuzzer (tolm_fuzz); the
// unit tests replay seeds through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zendra/ipc_message.h"

namespace {

void CheckConstraintsSplit(const std::vector<uint8_t>& payload) {
  int32_t flags = 0;
  std::vector<uint8_t> value;
  if (!zendra::ReadValueAndConstraints(payload, &flags, &value)) {
    if (payload.size() >= 4) std::abort();
    return;
  }
  if (value.size() + 4 != payload.size()) std::abort();
  const uint32_t bits = static_cast<uint32_t>(flags);
  for (size_t i = 0; i < 4; ++i)
    if (payload[i] != static_cast<uint8_t>(bits >> (8 * i))) std::abort();
  for (size_t i = 0; i < value.size(); ++i)
    if (value[i] != payload[4 + i]) std::abort();
  zendra::ReadBool(value);
  zendra::ReadInt64(value);
}

int FuzzValueAndConstraints(const uint8_t* data, size_t size) {
  zendra::IpcMessage record;
  if (record.Deserialize(data, size)) CheckConstraintsSplit(record.payload);
  CheckConstraintsSplit(std::vector<uint8_t>(data, data + size));
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzValueAndConstraints(data, size);
}
#endif

#ifdef TOLM_FUZZ_REPLAY
#include <gtest/gtest.h>

TEST(ValueConstraintsFuzz, SeedsReplayThroughTheFuzzEntry) {
  std::vector<std::vector<uint8_t>> seeds = {
      {}, {1, 0, 0}, {2, 0, 0, 0}, {2, 0, 0, 0, 1}, {0xFF, 0xFF, 0xFF, 0xFF, 'o', 'k'}};
  // A response record of value type 3 with flags 2 and the text "ok".
  std::vector<uint8_t> record(27, 0);
  record[0] = 1;
  record[1] = 14;
  record[2] = 3;
  record[23] = 6;
  const std::vector<uint8_t> payload = {2, 0, 0, 0, 'o', 'k'};
  record.insert(record.end(), payload.begin(), payload.end());
  seeds.push_back(record);
  for (const auto& seed : seeds) EXPECT_EQ(FuzzValueAndConstraints(seed.data(), seed.size()), 0);
}
#endif
