// UUIDs of the RPC stand-in: version 4 with the standard variant, the canonical lower-case text
// in both widths, the freeing convention, and distinct values across threads.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "win32/rpc.h"

namespace {

// Copies the text into a std::string before freeing it, because the buffer belongs to the RPC
// calls. Each use also checks that RpcStringFreeA sets the caller's pointer back to null.
std::string Text(const UUID& uuid) {
  RPC_CSTR text = nullptr;
  EXPECT_EQ(UuidToStringA(&uuid, &text), RPC_S_OK);
  std::string result(reinterpret_cast<const char*>(text));
  EXPECT_EQ(RpcStringFreeA(&text), RPC_S_OK);
  EXPECT_EQ(text, nullptr);
  return result;
}

TEST(RpcUuid, CreateGivesVersionFourWithTheStandardVariant) {
  for (int i = 0; i < 64; ++i) {
    UUID uuid{};
    ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
    // The version is the top four bits of Data3: 0x4A01 >> 12 is 4.
    EXPECT_EQ(uuid.Data3 >> 12, 4);
    // The variant is the top two bits, binary 10, so this byte runs from 0x80 to 0xBF; hence the
    // [89ab] in the pattern below.
    EXPECT_EQ(uuid.Data4[0] >> 6, 2);
    EXPECT_TRUE(std::regex_match(
        Text(uuid),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  }
}

TEST(RpcUuid, TextIsCanonicalInBothWidths) {
  // The first two bytes of Data4 form the fourth group and the other six the last one.
  UUID uuid{0x0123ABCD, 0x45EF, 0x4A01, {0x8B, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89}};
  EXPECT_EQ(Text(uuid), "0123abcd-45ef-4a01-8bcd-ef0123456789");
  RPC_WSTR wide = nullptr;
  ASSERT_EQ(UuidToStringW(&uuid, &wide), RPC_S_OK);
  EXPECT_EQ(std::u16string(wide), u"0123abcd-45ef-4a01-8bcd-ef0123456789");
  EXPECT_EQ(RpcStringFreeW(&wide), RPC_S_OK);
  EXPECT_EQ(wide, nullptr);
  // Small values show that each group is padded with zeros to its full width.
  UUID small{1, 2, 3, {0, 0, 0, 0, 0, 0, 0, 4}};
  EXPECT_EQ(Text(small), "00000001-0002-0003-0000-000000000004");
}

TEST(RpcUuid, NullArgumentsAreRefused) {
  UUID uuid{};
  RPC_WSTR wide = nullptr;
  EXPECT_EQ(UuidCreate(nullptr), RPC_S_INVALID_ARG);
  EXPECT_EQ(UuidToStringW(nullptr, &wide), RPC_S_INVALID_ARG);
  EXPECT_EQ(UuidToStringW(&uuid, nullptr), RPC_S_INVALID_ARG);
  EXPECT_EQ(RpcStringFreeW(nullptr), RPC_S_INVALID_ARG);
  EXPECT_EQ(RpcStringFreeW(&wide), RPC_S_OK);  // a null text is ignored
}

TEST(RpcUuid, ThreadsGetDistinctValues) {
  std::mutex lock;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        UUID uuid{};
        ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
        std::string text = Text(uuid);
        // Taken only after the UUID is made, so that the threads create values concurrently and
        // only the insert is serialized.
        std::lock_guard<std::mutex> guard(lock);
        seen.insert(text);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 500 values; a duplicate would collapse in the set and lower the count.
  EXPECT_EQ(seen.size(), 4000u);
}

}  // namespace
