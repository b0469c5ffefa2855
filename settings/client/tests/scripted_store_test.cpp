// The settings client library against a scripted store on the real "ZENDRA_SERVICE" channel: the
// record of every request as a store receives it, the answers as callers see them (wrong value
// types, rejected and unreadable responses, transport results), and the notifications that reach
// the handle's callback server. Both builds of the library, each over its own messaging library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "keltra/zendra_api.h"
#include "keltra_c_calls.h"
#include "win32_testing.h"
#include "zendra/ipc_message.h"

namespace {

using zendra::IpcMessage;
using zendra::IpcMessageType;
using zendra::IpcValueType;

// Scoped enums do not convert to integers by themselves, while the record keeps its types as plain
// bytes.
uint8_t Byte(IpcMessageType type) { return static_cast<uint8_t>(type); }
uint8_t Byte(IpcValueType type) { return static_cast<uint8_t>(type); }

// One request as it arrived. The sender's channel is kept because the notification tests send to
// it later, and valid stays false if the bytes did not form a record.
struct Received {
  IpcMessage record;
  std::string senderChannel;
  bool valid = false;
};

// A stand-in for the store: records every request and answers with what the test scripted for
// its message type (by default a response with result 0 and no value).
class ScriptedStore {
 public:
  struct Script {
    int32_t result = 0;
    uint8_t valueType = 0;
    std::vector<uint8_t> payload;
    // What the message handler itself returns. It is separate from the result carried inside the
    // record, so a test can reject a message whose record reports success.
    int returnCode = 0;
    std::vector<uint8_t> rawResponse;  // sent as it is when not empty
    std::function<void()> before;      // runs before the answer (outside the lock)
  };

  // The server keeps this object's address as its context, so the object must stay in place while
  // the server runs; the fixture holds it through a unique_ptr for that reason among others.
  ScriptedStore() {
    EXPECT_EQ(BexloRunServer(&server_, zendra::kZendraServiceChannel, BEXLO_SERVER_SETTINGS_STORE,
                             &ScriptedStore::OnMessage, this, 0),
              0);
  }
  // The server is stopped in the destructor's body, before the members that OnMessage uses are
  // destroyed.
  ~ScriptedStore() {
    if (server_ != nullptr) BexloStopServer(server_);
  }

  // The script stays in force for every later request of this type until another one replaces it.
  // The lock is the one OnMessage takes while looking scripts up.
  void Answer(IpcMessageType type, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[Byte(type)] = std::move(script);
  }
  // Shortcut for scripting a read: the answer is registered for GetValue requests alone.
  void AnswerValue(IpcValueType valueType, std::vector<uint8_t> payload, int32_t result = 0) {
    Script script;
    script.result = result;
    script.valueType = Byte(valueType);
    script.payload = std::move(payload);
    Answer(IpcMessageType::GetValue, script);
  }
  // Returns a copy, so the caller can look through it without the lock while further requests
  // arrive.
  std::vector<Received> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // With no request recorded this gives an empty entry whose valid flag is false, so a check of
  // that flag catches a call that sent nothing.
  Received Last() {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? Received{} : requests_.back();
  }
  size_t Count(IpcMessageType type) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.record.messageType == Byte(type);
    return n;
  }
  // Forgets the recorded requests but leaves the scripts in place.
  void Clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  // Runs for each message: records it, picks the script for its type, then answers. Recording
  // comes before the answer, so a test whose call has returned will find its request in the list.
  static int OnMessage(unsigned, const void* data, size_t length, HANDLE message, void* context) {
    auto* self = static_cast<ScriptedStore*>(context);
    Received received;
    received.valid = received.record.Deserialize(data, length);
    received.senderChannel = BexloMessageGetSenderChannel(message);
    // If no script is found, this default stays: result 0, no value and return code 0.
    Script script;
    {
      std::lock_guard lock(self->mutex_);
      self->requests_.push_back(received);
      auto it = self->scripts_.find(received.record.messageType);
      // The script is copied under the lock so that it can be used after the lock is released. A
      // "before" step may then block while the test still counts requests or sets other answers.
      if (it != self->scripts_.end()) script = it->second;
    }
    if (script.before) script.before();
    // Raw bytes bypass the record format altogether, which lets a test send something that is not
    // a record.
    if (!script.rawResponse.empty()) {
      BexloMessageSetResponse(message, script.rawResponse.data(), script.rawResponse.size());
      return script.returnCode;
    }
    IpcMessage response;
    response.messageType = Byte(IpcMessageType::Response);
    response.result = script.result;
    response.valueType = script.valueType;
    response.payload = script.payload;
    size_t size = 0;
    // The response record stays in scope until its bytes have been passed on.
    const uint8_t* bytes = response.Serialize(&size);
    BexloMessageSetResponse(message, bytes, size);
    return script.returnCode;
  }

  HANDLE server_ = nullptr;
  std::mutex mutex_;
  std::map<uint8_t, Script> scripts_;
  std::vector<Received> requests_;
};

class KeltraScriptedTest : public win32::testing::MachineTest {
 protected:
  // The order matters. Both messaging libraries are mapped before a handle needs one, and the
  // store must be running before the open, because opening sends an access check to it.
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo64.dll", BEXLO64_PATH));
    store_ = std::make_unique<ScriptedStore>();
    int error = -1;
    handle_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"scripted", &error);
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(error, 0);
    // Drops the access check of the open above, so each test starts with an empty list of
    // requests.
    store_->Clear();
  }
  // The handle is closed while the store still runs, and the machine is torn down last. Tests that
  // close the handle themselves set it to null first, so it is not closed a second time here.
  void TearDown() override {
    TolmZendra_CloseHandle(handle_);
    store_.reset();
    MachineTest::TearDown();
  }

  std::unique_ptr<ScriptedStore> store_;
  TolmZendraHandle handle_ = nullptr;
};

// Gives the characters without a terminating zero, as the string payloads in the records carry
// none.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Each row makes one call and states the record that the store must receive. The product, hive and
// client names are checked for every row against those given when the handle was opened.
TEST_F(KeltraScriptedTest, EveryRequestCarriesItsTypeValueAndTheHandlesNames) {
  struct Case {
    const char* name;
    std::function<int(TolmZendraHandle)> call;
    IpcMessageType type;
    IpcValueType valueType;
    std::vector<uint8_t> payload;
    std::string path;
  };
  // Both integer setters send an Int64, so INT32_MIN is widened and not sent in four bytes.
  // Strings travel as UTF-8: U+00E9 and U+1F600 become six bytes. An empty string keeps the type
  // String with an empty payload, which separates it from the None of requests that carry no
  // value.
  const std::vector<Case> cases = {
      {"SetBool",
       [](auto h) { return TolmZendra_SetBool(h, u"a.b", true); },
       IpcMessageType::SetValue,
       IpcValueType::Bool,
       {1},
       "a.b"},
      {"SetInt64", [](auto h) { return TolmZendra_SetInt64(h, u"a", -2); },
       IpcMessageType::SetValue, IpcValueType::Int64, zendra::EncodeInt64(-2), "a"},
      {"SetInt32", [](auto h) { return TolmZendra_SetInt32(h, u"a", INT32_MIN); },
       IpcMessageType::SetValue, IpcValueType::Int64, zendra::EncodeInt64(INT32_MIN), "a"},
      {"SetString", [](auto h) { return TolmZendra_SetString(h, u"s", u"\u00e9\U0001F600"); },
       IpcMessageType::SetValue, IpcValueType::String, Bytes("\xc3\xa9\xf0\x9f\x98\x80"), "s"},
      {"SetEmptyString",
       [](auto h) { return TolmZendra_SetString(h, u"s", u""); },
       IpcMessageType::SetValue,
       IpcValueType::String,
       {},
       "s"},
      {"SetStringUtf8", [](auto h) { return TolmZendra_SetStringUtf8(h, u"s", "x"); },
       IpcMessageType::SetValue, IpcValueType::String, Bytes("x"), "s"},
      // The text goes unparsed: the store judges it.
      {"SetObjectFromString", [](auto h) { return TolmZendra_SetObjectFromString(h, u"o", u"{x"); },
       IpcMessageType::SetValue, IpcValueType::Json, Bytes("{x"), "o"},
      {"SetObjectFromStringUtf8",
       [](auto h) { return TolmZendra_SetObjectFromStringUtf8(h, u"o", "[1]"); },
       IpcMessageType::SetValue, IpcValueType::Json, Bytes("[1]"), "o"},
      {"SetConstraints", [](auto h) { return TolmZendra_SetConstraints(h, u"c", 3); },
       IpcMessageType::SetMetaData, IpcValueType::MetaData, zendra::EncodeMetaData(0, 3), "c"},
      {"Synchronize",
       [](auto h) { return TolmZendra_Synchronize(h); },
       IpcMessageType::Synchronize,
       IpcValueType::None,
       {},
       ""},
      {"GetBool",
       [](auto h) {
         // The outcome of the read does not matter here, since the store answers without a value.
         // The lambda returns 0 just to fit the common check.
         int e;
         TolmZendra_GetBool(h, u"g.0", false, &e);
         return 0;
       },
       IpcMessageType::GetValue,
       IpcValueType::None,
       {},
       "g.0"},
      {"GetType",
       [](auto h) {
         int e;
         TolmZendra_GetType(h, u"m", &e);
         return 0;
       },
       IpcMessageType::GetMetaData,
       IpcValueType::None,
       {},
       "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so Last() cannot return the request of the row before.
    store_->Clear();
    EXPECT_EQ(c.call(handle_), 0);
    Received r = store_->Last();
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.record.messageType, Byte(c.type));
    EXPECT_EQ(r.record.valueType, Byte(c.valueType));
    EXPECT_EQ(r.record.payload, c.payload);
    EXPECT_EQ(r.record.path, c.path);
    EXPECT_EQ(r.record.product, u"vessa");
    EXPECT_EQ(r.record.hive, u"S-1-5-18");
    EXPECT_EQ(r.record.client, u"scripted");
  }
}

TEST_F(KeltraScriptedTest, DeletionsCarryNoClientName) {
  EXPECT_EQ(TolmZendra_DeleteValue(handle_, u"a.b"), 0);
  Received r = store_->Last();
  EXPECT_EQ(r.record.messageType, Byte(IpcMessageType::DeleteValue));
  // The client name is empty although the handle was opened as "scripted"; the hive and path are
  // still sent.
  EXPECT_EQ(r.record.client, u"");
  EXPECT_EQ(r.record.hive, u"S-1-5-18");
  EXPECT_EQ(r.record.path, "a.b");
}

TEST_F(KeltraScriptedTest, AnswersOfAnotherValueTypeAreTheRequestersFailure) {
  int error = -1;
  // The store answers with success but with an integer. The reader of a bool gets its default and
  // 11, and no conversion from 1 to true takes place.
  store_->AnswerValue(IpcValueType::Int64, zendra::EncodeInt64(1));
  EXPECT_TRUE(TolmZendra_GetBool(handle_, u"a", true, &error));
  EXPECT_EQ(error, 11);
  store_->AnswerValue(IpcValueType::None, {});  // a stored null
  EXPECT_EQ(TolmZendra_GetInt64(handle_, u"a", 5, &error), 5);
  EXPECT_EQ(error, 11);
  // For type queries and enumerations a value of the wrong type gives the generic 1, not the 11 of
  // the value reads above.
  ScriptedStore::Script bad;
  bad.valueType = Byte(IpcValueType::Bool);
  bad.payload = {1};
  store_->Answer(IpcMessageType::GetMetaData, bad);
  EXPECT_EQ(TolmZendra_GetType(handle_, u"a", &error), 0);
  EXPECT_EQ(error, 1);
  store_->Answer(IpcMessageType::Enumerate, bad);
  EXPECT_EQ(TolmZendra_EnumerateOpen(handle_, u"a", &error), nullptr);
  EXPECT_EQ(error, 1);
  ScriptedStore::Script number;
  number.valueType = Byte(IpcValueType::Int64);
  number.payload = zendra::EncodeInt64(1);
  store_->Answer(IpcMessageType::CheckConnected, number);
  int managed = -1;
  EXPECT_EQ(TolmZendra_IsRemotelyManaged(handle_, &managed), 1);
  // The output still holds its initial -1, so a failed query leaves the caller's variable alone.
  EXPECT_EQ(managed, -1);
}

TEST_F(KeltraScriptedTest, PayloadsOfTheWrongLengthReadAsZero) {
  int error = -1;
  // The type is right but the payload is empty. The read counts as successful and gives false, not
  // the caller's default of true.
  store_->AnswerValue(IpcValueType::Bool, {});
  EXPECT_FALSE(TolmZendra_GetBool(handle_, u"a", true, &error));
  EXPECT_EQ(error, 0);
  // Four bytes where an integer has eight: the result is 0, neither a number built from the bytes
  // present nor the default 9.
  store_->AnswerValue(IpcValueType::Int64, {1, 2, 3, 4});
  EXPECT_EQ(TolmZendra_GetInt64(handle_, u"a", 9, &error), 0);
  EXPECT_EQ(error, 0);
  ScriptedStore::Script meta;
  meta.valueType = Byte(IpcValueType::MetaData);
  meta.payload = {3, 0, 0, 0};
  store_->Answer(IpcMessageType::GetMetaData, meta);
  EXPECT_EQ(TolmZendra_GetType(handle_, u"a", &error), 0);
  EXPECT_EQ(error, 0);
  ScriptedStore::Script flag;
  flag.valueType = Byte(IpcValueType::Bool);
  // Two bytes are the wrong length for a flag, so it reads as 0 although both bytes are nonzero.
  flag.payload = {7, 7};
  store_->Answer(IpcMessageType::CheckConnected, flag);
  int managed = -1;
  EXPECT_EQ(TolmZendra_IsRemotelyManaged(handle_, &managed), 0);
  EXPECT_EQ(managed, 0);
  // With the right length of one byte, 7 is reported as 1: a nonzero flag is normalised.
  flag.payload = {7};
  store_->Answer(IpcMessageType::CheckConnected, flag);
  EXPECT_EQ(TolmZendra_IsRemotelyManaged(handle_, &managed), 0);
  EXPECT_EQ(managed, 1);
}

TEST_F(KeltraScriptedTest, RejectedAndUnreadableResponsesGiveGenericFailure) {
  int error = -1;
  ScriptedStore::Script rejected;
  // The record inside still says result 0, so the error of 1 can only come from the handler's
  // return code.
  rejected.returnCode = 1;
  store_->Answer(IpcMessageType::GetValue, rejected);
  EXPECT_EQ(TolmZendra_GetInt64(handle_, u"a", 4, &error), 4);
  EXPECT_EQ(error, 1);
  ScriptedStore::Script garbage;
  garbage.rawResponse = {2, 14, 0};
  store_->Answer(IpcMessageType::GetValue, garbage);
  EXPECT_EQ(TolmZendra_GetInt64(handle_, u"a", 4, &error), 4);
  EXPECT_EQ(error, 1);
  // The store's own results pass through unchanged, 5 included.
  store_->AnswerValue(IpcValueType::None, {}, 5);
  EXPECT_EQ(TolmZendra_GetInt64(handle_, u"a", 4, &error), 4);
  EXPECT_EQ(error, 5);
  ScriptedStore::Script quota;
  // Writes hand the store's result straight to the caller too, here 13.
  quota.result = 13;
  store_->Answer(IpcMessageType::SetValue, quota);
  EXPECT_EQ(TolmZendra_SetString(handle_, u"a", u"x"), 13);
}

TEST_F(KeltraScriptedTest, EnumerationsReadTheListInOrderAndMalformedListsAsEmpty) {
  ScriptedStore::Script list;
  list.valueType = Byte(IpcValueType::List);
  // Listed as "b" before "a" on purpose: the names must come back in the order sent, without
  // sorting.
  list.payload = zendra::EncodeList({{"b", 5}, {"a", 1}});
  store_->Answer(IpcMessageType::EnumerateUsers, list);
  int error = -1;
  TolmZendraEnumeration e = TolmZendra_EnumerateUsers(handle_, &error);
  ASSERT_NE(e, nullptr);
  const char16_t* name = nullptr;
  int type = -1;
  ASSERT_EQ(TolmZendra_EnumerateNext(e, &name, &type), 0);
  EXPECT_EQ(std::u16string(name), u"b");
  EXPECT_EQ(type, 5);
  ASSERT_EQ(TolmZendra_EnumerateNext(e, &name, &type), 0);
  EXPECT_EQ(std::u16string(name), u"a");
  // Result 10 marks the end of the list after its two entries.
  EXPECT_EQ(TolmZendra_EnumerateNext(e, &name, &type), 10);
  TolmZendra_EnumerateClose(e);
  EXPECT_EQ(store_->Last().record.messageType, Byte(IpcMessageType::EnumerateUsers));
  EXPECT_EQ(store_->Last().record.path, "");

  // The value type is still List but the bytes are not a well-formed list. The open succeeds all
  // the same, and the first step already reports the end.
  list.payload = {2, 0, 0, 0, 1, 1, 'a', ',', 'b', ',', 'c'};
  store_->Answer(IpcMessageType::Enumerate, list);
  e = TolmZendra_EnumerateOpen(handle_, u"", &error);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(TolmZendra_EnumerateNext(e, nullptr, nullptr), 10);
  TolmZendra_EnumerateClose(e);
}

TEST_F(KeltraScriptedTest, OpeningGivesTheStoresAccessCheckAndKeepsNoRefusedHandle) {
  ScriptedStore::Script refused;
  // A refusal in the access check has to reach the caller as the open's error, together with a
  // null handle.
  refused.result = 5;
  store_->Answer(IpcMessageType::AccessCheck, refused);
  int error = -1;
  EXPECT_EQ(TolmZendra_OpenHandle(u"vessa", u"S-1-5-21-1-2-3-1001", u"x", &error), nullptr);
  EXPECT_EQ(error, 5);
  Received r = store_->Last();
  EXPECT_EQ(r.record.messageType, Byte(IpcMessageType::AccessCheck));
  EXPECT_EQ(r.record.hive, u"S-1-5-21-1-2-3-1001");
  // An empty hive is passed on for the store to resolve.
  store_->Answer(IpcMessageType::AccessCheck, {});
  // The script was reset to its defaults just above, so this open is granted and the test has to
  // close the second handle itself.
  TolmZendraHandle own = TolmZendra_OpenHandle(u"vessa", u"", u"x", &error);
  EXPECT_NE(own, nullptr);
  EXPECT_EQ(store_->Last().record.hive, u"");
  TolmZendra_CloseHandle(own);
}

TEST_F(KeltraScriptedTest, WithoutAStoreEveryRequestIsUnreachable) {
  // The store goes away while the handle stays open, so the first scenario covers requests on an
  // existing handle and the second covers opening a new one. The reset in TearDown then finds
  // nothing left to stop.
  store_.reset();
  EXPECT_EQ(KeltraCStoreDown(handle_), 0);
  EXPECT_EQ(KeltraCStoreDownAtOpen(), 0);
}

TEST_F(KeltraScriptedTest, BadHandlesAndArgumentsAnswerInvalidParameters) {
  EXPECT_EQ(KeltraCOpenRules(), 0);
  EXPECT_EQ(KeltraCBadHandle(nullptr), 0);
  int local = 0;
  EXPECT_EQ(KeltraCBadHandle(&local), 0);  // memory the library never handed out
  TolmZendraObject object = TolmZendra_CreateObject();
  EXPECT_EQ(KeltraCBadHandle(object), 0);  // an object is no handle (and is freed at the end)
  EXPECT_EQ(TolmZendra_ObjectIsArray(object), false);
  // The bad handles and arguments must be turned away inside the library: not one request has
  // reached the store.
  EXPECT_TRUE(store_->Requests().empty());
}

TEST_F(KeltraScriptedTest, ClosingWithoutSubscriptionsSendsNothing) {
  TolmZendra_CloseHandle(handle_);
  // Keeps TearDown from closing the same handle again.
  handle_ = nullptr;
  EXPECT_TRUE(store_->Requests().empty());
}

// ---- Subscriptions and notifications ------------------------------------------------------

struct Call {
  std::u16string path;
  int type;
  std::vector<uint8_t> value;  // the bytes the value pointer showed
  std::u16string text;
  void* context;
};

// Collects the calls that the library makes to a subscriber. The context pointer given at
// subscription is the recorder itself, which lets one static function serve several recorders.
class Recorder {
 public:
  static void Callback(const char16_t* path, int type, const void* value, void* context) {
    auto* self = static_cast<Recorder*>(context);
    Call call{path, type, {}, {}, context};
    if (value != nullptr) {
      // The type decides how much may be read behind the pointer: one byte for a bool, eight for a
      // number or constraints, and text up to its terminating zero for strings and JSON. The data
      // is copied here, within the callback.
      if (type == 5)
        call.value.assign(static_cast<const uint8_t*>(value),
                          static_cast<const uint8_t*>(value) + 1);
      if (type == 4 || type == 100)
        call.value.assign(static_cast<const uint8_t*>(value),
                          static_cast<const uint8_t*>(value) + 8);
      if (type == 3 || type == 1) call.text = static_cast<const char16_t*>(value);
    }
    std::lock_guard lock(self->mutex);
    self->calls.push_back(call);
    // Runs after the call has been recorded but with the mutex still held, so the hook must not
    // use Calls(), which would lock the same mutex again.
    if (self->onCall) self->onCall();
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<Call> calls;
  std::function<void()> onCall;
};

// Sends a notification record to the handle's callback server, as the store does; the callback's
// return code.
int Notify(const std::string& channel, uint8_t messageType, const std::string& path,
           IpcValueType valueType, std::vector<uint8_t> payload) {
  // Product, hive and client are left at their defaults; the tests steer notifications by channel
  // and path.
  IpcMessage record;
  record.messageType = messageType;
  record.valueType = Byte(valueType);
  record.path = path;
  record.payload = std::move(payload);
  size_t size = 0;
  const uint8_t* bytes = record.Serialize(&size);
  HANDLE reply = nullptr;
  BexloCreateMessage(&reply);
  BexloSendOptions32 options{24, 2000, 0, 0, 0, 0};
  int sent = BexloSend(channel.c_str(), BEXLO_SCOPE_CALLBACK, 1, bytes, size, reply, &options);
  // A failed send is shifted below -1000 to keep it apart from the callback's own return codes: a
  // send result of 5 becomes -1005.
  int code = sent == 0 ? BexloMessageGetReturnCode(reply) : -1000 - sent;
  BexloDeleteMessage(reply);
  return code;
}

TEST_F(KeltraScriptedTest, NotificationsReachTheCoveringSubscriptionsWithTypeAndValue) {
  Recorder recorder;
  ASSERT_EQ(TolmZendra_Subscribe(handle_, u"a.b", &Recorder::Callback, &recorder), 0);
  Received subscribe = store_->Last();
  EXPECT_EQ(subscribe.record.messageType, Byte(IpcMessageType::Subscribe));
  EXPECT_EQ(subscribe.record.path, "a.b");
  // The channel the subscription came from is where the handle listens, so notifications are sent
  // back to it.
  const std::string channel = subscribe.senderChannel;
  ASSERT_FALSE(channel.empty());
  const uint8_t kNotification = Byte(IpcMessageType::Notification);

  // The checks further down read the recorder without waiting, so they rely on the callback having
  // finished when Notify returns.
  EXPECT_EQ(Notify(channel, kNotification, "a.b", IpcValueType::Bool, {1}), 0);
  EXPECT_EQ(Notify(channel, kNotification, "a.b.c", IpcValueType::Int64, zendra::EncodeInt64(-3)),
            0);
  EXPECT_EQ(Notify(channel, kNotification, "a.b", IpcValueType::String, Bytes("\xf0\x9f\x98\x80")),
            0);
  EXPECT_EQ(Notify(channel, kNotification, "a.b", IpcValueType::Json, Bytes("[1]")), 0);
  EXPECT_EQ(Notify(channel, kNotification, "a.b", IpcValueType::None, {}), 0);
  EXPECT_EQ(Notify(channel, Byte(IpcMessageType::NotificationConstraints), "a.b",
                   IpcValueType::Int64, {3, 0, 0, 0, 0, 0, 0, 0}),
            0);
  // Not covered: a shorter path and a sibling whose name only starts the same.
  EXPECT_EQ(Notify(channel, kNotification, "a", IpcValueType::Bool, {1}), 0);
  EXPECT_EQ(Notify(channel, kNotification, "a.bc", IpcValueType::Bool, {1}), 0);
  // Refused: not a notification, a broken record, a path that does not parse.
  EXPECT_EQ(Notify(channel, Byte(IpcMessageType::Response), "a.b", IpcValueType::Bool, {1}), 1);
  // The record itself is accepted with 0, but its path does not parse and no callback is made for
  // it.
  EXPECT_EQ(Notify(channel, kNotification, "a..b", IpcValueType::Bool, {1}), 0);

  std::vector<Call> calls = recorder.Calls();
  // Ten notifications were sent and six arrive: the shorter path, the sibling, the wrong message
  // type and the unparsable path are missing.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].path, u"a.b");
  EXPECT_EQ(calls[0].type, 5);
  EXPECT_EQ(calls[0].value, std::vector<uint8_t>{1});
  EXPECT_EQ(calls[1].path, u"a.b.c");
  EXPECT_EQ(calls[1].type, 4);
  EXPECT_EQ(calls[1].value, zendra::EncodeInt64(-3));
  EXPECT_EQ(calls[2].type, 3);
  EXPECT_EQ(calls[2].text, u"\U0001F600");
  EXPECT_EQ(calls[3].type, 1);  // arrays are reported as JSON text too
  EXPECT_EQ(calls[3].text, u"[1]");
  EXPECT_EQ(calls[4].type, 0);
  EXPECT_TRUE(calls[4].value.empty());
  EXPECT_EQ(calls[5].type, 100);
  EXPECT_EQ(calls[5].value, (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0}));
  for (const Call& call : calls) EXPECT_EQ(call.context, &recorder);
}

// The same function and context are subscribed at "a", "a.b" and the empty path. All three cover
// "a.b.c", but the pair is collected once, so one call results.
TEST_F(KeltraScriptedTest, OneCallbackUnderTwoCoveringPathsIsCalledOnce) {
  Recorder recorder;
  ASSERT_EQ(TolmZendra_Subscribe(handle_, u"a", &Recorder::Callback, &recorder), 0);
  ASSERT_EQ(TolmZendra_Subscribe(handle_, u"a.b", &Recorder::Callback, &recorder), 0);
  ASSERT_EQ(TolmZendra_Subscribe(handle_, u"", &Recorder::Callback, &recorder), 0);
  const std::string channel = store_->Last().senderChannel;
  EXPECT_EQ(Notify(channel, Byte(IpcMessageType::Notification), "a.b.c", IpcValueType::Bool, {0}),
            0);
  EXPECT_EQ(recorder.Calls().size(), 1u);
  // Only the empty path covers "z", which raises the total from 1 to 2.
  EXPECT_EQ(Notify(channel, Byte(IpcMessageType::Notification), "z", IpcValueType::Bool, {0}), 0);
  EXPECT_EQ(recorder.Calls().size(), 2u);  // the empty path covers everything
}

TEST_F(KeltraScriptedTest, PairsShareOnePathAndOnlyTheLastUnsubscribeTellsTheStore) {
  Recorder first, second;
  EXPECT_EQ(TolmZendra_Subscribe(handle_, u"p", &Recorder::Callback, &first), 0);
  // Repeating the same function and context on one path succeeds but adds nothing: the first
  // unsubscription removes the pair and the next one reports 10.
  EXPECT_EQ(TolmZendra_Subscribe(handle_, u"p", &Recorder::Callback, &first), 0);
  EXPECT_EQ(TolmZendra_Subscribe(handle_, u"p", &Recorder::Callback, &second), 0);
  // Three subscriptions on one path cost a single request, because the store is told about the
  // path and not about each subscriber.
  EXPECT_EQ(store_->Count(IpcMessageType::Subscribe), 1u);
  EXPECT_EQ(TolmZendra_Unsubscribe(handle_, u"p", &Recorder::Callback, &first), 0);
  // The second recorder is still subscribed, so the store must not be told yet.
  EXPECT_EQ(store_->Count(IpcMessageType::Unsubscribe), 0u);
  EXPECT_EQ(TolmZendra_Unsubscribe(handle_, u"p", &Recorder::Callback, &first), 10);
  EXPECT_EQ(TolmZendra_Unsubscribe(handle_, u"p", &Recorder::Callback, &second), 0);
  EXPECT_EQ(store_->Count(IpcMessageType::Unsubscribe), 1u);
  EXPECT_EQ(store_->Last().record.path, "p");
  EXPECT_EQ(TolmZendra_Unsubscribe(handle_, u"p", &Recorder::Callback, &second), 10);
  EXPECT_EQ(TolmZendra_Unsubscribe(handle_, u"q", &Recorder::Callback, &second), 10);
  // A refused or unreachable unsubscription still counts as done locally.
  ScriptedStore::Script unreachable;
  unreachable.result = 3;
  store_->Answer(IpcMessageType::Unsubscribe, unreachable);
  EXPECT_EQ(TolmZendra_Subscribe(handle_, u"r", &Recorder::Callback, &second), 0);
  EXPECT_EQ(TolmZendra_Unsubscribe(handle_, u"r", &Recorder::Callback, &second), 0);
}

TEST_F(KeltraScriptedTest, SubscriptionPathsFollowTheGrammar) {
  Recorder recorder;
  // Refused are a segment that mixes a leading digit with letters, empty segments at the start,
  // middle or end, a name starting the path with a digit, and a space. For an index 99999 is
  // accepted below, while 100000 is not.
  for (const char16_t* bad : {u"a.1x", u"a..b", u"a.100000", u".a", u"a.", u"1a", u"a b"})
    EXPECT_EQ(TolmZendra_Subscribe(handle_, bad, &Recorder::Callback, &recorder), 2)
        << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
  // Bad paths are refused before a request is made.
  EXPECT_EQ(store_->Count(IpcMessageType::Subscribe), 0u);
  EXPECT_EQ(TolmZendra_Subscribe(handle_, u"a.99999", &Recorder::Callback, &recorder), 0);
  EXPECT_EQ(TolmZendra_Subscribe(handle_, u"a.007", &Recorder::Callback, &recorder), 0);
  EXPECT_EQ(store_->Last().record.path, "a.007");  // sent as given
  // The same path written without the leading zeros is the same subscription.
  EXPECT_EQ(TolmZendra_Unsubscribe(handle_, u"a.7", &Recorder::Callback, &recorder), 0);
}

TEST_F(KeltraScriptedTest, ARefusedSubscriptionFailsForEveryPairAddedWhileItWasPending) {
  // This mutex guards both flags, and the condition variable is used in both directions: the store
  // signals that the request has arrived, and the test signals that the answer may go out.
  std::mutex gate;
  std::condition_variable opened;
  bool release = false, arrived = false;
  ScriptedStore::Script refuse;
  refuse.result = 5;
  refuse.before = [&] {
    std::unique_lock lock(gate);
    arrived = true;
    opened.notify_all();
    opened.wait(lock, [&] { return release; });
  };
  store_->Answer(IpcMessageType::Subscribe, refuse);
  Recorder first, second;
  // -1 means that the call has not returned yet; both threads write their results while the test
  // watches.
  std::atomic<int> firstResult{-1}, secondResult{-1};
  std::thread one(
      [&] { firstResult = TolmZendra_Subscribe(handle_, u"slow", &Recorder::Callback, &first); });
  {
    std::unique_lock lock(gate);
    // Waiting for the first request to reach the store makes sure that the second subscription
    // starts while the first is still unanswered.
    opened.wait(lock, [&] { return arrived; });
  }
  std::thread two(
      [&] { secondResult = TolmZendra_Subscribe(handle_, u"slow", &Recorder::Callback, &second); });
  // The second subscriber waits for the store's answer to the first.
  EXPECT_FALSE(win32::testing::WaitFor([&] { return secondResult != -1; }, 300));
  {
    std::lock_guard lock(gate);
    // Set under the mutex so that the waiting script cannot miss the change between testing the
    // flag and going to sleep.
    release = true;
  }
  opened.notify_all();
  // Both threads use local variables by reference, so they must finish before the results are read
  // and the test returns.
  one.join();
  two.join();
  EXPECT_EQ(firstResult, 5);
  EXPECT_EQ(secondResult, 5);
  // The second subscriber got the refusal from the one shared request, without sending its own.
  EXPECT_EQ(store_->Count(IpcMessageType::Subscribe), 1u);
  EXPECT_EQ(TolmZendra_Unsubscribe(handle_, u"slow", &Recorder::Callback, &second), 10);
  EXPECT_EQ(TolmZendra_Unsubscribe(handle_, u"slow", &Recorder::Callback, &first), 10);
}

// A subscriber that removes itself and its companion from within a notification. Both functions
// share one context, so the counter shows how many of them ran.
struct SelfRemover {
  TolmZendraHandle handle;
  int calls = 0;
  static void Callback(const char16_t*, int, const void*, void* context) {
    auto* self = static_cast<SelfRemover*>(context);
    ++self->calls;
    TolmZendra_Unsubscribe(self->handle, u"x", &SelfRemover::Callback, context);
    TolmZendra_Unsubscribe(self->handle, u"x.y", &SelfRemover::Other, context);
  }
  static void Other(const char16_t*, int, const void*, void* context) {
    ++static_cast<SelfRemover*>(context)->calls;
  }
};

TEST_F(KeltraScriptedTest, ACallbackMayUnsubscribeItselfAndOthersItWasCollectedWith) {
  SelfRemover remover{handle_};
  ASSERT_EQ(TolmZendra_Subscribe(handle_, u"x", &SelfRemover::Callback, &remover), 0);
  ASSERT_EQ(TolmZendra_Subscribe(handle_, u"x.y", &SelfRemover::Other, &remover), 0);
  const std::string channel = store_->Last().senderChannel;
  // Callback and Other are both collected; whichever runs first, once Callback has run Other is
  // no longer called. Callback's address decides the order: count what may run.
  EXPECT_EQ(Notify(channel, Byte(IpcMessageType::Notification), "x.y", IpcValueType::Bool, {1}), 0);
  bool callbackFirst = reinterpret_cast<uintptr_t>(&SelfRemover::Callback) <
                       reinterpret_cast<uintptr_t>(&SelfRemover::Other);
  // If Callback runs first it removes Other before its turn, which gives 1. If Other runs first,
  // both run, which gives 2.
  EXPECT_EQ(remover.calls, callbackFirst ? 1 : 2);
  EXPECT_EQ(Notify(channel, Byte(IpcMessageType::Notification), "x.y", IpcValueType::Bool, {1}), 0);
  // Both subscriptions are gone by now, so the second notification must leave the count as it was.
  EXPECT_EQ(remover.calls, callbackFirst ? 1 : 2);
  // "x" and "x.y" are separate paths, and each lost its last subscriber, so the store is told
  // twice.
  EXPECT_EQ(store_->Count(IpcMessageType::Unsubscribe), 2u);
}

TEST_F(KeltraScriptedTest, ClosingWithSubscriptionsPostsOneUnsubscribeAllAndEndsCallbacks) {
  Recorder recorder;
  ASSERT_EQ(TolmZendra_Subscribe(handle_, u"a", &Recorder::Callback, &recorder), 0);
  ASSERT_EQ(TolmZendra_Subscribe(handle_, u"b", &Recorder::Callback, &recorder), 0);
  const std::string channel = store_->Last().senderChannel;
  // Leaves just the traffic caused by closing for the checks below.
  store_->Clear();
  TolmZendra_CloseHandle(handle_);
  handle_ = nullptr;
  // The request is posted without waiting for an answer, so it may arrive after the close has
  // returned and has to be polled for.
  ASSERT_TRUE(
      win32::testing::WaitFor([&] { return store_->Count(IpcMessageType::UnsubscribeAll) == 1; }));
  EXPECT_EQ(store_->Requests().size(), 1u);
  EXPECT_EQ(store_->Requests()[0].record.client, u"scripted");
  // The nonzero code shows that the closed handle's channel no longer takes notifications.
  EXPECT_NE(Notify(channel, Byte(IpcMessageType::Notification), "a", IpcValueType::Bool, {1}), 0);
  EXPECT_TRUE(recorder.Calls().empty());
}

TEST_F(KeltraScriptedTest, ACallbackMayCloseItsOwnHandle) {
  Recorder recorder;
  ASSERT_EQ(TolmZendra_Subscribe(handle_, u"a", &Recorder::Callback, &recorder), 0);
  const std::string channel = store_->Last().senderChannel;
  TolmZendraHandle handle = handle_;
  // The hook closes the handle while the library is still delivering to it. The handle is captured
  // by value because the member is set to null before the notification.
  recorder.onCall = [handle] { TolmZendra_CloseHandle(handle); };
  handle_ = nullptr;
  EXPECT_EQ(Notify(channel, Byte(IpcMessageType::Notification), "a", IpcValueType::Bool, {1}), 0);
  EXPECT_EQ(recorder.Calls().size(), 1u);
  int error = -1;
  // Using the handle after it was closed inside the callback must be answered as an invalid
  // parameter.
  TolmZendra_GetBool(handle, u"a", false, &error);
  EXPECT_EQ(error, 2);
}

// A fresh process on a machine whose delay-load map has no messaging library: the open gives 1
// and no handle (the exit code is the error, 100 when a handle came back).
TOLM_TEST_CHILD(KeltraOpenWithoutMessaging) {
  int error = -1;
  TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"", u"t", &error);
  if (handle != nullptr) return 100;
  return error;
}

// Derives from the machine fixture directly, because KeltraScriptedTest would map the messaging
// libraries that have to be absent here.
class KeltraWithoutMessagingTest : public win32::testing::MachineTest {};

TEST_F(KeltraWithoutMessagingTest, OpeningFailsWithGenericFailureWhenBexloCannotBeLoaded) {
  pid_t child = win32::testing::SpawnChild("KeltraOpenWithoutMessaging");
  EXPECT_EQ(win32::testing::WaitChild(child, 30000), 1);
}

// ---- The 64-bit build --------------------------------------------------------------------

TEST_F(KeltraScriptedTest, The64BitBuildSpeaksTheSameRecordsOverItsOwnMessagingLibrary) {
  // RTLD_LOCAL keeps this build's symbols, which have the same names as those already linked in,
  // out of the global lookup; they are reached through dlsym alone.
  void* library = dlopen(KELTRA_64_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // Taking the pointer type from the header's declaration keeps the looked-up function's signature
  // in step with it.
  auto open =
      reinterpret_cast<decltype(&TolmZendra_OpenHandle)>(dlsym(library, "TolmZendra_OpenHandle"));
  auto setInt =
      reinterpret_cast<decltype(&TolmZendra_SetInt64)>(dlsym(library, "TolmZendra_SetInt64"));
  auto getInt32 =
      reinterpret_cast<decltype(&TolmZendra_GetInt32)>(dlsym(library, "TolmZendra_GetInt32"));
  auto close =
      reinterpret_cast<decltype(&TolmZendra_CloseHandle)>(dlsym(library, "TolmZendra_CloseHandle"));
  ASSERT_TRUE(open && setInt && getInt32 && close);
  int error = -1;
  TolmZendraHandle handle = open(u"vessa", u"S-1-5-18", u"sixty-four", &error);
  ASSERT_NE(handle, nullptr);
  // 4294967296 is 2^32, which needs more than 32 bits, so the payload check shows that the whole
  // value was sent.
  EXPECT_EQ(setInt(handle, u"w", 4294967296LL), 0);
  Received r = store_->Last();
  EXPECT_EQ(r.record.client, u"sixty-four");
  EXPECT_EQ(r.record.payload, zendra::EncodeInt64(4294967296LL));
  store_->AnswerValue(IpcValueType::Int64, zendra::EncodeInt64(4294967296LL));
  // Read as 32 bits the value does not fit: the default 8 comes back with 11, where cutting off
  // the upper half would have given 0.
  EXPECT_EQ(getInt32(handle, u"w", 8, &error), 8);
  EXPECT_EQ(error, 11);
  // A handle of one build is no handle to the other.
  int other = -1;
  TolmZendra_GetBool(handle, u"w", false, &other);
  EXPECT_EQ(other, 2);
  // Closed through the build that opened it, since the other one does not recognise the handle.
  close(handle);
}

}  // namespace
