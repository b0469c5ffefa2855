#include "win32/sddl.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "win32/file.h"
#include "win32/identity.h"
#include "win32/path.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;
using win32::security::Ace;

// The round-trip test compares this text character for character, so it must stay in the exact
// form the writer produces: flags as OICI, rights as GA, accounts as two-letter aliases. The
// denying entries stand before the allowing ones because the entries are evaluated in order.
constexpr char16_t kAdminsOnly[] =
    u"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(D;OICI;GA;;;NU)(A;OICI;GA;;;BA)(A;OICI;GA;;;LA)(A;OICI;GA;"
    u";;SY)";
// Entries with both flags pass down to files as well as to subfolders.
constexpr BYTE kOICI = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

class SddlTest : public win32::testing::MachineTest {};

// Owns the block that the conversion call allocates and releases it at the end of the scope, also
// when a failed ASSERT returns early. Each block needs exactly one owner.
struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~Descriptor() {
    if (sd != nullptr) LocalFree(sd);
  }
};

TEST_F(SddlTest, AdminsOnlyTextParsesIntoItsAccessListAndWritesBackTheSameText) {
  Descriptor d;
  ULONG size = 0;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminsOnly, SDDL_REVISION_1,
                                                                   &d.sd, &size));
  EXPECT_EQ(size, GetSecurityDescriptorLength(d.sd));
  EXPECT_TRUE(IsValidSecurityDescriptor(d.sd));
  // Starts as FALSE, so that only the call can make the check of it below succeed.
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(d.sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 6);
  auto aces = win32::security::AclFromBinary(dacl);
  ASSERT_TRUE(aces);
  // LA is the account with the relative id 500 in the machine's own domain, so its SID differs
  // between machines and is built at run time.
  std::u16string la = win32::identity::MachineDomainSid() + u"-500";
  std::vector<Ace> expected{
      {ACCESS_DENIED_ACE_TYPE, kOICI, kGenericAllRight, u"S-1-5-32-546"},
      {ACCESS_DENIED_ACE_TYPE, kOICI, kGenericAllRight, u"S-1-5-7"},
      {ACCESS_DENIED_ACE_TYPE, kOICI, kGenericAllRight, u"S-1-5-2"},
      {ACCESS_ALLOWED_ACE_TYPE, kOICI, kGenericAllRight, u"S-1-5-32-544"},
      {ACCESS_ALLOWED_ACE_TYPE, kOICI, kGenericAllRight, la},
      {ACCESS_ALLOWED_ACE_TYPE, kOICI, kGenericAllRight, u"S-1-5-18"},
  };
  // The masks are still the generic right as written: parsing does not map GA to file rights. The
  // order of the entries is compared too.
  EXPECT_EQ(*aces, expected);
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      d.sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  EXPECT_EQ(std::u16string(text), kAdminsOnly);
  LocalFree(text);
}

// Covers both ways of writing rights, a number and a name: FA comes out as 0x1F01FF. PAI in the
// DACL header is read as two flags, P for protected and AI for auto-inherited.
TEST_F(SddlTest, OwnerGroupFlagsAndNumericRightsAreKept) {
  auto sd = win32::security::ParseSddl(
      u"O:BAG:SYD:PAI(A;CIIO;0x1200a9;;;BU)(A;;FA;;;S-1-5-21-9-9-9-1001)");
  ASSERT_TRUE(sd);
  EXPECT_EQ(*sd->owner, u"S-1-5-32-544");
  EXPECT_EQ(*sd->group, u"S-1-5-18");
  EXPECT_TRUE(sd->control & SE_DACL_PROTECTED);
  EXPECT_TRUE(sd->control & SE_DACL_AUTO_INHERITED);
  ASSERT_EQ(sd->dacl.size(), 2u);
  EXPECT_EQ(sd->dacl[0].mask, 0x1200a9u);
  EXPECT_EQ(sd->dacl[0].flags, CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE);
  EXPECT_EQ(sd->dacl[1].mask, 0x1F01FFu);
  // The same values must survive the way through the self-relative binary form, where owner, group
  // and DACL are found by offsets.
  auto back = win32::security::FromBinary(win32::security::ToBinary(*sd).data());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dacl, sd->dacl);
  EXPECT_EQ(back->owner, sd->owner);
}

TEST_F(SddlTest, MalformedTextsAreRefusedWithTheirErrors) {
  // An account that cannot be resolved gives ERROR_INVALID_SID, and this includes an empty owner.
  // Errors of structure give ERROR_INVALID_PARAMETER: a missing parenthesis, a seventh field, an
  // object entry or object GUID, a repeated D: section, or a mask such as 0x1FFFFFFFF, which needs
  // 33 bits.
  struct Case {
    const char16_t* text;
    DWORD error;
  } cases[] = {
      {u"D:(A;;GA;;;XX)", ERROR_INVALID_SID},
      {u"D:(Z;;GA;;;SY)", ERROR_INVALID_PARAMETER},
      {u"D:(A;;GA;;;SY", ERROR_INVALID_PARAMETER},
      {u"Q:(A;;GA;;;SY)", ERROR_INVALID_PARAMETER},
      {u"D:(A;;GA;;;SY;x)", ERROR_INVALID_PARAMETER},
      {u"D:(OA;;GA;;;SY)", ERROR_INVALID_PARAMETER},
      {u"D:(A;XX;GA;;;SY)", ERROR_INVALID_PARAMETER},
      {u"D:(A;;ZZ;;;SY)", ERROR_INVALID_PARAMETER},
      {u"D:(A;;GA;1234;;SY)", ERROR_INVALID_PARAMETER},
      {u"D:D:", ERROR_INVALID_PARAMETER},
      {u"O:", ERROR_INVALID_SID},
      {u"D:(A;;0x1FFFFFFFF;;;SY)", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // A non-null start value, so that the null seen afterwards proves that the failing call
    // cleared the output.
    PSECURITY_DESCRIPTOR sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
    EXPECT_FALSE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(c.text, SDDL_REVISION_1, &sd, nullptr))
        << win32::Utf16ToUtf8(c.text);
    EXPECT_EQ(GetLastError(), c.error) << win32::Utf16ToUtf8(c.text);
    EXPECT_EQ(sd, nullptr);
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The revision is checked as well and has its own error; 2 is not SDDL_REVISION_1.
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:", 2, &sd, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
}

TEST_F(SddlTest, ProtectedBitIsSetOnlyThroughTheSettableControlBits) {
  Descriptor d;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminsOnly, SDDL_REVISION_1,
                                                                   &d.sd, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(d.sd, &control, &revision));
  EXPECT_FALSE(control & SE_DACL_PROTECTED);
  // The second argument selects the bits to change and the third gives their new values, so bits
  // outside the selection, such as SE_SELF_RELATIVE, stay as they were.
  ASSERT_TRUE(SetSecurityDescriptorControl(d.sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  ASSERT_TRUE(GetSecurityDescriptorControl(d.sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  EXPECT_TRUE(control & SE_SELF_RELATIVE);
  // SE_DACL_PRESENT describes what the descriptor contains, so it cannot be changed through this
  // call and the request is refused.
  EXPECT_FALSE(SetSecurityDescriptorControl(d.sd, SE_DACL_PRESENT, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The first byte of a descriptor is its revision, which must be 1; the 9 makes the block invalid
  // before any control bit is considered.
  BYTE notADescriptor[20] = {9};
  EXPECT_FALSE(SetSecurityDescriptorControl(notADescriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
}

// AccessAllowed takes a uid, the wanted rights and the mapping that turns generic rights into
// those of the object type. Uid 0 stands for the privileged account here and 65534 for an ordinary
// one.
TEST_F(SddlTest, AccessChecksFollowDenyThenAllowOrderForEachAccount) {
  auto adminsOnly = win32::security::ParseSddl(kAdminsOnly);
  auto events = win32::security::ParseSddl(u"D:(D;;GA;;;AN)(A;;GA;;;SY)(A;;0x100002;;;BU)");
  auto denyUsersFirst = win32::security::ParseSddl(u"D:(D;;GW;;;BU)(A;;GA;;;WD)");
  ASSERT_TRUE(adminsOnly && events && denyUsersFirst);
  const auto& files = win32::security::kFileGenericMapping;
  const auto& event = win32::security::kEventGenericMapping;
  EXPECT_TRUE(win32::security::AccessAllowed(*adminsOnly, 0, kGenericAllRight, files));
  EXPECT_FALSE(win32::security::AccessAllowed(*adminsOnly, 65534, kGenericReadRight, files));
  // 0x0002 | SYNCHRONIZE is 0x100002, exactly what the BU entry grants. Generic all in the next
  // check asks for more than that and is refused as a whole, not granted in part.
  EXPECT_TRUE(win32::security::AccessAllowed(*events, 65534, 0x0002 | SYNCHRONIZE, event));
  EXPECT_FALSE(win32::security::AccessAllowed(*events, 65534, kGenericAllRight, event));
  // Denying generic write also denies the SYNCHRONIZE and READ_CONTROL it carries, as on Windows.
  EXPECT_TRUE(win32::security::AccessAllowed(*denyUsersFirst, 65534, 0x0001, files));
  // Generic read on files maps to 0x120089 and generic write to 0x120116. They share 0x120000, so
  // the first entry denies part of the read, while the bare 0x0001 above is untouched by it and
  // reaches the allowing entry.
  EXPECT_FALSE(win32::security::AccessAllowed(*denyUsersFirst, 65534, kGenericReadRight, files));
  EXPECT_FALSE(win32::security::AccessAllowed(*denyUsersFirst, 65534, kGenericWriteRight, files));
  // Uid 0 gets full access although the first entry denies writing to BU.
  EXPECT_TRUE(win32::security::AccessAllowed(*denyUsersFirst, 0, kGenericAllRight, files));
  win32::security::SecurityDescriptor none;  // no DACL: everything
  EXPECT_TRUE(win32::security::AccessAllowed(none, 65534, kGenericAllRight, files));
}

// The folder and its POSIX form as an unprivileged account sees them.
TOLM_TEST_CHILD(ListFolder) { return ::opendir(args.at(0).c_str()) != nullptr ? 0 : 1; }
// Passes the Windows error code on as the exit status. A status keeps only eight bits, which is
// enough for ERROR_ACCESS_DENIED, 5. Unlike ListFolder it takes a Windows path, since it goes
// through the Windows call.
TOLM_TEST_CHILD(SetSecurityOf) {
  auto sd = win32::security::ParseSddl(u"D:(A;;GA;;;WD)");
  auto dacl = win32::security::AclToBinary(sd->dacl);
  std::u16string name = win32::Utf8ToUtf16(args.at(0));
  return static_cast<int>(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                                DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                reinterpret_cast<PACL>(dacl.data()), nullptr));
}

TEST_F(SddlTest, ProtectedAdminsOnlyDaclOnAFolderIsKeptAndShutsOutOrdinaryUsers) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Diag", nullptr));
  auto sd = win32::security::ParseSddl(kAdminsOnly);
  auto dacl = win32::security::AclToBinary(sd->dacl);
  // An array rather than a literal, because the call takes a pointer to non-const characters.
  char16_t name[] = u"C:\\Diag";
  // Only the entries are handed over here, not the descriptor's control bits, so the protection
  // has to be asked for with its own information flag.
  ASSERT_EQ(SetNamedSecurityInfoW(name, SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, reinterpret_cast<PACL>(dacl.data()), nullptr),
            ERROR_SUCCESS);
  PSECURITY_DESCRIPTOR stored = nullptr;
  PACL storedDacl = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(u"C:\\Diag", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &storedDacl, nullptr, &stored),
            ERROR_SUCCESS);
  // storedDacl points into the block that stored owns, so it is read before the LocalFree below.
  EXPECT_EQ(*win32::security::AclFromBinary(storedDacl), sd->dacl);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(stored, &control, &revision);
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  LocalFree(stored);

  fs::path posix = root() / "drive_c/Diag";
  struct stat st {};
  ASSERT_EQ(::stat(posix.c_str(), &st), 0);
  // No entry allows ordinary users anything, so the bits for others are all clear, while the owner
  // keeps full access.
  EXPECT_EQ(st.st_mode & 07, 0u);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  // The mode alone could mislead, so a process with an ordinary uid and gid really tries to open
  // the folder.
  pid_t child =
      win32::testing::SpawnChild("ListFolder", {posix.string()}, {.uid = 65534, .gid = 65534});
  // The child ends with 1 when opendir fails.
  EXPECT_EQ(win32::testing::WaitChild(child), 1);
  // Replacing the DACL must be refused as well, or an ordinary user could grant himself the
  // access.
  child = win32::testing::SpawnChild("SetSecurityOf", {"C:\\Diag"}, {.uid = 65534, .gid = 65534});
  EXPECT_EQ(win32::testing::WaitChild(child), static_cast<int>(ERROR_ACCESS_DENIED));
}

TEST_F(SddlTest, UnprotectedDaclTakesTheParentsInheritableEntries) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Parent", nullptr));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Parent\\Child", nullptr));
  // Only the SY entry carries inheritance flags. The one for WD applies to the parent alone and
  // must not appear on the child.
  auto parent = win32::security::ParseSddl(u"D:P(A;OICI;FA;;;SY)(A;;FR;;;WD)");
  auto child = win32::security::ParseSddl(u"D:(A;;FR;;;BU)");
  auto parentAcl = win32::security::AclToBinary(parent->dacl);
  auto childAcl = win32::security::AclToBinary(child->dacl);
  char16_t parentName[] = u"C:\\Parent";
  char16_t childName[] = u"C:\\Parent\\Child";
  ASSERT_EQ(
      SetNamedSecurityInfoW(parentName, SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, reinterpret_cast<PACL>(parentAcl.data()), nullptr),
      ERROR_SUCCESS);
  // Without PROTECTED_DACL_SECURITY_INFORMATION the call merges the parent's inheritable entries
  // into the list it is given. The parent therefore has to have its DACL before this step.
  ASSERT_EQ(SetNamedSecurityInfoW(childName, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, reinterpret_cast<PACL>(childAcl.data()), nullptr),
            ERROR_SUCCESS);
  auto stored = win32::security::StoredDescriptor(root() / "drive_c/Parent/Child");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->control & SE_DACL_PROTECTED);
  // The child's own entry comes first and the inherited one follows, marked INHERITED_ACE and
  // still inheritable because the child is a folder. The named rights are stored as numbers: FR as
  // 0x120089 and FA as 0x1F01FF.
  std::vector<Ace> expected{
      {ACCESS_ALLOWED_ACE_TYPE, 0, 0x120089, u"S-1-5-32-545"},
      {ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE | kOICI, 0x1F01FF, u"S-1-5-18"}};
  EXPECT_EQ(stored->dacl, expected);
}

// Read and execute for BU, 0x1200a9, becomes r-x for others. The entries denying AN, NU and LS do
// not take it away, although a POSIX mode cannot express them.
TEST_F(SddlTest, UsersReadExecuteGivesOthersReadAndTraverse) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Download", nullptr));
  auto sd = win32::security::ParseSddl(
      u"D:P(D;OICI;GA;;;AN)(D;OICI;GA;;;NU)(D;OICI;GA;;;LS)(A;OICI;0x1200a9;;;BG)(A;OICI;0x1200a9;;"
      u";BU)"
      u"(A;OICI;GA;;;BA)(A;OICI;GA;;;LA)(A;OICI;GA;;;SY)");
  ASSERT_EQ(win32::security::ApplyToPosixPath(root() / "drive_c/Download", *sd), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(::stat((root() / "drive_c/Download").c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so these must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace

namespace {

TEST_F(SddlTest, NewObjectTakesItsAttributesAndWhatTheParentPassesDown) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Top", nullptr));
  auto top = win32::security::ParseSddl(u"D:P(A;OICI;FA;;;SY)");
  ASSERT_EQ(win32::security::ApplyToPosixPath(root() / "drive_c/Top", *top), ERROR_SUCCESS);
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Top\\New", nullptr));
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;;FR;;;BU)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  // The folder already exists at this point: the attributes are applied after creation, and the
  // parent's entries are merged in at the same time.
  ASSERT_EQ(win32::security::ApplyAttributesToNewObject(root() / "drive_c/Top/New", &attributes),
            ERROR_SUCCESS);
  auto stored = win32::security::StoredDescriptor(root() / "drive_c/Top/New");
  ASSERT_TRUE(stored);
  // One entry from the attributes and one from the parent; the inherited one is last.
  ASSERT_EQ(stored->dacl.size(), 2u);
  EXPECT_EQ(stored->dacl[1].flags, INHERITED_ACE | OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  // The attributes hold a pointer to this descriptor, so the change is seen by the next call
  // without building them again.
  SetSecurityDescriptorControl(sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  ASSERT_EQ(win32::security::ApplyAttributesToNewObject(root() / "drive_c/Top/New", &attributes),
            ERROR_SUCCESS);
  // Applying again replaces the stored list instead of adding to it. A protected descriptor takes
  // nothing from the parent, which leaves only the BU entry.
  EXPECT_EQ(win32::security::StoredDescriptor(root() / "drive_c/Top/New")->dacl.size(), 1u);
  // Null attributes are accepted and count as success.
  EXPECT_EQ(win32::security::ApplyAttributesToNewObject(root() / "drive_c/Top/New", nullptr),
            ERROR_SUCCESS);
  LocalFree(sd);
}

// Files made one after another with the same attributes (a log's rotations) each get what the
// folder, the attributes and the machine's accounts say at the time: a change of any of them
// between two files shows in the second.
TEST_F(SddlTest, EachNewFileTakesWhatTheFolderAttributesAndAccountsSayAtItsTime) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Logs", nullptr));
  const fs::path folder = root() / "drive_c/Logs";
  const fs::path machineSid = root() / "machine/machine-sid";
  // Computed while the machine still has its first SID; the last case depends on this text going
  // stale.
  const std::u16string account = win32::identity::SidStringForUid(1005);
  // Each case makes files before and after running change, and check receives one of each.
  // needsRoot marks a case that gives a file to another uid, which an ordinary process may not do.
  struct Case {
    const char* name;
    std::u16string sddl;
    bool needsRoot;
    std::function<void(PSECURITY_DESCRIPTOR)> change;
    std::function<void(const fs::path& before, const fs::path& after)> check;
  };
  // Counts the entries that came from the folder, told apart from the file's own by INHERITED_ACE.
  // The file must have a stored descriptor, so a result of 0 means that one exists without
  // inherited entries.
  auto inherited = [](const fs::path& file) {
    size_t count = 0;
    const auto stored = win32::security::StoredDescriptor(file);
    EXPECT_TRUE(stored);
    if (stored)
      for (const auto& ace : stored->dacl) count += (ace.flags & INHERITED_ACE) != 0;
    return count;
  };
  // An ASSERT inside a lambda leaves only the lambda, so the test goes on after a failure here.
  auto setFolder = [&](const char16_t* sddl) {
    auto parsed = win32::security::ParseSddl(sddl);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(win32::security::ApplyToPosixPath(folder, *parsed), ERROR_SUCCESS);
  };
  // The case that rewrites the machine's SID stands last, because nothing puts the old one back
  // for a case after it.
  const std::vector<Case> cases = {
      {"the folder passes down another entry", u"D:(A;;FA;;;SY)", false,
       [&](PSECURITY_DESCRIPTOR) { setFolder(u"D:P(A;OICI;FA;;;SY)(A;OI;FR;;;BU)"); },
       [&](const fs::path& before, const fs::path& after) {
         // The first file got the SY entry alone; the second also gets the new BU entry, which
         // passes down to files.
         EXPECT_EQ(inherited(before), 1u);
         EXPECT_EQ(inherited(after), 2u);
       }},
      {"the folder no longer has a descriptor", u"D:(A;;FA;;;SY)", false,
       [&](PSECURITY_DESCRIPTOR) {
         // The folder's descriptor is kept in this extended attribute. Without it there is nothing
         // to pass down, though the folder itself is still there.
         ASSERT_EQ(::removexattr(folder.c_str(), "user.tolm.security"), 0);
       },
       [&](const fs::path& before, const fs::path& after) {
         EXPECT_EQ(inherited(before), 1u);
         EXPECT_EQ(inherited(after), 0u);
       }},
      {"the attributes are changed in place", u"D:(A;;FA;;;SY)", false,
       [&](PSECURITY_DESCRIPTOR sd) {
         // The pointer in the attributes stays the same and only the content behind it changes, so
         // a result remembered by address would be out of date.
         ASSERT_TRUE(SetSecurityDescriptorControl(sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
       },
       [&](const fs::path& before, const fs::path& after) {
         EXPECT_EQ(inherited(before), 1u);
         EXPECT_EQ(inherited(after), 0u);
       }},
      {"the owner's SID no longer names an account of the machine",
       u"O:" + account + u"D:P(A;;FA;;;SY)", true,
       [&](PSECURITY_DESCRIPTOR) {
         // The owner's SID was made from the former machine SID, so it no longer leads back to uid
         // 1005.
         std::ofstream(machineSid, std::ios::trunc) << "S-1-5-21-1-2-3\n";
       },
       [&](const fs::path& before, const fs::path& after) {
         struct stat first {
         }, second{};
         ASSERT_EQ(::stat(before.c_str(), &first), 0);
         ASSERT_EQ(::stat(after.c_str(), &second), 0);
         // The first file was given to uid 1005. The second stays with uid 0, which created it,
         // since this case runs only as root.
         EXPECT_EQ(first.st_uid, 1005u);
         EXPECT_EQ(second.st_uid, 0u);
       }},
  };
  // Counts on through all the cases, so that O_EXCL never meets a name already used in the folder.
  int made = 0;
  // Creates the file with mode 0600 and then applies the attributes through the open descriptor,
  // as a log being rotated would. SECURITY_ATTRIBUTES is built anew each time, but around the same
  // descriptor.
  auto makeFile = [&](PSECURITY_DESCRIPTOR sd) {
    const fs::path file = folder / ("file" + std::to_string(made++) + ".log");
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
    EXPECT_EQ(win32::security::ApplyAttributesToNewFile(fd, file, &attributes), ERROR_SUCCESS);
    ::close(fd);
    return file;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    // Every case begins with the same single inheritable entry, since the case before may have
    // replaced or removed the folder's descriptor.
    setFolder(u"D:P(A;OICI;FA;;;SY)");
    // Parsed anew for each case, because one of them changes its descriptor in place.
    Descriptor descriptor;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        c.sddl.c_str(), SDDL_REVISION_1, &descriptor.sd, nullptr));
    const fs::path first = makeFile(descriptor.sd);
    const fs::path again = makeFile(descriptor.sd);  // nothing changed: the same
    // Compares the whole binary form, so a difference in owner, control bits or order of entries
    // would show as well.
    EXPECT_EQ(win32::security::ToBinary(*win32::security::StoredDescriptor(first)),
              win32::security::ToBinary(*win32::security::StoredDescriptor(again)));
    c.change(descriptor.sd);
    c.check(first, makeFile(descriptor.sd));
  }
}

// A kept file that already has what the attributes give a new file is found unchanged, and is not
// written to; one that differs in its mode or its descriptor is found changed and given them.
TEST_F(SddlTest, AKeptFileAsNewIsFoundUnchangedAndLeftAsItIs) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Logs", nullptr));
  const fs::path file = root() / "drive_c/Logs/kept.log";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Descriptor descriptor;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      u"D:P(A;;FA;;;SY)(A;;FR;;;WD)", SDDL_REVISION_1, &descriptor.sd, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.sd, FALSE};
  ASSERT_EQ(win32::security::ApplyAttributesToNewFile(fd, file, &attributes), ERROR_SUCCESS);
  // Taken after the attributes were applied; its change time and mode are the reference for
  // everything below.
  struct stat made {};
  ASSERT_EQ(::fstat(fd, &made), 0);
  // A write of the mode or of an extended attribute would move the change time, even if it wrote
  // the same value. An equal time down to the nanosecond therefore shows that nothing was written,
  // on the second turn as on the first.
  for (int turn = 0; turn < 2; ++turn) {
    // Starts as true, so that the false expected below has to come from the call.
    bool changed = true;
    EXPECT_EQ(win32::security::ApplyAttributesToOpenFile(fd, file, &attributes, &changed),
              ERROR_SUCCESS);
    EXPECT_FALSE(changed);
    struct stat now {};
    ASSERT_EQ(::fstat(fd, &now), 0);
    EXPECT_EQ(now.st_ctim.tv_sec, made.st_ctim.tv_sec);
    EXPECT_EQ(now.st_ctim.tv_nsec, made.st_ctim.tv_nsec);
  }
  // Only the mode is made wrong here; the stored descriptor still matches. The WD entry gives
  // others read access, which 0600 takes away.
  ASSERT_EQ(::fchmod(fd, 0600), 0);
  bool changed = false;
  EXPECT_EQ(win32::security::ApplyAttributesToOpenFile(fd, file, &attributes, &changed),
            ERROR_SUCCESS);
  EXPECT_TRUE(changed);
  struct stat given {};
  ASSERT_EQ(::fstat(fd, &given), 0);
  EXPECT_EQ(given.st_mode & 07777, made.st_mode & 07777);
  // The opposite difference: the mode is right again and only the stored descriptor is gone.
  ASSERT_EQ(::fremovexattr(fd, "user.tolm.security"), 0);
  EXPECT_EQ(win32::security::ApplyAttributesToOpenFile(fd, file, &attributes, &changed),
            ERROR_SUCCESS);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(win32::security::StoredDescriptor(file));
  ::close(fd);
}

// A new file renamed by another process before its attributes are applied (a log rotated away at
// once) gets them all the same, and the file that has its name by then keeps its own.
TEST_F(SddlTest, NewFileTakesItsAttributesThroughItsDescriptorWhateverItsNameNamesByThen) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Logs", nullptr));
  const fs::path folder = root() / "drive_c/Logs";
  int created = ::open((folder / "a.log").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(created, 0);
  // The open descriptor stays with its file through the rename, so created now belongs to a.1.log.
  fs::rename(folder / "a.log", folder / "a.1.log");
  // A second file under the old name; O_EXCL makes sure that it is a new one.
  int other = ::open((folder / "a.log").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;FA;;;SY)(A;;FR;;;WD)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  // The path given here names the other file on purpose. The attributes must follow the open
  // descriptor, not the name.
  EXPECT_EQ(win32::security::ApplyAttributesToNewFile(created, folder / "a.log", &attributes),
            ERROR_SUCCESS);
  EXPECT_TRUE(win32::security::StoredDescriptor(folder / "a.1.log"));
  // The WD entry with FR shows as the read bit for others, so the mode reached the renamed file
  // along with the descriptor.
  EXPECT_EQ(fs::status(folder / "a.1.log").permissions() & fs::perms::others_read,
            fs::perms::others_read);
  // The file that has the name now was not touched: it has no stored descriptor and still the 0600
  // it was created with.
  EXPECT_FALSE(win32::security::StoredDescriptor(folder / "a.log"));
  EXPECT_EQ(fs::status(folder / "a.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ::close(created);
  ::close(other);
  LocalFree(sd);
}

}  // namespace
