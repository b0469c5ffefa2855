// The rights of a request's sender, case by case: administrators, the account itself, Network
// Service, other accounts, and a sender the messaging library cannot name.
#include "caller_identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using clientauth::CallerIdentity;
using clientauth::MakeCallerIdentity;

// The two SIDs differ only in their last digit, so a comparison that stopped short of the full
// text would fail the test.
constexpr char kCallerUser[] = "S-1-5-21-1-2-3-1001";
constexpr char kOther[] = "S-1-5-21-1-2-3-1002";

// Each row gives the SID in the request, the sender's SID if known and whether it is an
// administrator, then the expected target and rights. An empty request SID stands for the sender's
// own account.
TEST(CallerIdentity, RightsOfEveryKindOfSender) {
  struct Case {
    const char* name;
    std::string requestSid;
    std::optional<std::string> caller;
    bool admin;
    std::string target;
    bool read, write;
  };
  const Case cases[] = {
      {"own account, empty sid", "", kCallerUser, false, kCallerUser, true, true},
      {"own account, named", kCallerUser, kCallerUser, false, kCallerUser, true, true},
      {"own account in lower case is another text", "s-1-5-21-1-2-3-1001", kCallerUser, false,
       "s-1-5-21-1-2-3-1001", false, false},
      {"another account", kOther, kCallerUser, false, kOther, false, false},
      {"an administrator for another account", kOther, kCallerUser, true, kOther, true, true},
      {"network service reads any account", kOther, "S-1-5-20", false, kOther, true, false},
      {"network service writes its own", "", "S-1-5-20", false, "S-1-5-20", true, true},
      {"no SID, empty sid: nobody's owner", "", std::nullopt, false, "<UNKNOWN>", false, false},
      {"no SID naming <UNKNOWN> itself", "<UNKNOWN>", std::nullopt, false, "<UNKNOWN>", false,
       false},
      {"an empty SID is none", "", std::string(), false, "<UNKNOWN>", false, false},
      {"no SID but an administrator", kOther, std::nullopt, true, kOther, true, true},
  };
  for (const Case& c : cases) {
    // All rows share the same checks, so the row's name is what identifies a failure.
    SCOPED_TRACE(c.name);
    CallerIdentity identity = MakeCallerIdentity(c.requestSid, c.caller, c.admin);
    EXPECT_EQ(identity.target, c.target);
    EXPECT_EQ(identity.mayRead, c.read);
    // Refreshing goes with reading, not writing: Network Service may refresh another account's
    // token though it may not change that account.
    EXPECT_EQ(identity.mayRefresh, c.read);
    EXPECT_EQ(identity.mayWrite, c.write);
  }
}

}  // namespace
