/*
 * Checks how SIDs, the process identity and access lists built by SecurityAttributes behave on a
 * test machine. Most access-list tests build a descriptor from a preset or SDDL text, decode it
 * through HeldBy, and compare entries and the protected bit with expected values. The last test
 * goes further: it applies lists to real directories under the machine's root and reads back the
 * stored descriptors and file mode. Error codes are compared as raw Win32 numbers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "norv/security.h"
#include "win32/file.h"
#include "win32/identity.h"
#include "win32/sddl.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;
using win32::security::Ace;

// Both flags together let an entry on a directory pass down to the files and the subdirectories
// created in it.
constexpr BYTE kOICI = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

class SecurityTest : public win32::testing::MachineTest {};

// The access list a SecurityAttributes object holds, and its protected bit.
struct Held {
  std::vector<Ace> dacl;
  bool isProtected = false;
};
// Yields an empty, unprotected Held when there is no descriptor or it cannot be decoded. A check
// that isProtected is false therefore proves little alone; pair it with a check of the entries.
Held HeldBy(const SecurityAttributes& attributes) {
  Held held;
  if (attributes.attributes == nullptr) return held;
  auto sd = win32::security::FromBinary(attributes.attributes->lpSecurityDescriptor);
  if (!sd) return held;
  held.dacl = sd->dacl;
  held.isProtected = (sd->control & SE_DACL_PROTECTED) != 0;
  return held;
}

TEST_F(SecurityTest, LocalSystemSidRoundTrips) {
  Sid sid = Sid::FromString(u"S-1-5-18");
  ASSERT_TRUE(sid.IsValid());
  // A SID takes 8 fixed bytes plus 4 for each subauthority, so S-1-5-18 with its single one takes
  // 8 + 4 = 12.
  EXPECT_EQ(sid.bytes.size(), 12u);
  EXPECT_EQ(sid.ToString(), u"S-1-5-18");
  EXPECT_EQ(sid.error, 0u);
  Sid copy(sid.Get());
  EXPECT_EQ(copy.bytes, sid.bytes);
  Sid bad = Sid::FromString(u"not a sid");
  EXPECT_FALSE(bad.IsValid());
  EXPECT_NE(bad.error, 0u);
  EXPECT_EQ(bad.Get(), nullptr);
}

TEST_F(SecurityTest, EmptyAndInvalidSidsKeepTheirErrorCodes) {
  Sid empty(nullptr);
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ(empty.error, 0u);
  EXPECT_EQ(empty.ToString(), u"");
  EXPECT_EQ(empty.error, 0u);
  // Revision 9 makes this invalid, since SIDs have revision 1; the count of 1 still matches the 12
  // bytes, so the length is not the reason for refusal.
  BYTE invalid[12] = {9, 1};
  Sid rejected(invalid);
  EXPECT_FALSE(rejected.IsValid());
  EXPECT_EQ(rejected.error, 87u);
  Sid held = Sid::FromString(u"S-1-5-32-544");
  // A refused Assign keeps the SID already held and records only the error, 87
  // (ERROR_INVALID_PARAMETER).
  held.Assign(invalid);
  EXPECT_EQ(held.ToString(), u"S-1-5-32-544");
  EXPECT_EQ(held.error, 87u);
  // Swap moves the error along with the bytes: empty now has the administrators SID and 87, which
  // is why it can serve as the valid source below.
  held.Swap(empty);
  EXPECT_FALSE(held.IsValid());
  EXPECT_EQ(empty.error, 87u);
  held.Assign(empty.Get());
  EXPECT_TRUE(held.IsValid());
  held.Assign(nullptr);
  EXPECT_FALSE(held.IsValid());
}

TEST_F(SecurityTest, ProcessIdentityReadsTheUserAndSessionOnce) {
  ::setenv("TOLM_SESSION_ID", "4", 1);
  // The variable is removed right after Create, so the session 4 expected below must have been
  // captured during creation.
  auto identity = ProcessIdentity::Create();
  ::unsetenv("TOLM_SESSION_ID");
  std::u16string sid;
  ASSERT_TRUE(identity->GetUserSidString(sid));
  EXPECT_EQ(sid, win32::identity::SidStringForUid(::getuid()));
  uint32_t session = 0;
  ASSERT_TRUE(identity->GetSessionId(session));
  EXPECT_EQ(session, 4u);
}

TEST_F(SecurityTest, AdminsOnlyBuildsItsProtectedAccessList) {
  SecurityAttributes attributes;
  attributes.SetAdminsOnly();
  ASSERT_NE(attributes.attributes, nullptr);
  EXPECT_EQ(attributes.attributes->nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_EQ(attributes.attributes->bInheritHandle, FALSE);
  Held held = HeldBy(attributes);
  std::vector<Ace> expected{
      {ACCESS_DENIED_ACE_TYPE, kOICI, kGenericAllRight, u"S-1-5-32-546"},
      {ACCESS_DENIED_ACE_TYPE, kOICI, kGenericAllRight, u"S-1-5-7"},
      {ACCESS_DENIED_ACE_TYPE, kOICI, kGenericAllRight, u"S-1-5-2"},
      {ACCESS_ALLOWED_ACE_TYPE, kOICI, kGenericAllRight, u"S-1-5-32-544"},
      {ACCESS_ALLOWED_ACE_TYPE, kOICI, kGenericAllRight,
       win32::identity::MachineDomainSid() + u"-500"},
      {ACCESS_ALLOWED_ACE_TYPE, kOICI, kGenericAllRight, u"S-1-5-18"},
  };
  // Vector equality also checks order, which matters because Windows evaluates entries in
  // sequence: the denials have to precede the grants.
  EXPECT_EQ(held.dacl, expected);
  EXPECT_TRUE(held.isProtected);
}

TEST_F(SecurityTest, UsersReadWriteLetsUsersSignalAndLeavesGuestsOut) {
  SecurityAttributes attributes;
  attributes.SetUsersReadWrite();
  Held held = HeldBy(attributes);
  std::vector<Ace> expected{
      {ACCESS_DENIED_ACE_TYPE, kOICI, kGenericAllRight, u"S-1-5-7"},
      {ACCESS_ALLOWED_ACE_TYPE, kOICI, kGenericAllRight, u"S-1-5-32-544"},
      {ACCESS_ALLOWED_ACE_TYPE, kOICI, kGenericAllRight,
       win32::identity::MachineDomainSid() + u"-500"},
      {ACCESS_ALLOWED_ACE_TYPE, kOICI, kGenericAllRight, u"S-1-5-18"},
      {ACCESS_ALLOWED_ACE_TYPE, kOICI, 0x00100002, u"S-1-5-11"},
      {ACCESS_ALLOWED_ACE_TYPE, kOICI, 0x00100002, u"S-1-5-32-545"},
  };
  EXPECT_EQ(held.dacl, expected);
  EXPECT_FALSE(held.isProtected);
  auto sd = win32::security::FromBinary(attributes.attributes->lpSecurityDescriptor);
  const auto& events = win32::security::kEventGenericMapping;
  // The mask 0x00100002 is SYNCHRONIZE plus the event modify right, so an ordinary uid can wait on
  // and signal an event but cannot rewrite its access list.
  EXPECT_TRUE(win32::security::AccessAllowed(*sd, 65534, 0x0002 | SYNCHRONIZE, events));
  EXPECT_FALSE(win32::security::AccessAllowed(*sd, 65534, WRITE_DAC, events));
}

TEST_F(SecurityTest, UsersReadExecuteAndCallerTextsFollowTheirInheritChoice) {
  SecurityAttributes attributes;
  attributes.SetUsersReadExecute();
  Held held = HeldBy(attributes);
  ASSERT_EQ(held.dacl.size(), 8u);
  // 0x1200a9 is the file read and execute rights combined, without any write right.
  EXPECT_EQ(held.dacl[3], (Ace{ACCESS_ALLOWED_ACE_TYPE, kOICI, 0x1200a9, u"S-1-5-32-546"}));
  EXPECT_EQ(held.dacl[2], (Ace{ACCESS_DENIED_ACE_TYPE, kOICI, kGenericAllRight, u"S-1-5-19"}));
  EXPECT_TRUE(held.isProtected);
  // The second argument chooses inheritance: true leaves the list unprotected, false sets the
  // protected bit.
  EXPECT_TRUE(attributes.SetFromSddl(u"D:(A;;FA;;;BA)(A;;FA;;;SY)", true));
  held = HeldBy(attributes);
  EXPECT_EQ(held.dacl.size(), 2u);
  EXPECT_FALSE(held.isProtected);
  EXPECT_TRUE(attributes.SetFromSddl(u"D:(A;;FA;;;BA)", false));
  EXPECT_TRUE(HeldBy(attributes).isProtected);
  // The missing closing parenthesis makes the text unparsable. Failure also drops the list set
  // before, so the ApplyToFile that follows has nothing to apply.
  EXPECT_FALSE(attributes.SetFromSddl(u"D:(A;;FA;;;BA", false));
  EXPECT_EQ(attributes.attributes, nullptr);
  EXPECT_FALSE(attributes.ApplyToFile(u"C:\\Windows"));
}

TEST_F(SecurityTest, ApplyToFileWritesAProtectedListAndApplyToObjectMayKeepInheritance) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Upload", nullptr));
  SecurityAttributes attributes;
  attributes.SetAdminsOnly();
  EXPECT_FALSE(attributes.ApplyToObject(nullptr, false));
  ASSERT_TRUE(attributes.ApplyToFile(u"C:\\Upload"));
  auto stored = win32::security::StoredDescriptor(root() / "drive_c/Upload");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->control & SE_DACL_PROTECTED);
  EXPECT_EQ(stored->dacl, HeldBy(attributes).dacl);
  struct stat st {};
  ASSERT_EQ(::stat((root() / "drive_c/Upload").c_str(), &st), 0);
  // No entry in the list grants ordinary users access, so the mode must leave the "other" bits
  // clear.
  EXPECT_EQ(st.st_mode & 07, 0u);

  ASSERT_TRUE(CreateDirectoryW(u"C:\\Upload\\Inner", nullptr));
  SecurityAttributes inner;
  ASSERT_TRUE(inner.SetFromSddl(u"D:(A;;FR;;;BU)", true));
  // Passing true keeps inheritance on, so the six inheritable entries of Upload join the one set
  // here.
  ASSERT_TRUE(inner.ApplyToObject(u"C:\\Upload\\Inner", true));
  stored = win32::security::StoredDescriptor(root() / "drive_c/Upload/Inner");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->control & SE_DACL_PROTECTED);
  EXPECT_EQ(stored->dacl.size(), 7u);  // its own entry and the six the parent passes down
  EXPECT_FALSE(attributes.ApplyToFile(u"C:\\NoSuchFolder"));
}

}  // namespace
