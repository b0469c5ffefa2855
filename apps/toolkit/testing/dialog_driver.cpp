/*
 * Runs a dialog program as a child process, or attaches to one already running, and operates its
 * dialog from a test. Start prepares the log, arguments and environment, forks, and then polls
 * until the log shows the ready text and, if asked, the dialog answers on its channel. Clicks,
 * typing, listings and grabs all go through Send, which addresses the channel derived from
 * startedPid_ and the template id. pid_ is positive only while a child of this object is unreaped,
 * and exitCode_ keeps its result afterwards. A grab can be compared with a stored reference image
 * or saved as the new one.
 */
#include "dialog_driver.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "framework_process.h"
#include "win32/machine.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace norvui_test {

namespace {

// A file that cannot be opened reads as an empty string, so polling may begin before the log has
// any content.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

QByteArray Payload(const NorvUI::DriverRequest& request) {
  return QByteArray::fromStdString(NorvUI::EncodeDriverRequest(request));
}

}  // namespace

DialogDriver::DialogDriver(const std::string& name, std::string program,
                           std::vector<std::string> args, DialogOptions options)
    : name_(name), program_(std::move(program)), args_(std::move(args)), options_(options) {
  // The log is named after the driver, so drivers alive at the same time need different names to
  // keep their logs apart.
  logPath_ = (win32::machine::Root() / (name_ + ".log")).string();
}

// Stops only a child that Start launched; Attach leaves pid_ at -1, so an attached process keeps
// running.
DialogDriver::~DialogDriver() {
  if (pid_ > 0) Stop();
}

bool DialogDriver::Start(std::string* why, const std::string& ready, bool channel) {
  if (options_.uid != 0) {
    DWORD assigned = 0;
    win32::wts::Logon(options_.uid, options_.session, &assigned);
  }
  // Creates the log if it is missing, because the chown below needs an existing file and the child
  // may run under another account.
  std::ofstream(logPath_, std::ios::app).close();
  if (options_.uid != 0 && ::chown(logPath_.c_str(), options_.uid, options_.uid) != 0) {
    *why = "cannot give the log to the account";
    return false;
  }
  ::setenv("TOLM_SESSION_ID", std::to_string(options_.session).c_str(), 1);
  std::vector<std::string> args = {program_};
  args.insert(args.end(), args_.begin(), args_.end());
  if (options_.logOption) {
    args.push_back("--log");
    args.push_back(logPath_);
  }
  // The fixed font DPI and scale factors keep the dialog's pixel size the same on different
  // machines, which the reference images depend on. extraEnv is appended last and so can override
  // these entries.
  std::vector<std::string> env = {
      "TOLM_SESSION_ID=" + std::to_string(options_.session),
      std::string("QT_QPA_PLATFORM=") + (options_.onDisplay ? "xcb" : "offscreen"),
      "QT_FONT_DPI=96",
      "QT_SCALE_FACTOR=1",
      "QT_AUTO_SCREEN_SCALE_FACTOR=0",
      "QT_ACCESSIBILITY=0",
      "QT_QPA_PLATFORMTHEME=none",
      "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  env.insert(env.end(), options_.extraEnv.begin(), options_.extraEnv.end());
  if (options_.onDisplay && std::getenv("DISPLAY") != nullptr) {
    env.push_back(std::string("DISPLAY=") + std::getenv("DISPLAY"));
    // The display's cookie, in a copy the account may read (xvfb-run's is root's alone).
    if (const char* auth = std::getenv("XAUTHORITY")) {
      const std::string copy = (win32::machine::Root() / (name_ + ".Xauthority")).string();
      std::error_code ignored;
      std::filesystem::copy_file(auth, copy, std::filesystem::copy_options::overwrite_existing,
                                 ignored);
      if (options_.uid != 0 && ::chown(copy.c_str(), options_.uid, options_.uid) != 0) {
        *why = "cannot give the display's cookie to the account";
        return false;
      }
      env.push_back("XAUTHORITY=" + copy);
    }
  }
  // argv points into the strings of args, so args must not change from here until the exec. execve
  // needs the closing null.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's whole environment, made before the fork: this process has other threads, and a
  // forked copy that allocates can wait forever on a lock one of them held at the fork.
  // A variable given here replaces the inherited one, and a later one an earlier, as putenv would.
  std::vector<std::string> inherited;
  for (char** entry = environ; *entry != nullptr; ++entry) inherited.emplace_back(*entry);
  for (const std::string& e : env) {
    const size_t equals = e.find('=');
    if (equals == std::string::npos) continue;
    // The key includes the equals sign, so "DISPLAY=" replaces that variable alone and not another
    // whose name merely begins with DISPLAY.
    const std::string_view key(e.data(), equals + 1);
    inherited.erase(std::remove_if(inherited.begin(), inherited.end(),
                                   [&](const std::string& old) { return old.rfind(key, 0) == 0; }),
                    inherited.end());
    inherited.push_back(e);
  }
  std::vector<char*> envp;
  for (std::string& e : inherited) envp.push_back(e.data());
  envp.push_back(nullptr);
  const uid_t uid = options_.uid;
  pid_ = ::fork();
  if (pid_ == 0) {
    // The group is changed first, since the process may no longer do so once it has given up its
    // user id. _exit leaves without running the parent's exit handlers in the forked copy; 126
    // means the account switch failed and 127 that the exec did.
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    *why = "fork failed";
    return false;
  }
  // Channel needs this id even after pid_ has been set to -1.
  startedPid_ = pid_;
  const bool up = win32::testing::WaitFor(
      [&] {
        int status = 0;
        // A child that ends early also stops the wait, so the 30 seconds are not spent on a dead
        // process. The test after the wait tells this from success by pid_ being -1. Death by a
        // signal is recorded as 128 plus its number, for example 143 for SIGTERM (15).
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          pid_ = -1;
          return true;
        }
        if (Log().find(ready) == std::string::npos) return false;
        return !channel || Send(NorvUI::DriverCommand::kList, {}).sent == 0;
      },
      30000);
  if (!up || pid_ < 0) {
    *why =
        "the dialog did not come up (exit " + std::to_string(exitCode_) + "); its log:\n" + Log();
    return false;
  }
  return true;
}

// Takes over only the conversation, not the process: startedPid_ selects the channel, while pid_
// stays -1 so that Wait and Stop return at once.
bool DialogDriver::Attach(pid_t pid, std::string* why) {
  ::setenv("TOLM_SESSION_ID", std::to_string(options_.session).c_str(), 1);
  pid_ = -1;
  startedPid_ = pid;
  if (win32::testing::WaitFor([&] { return Send(NorvUI::DriverCommand::kList, {}).sent == 0; },
                              30000))
    return true;
  *why = "the dialog of process " + std::to_string(pid) + " does not answer on " + Channel();
  return false;
}

int DialogDriver::Wait(int timeoutMs) {
  if (pid_ <= 0) return exitCode_;
  exitCode_ = win32::testing::WaitChild(pid_, timeoutMs);
  // The child is forgotten after one wait, so later calls return the stored code and do not wait
  // on or signal that process id again.
  pid_ = -1;
  return exitCode_;
}

int DialogDriver::Stop() {
  if (pid_ <= 0) return exitCode_;
  ::kill(pid_, SIGTERM);
  return Wait();
}

std::string DialogDriver::Channel() const {
  return NorvUI::DriverChannel(startedPid_, options_.templateId);
}

// Two results come back: sent is the outcome of the transport, and code is the dialog's own
// answer, filled in only when sent is 0.
DriverAnswer DialogDriver::Send(NorvUI::DriverCommand command, const QByteArray& payload) const {
  DriverAnswer answer;
  HANDLE reply = nullptr;
  BexloCreateMessage(&reply);
  BexloSendOptions options{sizeof(BexloSendOptions), 20000, nullptr, nullptr, nullptr, 0};
  answer.sent =
      BexloSend(Channel().c_str(), BEXLO_SCOPE_USER_SESSION, static_cast<unsigned>(command),
                payload.constData(), static_cast<size_t>(payload.size()), reply, &options);
  if (answer.sent == 0) {
    answer.code = BexloMessageGetReturnCode(reply);
    size_t length = 0;
    const void* bytes = BexloMessageGetResponse(reply, &length);
    // Copies the bytes, because they belong to the reply message that is deleted below.
    answer.response = QByteArray(static_cast<const char*>(bytes), static_cast<int>(length));
  }
  BexloDeleteMessage(reply);
  return answer;
}

DriverAnswer DialogDriver::Send(const NorvUI::DriverRequest& request) const {
  return Send(request.command, Payload(request));
}

// A failed request gives an empty object, the same as a response that is not a JSON object.
QJsonObject DialogDriver::List() const {
  const DriverAnswer answer = Send(NorvUI::DriverCommand::kList, {});
  if (answer.sent != 0 || answer.code != 0) return {};
  return QJsonDocument::fromJson(answer.response).object();
}

// Fetches a new list on each call, so the result shows the control's state at that moment. An
// unknown id gives an empty object.
QJsonObject DialogDriver::Control(int id) const {
  for (const QJsonValue& control : List().value(QStringLiteral("controls")).toArray()) {
    if (control.toObject().value(QStringLiteral("id")).toInt() == id) return control.toObject();
  }
  return {};
}

namespace {
// Folds both results into one number: a transport error of 3 becomes 103, while the dialog's code
// passes through unchanged.
int CodeOf(const DriverAnswer& answer) {
  return answer.sent != 0 ? 100 + answer.sent : answer.code;
}
}  // namespace

int DialogDriver::Click(int id) const {
  return CodeOf(Send({NorvUI::DriverCommand::kClick, id, {}, {}}));
}

int DialogDriver::Type(int id, const std::string& text) const {
  return CodeOf(Send({NorvUI::DriverCommand::kType, id, text, {}}));
}

int DialogDriver::Key(const std::string& key, int id) const {
  return CodeOf(Send({NorvUI::DriverCommand::kKey, id, {}, key}));
}

int DialogDriver::Hover(int id) const {
  return CodeOf(Send({NorvUI::DriverCommand::kHover, id, {}, {}}));
}

int DialogDriver::Leave(int id) const {
  return CodeOf(Send({NorvUI::DriverCommand::kLeave, id, {}, {}}));
}

int DialogDriver::Close() const { return CodeOf(Send({NorvUI::DriverCommand::kClose, 0, {}, {}})); }

// Returns a null image when the request fails or the response does not decode as PNG; callers
// check isNull.
QImage DialogDriver::Grab(int id) const {
  const DriverAnswer answer = Send({NorvUI::DriverCommand::kGrab, id, {}, {}});
  QImage image;
  if (answer.sent == 0 && answer.code == 0) image.loadFromData(answer.response, "PNG");
  return image;
}

bool DialogDriver::MatchesReference(const std::string& reference, std::string* why, int id) const {
  QImage actual = Grab(id);
  if (actual.isNull()) {
    *why = "the grab failed";
    return false;
  }
  const std::string path = std::string(NORVUI_SOURCE_TOP) + "/" + reference;
  const char* update = std::getenv("TOLM_UPDATE_SCREENSHOTS");
  // In this mode the grab becomes the reference and the call succeeds without comparing anything.
  if (update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (!actual.save(QString::fromStdString(path), "PNG")) {
      *why = "cannot write " + path;
      return false;
    }
    return true;
  }
  QImage expected;
  if (!expected.load(QString::fromStdString(path), "PNG")) {
    *why = "no reference " + path + " (TOLM_UPDATE_SCREENSHOTS=1 writes it)";
    return false;
  }
  QImage diff;
  // Font rasterisation may differ in a few edge pixels between platforms and library builds;
  // a changed word or state changes far more. On a display the window's look settles after it
  // is shown (its activation draws the focused control's frame, later on a loaded machine), so
  // the grab is taken again until it matches or the window has had ten seconds to settle.
  const auto settled =
      std::chrono::steady_clock::now() + std::chrono::seconds(options_.onDisplay ? 10 : 0);
  while (!wendlo_test::ImagesMatch(actual, expected, 32, 24, &diff)) {
    if (std::chrono::steady_clock::now() >= settled) {
      const std::filesystem::path kept = std::filesystem::current_path() / "screenshot-failures";
      std::filesystem::create_directories(kept);
      // baseName stops at the first dot and drops the directory: "shots/main.de.png" gives "main".
      // References that share this stem overwrite each other's failure images.
      const std::string stem =
          QFileInfo(QString::fromStdString(reference)).baseName().toStdString();
      const std::string actualPath = (kept / (stem + ".actual.png")).string();
      const std::string diffPath = (kept / (stem + ".diff.png")).string();
      actual.save(QString::fromStdString(actualPath), "PNG");
      if (!diff.isNull()) diff.save(QString::fromStdString(diffPath), "PNG");
      *why = "the grab differs from " + path + ": " + actualPath + ", " + diffPath;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QImage again = Grab(id);
    if (again.isNull()) {
      *why = "the grab failed";
      return false;
    }
    actual = std::move(again);
    // Clears the previous difference so that a saved diff belongs to the latest grab.
    diff = QImage();
  }
  return true;
}

// Reads the entire log on each call; a readLog function in the options takes the place of the
// file.
std::string DialogDriver::Log() const {
  return options_.readLog ? options_.readLog() : ReadWhole(logPath_);
}

// Searches the log from its beginning, so text written before the call satisfies it at once.
bool DialogDriver::WaitForLog(const std::string& text, int timeoutMs) const {
  return win32::testing::WaitFor([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
}

}  // namespace norvui_test
