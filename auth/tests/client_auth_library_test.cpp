// The client-authentication library against a scripted service on the real channel: every
// request's record as the service receives it, every answer as the caller sees it, and the codes
// when no service runs. Both builds of the library, each over its own messaging library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "auth/client_auth_message.h"
#include "bexlo/bexlo.h"
#include "quillet/client_auth.h"
#include "win32_testing.h"

// Returns how many of its checks failed, so 0 is the passing value. It is compiled as C, so it
// needs C linkage here to link.
extern "C" int CallEveryClientAuthExportWithoutService(void);

namespace {

using clientauth::ClientAuthMessage;

// A stand-in for the client-authentication service: records every request's bytes and answers
// with the scripted response record and return code.
class ScriptedService {
 public:
  // Registers this object as the callback's context, so it must stay at one address while the
  // server runs. EXPECT is used because the ASSERT macros return from the function, which a
  // constructor does not allow; a failed start is reported and the test goes on.
  ScriptedService() {
    EXPECT_EQ(BexloRunServer(&server_, clientauth::kClientAuthChannel, BEXLO_SERVER_HOST,
                             &ScriptedService::OnMessage, this, 0),
              0);
  }
  // The server is stopped in the destructor's body, before the mutex and the vectors that
  // OnMessage uses are destroyed.
  ~ScriptedService() {
    if (server_ != nullptr) BexloStopServer(server_);
  }

  // The answer stays in force for every later request until Answer or AnswerBytes replaces it.
  // Record and return code change under one lock, so a request never sees the new one with the old
  // other.
  void Answer(const ClientAuthMessage& response, int returnCode = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    ClientAuthMessage copy = response;
    response_ = copy.Serialize();
    returnCode_ = returnCode;
  }
  // Sends bytes that Serialize would not produce; an empty vector means no response at all. The
  // return code goes back to 0, so a refusal scripted earlier cannot cause the next failure.
  void AnswerBytes(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    response_ = std::move(bytes);
    returnCode_ = 0;
  }
  // Returns a copy taken under the lock, because the callback may append to the vector while the
  // test reads.
  std::vector<std::vector<uint8_t>> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<unsigned> Types() {
    std::lock_guard<std::mutex> lock(mutex_);
    return types_;
  }

 private:
  // Runs for each message the server receives. The bytes are copied into requests_, so they can be
  // compared after the callback has returned, and the request is recorded whatever answer is
  // scripted.
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE message,
                       void* context) {
    auto* self = static_cast<ScriptedService*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    const auto* bytes = static_cast<const uint8_t*>(data);
    self->requests_.emplace_back(bytes, bytes + length);
    self->types_.push_back(type);
    if (!self->response_.empty())
      BexloMessageSetResponse(message, self->response_.data(), self->response_.size());
    return self->returnCode_;
  }

  HANDLE server_ = nullptr;
  std::mutex mutex_;
  std::vector<uint8_t> response_;
  int returnCode_ = 0;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<unsigned> types_;
};

ClientAuthMessage Response(int32_t value) {
  ClientAuthMessage response;
  response.type = static_cast<uint8_t>(clientauth::ClientAuthRequestType::Response);
  response.value = value;
  return response;
}

// Builds an expected request with the same Serialize that the message tests check against
// hand-built bytes. Fields without an argument, the value among them, keep the defaults of
// ClientAuthMessage.
std::vector<uint8_t> Record(uint8_t type, const std::string& sid, const std::string& uuid = "",
                            const std::string& password = "", const std::string& token = "",
                            const std::string& profile = "", bool child = false) {
  ClientAuthMessage message;
  message.type = type;
  message.sid = sid;
  message.uuid = uuid;
  message.password = password;
  message.token = token;
  message.profileName = profile;
  message.child = child;
  return message.Serialize();
}

class ClientAuthLibraryTest : public win32::testing::MachineTest {
 protected:
  // Both messaging libraries are mapped for every test, since the last fixture test also loads the
  // 64-bit build of the client library.
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo64.dll", BEXLO64_PATH));
  }
};

TEST_F(ClientAuthLibraryTest, WithoutTheServiceEveryExportAnswersServiceUnavailable) {
  EXPECT_EQ(CallEveryClientAuthExportWithoutService(), 0);
}

// The service is running and would answer 0, so a 2 can only come from the library's own argument
// check. The empty request list then shows that the check comes before the send.
TEST_F(ClientAuthLibraryTest, MissingArgumentsGiveInvalidParametersAndSendNothing) {
  ScriptedService service;
  service.Answer(Response(0));
  EXPECT_EQ(TolmClientAuth_GetBearerToken(u"S-1-5-18", nullptr), 2);
  EXPECT_EQ(TolmClientAuth_GetUuid(u"S-1-5-18", nullptr), 2);
  EXPECT_EQ(TolmClientAuth_GetProfileName(u"S-1-5-18", nullptr), 2);
  EXPECT_EQ(TolmClientAuth_IsChild(u"S-1-5-18", nullptr), 2);
  EXPECT_EQ(TolmClientAuth_Login(u"S-1-5-18", nullptr, u"pw", 0), 2);
  EXPECT_EQ(TolmClientAuth_Login(u"S-1-5-18", u"uuid", nullptr, 0), 2);
  EXPECT_EQ(TolmClientAuth_SetProfileName(u"S-1-5-18", nullptr), 2);
  EXPECT_TRUE(service.Requests().empty());
}

// The call is a lambda that writes to the test's own out variables by reference, so a table of
// these must not outlive them.
struct RoundTrip {
  const char* name;
  std::function<int()> call;
  std::vector<uint8_t> expected;
};

TEST_F(ClientAuthLibraryTest, EveryRequestReachesTheServiceByteForByte) {
  ScriptedService service;
  ClientAuthMessage answer = Response(0);
  answer.token = "tok";
  answer.uuid = "id";
  // One answer serves all the calls below. It carries both a token and a uuid because an empty one
  // would turn GetBearerToken or GetUuid into result 1.
  service.Answer(answer);
  char16_t* out = nullptr;
  int child = -1;
  // The rows also pin conversions: a null SID or null permanent token travels as an empty string,
  // a child argument of 7 becomes a set flag, and U+00E9 becomes the UTF-8 bytes C3 A9. IsChild
  // sends the same type 4 as GetUuid, and a lower-case SID is passed on unchanged.
  std::vector<RoundTrip> trips = {
      {"GetBearerToken",
       [&] { return TolmClientAuth_GetBearerToken(u"S-1-5-21-1-2-3-1001", &out); },
       Record(3, "S-1-5-21-1-2-3-1001")},
      {"GetUuid", [&] { return TolmClientAuth_GetUuid(u"S-1-5-18", &out); }, Record(4, "S-1-5-18")},
      {"GetProfileName", [&] { return TolmClientAuth_GetProfileName(nullptr, &out); },
       Record(5, "")},
      {"IsChild", [&] { return TolmClientAuth_IsChild(u"s-1-5-18", &child); },
       Record(4, "s-1-5-18")},
      {"Login", [&] { return TolmClientAuth_Login(u"S-1-5-18", u"a\u00e9", u"p\u20ac", 7); },
       Record(1, "S-1-5-18", "a\xc3\xa9", "p\xe2\x82\xac", "", "", true)},
      {"LoginEmptyCredentials", [&] { return TolmClientAuth_Login(u"S-1-5-18", u"", u"", 0); },
       Record(1, "S-1-5-18")},
      {"SetProfileName", [&] { return TolmClientAuth_SetProfileName(u"S-1-5-18", u"Home"); },
       Record(2, "S-1-5-18", "", "", "", "Home")},
      {"RefreshToken", [&] { return TolmClientAuth_RefreshToken(u"S-1-5-18"); },
       Record(6, "S-1-5-18")},
      {"SetPermanentToken", [&] { return TolmClientAuth_SetPermanentToken(u"S-1-5-18", u"perm"); },
       Record(7, "S-1-5-18", "", "", "perm")},
      {"RemovePermanentToken",
       [&] { return TolmClientAuth_SetPermanentToken(u"S-1-5-18", nullptr); },
       Record(7, "S-1-5-18")},
  };
  for (size_t i = 0; i < trips.size(); ++i) {
    SCOPED_TRACE(trips[i].name);
    EXPECT_EQ(trips[i].call(), 0);
    // Only the three text getters set out. It is cleared after the free, or the next row that
    // leaves it alone, such as IsChild, would free the same pointer again.
    if (out != nullptr) {
      TolmClientAuth_FreeString(out);
      out = nullptr;
    }
    auto requests = service.Requests();
    // The service keeps all requests, so after row i there must be i + 1 of them: each call sends
    // exactly one record, without retries. The check also guards the back() calls below.
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests.back(), trips[i].expected);
    EXPECT_EQ(service.Types().back(), clientauth::kClientAuthMessagingType);
  }
}

TEST_F(ClientAuthLibraryTest, AnswersMapToResultsAndOutArguments) {
  ScriptedService service;
  char16_t* text = nullptr;

  ClientAuthMessage token = Response(0);
  token.token = "bearer-\xe2\x82\xac";
  service.Answer(token);
  ASSERT_EQ(TolmClientAuth_GetBearerToken(u"S-1-5-18", &text), 0);
  EXPECT_EQ(std::u16string(text), u"bearer-\u20ac");
  TolmClientAuth_FreeString(text);

  // An empty token or uuid in a successful answer is a failure; an empty profile name is not.
  service.Answer(Response(0));
  // Cleared after the free so that the null check below proves that neither failed call wrote to
  // it.
  text = nullptr;
  EXPECT_EQ(TolmClientAuth_GetBearerToken(u"S-1-5-18", &text), 1);
  EXPECT_EQ(TolmClientAuth_GetUuid(u"S-1-5-18", &text), 1);
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(TolmClientAuth_GetProfileName(u"S-1-5-18", &text), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"");
  TolmClientAuth_FreeString(text);

  ClientAuthMessage info = Response(0);
  info.uuid = "uuid-1";
  info.child = true;
  service.Answer(info);
  int child = -1;
  ASSERT_EQ(TolmClientAuth_IsChild(u"S-1-5-18", &child), 0);
  EXPECT_EQ(child, 1);

  // A code from the service comes back as it is, and the out arguments stay untouched.
  for (int32_t code : {4, 5, 6, 8}) {
    service.Answer(Response(code));
    // -1 is neither of the flag values 0 and 1, so any write by the failing call would show.
    child = -1;
    text = nullptr;
    EXPECT_EQ(TolmClientAuth_IsChild(u"S-1-5-18", &child), code);
    EXPECT_EQ(child, -1);
    EXPECT_EQ(TolmClientAuth_GetBearerToken(u"S-1-5-18", &text), code);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(TolmClientAuth_RefreshToken(u"S-1-5-18"), code);
  }
}

TEST_F(ClientAuthLibraryTest, BrokenAnswersAreGenericErrors) {
  ScriptedService service;
  char16_t* text = nullptr;
  // The service refused the message.
  service.Answer(Response(0), 9);
  EXPECT_EQ(TolmClientAuth_GetBearerToken(u"S-1-5-18", &text), 1);
  // No response, a record cut short, a record of the wrong type.
  service.AnswerBytes({});
  EXPECT_EQ(TolmClientAuth_RefreshToken(u"S-1-5-18"), 1);
  // A record with empty strings is 27 bytes long, so dropping the last byte leaves 26, less than
  // the fixed header.
  std::vector<uint8_t> cut = Record(8, "");
  cut.pop_back();
  service.AnswerBytes(cut);
  EXPECT_EQ(TolmClientAuth_RefreshToken(u"S-1-5-18"), 1);
  // This record is complete and decodes; only its type, that of a token request, makes it
  // unacceptable as an answer.
  service.AnswerBytes(Record(3, ""));
  EXPECT_EQ(TolmClientAuth_RefreshToken(u"S-1-5-18"), 1);
  EXPECT_EQ(text, nullptr);
}

TEST_F(ClientAuthLibraryTest, SixtyFourBitBuildSpeaksTheSameRecords) {
  ScriptedService service;
  ClientAuthMessage token = Response(0);
  token.token = "t64";
  service.Answer(token);
  // Both builds export the same names. RTLD_LOCAL keeps this one's symbols out of the global
  // scope, and dlsym on its handle finds its own functions rather than those the test is linked
  // with.
  void* library = dlopen(QUILLET_64_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using GetToken = int (*)(const char16_t*, char16_t**);
  using FreeString = void (*)(void*);
  auto getToken = reinterpret_cast<GetToken>(dlsym(library, "TolmClientAuth_GetBearerToken"));
  auto freeString = reinterpret_cast<FreeString>(dlsym(library, "TolmClientAuth_FreeString"));
  ASSERT_NE(getToken, nullptr);
  ASSERT_NE(freeString, nullptr);
  char16_t* text = nullptr;
  ASSERT_EQ(getToken(u"S-1-5-18", &text), 0);
  EXPECT_EQ(std::u16string(text), u"t64");
  // The text goes back to the build that returned it, and before dlclose, after which freeString
  // may no longer be called.
  freeString(text);
  EXPECT_EQ(service.Requests().back(), Record(3, "S-1-5-18"));
  dlclose(library);
}

// The position in the table is the code, so the order matters. Code 9 is the first past the end
// and must give the fallback name.
TEST(ClientAuthNames, ErrorAsStringNamesEveryCode) {
  const char16_t* expected[] = {
      u"Success",        u"GenericError", u"InvalidParameters", u"ServiceUnavailable",
      u"ServiceOffline", u"TokenPending", u"AccountNotFound",   u"AccountLocked",
      u"AccessDenied"};
  for (unsigned code = 0; code < 9; ++code)
    EXPECT_EQ(std::u16string(TolmClientAuth_ErrorAsString(code)), expected[code]);
  EXPECT_EQ(std::u16string(TolmClientAuth_ErrorAsString(9)), u"<unknown>");
}

}  // namespace
