/*
 * Writes the EnableLUA policy into the test machine's registry and checks that UAC counts as
 * enabled only for a non-zero DWORD.
 */
#include <gtest/gtest.h>

#include <string>

#include "norv/os.h"
#include "win32/registry.h"
#include "win32_testing.h"

namespace {

class NorvOsUacTest : public win32::testing::MachineTest {
 protected:
  // Creates the key or opens an existing one, so a test may call it repeatedly to overwrite the
  // value.
  void SetPolicy(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"EnableLUA", 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(NorvOsUacTest, OffWithoutThePolicyKey) { EXPECT_FALSE(NorvOs::IsUacEnabled()); }

TEST_F(NorvOsUacTest, OnOnlyForANonZeroDword) {
  DWORD one = 1;
  SetPolicy(REG_DWORD, &one, sizeof one);
  EXPECT_TRUE(NorvOs::IsUacEnabled());
  DWORD zero = 0;
  SetPolicy(REG_DWORD, &zero, sizeof zero);
  EXPECT_FALSE(NorvOs::IsUacEnabled());
}

TEST_F(NorvOsUacTest, OffWhenStoredAsAString) {
  const char16_t text[] = u"1";
  // With its NUL the text takes four bytes, as many as a DWORD, and they are not all zero, so only
  // the type can turn it down.
  SetPolicy(REG_SZ, text, sizeof text);
  EXPECT_FALSE(NorvOs::IsUacEnabled());
}

}  // namespace
