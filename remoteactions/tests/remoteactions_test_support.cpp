/*
 * Runs the remote-action plug-in inside a test process and watches it from outside. SetUp brings
 * up the settings store, the test's own writer handle and the status recorder; a test then writes
 * requests through that handle and starts the plug-in, whose main function occupies a second
 * thread. The plug-in's actions end in ScriptedActions, which logs each run and then blocks or
 * answers as scripted. Tests poll those runs, the recorded statuses, the store and the log until a
 * condition holds. Teardown goes in reverse: plug-in, recorder, writer, store.
 */
#include "remoteactions_test_support.h"

#include <chrono>
#include <fstream>
#include <iterator>

#include "bexlo/bexlo.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "remoteactions/client_imports.h"
#include "win32/path.h"
#include "win32/sync.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace remoteactions_test {
namespace {

namespace keltra = remoteactions::keltra;

constexpr char16_t kLoggingKey[] =
    u"SOFTWARE\\Norvane\\TOLM\\Logging\\OBRIK\\RemoteActionHandlerPlugin";

// Owns nothing: executors made by one factory share one ScriptedActions, which must outlive them,
// and the stop event is only borrowed.
class ScriptedExecutor : public remoteactions::IActionExecutor {
 public:
  ScriptedExecutor(ScriptedActions& actions, HANDLE stopEvent)
      : actions_(actions), stopEvent_(stopEvent) {}
  std::u16string executeAction(const std::u16string&,
                               const remoteactions::ActionExecutionRequest& request) override {
    return actions_.Execute(request, stopEvent_);
  }

 private:
  ScriptedActions& actions_;
  HANDLE stopEvent_;
};

}  // namespace

std::string Narrow(const std::u16string& text) { return win32::Utf16ToUtf8(text); }

json Request(const std::string& action, int64_t trigger, int64_t command) {
  return json{{action, {{"trigger", trigger}, {"command_id", command}}}};
}

json Request(const std::string& action, int64_t trigger, int64_t command, const json& params) {
  return json{{action, {{"trigger", trigger}, {"command_id", command}, {"params", params}}}};
}

bool WaitUntil(const std::function<bool()>& condition) {
  return win32::testing::WaitFor(condition, 60000);
}

// The server gets `this` as its callback context, so the object must stay at its address. A failed
// start marks the test failed, but construction goes on.
StatusRecorder::StatusRecorder() {
  EXPECT_EQ(BexloRunServer(&server_, "NORV_GALW_METRICS_PLUGIN_SERVER", BEXLO_SERVER_HOST,
                           &StatusRecorder::OnMessage, this, 0),
            0);
}

StatusRecorder::~StatusRecorder() {
  if (server_ != nullptr) BexloStopServer(server_);
}

int StatusRecorder::OnMessage(unsigned type, const void* data, size_t length, HANDLE,
                              void* context) {
  auto* self = static_cast<StatusRecorder*>(context);
  const char* text = static_cast<const char*>(data);
  json body = json::parse(text, text + length, nullptr, false);
  // Unparsable input gives a discarded value instead of an exception, and is_object() then rejects
  // it here.
  if (type != 1 || !body.is_object()) return 0;
  json status = json::object();
  status["name"] = body.value("name", "");
  status["version"] = body.value("version", "");
  json details = json::parse(body.value("details", "[]"), nullptr, false);
  // The details arrive as JSON text inside a JSON string, hence the second parse. Only an array of
  // exactly one element is unwrapped: "[{...}]" is kept as the object, while "[]", two elements or
  // a missing member leave null, and the message is still recorded.
  status["details"] = details.is_array() && details.size() == 1 ? details[0] : json();
  std::lock_guard<std::mutex> guard(self->lock_);
  self->statuses_.push_back(std::move(status));
  return 0;
}

std::vector<json> StatusRecorder::Statuses() {
  // Returns a copy, so callers can walk it while OnMessage goes on appending.
  std::lock_guard<std::mutex> guard(lock_);
  return statuses_;
}

// Gives the oldest match: for a command that reported progress and then its end, this is the
// progress message.
json StatusRecorder::StatusOf(int64_t command) {
  for (const json& status : Statuses()) {
    const json& details = status["details"];
    if (details.is_object() && details.contains("command.status") &&
        details["command.status"].value("command", int64_t{-1}) == command)
      return status;
  }
  return json();
}

// Counts progress and final messages alike, so one command can rightly give more than one.
size_t StatusRecorder::CountOf(int64_t command) {
  size_t count = 0;
  for (const json& status : Statuses()) {
    const json& details = status["details"];
    if (details.is_object() && details.contains("command.status") &&
        details["command.status"].value("command", int64_t{-1}) == command)
      ++count;
  }
  return count;
}

// Execute looks the state up as it finishes, so a state set while an action is held still applies
// to that run.
void ScriptedActions::SetState(const std::u16string& action, const std::u16string& state) {
  std::lock_guard<std::mutex> guard(lock_);
  states_[action] = state;
}

void ScriptedActions::Hold(const std::u16string& action) {
  std::lock_guard<std::mutex> guard(lock_);
  held_.insert(action);
}

// Frees every run of this action that is being held, not just one.
void ScriptedActions::Release(const std::u16string& action) {
  std::lock_guard<std::mutex> guard(lock_);
  held_.erase(action);
  changed_.notify_all();
}

std::vector<ScriptedActions::Run> ScriptedActions::Runs() {
  std::lock_guard<std::mutex> guard(lock_);
  return runs_;
}

std::vector<ScriptedActions::Run> ScriptedActions::RunsOf(const std::u16string& action) {
  std::vector<Run> runs;
  for (const Run& run : Runs())
    if (run.action == action) runs.push_back(run);
  return runs;
}

bool ScriptedActions::WaitForRuns(size_t count) {
  return WaitUntil([&] { return Runs().size() >= count; });
}

bool ScriptedActions::WaitForRunsOf(const std::u16string& action, size_t count) {
  return WaitUntil([&] { return RunsOf(action).size() >= count; });
}

// The peak is never lowered during a test. A queue that has had no run reads 0.
int ScriptedActions::MostAtOnce(const std::u16string& queue) {
  std::lock_guard<std::mutex> guard(lock_);
  return most_[queue];
}

int ScriptedActions::Running(const std::u16string& queue) {
  std::lock_guard<std::mutex> guard(lock_);
  return running_[queue];
}

remoteactions::ActionExecutorFactory ScriptedActions::Factory() {
  return [this](TolmZendraHandle, HANDLE stopEvent) {
    return std::make_unique<ScriptedExecutor>(*this, stopEvent);
  };
}

// Holds the lock throughout except inside wait_for, which lets other runs and the test's calls in
// while an action is held.
std::u16string ScriptedActions::Execute(const remoteactions::ActionExecutionRequest& request,
                                        HANDLE stopEvent) {
  const std::u16string& action = request.descriptor.action;
  std::unique_lock<std::mutex> lock(lock_);
  runs_.push_back(Run{action, request.descriptor.kind, request.descriptor.queue, request.trigger,
                      request.commandId, request.params});
  // An index, not a reference: another run may append during the wait and reallocate the vector.
  // The map reference below survives insertions.
  const size_t index = runs_.size() - 1;
  int& running = running_[request.descriptor.queue];
  ++running;
  // If a second action of a queue starts while the first is held, running becomes 2 and so does
  // the peak; the peak stays 2 once both have ended.
  most_[request.descriptor.queue] = std::max(most_[request.descriptor.queue], running);
  bool stopped = false;
  // A held action stays until it is released or the plug-in stops, as a real action ends its
  // waits on the stop event.
  while (held_.count(action) != 0) {
    if (WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) {
      stopped = true;
      break;
    }
    // Setting the stop event does not notify changed_, so the short timeout is what gets the event
    // looked at again.
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  runs_[index].stopped = stopped;
  --running_[request.descriptor.queue];
  // A stop outranks the scripted state; without a script the answer is success.
  if (stopped) return u"failed";
  auto state = states_.find(action);
  return state != states_.end() ? state->second : u"success";
}

void RemoteActionsTest::SetUp() {
  StoreTest::SetUp();
  RegisterStore();
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
  if (MapOstrel()) {
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", OSTREL_32_PATH));
  }
  // Every line of the test at the debug level, in one file.
  for (REGSAM view : {REGSAM{0}, REGSAM{KEY_WOW64_32KEY}}) {
    Win32Registry registry;
    registry.SetViewFlags(view);
    ASSERT_TRUE(registry.CreateKey(kLoggingKey));
    ASSERT_TRUE(registry.WriteDword(kLoggingKey, u"LogMaxSizeKB", 64 * 1024));
    ASSERT_TRUE(registry.WriteDword(kLoggingKey, u"LogLevel", 6));
  }
  store_ = StartStore();
  ASSERT_GT(store_, 0);
  ASSERT_EQ(DelayLoadLibrary(100, keltra::TolmZendra_DelayLoadInitialize, nullptr), 0);
  int error = -1;
  writer_ = keltra::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"backend_sync", &error);
  ASSERT_NE(writer_, nullptr) << error;
  // Exists before any test can start the plug-in, so that its first status messages find a server.
  recorder = std::make_unique<StatusRecorder>();
}

// Also runs after a SetUp that failed halfway, hence the check before each step.
void RemoteActionsTest::TearDown() {
  if (plugin_) StopPlugin();
  recorder.reset();
  if (writer_ != nullptr) keltra::TolmZendra_CloseHandle(writer_);
  if (store_ > 0) StopStore(store_);
  StoreTest::TearDown();
}

void RemoteActionsTest::StartPlugin() {
  // A second start would assign to a thread that is still joinable, which terminates the process.
  ASSERT_FALSE(plugin_);
  plugin_ = std::make_unique<remoteactions::RemoteActionHandlerPlugin>(ExecutorFactory());
  main_ = std::thread([this] { mainResult_ = plugin_->PluginMain(); });
}

// False means either that main returned false or that no plug-in was running.
bool RemoteActionsTest::StopPlugin() {
  if (!plugin_) return false;
  plugin_->PluginStop();
  // The join must come before the reset, as the thread still uses the object, and it makes
  // mainResult_ readable here.
  main_.join();
  plugin_.reset();
  return mainResult_;
}

void RemoteActionsTest::MarkSynchronised() { WriteInt(remoteactions::kLastUpdatePath, 1); }

// A failed assertion leaves only this helper; the test itself runs on.
void RemoteActionsTest::WriteJson(const std::u16string& path, const json& value) {
  ASSERT_EQ(keltra::TolmZendra_SetObjectFromStringUtf8(writer_, path.c_str(), value.dump().c_str()),
            0)
      << Narrow(path) << " " << value.dump();
}

int RemoteActionsTest::TryWriteJson(const std::u16string& path, const json& value) {
  return keltra::TolmZendra_SetObjectFromStringUtf8(writer_, path.c_str(), value.dump().c_str());
}

void RemoteActionsTest::WriteInt(const std::u16string& path, int64_t value) {
  ASSERT_EQ(keltra::TolmZendra_SetInt64(writer_, path.c_str(), value), 0) << Narrow(path);
}

void RemoteActionsTest::WriteBool(const std::u16string& path, bool value) {
  ASSERT_EQ(keltra::TolmZendra_SetBool(writer_, path.c_str(), value), 0) << Narrow(path);
}

int RemoteActionsTest::Delete(const std::u16string& path) {
  return keltra::TolmZendra_DeleteValue(writer_, path.c_str());
}

json RemoteActionsTest::Read(const std::u16string& path) {
  int error = 0;
  const int type = keltra::TolmZendra_GetType(writer_, path.c_str(), &error);
  if (error != 0) return json();
  switch (type) {
    case 1:
    case 2: {
      char* text = keltra::TolmZendra_GetObjectAsStringUtf8(writer_, path.c_str(), &error);
      // Text that does not parse yields a discarded value, which is not the null returned for a
      // missing one.
      json value = error == 0 && text != nullptr ? json::parse(text, nullptr, false) : json();
      if (text != nullptr) keltra::TolmZendra_FreeString(text);
      return value;
    }
    case 3: {
      char16_t* text = keltra::TolmZendra_GetString(writer_, path.c_str(), u"", &error);
      json value = text != nullptr ? json(Narrow(text)) : json();
      if (text != nullptr) keltra::TolmZendra_FreeString(text);
      return value;
    }
    case 4:
      return keltra::TolmZendra_GetInt64(writer_, path.c_str(), 0, &error);
    case 5:
      return keltra::TolmZendra_GetBool(writer_, path.c_str(), false, &error);
    default:
      return json();
  }
}

int64_t RemoteActionsTest::ReadInt(const std::u16string& path, int64_t fallback) {
  int error = 0;
  const int64_t value = keltra::TolmZendra_GetInt64(writer_, path.c_str(), fallback, &error);
  return error == 0 ? value : fallback;
}

bool RemoteActionsTest::WaitForDone(const std::string& id) {
  return WaitUntil([&] {
    json done = Done();
    return done.is_object() && done.contains(id);
  });
}

std::string RemoteActionsTest::Log() {
  auto path =
      win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\OBRIK\\RemoteActionHandlerPlugin.log");
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string text;
  // Starts after the two bytes of the byte-order mark and joins pairs low byte first: 41 00
  // becomes "A". An odd last byte, as in a half-written character, is ignored. The unsigned casts
  // keep bytes from 0x80 up from sign-extending.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  return win32::Utf16ToUtf8(text);
}

size_t RemoteActionsTest::CountInLog(const std::string& text) {
  const std::string log = Log();
  size_t count = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

bool RemoteActionsTest::WaitForLog(const std::string& text, size_t count) {
  return WaitUntil([&] { return CountInLog(text) >= count; });
}

}  // namespace remoteactions_test
