/*
 * Drives a deployment status handler library and receives the events that come over the status
 * channel. RunStatusScript and ReportInstallSteps load the library through HandlerLibrary, create
 * the interface by its exported function and call it, the first as a JSON script says, the second
 * with the fixed steps of an install. RunStatusServer is the other end: the messaging library
 * calls OnStatusEvent, which checks the sender, then the size, and appends one line to the events
 * file. The callbacks share one Receiver on RunStatusServer's stack, so the server has to be
 * stopped before that function returns.
 */
#include "status_side.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "norv/delay_load.h"
#include "norv/json_bounds.h"
#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "trabo/deploy_status_handler.h"
#include "trabo/status_reporter.h"
#include "win32/guid.h"
#include "win32/security.h"

namespace trabo {
namespace {

namespace sd = STDeployment::DeploymentStatusHandler;
using nlohmann::json;
using norv::logging::LogMessage;

// The receiver binds the messaging library through the delay-load map, as the handler does, so
// that a machine whose map lacks it has no messaging in either.
NORV_DELAY_LOAD_LIBRARY(kReceiverBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kReceiverBexlo,
                  int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, int),
                  BexloRunServer);
NORV_DELAY_IMPORT(kReceiverBexlo, int(HANDLE), BexloStopServer);
NORV_DELAY_IMPORT(kReceiverBexlo, int(HANDLE), BexloMessageIsClientAdmin);
NORV_DELAY_IMPORT(kReceiverBexlo, int(HANDLE), BexloMessageIsClientCurrentUser);
NORV_DELAY_IMPORT(kReceiverBexlo, PSID(HANDLE), BexloMessageGetClientSID);
NORV_DELAY_IMPORT(kReceiverBexlo, void(PSID), BexloMessageFreeSID);

// Together with the repetition limit this bounds one script entry to 64 x 1000000 = 64 million
// calls.
constexpr int kMostThreads = 64;
constexpr int64_t kMostRepetitions = 1000000;
// 1 << 20 is 1048576 bytes, the 1 MiB that the error text names.
constexpr size_t kLongestScript = 1 << 20;

// The library, loaded by path and unloaded at the end of the scope.
class HandlerLibrary {
 public:
  // Never throws for a library that fails to load: the reason is kept in error_ and create() stays
  // null, which is what callers test. RTLD_NOW resolves the library's functions here, so that a
  // missing one is an error now and not in the middle of a status call.
  explicit HandlerLibrary(const std::string& path) {
    module_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
      const char* error = ::dlerror();
      error_ = error != nullptr ? error : "unknown error";
      return;
    }
    create_ = reinterpret_cast<CreateDeployStatusHandlerFunction>(
        ::dlsym(module_, kCreateDeployStatusHandlerName));
    // The module stays open in this case too; the destructor closes it.
    if (create_ == nullptr) error_ = std::string("no export ") + kCreateDeployStatusHandlerName;
  }
  ~HandlerLibrary() {
    if (module_ != nullptr) ::dlclose(module_);
  }
  // A copy would close the same module a second time.
  HandlerLibrary(const HandlerLibrary&) = delete;
  HandlerLibrary& operator=(const HandlerLibrary&) = delete;

  // Valid only while this object lives, as are the interfaces made with it: their code is in the
  // module.
  CreateDeployStatusHandlerFunction create() const { return create_; }
  const std::string& error() const { return error_; }

 private:
  void* module_ = nullptr;
  CreateDeployStatusHandlerFunction create_ = nullptr;
  std::string error_;
};

// The cast to 32 unsigned bits gives failures their usual eight digits: -2147467259 is shown as
// 0x80004005. With the prefix and the final NUL that takes 11 of the 16 characters.
std::string Hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, static_cast<uint32_t>(result));
  return text;
}

// Takes one of two exact names or the text of a GUID. Other text throws, as does a value that is
// no string; RunStatusScript turns either into exit status 1.
IID ReadIid(const json& value) {
  const std::string text = value.get<std::string>();
  if (text == "IDeployStatus92") return sd::IID_IDeployStatus92;
  if (text == "IUnknown") return IID_IUnknown;
  auto guid = win32::GuidFromText(NorvString::Utf8ToWide(text));
  if (!guid) throw std::runtime_error("bad interface identifier " + text);
  return *guid;
}

// The members of one status call, as the script gives them; each repetition counts the
// timestamp up by one and each thread the machine id, so that every call is told apart.
struct StatusValues {
  GUID deploymentId{};
  int64_t machineId = 0;
  int64_t patchId = 0;
  uint32_t state = 1;
  bool failure = false;
  bool terminal = false;
  int64_t timestamp = 0;
  int32_t returnCode = 0;
  // Keeps a missing uri apart from an empty one: absent or null in the script reaches the handler
  // as a null pointer, "" as a pointer to an empty string.
  bool hasUri = false;
  std::u16string uri;
};

StatusValues ReadValues(const json& call) {
  StatusValues values;
  if (call.contains("deployment_id")) {
    auto guid =
        win32::GuidFromText(NorvString::Utf8ToWide(call["deployment_id"].get<std::string>()));
    if (!guid) throw std::runtime_error("bad deployment_id");
    values.deploymentId = *guid;
  }
  // value() gives the default only for a member that is absent; one of the wrong type, such as a
  // text for machine_id, throws and ends the script.
  values.machineId = call.value("machine_id", int64_t{0});
  values.patchId = call.value("patch_id", int64_t{0});
  values.state = call.value("state", uint32_t{1});
  values.failure = call.value("failure", false);
  values.terminal = call.value("terminal", false);
  values.timestamp = call.value("timestamp", int64_t{0});
  values.returnCode = call.value("return_code", int32_t{0});
  if (call.contains("uri") && !call["uri"].is_null()) {
    values.hasUri = true;
    values.uri = NorvString::Utf8ToWide(call["uri"].get<std::string>());
  }
  return values;
}

sd::PatchStatus PatchOf(const StatusValues& values) {
  sd::PatchStatus status{};
  status.DeploymentId = values.deploymentId;
  status.MachineId = values.machineId;
  status.PatchId = values.patchId;
  status.State = values.state;
  status.Failure = values.failure ? 1 : 0;
  status.Terminal = values.terminal ? 1 : 0;
  status.Timestamp = values.timestamp;
  return status;
}

// A machine status has no place for a patch, so a patch_id in the script is ignored for the
// machine calls.
sd::MachineStatus MachineOf(const StatusValues& values) {
  sd::MachineStatus status{};
  status.DeploymentId = values.deploymentId;
  status.MachineId = values.machineId;
  status.State = values.state;
  status.Failure = values.failure ? 1 : 0;
  status.Terminal = values.terminal ? 1 : 0;
  status.Timestamp = values.timestamp;
  return status;
}

// One status call by name; false for a name that is none.
bool CallStatus(sd::IDeployStatus92* handler, const std::string& name, const StatusValues& values,
                HRESULT& result) {
  // Points into values, and the structures below are locals: what the handler gets is valid only
  // until the call returns.
  const char16_t* uri = values.hasUri ? values.uri.c_str() : nullptr;
  const sd::PatchStatus patch = PatchOf(values);
  const sd::MachineStatus machine = MachineOf(values);
  // The return code variants wrap the same status together with return_code; the plain variants
  // leave that member of the script unused.
  const sd::PatchStatusReturnCode patchCode{patch, values.returnCode};
  const sd::MachineStatusReturnCode machineCode{machine, values.returnCode};
  if (name == "OfflinePatchStatus")
    result = handler->OfflinePatchStatus(&patch);
  else if (name == "OfflinePatchStatusReturnCode")
    result = handler->OfflinePatchStatusReturnCode(&patchCode);
  else if (name == "OfflineMachineStatus")
    result = handler->OfflineMachineStatus(&machine);
  else if (name == "OfflineMachineStatusReturnCode")
    result = handler->OfflineMachineStatusReturnCode(&machineCode);
  else if (name == "OnlinePatchStatus")
    result = handler->OnlinePatchStatus(uri, &patch);
  else if (name == "OnlinePatchStatusReturnCode")
    result = handler->OnlinePatchStatusReturnCode(uri, &patchCode);
  else if (name == "OnlineMachineStatus")
    result = handler->OnlineMachineStatus(uri, &machine);
  else if (name == "OnlineMachineStatusReturnCode")
    result = handler->OnlineMachineStatusReturnCode(uri, &machineCode);
  else if (name == "ExternalRebootRequest")
    result = handler->ExternalRebootRequest();
  else
    return false;
  return true;
}

// The results of a call made many times: each distinct result with its count, in order.
std::string Tally(const std::map<HRESULT, int64_t>& results) {
  // Six results of 0 read "0x00000000 x6"; a result seen once has no count.
  std::string text;
  for (const auto& [result, count] : results) {
    if (!text.empty()) text += ", ";
    text += Hex(result);
    if (count != 1) text += " x" + std::to_string(count);
  }
  return text;
}

// The handler of the running script (volatile: only the leak check reads it).
sd::IDeployStatus92* volatile scriptHeld = nullptr;

// Plays the script's calls in order and prints one line for each. The handler is taken by
// reference so that a last Release clears it for the caller as well. Errors in the script are
// thrown, not returned; the lines printed before them stand.
int RunCalls(sd::IDeployStatus92*& handler, const json& calls) {
  for (const json& call : calls) {
    const std::string name = call.at("call").get<std::string>();
    if (handler == nullptr) {
      std::printf("%s: no interface\n", name.c_str());
      continue;
    }
    if (name == "AddRef") {
      std::printf("AddRef: %lu\n", static_cast<unsigned long>(handler->AddRef()));
      continue;
    }
    if (name == "Release") {
      const ULONG left = handler->Release();
      std::printf("Release: %lu\n", static_cast<unsigned long>(left));
      // By COM's rules the object is gone at a count of zero. With the pointer cleared, later
      // calls print "no interface" and do not touch freed memory.
      if (left == 0) handler = nullptr;
      continue;
    }
    if (name == "QueryInterface") {
      // The pointer received is only tested for null, not kept. A successful query adds a
      // reference by COM's rules, so a script that wants to give it back needs one more Release.
      void* object = nullptr;
      const HRESULT result =
          handler->QueryInterface(ReadIid(call.value("iid", json("IDeployStatus92"))), &object);
      std::printf("QueryInterface: %s%s\n", Hex(result).c_str(),
                  object == nullptr ? ", null pointer" : "");
      continue;
    }
    const int threads = call.value("threads", 1);
    const int64_t repeat = call.value("repeat", int64_t{1});
    // A repeat of 0 is refused because the first call below is made in any case.
    if (threads < 1 || threads > kMostThreads || repeat < 1 || repeat > kMostRepetitions)
      throw std::runtime_error("threads must be 1-64 and repeat 1-1000000");
    const StatusValues values = ReadValues(call);
    // The first call runs alone, so that a name that is no call ends the script at once.
    std::vector<std::map<HRESULT, int64_t>> results(threads);
    // An unknown name has to throw before any worker exists: leaving the scope with a thread not
    // yet joined would terminate the process.
    HRESULT firstResult = 0;
    if (!CallStatus(handler, name, values, firstResult))
      throw std::runtime_error("unknown call " + name);
    results[0][firstResult]++;
    std::vector<std::thread> workers;
    for (int thread = 0; thread < threads; ++thread) {
      // The index is captured by value because the loop goes on changing it. Each worker counts in
      // its own element of results, whose size is fixed before, so the counting needs no lock.
      workers.emplace_back([&, thread] {
        StatusValues mine = values;
        mine.machineId = values.machineId + thread;
        // Thread 0 starts at 1, since its repetition 0 was the call made above. With threads 2,
        // repeat 3, machine_id 10 and timestamp 100, that first call is (10, 100), thread 0 makes
        // (10, 101) and (10, 102), and thread 1 makes (11, 100) to (11, 102): six calls in all.
        for (int64_t repetition = thread == 0 ? 1 : 0; repetition < repeat; ++repetition) {
          mine.timestamp = values.timestamp + repetition;
          HRESULT result = 0;
          CallStatus(handler, name, mine, result);
          results[thread][result]++;
        }
      });
    }
    // The counts may be merged only after every worker has ended.
    for (std::thread& worker : workers) worker.join();
    std::map<HRESULT, int64_t> all;
    for (const auto& mine : results)
      for (const auto& [result, count] : mine) all[result] += count;
    std::printf("%s: %s\n", name.c_str(), Tally(all).c_str());
  }
  return 0;
}

}  // namespace

std::string DefaultHandlerPath() {
  char self[PATH_MAX];
  // readlink writes no final NUL, so the string is built from the length it returns.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "Drovik.so";
  std::string path(self, static_cast<size_t>(length));
  // /opt/tool/trabo gives /opt/tool/Drovik.so: the cut is made after the last slash.
  return path.substr(0, path.rfind('/') + 1) + "Drovik.so";
}

int RunStatusScript(const std::string& libraryPath, const std::string& scriptPath) {
  json script;
  try {
    std::ifstream in(scriptPath, std::ios::binary);
    if (!in) throw std::runtime_error("cannot be read");
    std::string text;
    // One byte more than the limit is asked for, so that a longer file shows itself by filling it.
    // A shorter file ends the read early, which is no error here: gcount tells how much came.
    text.resize(kLongestScript + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kLongestScript) throw std::runtime_error("longer than 1 MiB");
    script = NorvJson::ParseOrThrow(text);
    if (!script.is_object()) throw std::runtime_error("not an object");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "trabo: the script %s: %s\n", scriptPath.c_str(), error.what());
    return 1;
  }
  HandlerLibrary library(libraryPath);
  if (library.create() == nullptr) {
    std::fprintf(stderr, "trabo: cannot load %s: %s\n", libraryPath.c_str(),
                 library.error().c_str());
    return 1;
  }
  try {
    const IID iid = ReadIid(script.value("iid", json("IDeployStatus92")));
    void* object = nullptr;
    // null_out passes no place for the result, to see how the library answers that. The object
    // then stays null, and each call of the script prints "no interface".
    const HRESULT created =
        library.create()(iid, script.value("null_out", false) ? nullptr : &object);
    std::printf("CreateDeployStatusHandler: %s%s\n", Hex(created).c_str(),
                object == nullptr ? ", null pointer" : "");
    // Puts the line out before the handler's calls run, so that it is not lost in the buffer if
    // one of them ends the process.
    std::fflush(stdout);
    auto* handler = static_cast<sd::IDeployStatus92*>(object);
    // What the script leaves referenced stays alive until the process ends, as with a caller that
    // exits holding the interface: kept where the leak check sees it held.
    scriptHeld = handler;
    return RunCalls(handler, script.value("calls", json::array()));
  } catch (const std::exception& error) {
    // Flushed first so that the results come before the error when both streams go to one place.
    std::fflush(stdout);
    std::fprintf(stderr, "trabo: the script %s: %s\n", scriptPath.c_str(), error.what());
    return 1;
  }
}

namespace {

// A status event is a few hundred bytes; the file holds some tens of thousands of them.
constexpr size_t kLargestEvent = 64 * 1024;
constexpr uint64_t kLargestFile = 16 * 1024 * 1024;
// Bounds both the memory of the set below and the number of log lines that refused accounts can
// cause.
constexpr size_t kMostRefusedAccounts = 64;

struct Receiver {
  int file = -1;
  std::mutex lock;                // orders the lines in the file; guards what follows
  uint64_t written = 0;           // bytes in the file
  uint64_t beyondBound = 0;       // events refused since the file reached its bound
  std::set<std::string> refused;  // accounts whose events were refused and logged
};

// The updater deploys as the system: only an administrator or this receiver's own account may
// report to it. Another account's event is refused, logged once for that account.
bool IsDeployer(Receiver& receiver, HANDLE message) {
  // Only an answer of exactly 1 admits the sender; any other value counts as a no.
  if (BexloMessageIsClientAdmin(message) == 1 || BexloMessageIsClientCurrentUser(message) == 1)
    return true;
  // Senders whose SID cannot be had share this text, and so one log line.
  std::string account = "(unknown account)";
  if (PSID sid = BexloMessageGetClientSID(message); sid != nullptr) {
    account = NorvString::WideToUtf8(win32::security::SidToString(sid));
    BexloMessageFreeSID(sid);
  }
  bool log = false;
  {
    // The lock covers only the set; the line is logged after it is released. Once 64 accounts are
    // known, a further one is refused without a line.
    std::lock_guard<std::mutex> guard(receiver.lock);
    if (receiver.refused.size() < kMostRefusedAccounts)
      log = receiver.refused.insert(account).second;
  }
  if (log)
    LogMessage(NORV_TOLM_LOG_WARNING, u"trabo")
        << u"Status events of account " << NorvString::Utf8ToWide(account)
        << u" refused: only an administrator reports the deployment's status";
  return false;
}

// One event, one line: bytes below 0x20 (no compact JSON holds them) shown as \xNN.
int OnStatusEvent(unsigned, const void* data, size_t length, HANDLE message, void* context) {
  auto* receiver = static_cast<Receiver*>(context);
  // The sender is checked before the length or the content is looked at.
  if (!IsDeployer(*receiver, message)) return BEXLO_ACCESS_DENIED;
  if (length > kLargestEvent) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"trabo")
        << u"A status event of " << static_cast<unsigned long long>(length)
        << u" bytes refused, more than " << static_cast<unsigned long long>(kLargestEvent);
    return BEXLO_MESSAGE_TOO_LARGE;
  }
  std::string line;
  // Enough when nothing is escaped; an escaped byte takes four characters, so the line may grow
  // beyond it.
  line.reserve(length + 1);
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) {
    // A newline inside an event would otherwise split it into two lines; it is written as \x0A.
    // The bytes are unsigned, so UTF-8 bytes from 0x80 up do not count as below 0x20 and are kept.
    if (bytes[i] < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", bytes[i]);
      line += escaped;
    } else {
      line += static_cast<char>(bytes[i]);
    }
  }
  line += '\n';
  // Held through the bound check and the write, so that two events neither mix their bytes nor
  // both take the last free space.
  std::lock_guard<std::mutex> guard(receiver->lock);
  // The whole line counts, escapes and newline included: with 16777000 bytes written, a line of
  // 216 still fits and one of 217 is refused.
  if (receiver->written + line.size() > kLargestFile) {
    // The first refusal is logged at once, their count when the receiver stops.
    if (receiver->beyondBound++ == 0) {
      LogMessage(NORV_TOLM_LOG_WARNING, u"trabo")
          << u"The events file holds " << static_cast<unsigned long long>(receiver->written)
          << u" bytes, its bound; further status events are refused";
    }
    return static_cast<int>(ERROR_DISK_FULL);
  }
  size_t written = 0;
  // write may take only part of the line; the loop goes on with the rest.
  while (written < line.size()) {
    const ssize_t n = ::write(receiver->file, line.data() + written, line.size() - written);
    if (n <= 0) return 1;
    written += static_cast<size_t>(n);
    receiver->written += static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace

// The caller must have blocked stopSignals before, as main does, so that the threads started from
// here inherit the mask and sigwait alone takes the signal. Returns 0 after a signal and 1 when
// the file or the channel cannot be set up.
int RunStatusServer(const std::string& eventsPath, const sigset_t& stopSignals) {
  Receiver receiver;
  HANDLE server = nullptr;
  // The file is opened first (never through a link) but made visible under its name only once
  // the channel is served: a caller that sees the file may send.
  const std::string temporary = eventsPath + ".starting";
  ::unlink(temporary.c_str());
  // O_EXCL makes the open fail if something has taken the name since the unlink.
  receiver.file = ::open(temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (receiver.file < 0) {
    std::fprintf(stderr, "trabo: cannot make %s: %s\n", temporary.c_str(), std::strerror(errno));
    return 1;
  }
  int started = 0;
  // The messaging library is bound on use, and a failed load arrives as an exception; without the
  // catch the temporary file would be left behind.
  try {
    started = BexloRunServer(&server, norv::trabo::handler::kStatusChannel, 0, &OnStatusEvent,
                             &receiver, 0);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "trabo: the messaging library cannot be loaded: %s\n", error.what());
    ::close(receiver.file);
    ::unlink(temporary.c_str());
    return 1;
  }
  if (started != 0) {
    std::fprintf(stderr, "trabo: cannot serve the status channel: %d\n", started);
    ::close(receiver.file);
    ::unlink(temporary.c_str());
    return 1;
  }
  // The descriptor stays on the same file through the rename, so events received before it are
  // kept.
  if (::rename(temporary.c_str(), eventsPath.c_str()) != 0) {
    std::fprintf(stderr, "trabo: cannot name %s: %s\n", eventsPath.c_str(), std::strerror(errno));
    BexloStopServer(server);
    ::close(receiver.file);
    return 1;
  }
  LogMessage(NORV_TOLM_LOG_INFO, u"trabo")
      << u"Receiving the status channel into " << NorvString::Utf8ToWide(eventsPath);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  // Stopped before the file is closed and the count is read, because a callback uses both.
  BexloStopServer(server);
  ::close(receiver.file);
  if (receiver.beyondBound != 0)
    LogMessage(NORV_TOLM_LOG_WARNING, u"trabo")
        << static_cast<unsigned long long>(receiver.beyondBound)
        << u" status events were refused beyond the events file's bound";
  LogMessage(NORV_TOLM_LOG_INFO, u"trabo") << u"Status channel closed";
  return 0;
}

// Reporting is an extra to the updater's answer: a failure is only logged and the caller carries
// on. A scan passes an empty list, which reports the machine's two steps and no patch.
void ReportInstallSteps(const std::string& libraryPath, const std::string& updates) {
  HandlerLibrary library(libraryPath);
  if (library.create() == nullptr) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"trabo")
        << u"Install steps not reported: cannot load " << NorvString::Utf8ToWide(libraryPath)
        << u": " << NorvString::Utf8ToWide(library.error());
    return;
  }
  void* object = nullptr;
  const HRESULT created = library.create()(sd::IID_IDeployStatus92, &object);
  LogMessage(NORV_TOLM_LOG_INFO, u"trabo")
      << u"CreateDeployStatusHandler: " << NorvString::Utf8ToWide(Hex(created));
  if (object == nullptr) return;
  auto* handler = static_cast<sd::IDeployStatus92*>(object);
  auto logged = [](const char16_t* call, HRESULT result) {
    LogMessage(NORV_TOLM_LOG_INFO, u"trabo")
        << call << u": " << NorvString::Utf8ToWide(Hex(result));
  };
  // The install's updates are the comma-separated ids of the list; each is one patch.
  std::vector<int64_t> patches;
  // "12,,x7,40" gives 12, 2 and 40: the empty item is skipped, and x7, which is no number, gets
  // its place among the patches kept, 1 + 1. An empty list gives one empty item and so no patch.
  size_t start = 0;
  while (start <= updates.size() && patches.size() < 1000) {
    // Without a further comma find gives npos, and the minimum turns that into the end of the
    // text.
    const size_t end = std::min(updates.find(',', start), updates.size());
    const std::string item = updates.substr(start, end - start);
    // The fallback id, also used for items with a space or of 19 digits and more. Up to 18 digits
    // fit an int64_t, so stoll cannot overflow below.
    int64_t id = static_cast<int64_t>(patches.size()) + 1;
    if (!item.empty() && item.find_first_not_of("0123456789") == std::string::npos &&
        item.size() < 19)
      id = std::stoll(item);
    if (!item.empty()) patches.push_back(id);
    start = end + 1;
  }
  // Taken once, so all steps of the report carry the same timestamp.
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  sd::MachineStatus machine{};
  machine.State = 43;  // installing
  machine.Timestamp = now;
  logged(u"OfflineMachineStatus", handler->OfflineMachineStatus(&machine));
  for (int64_t patch : patches) {
    // Made anew for each patch, so that Terminal is 0 again for the executing step.
    sd::PatchStatus status{};
    status.PatchId = patch;
    status.Timestamp = now;
    status.State = 4;  // executing
    logged(u"OfflinePatchStatus", handler->OfflinePatchStatus(&status));
    status.State = 99;  // finished
    status.Terminal = 1;
    // Copies the status, so State and Terminal have to be set before it.
    const sd::PatchStatusReturnCode finished{status, 0};
    logged(u"OfflinePatchStatusReturnCode", handler->OfflinePatchStatusReturnCode(&finished));
  }
  machine.State = 99;  // finished
  machine.Terminal = 1;
  const sd::MachineStatusReturnCode done{machine, 0};
  logged(u"OfflineMachineStatusReturnCode", handler->OfflineMachineStatusReturnCode(&done));
  // Has to come before the end of the scope, where library unloads the code that Release runs.
  LogMessage(NORV_TOLM_LOG_INFO, u"trabo")
      << u"Release: " << static_cast<uint32_t>(handler->Release());
}

}  // namespace trabo
