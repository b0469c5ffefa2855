/*
 * Runs the framework as a child process for tests, talks to it over its control channel and
 * compares its widgets with reference images. Start writes the configuration, prepares arguments
 * and environment, forks, and waits until the log reports that the framework runs; Send needs such
 * a running process, and Stop ends it. The process id is the shared state: it is positive while
 * there is a child to be reaped and is set to -1 once that has happened. MatchesReference builds
 * on Send to fetch an image and on ImagesMatch to judge it.
 */
#include "framework_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "bexlo/bexlo.h"
#include "win32/machine.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace wendlo_test {

namespace {

// A file that cannot be opened reads as an empty string, which lets Log be called before the child
// has written anything.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

FrameworkProcess::FrameworkProcess(const std::string& name, FrameworkOptions options)
    : name_(name), options_(std::move(options)) {
  const std::filesystem::path root = win32::machine::Root();
  logPath_ = (root / (name_ + ".log")).string();
  configPath_ = (root / (name_ + ".conf")).string();
}

FrameworkProcess::~FrameworkProcess() {
  // Also ends a child that Start gave up on after its timeout, as its id is still held then.
  if (pid_ > 0) Stop();
}

bool FrameworkProcess::Start(std::string* why) {
  if (!options_.machineConfiguration) {
    // Truncated, so nothing from an earlier run under the same name remains.
    std::ofstream config(configPath_, std::ios::trunc);
    for (const auto& [library, iid] : options_.plugins) {
      config << "plugin=" << library << " " << iid << "\n";
    }
    for (const auto& [library, iid] : options_.widgets) {
      config << "widgets=" << library << " " << iid << "\n";
    }
  }
  if (options_.uid != 0) {
    DWORD assigned = 0;
    win32::wts::Logon(options_.uid, options_.session, &assigned);
    // The account writes its own log.
    std::ofstream(logPath_, std::ios::app).close();
    // The file is created first and given away while this process still may do so; the child opens
    // it after it has changed to the account.
    if (::chown(logPath_.c_str(), options_.uid, options_.uid) != 0) {
      *why = "cannot give the log to the account";
      return false;
    }
  }
  ::setenv("TOLM_SESSION_ID", std::to_string(options_.session).c_str(), 1);
  // Everything the child needs is made before the fork.
  const std::string program = WENDLO_PROGRAM_PATH;
  // The strings in this vector and in env must stay unchanged once argv and envp point into them;
  // growing either vector later would leave those pointers dangling.
  std::vector<std::string> args = {program, "--log", logPath_};
  if (!options_.machineConfiguration) args.insert(args.end(), {"--config", configPath_});
  std::vector<std::string> env = {
      "TOLM_SESSION_ID=" + std::to_string(options_.session),
      std::string("QT_QPA_PLATFORM=") + (options_.onDisplay ? "xcb" : "offscreen"),
      "QT_FONT_DPI=96", "QT_SCALE_FACTOR=1", "QT_AUTO_SCREEN_SCALE_FACTOR=0"};
  if (options_.onDisplay && std::getenv("DISPLAY") != nullptr) {
    env.push_back(std::string("DISPLAY=") + std::getenv("DISPLAY"));
    // No desktop session stands behind the test display: no accessibility bridge or desktop
    // theme over the session bus.
    env.push_back("QT_ACCESSIBILITY=0");
    env.push_back("QT_QPA_PLATFORMTHEME=none");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    // The display's cookie, in a copy the account may read (xvfb-run's is root's alone).
    if (const char* auth = std::getenv("XAUTHORITY")) {
      // Named after this process object, so that several of them under one root do not overwrite
      // each other's copy.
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
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment too: putenv in the child could allocate, and the child of a process with
  // threads must not (a lock that another thread held at the fork stays taken there).
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool replaced = false;
    // Inherited entries whose name is set above are left out: with QT_SCALE_FACTOR=2 in the
    // caller's environment, the child still gets just the 1 from env.
    for (const std::string& extra : env) replaced = replaced || nameOf(extra) == nameOf(*entry);
    if (!replaced) envp.push_back(*entry);
  }
  for (std::string& extra : env) envp.push_back(extra.data());
  // execve finds the end of both arrays by their null pointer.
  envp.push_back(nullptr);
  // A plain local copy, so the child has no need to go through the object after the fork.
  const uid_t uid = options_.uid;
  pid_ = ::fork();
  if (pid_ == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // The account's number serves as both user and group. _exit leaves out the exit handlers and
    // buffered output that the child inherited from the test.
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    *why = "fork failed";
    return false;
  }
  const bool up = win32::testing::WaitFor(
      [this] {
        int status = 0;
        // The child ended before it was ready. This call has reaped it, so its id may be reused
        // and must not be signalled later. Returning true ends the wait at once, and the test of
        // pid_ below turns it into a failure.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return true;
        }
        return Log().find(" info running") != std::string::npos;
      },
      30000);
  // After a timeout pid_ is still positive and the child is left to Stop or the destructor.
  if (!up || pid_ < 0) {
    *why = "the framework did not start; its log:\n" + Log();
    return false;
  }
  return true;
}

int FrameworkProcess::Stop() {
  // More than a convenience: kill with -1 would signal every process the caller may signal, and
  // with 0 its own process group. A second Stop therefore also returns -1.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const int code = win32::testing::WaitChild(pid_, 30000);
  pid_ = -1;
  return code;
}

ControlAnswer FrameworkProcess::Send(wendlo::ControlCommand command,
                                     const QByteArray& payload) const {
  ControlAnswer answer;
  HANDLE reply = nullptr;
  BexloCreateMessage(&reply);
  BexloSendOptions options{sizeof(BexloSendOptions), 20000, nullptr, nullptr, nullptr, 0};
  answer.sent =
      BexloSend(wendlo::kControlChannel, BEXLO_SCOPE_USER_SESSION, static_cast<unsigned>(command),
                payload.constData(), static_cast<size_t>(payload.size()), reply, &options);
  // The code and response are filled in only when the sending itself succeeded, so callers have to
  // look at sent before the other two.
  if (answer.sent == 0) {
    answer.code = BexloMessageGetReturnCode(reply);
    size_t length = 0;
    const void* bytes = BexloMessageGetResponse(reply, &length);
    // Copies the bytes, since the reply they were obtained from is deleted before the answer is
    // returned.
    answer.response = QByteArray(static_cast<const char*>(bytes), static_cast<int>(length));
  }
  BexloDeleteMessage(reply);
  return answer;
}

ControlAnswer FrameworkProcess::Send(const wendlo::ControlRequest& request) const {
  return Send(request.command, wendlo::EncodeControlRequest(request));
}

// Reads the file anew on each call, which is what lets Start poll it for progress.
std::string FrameworkProcess::Log() const { return ReadWhole(logPath_); }

bool ImagesMatch(const QImage& actual, const QImage& expected, int channelTolerance,
                 int differingPixels, QImage* diff) {
  // Returns before touching diff, so a caller's null image stays null when the sizes differ.
  if (actual.size() != expected.size()) return false;
  // Both are brought to one format with unpremultiplied alpha, so that the channels compare alike
  // whatever format the images came in.
  const QImage a = actual.convertToFormat(QImage::Format_ARGB32);
  const QImage e = expected.convertToFormat(QImage::Format_ARGB32);
  if (diff != nullptr) {
    *diff = QImage(a.size(), QImage::Format_ARGB32);
    diff->fill(Qt::white);
  }
  int differing = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      const QRgb q = e.pixel(x, y);
      // The largest difference of any one channel, alpha included. With a tolerance of 32, reds of
      // 200 and 168 still match, while 200 and 167 differ by 33 and count as one differing pixel.
      const int d = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
      if (d > channelTolerance) {
        ++differing;
        if (diff != nullptr) diff->setPixel(x, y, qRgb(255, 0, 0));
      }
    }
  }
  // The limit itself is allowed: with 24, a count of 24 passes and 25 fails.
  return differing <= differingPixels;
}

bool FrameworkProcess::MatchesReference(const QString& objectName, const std::string& reference,
                                        std::string* why) const {
  wendlo::ControlRequest request;
  request.command = wendlo::ControlCommand::kGrab;
  request.object = objectName;
  const ControlAnswer answer = Send(request);
  // Two separate failures: the request did not get through, or the framework answered with an
  // error, whose response is then shown as text.
  if (answer.sent != 0 || answer.code != 0) {
    *why = "grab failed: " + std::to_string(answer.sent) + "/" + std::to_string(answer.code) + " " +
           answer.response.toStdString();
    return false;
  }
  QImage actual;
  if (!actual.loadFromData(answer.response, "PNG")) {
    *why = "the grab is no PNG";
    return false;
  }
  const std::string path = std::string(WENDLO_SOURCE_TOP) + "/" + reference;
  const char* update = std::getenv("TOLM_UPDATE_SCREENSHOTS");
  // In this mode the grab becomes the reference and the check passes without comparing anything.
  // Any value other than "1" leaves the comparison on.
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
  // a changed word changes far more.
  if (ImagesMatch(actual, expected, 32, 24, &diff)) return true;
  // Kept where the test ran (the build folder under ctest), since the test root goes at exit.
  const std::filesystem::path kept = std::filesystem::current_path() / "screenshot-failures";
  std::filesystem::create_directories(kept);
  // The name up to its first dot, without folders: "shots/login.png" gives "login.actual.png" and
  // "login.diff.png". References that share this name in different folders overwrite each other's
  // kept images.
  const std::string stem = QFileInfo(QString::fromStdString(reference)).baseName().toStdString();
  const std::string actualPath = (kept / (stem + ".actual.png")).string();
  const std::string diffPath = (kept / (stem + ".diff.png")).string();
  actual.save(QString::fromStdString(actualPath), "PNG");
  // Null when the sizes differed, as no pixels were compared then; the sizes in the message below
  // tell that case apart.
  if (!diff.isNull()) diff.save(QString::fromStdString(diffPath), "PNG");
  *why = "the grab differs from " + path + ": " + actualPath + ", " + diffPath + " (size " +
         std::to_string(actual.width()) + "x" + std::to_string(actual.height()) + " vs " +
         std::to_string(expected.width()) + "x" + std::to_string(expected.height()) + ")";
  return false;
}

}  // namespace wendlo_test
