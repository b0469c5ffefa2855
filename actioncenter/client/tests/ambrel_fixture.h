// Test support of the action-center client library and tool: a machine with the settings store
// running in a real Garrow and Ambrel's libraries in the delay-load map, the stored lists read and
// seeded through the settings client, user sessions whose action centers are messaging servers
// of the sessions' users that record what reaches them, and Ambrel's log. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "plugin_store_fixture.h"

namespace ambrel_test {

using nlohmann::json;

inline constexpr uid_t kUser = 65534;
inline constexpr uid_t kOtherUser = 65533;
inline constexpr char16_t kMachine[] = u"S-1-5-18";
inline constexpr char16_t kMessagesPath[] = u"windows.action_center.messages";
inline constexpr char16_t kBlockedPath[] = u"windows.action_center.blocked";

// One request that reached a session's action center: its type and its payload's bytes.
struct Received {
  unsigned type = 0;
  std::string payload;
  bool operator==(const Received&) const = default;
};

// The UTF-16LE bytes of a text, as a request carries a message id.
std::string Utf16Bytes(const std::u16string& text);

class AmbrelTest : public store_test::StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The value stored at the path of the account's settings, or none (nothing stored).
  static std::optional<json> ReadValue(const std::u16string& account, const std::u16string& path);
  // Stores the value; the settings result.
  static int WriteValue(const std::u16string& account, const std::u16string& path,
                        const json& value);
  // The account's stored messages (an empty array when none are stored).
  static json StoredMessages(const std::u16string& account);
  static std::u16string UserSid(uid_t uid);

  // Logs the user on to the session and starts its action center there as that user; waits
  // until its channel runs.
  void StartSessionReceiver(uid_t uid, DWORD session);
  // Starts a recording server of the channel as the user in a session the user is already logged
  // on to; waits until it runs.
  void StartChannelReceiver(uid_t uid, DWORD session, const std::string& channel);
  // What the session's action center has received so far, in order.
  std::vector<Received> ReceivedBy(DWORD session);
  // What the channel's recording server has received so far, in order.
  std::vector<Received> ReceivedOn(const std::string& channel);
  // Waits until the session's action center has received `count` requests.
  bool WaitForReceived(DWORD session, size_t count);

  // Ambrel's log (written by child processes, whose log opens in this test's machine).
  static std::string AmbrelLog();

  // Options for a child of an ordinary account (optionally in a session).
  static win32::testing::ChildOptions AsUser(uid_t uid, std::optional<DWORD> session = {});

  pid_t store_ = -1;

 private:
  std::string InboxFile(DWORD session) const;
  std::string InboxFile(const std::string& name) const;
  std::vector<Received> ReadInbox(const std::string& file) const;
  std::vector<pid_t> receivers_;
};

}  // namespace ambrel_test
