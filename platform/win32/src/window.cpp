// Window classes, the window table, per-thread message queues and the broadcast listener.
// A window handle is a small number from the table (never a pointer), so a stale or made-up
// handle is refused with ERROR_INVALID_WINDOW_HANDLE.
#include "win32/window.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/no_follow.h"
#include "win32/thread.h"
#include "win32/wts.h"

namespace {

constexpr size_t kMaxQueuedMessages = 4096;
constexpr size_t kMaxWindows = 4096;
constexpr size_t kMaxClasses = 1024;
constexpr uintptr_t kFirstWindow = 0x10010;

struct WindowClass {
  WNDCLASSEXW info;
  std::u16string name;
  int windows = 0;
};

struct Window {
  std::shared_ptr<WindowClass> windowClass;
  DWORD threadId = 0;
  LONG_PTR userData = 0;
};

struct MessageQueue {
  std::deque<MSG> messages;
  bool quit = false;
  int quitCode = 0;
  std::condition_variable changed;
};

// Lives for the whole process (never destroyed), so the listener thread may use it during exit.
struct WindowState {
  std::mutex mutex;
  std::map<std::u16string, std::shared_ptr<WindowClass>> classes;
  std::map<uintptr_t, Window> windows;
  uintptr_t nextWindow = kFirstWindow;
  std::map<DWORD, std::shared_ptr<MessageQueue>> queues;
  // The broadcast listener: its abstract socket name and the marker files that announce it.
  std::string listenerName;
  int listenerSocket = -1;
  std::set<std::string> markers;
};

WindowState& WindowTable() {
  static WindowState* state = new WindowState;
  return *state;
}

std::u16string ClassKey(LPCWSTR name) {
  std::u16string key;
  for (; *name; ++name)
    key.push_back(*name < 128 ? static_cast<char16_t>(std::tolower(*name)) : *name);
  return key;
}

std::shared_ptr<MessageQueue> QueueOf(DWORD threadId, bool create) {
  auto& s = WindowTable();
  auto it = s.queues.find(threadId);
  if (it != s.queues.end()) return it->second;
  if (!create) return nullptr;
  auto queue = std::make_shared<MessageQueue>();
  s.queues[threadId] = queue;
  return queue;
}

bool Enqueue(MessageQueue& queue, const MSG& msg) {
  if (queue.messages.size() >= kMaxQueuedMessages) return false;
  queue.messages.push_back(msg);
  queue.changed.notify_all();
  return true;
}

uintptr_t Id(HWND window) { return reinterpret_cast<uintptr_t>(window); }

Window* FindWindowLocked(HWND window) {
  auto it = WindowTable().windows.find(Id(window));
  return it == WindowTable().windows.end() ? nullptr : &it->second;
}

WNDPROC ProcOf(HWND window) {
  std::lock_guard lock(WindowTable().mutex);
  Window* w = FindWindowLocked(window);
  return w ? w->windowClass->info.lpfnWndProc : nullptr;
}

// A broadcast record: what to deliver, and its parameters.
struct Broadcast {
  uint32_t kind;  // 1 end of session, 2 power event
  uint32_t wParam;
  int64_t lParam;
};

// Called with the state locked.
void PostToAllWindowsLocked(UINT message, WPARAM wParam, LPARAM lParam) {
  for (auto& [id, window] : WindowTable().windows) {
    auto queue = QueueOf(window.threadId, true);
    Enqueue(*queue, MSG{reinterpret_cast<HWND>(id), message, wParam, lParam, 0, {0, 0}});
  }
}

// The end of the session, as a logoff tells it to every window. Called with the state locked.
void PostEndOfSessionLocked() {
  PostToAllWindowsLocked(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
  PostToAllWindowsLocked(WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
}

void PostToAllWindows(UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard lock(WindowTable().mutex);
  PostToAllWindowsLocked(message, wParam, lParam);
}

// A broadcast counts only from an administrator (the session tool and the service manager run as
// root) or from this process's own account; the kernel attaches the sender's credentials.
bool SenderMayBroadcast(const msghdr& header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
    ucred credentials{};
    std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
    return credentials.uid == ::geteuid() || win32::identity::IsAdministratorUid(credentials.uid);
  }
  return false;
}

void ListenLoop(int fd) {
  for (;;) {
    Broadcast record{};
    iovec io{&record, sizeof(record)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(fd, &header, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;
    if (got != static_cast<ssize_t>(sizeof(record))) continue;
    if (!SenderMayBroadcast(header)) continue;
    if (record.kind == 1) {
      std::lock_guard lock(WindowTable().mutex);
      PostEndOfSessionLocked();
    } else if (record.kind == 2) {
      PostToAllWindows(WM_POWERBROADCAST, record.wParam, static_cast<LPARAM>(record.lParam));
    }
  }
}

sockaddr_un AbstractAddress(const std::string& name, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, name.data(), n);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return address;
}

std::filesystem::path SessionFolder(DWORD sessionId) {
  return std::filesystem::path("objects") / "windows" / std::to_string(sessionId);
}

// Session 0's markers are written by administrators only (its programs are services); in a user
// session every account's programs announce themselves, so its folder is shared, with the sticky
// bit. Both are root's, made by root (the machine check makes those of sessions 0 and 1).
mode_t SessionFolderMode(DWORD sessionId) { return sessionId == 0 ? 0755 : 01777; }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes this process's marker into the session's folder: a fresh file (whatever held the name is
// removed first, and a link there is never followed).
bool WriteMarker(DWORD sessionId, const std::string& markerName, const std::string& listener) {
  Fd folder(
      win32::machine::OpenOwnedFolder(SessionFolder(sessionId), SessionFolderMode(sessionId)));
  if (folder.get() < 0) return false;
  ::unlinkat(folder.get(), markerName.c_str(), 0);
  Fd marker(win32::nofollow::OpenEntry(folder.get(), markerName.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0644));
  if (marker.get() < 0) return false;
  return ::write(marker.get(), listener.data(), listener.size()) ==
         static_cast<ssize_t>(listener.size());
}

// The listener name a marker holds: read only from a regular file, without following a link or
// waiting on a FIFO, and no more than a name's length.
std::string ReadMarker(int folder, const char* name) {
  Fd fd(win32::nofollow::OpenEntry(folder, name, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  char text[128];
  ssize_t n = ::pread(fd.get(), text, sizeof text, 0);
  if (n <= 0) return {};
  std::string listener(text, static_cast<size_t>(n));
  listener = listener.substr(0, listener.find('\n'));
  return listener;
}

// The names in an open folder (at most `limit`); the folder stays open.
std::vector<std::string> FolderEntries(int folder, size_t limit) {
  std::vector<std::string> names;
  int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  while (dirent* entry = ::readdir(dir)) {
    if (names.size() >= limit) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// The record of a session's ended logon: a regular file of root's or this account's (another
// account cannot end this process's session by planting one in the shared folder).
constexpr char kEndedRecord[] = "logon-ended";

bool SessionEndRecorded(DWORD sessionId) {
  Fd folder(
      win32::machine::OpenOwnedFolder(SessionFolder(sessionId), SessionFolderMode(sessionId)));
  if (folder.get() < 0) return false;
  Fd record(win32::nofollow::OpenEntry(folder.get(), kEndedRecord, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  return record.get() >= 0 && ::fstat(record.get(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_uid == 0 || st.st_uid == ::geteuid());
}

// Whether another account is logged on to the session: this process's logon of it has ended,
// also when that account's logon came before this process announced a window and took the record
// of the end away. Root's processes may serve any session.
bool SessionOfAnotherAccount(DWORD sessionId) {
  const uid_t me = ::geteuid();
  if (me == 0) return false;
  auto session = win32::wts::FindSession(sessionId);
  return session && session->uid && *session->uid != me;
}

// Called with the state locked: starts the listener once per process and announces it in the
// current machine root and session (again when the root changes, as between tests).
void EnsureListenerLocked() {
  auto& s = WindowTable();
  if (s.listenerSocket < 0) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    std::random_device random;
    char name[96];
    std::snprintf(name, sizeof(name), "tolm-windows-%d-%08x%08x", static_cast<int>(::getpid()),
                  random(), random());
    socklen_t length = 0;
    sockaddr_un address = AbstractAddress(name, &length);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      ::close(fd);
      return;
    }
    s.listenerSocket = fd;
    s.listenerName = name;
    std::thread(ListenLoop, fd).detach();
  }
  DWORD session = win32::machine::CurrentSessionId();
  std::string markerName = std::to_string(::getpid());
  std::string key = (win32::machine::Root() / SessionFolder(session) / markerName).string();
  if (s.markers.count(key)) return;
  if (!WriteMarker(session, markerName, s.listenerName)) return;
  s.markers.insert(key);
  // The marker is written before the end is looked for, and a logoff records the end before it
  // broadcasts: a process whose marker the broadcast missed finds the record here.
  if (session != 0 && (SessionEndRecorded(session) || SessionOfAnotherAccount(session)))
    PostEndOfSessionLocked();
}

int SendToFolder(DWORD sessionId, const Broadcast& record) {
  int reached = 0;
  Fd folder(
      win32::machine::OpenOwnedFolder(SessionFolder(sessionId), SessionFolderMode(sessionId)));
  if (folder.get() < 0) return 0;
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return 0;
  for (const auto& entry : FolderEntries(folder.get(), 4096)) {
    std::string name = ReadMarker(folder.get(), entry.c_str());
    if (name.rfind("tolm-windows-", 0) != 0) continue;
    socklen_t length = 0;
    sockaddr_un address = AbstractAddress(name, &length);
    if (::sendto(fd.get(), &record, sizeof(record), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&address),
                 length) == static_cast<ssize_t>(sizeof(record))) {
      ++reached;
    } else if (errno == ECONNREFUSED) {
      ::unlinkat(folder.get(), entry.c_str(), 0);  // the process has ended
    }
  }
  return reached;
}

bool Matches(const MSG& msg, HWND window, UINT low, UINT high) {
  if (msg.message == WM_QUIT) return true;
  if (window && msg.hwnd != window) return false;
  if (low == 0 && high == 0) return true;
  return msg.message >= low && msg.message <= high;
}

// Takes the first matching message; with wait, blocks until there is one.
int Take(MSG* msg, HWND window, UINT low, UINT high, bool remove, bool wait) {
  auto& s = WindowTable();
  std::unique_lock lock(s.mutex);
  if (window && !FindWindowLocked(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  auto queue = QueueOf(GetCurrentThreadId(), true);
  for (;;) {
    for (auto it = queue->messages.begin(); it != queue->messages.end(); ++it) {
      if (!Matches(*it, window, low, high)) continue;
      *msg = *it;
      if (remove) queue->messages.erase(it);
      return 1;
    }
    if (queue->quit) {
      *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0, 0, {0, 0}};
      if (remove) queue->quit = false;
      return 1;
    }
    if (!wait) return 0;
    queue->changed.wait(lock);
  }
}

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
  if (!windowClass || windowClass->cbSize != sizeof(WNDCLASSEXW) || !windowClass->lpfnWndProc ||
      !windowClass->lpszClassName || !*windowClass->lpszClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& s = WindowTable();
  std::lock_guard lock(s.mutex);
  std::u16string key = ClassKey(windowClass->lpszClassName);
  if (s.classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  if (s.classes.size() >= kMaxClasses) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return 0;
  }
  auto entry = std::make_shared<WindowClass>();
  entry->info = *windowClass;
  entry->name = windowClass->lpszClassName;
  entry->info.lpszClassName = entry->name.c_str();
  entry->info.lpszMenuName = nullptr;
  s.classes[key] = entry;
  static ATOM nextAtom = 0xC000;
  return nextAtom == 0xFFFF ? nextAtom : nextAtom++;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
  if (!className) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  auto& s = WindowTable();
  std::lock_guard lock(s.mutex);
  auto it = s.classes.find(ClassKey(className));
  if (it == s.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (it->second->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  s.classes.erase(it);
  return TRUE;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
  if (parent || (style & WS_CHILD)) {
    SetLastError(ERROR_TLW_WITH_WSCHILD);
    return nullptr;
  }
  if (!className) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  HWND window = nullptr;
  WNDPROC proc = nullptr;
  {
    auto& s = WindowTable();
    std::lock_guard lock(s.mutex);
    auto it = s.classes.find(ClassKey(className));
    if (it == s.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    if (s.windows.size() >= kMaxWindows) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return nullptr;
    }
    while (s.windows.count(s.nextWindow)) s.nextWindow += 2;
    uintptr_t id = s.nextWindow;
    s.nextWindow += 2;
    s.windows[id] = Window{it->second, GetCurrentThreadId(), 0};
    it->second->windows++;
    QueueOf(GetCurrentThreadId(), true);
    EnsureListenerLocked();
    window = reinterpret_cast<HWND>(id);
    proc = it->second->info.lpfnWndProc;
  }
  CREATESTRUCTW create{
      param,      instance,  menu,   parent, height, width, y, x, static_cast<LONG>(style),
      windowName, className, exStyle};
  LPARAM createParam = reinterpret_cast<LPARAM>(&create);
  if (!proc(window, WM_NCCREATE, 0, createParam) || proc(window, WM_CREATE, 0, createParam) == -1) {
    DestroyWindow(window);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return window;
}

BOOL DestroyWindow(HWND window) {
  WNDPROC proc = ProcOf(window);
  if (!proc) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  proc(window, WM_DESTROY, 0, 0);
  proc(window, WM_NCDESTROY, 0, 0);
  auto& s = WindowTable();
  std::lock_guard lock(s.mutex);
  auto it = s.windows.find(Id(window));
  if (it == s.windows.end()) return TRUE;  // destroyed again from its own procedure
  it->second.windowClass->windows--;
  DWORD owner = it->second.threadId;
  s.windows.erase(it);
  // Messages still queued for the window are dropped with it.
  if (auto queue = QueueOf(owner, false)) {
    std::erase_if(queue->messages, [window](const MSG& m) { return m.hwnd == window; });
  }
  return TRUE;
}

BOOL IsWindow(HWND window) {
  std::lock_guard lock(WindowTable().mutex);
  return FindWindowLocked(window) ? TRUE : FALSE;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  std::lock_guard lock(WindowTable().mutex);
  Window* w = FindWindowLocked(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (index != GWLP_USERDATA) {
    SetLastError(ERROR_INVALID_INDEX_VALUE);
    return 0;
  }
  LONG_PTR previous = w->userData;
  w->userData = value;
  SetLastError(ERROR_SUCCESS);
  return previous;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  std::lock_guard lock(WindowTable().mutex);
  Window* w = FindWindowLocked(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (index != GWLP_USERDATA) {
    SetLastError(ERROR_INVALID_INDEX_VALUE);
    return 0;
  }
  return w->userData;
}

BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  int got = Take(msg, window, filterMin, filterMax, true, true);
  if (got < 0) return -1;
  return msg->message == WM_QUIT ? 0 : 1;
}

BOOL PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Take(msg, window, filterMin, filterMax, (removeMessage & PM_REMOVE) != 0, false) > 0
             ? TRUE
             : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }  // no keyboard input here

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  WNDPROC proc = ProcOf(msg->hwnd);
  if (!proc) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL IsDialogMessageW(HWND, MSG*) { return FALSE; }  // no dialogs here

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto& s = WindowTable();
  std::lock_guard lock(s.mutex);
  DWORD owner = 0;
  if (window) {
    Window* w = FindWindowLocked(window);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    owner = w->threadId;
  } else {
    owner = GetCurrentThreadId();
  }
  if (!Enqueue(*QueueOf(owner, true), MSG{window, message, wParam, lParam, 0, {0, 0}})) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  return TRUE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  auto& s = WindowTable();
  std::lock_guard lock(s.mutex);
  auto queue = QueueOf(threadId, false);
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  if (!Enqueue(*queue, MSG{nullptr, message, wParam, lParam, 0, {0, 0}})) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  return TRUE;
}

void PostQuitMessage(int exitCode) {
  auto& s = WindowTable();
  std::lock_guard lock(s.mutex);
  auto queue = QueueOf(GetCurrentThreadId(), true);
  queue->quit = true;
  queue->quitCode = exitCode;
  queue->changed.notify_all();
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_POWERBROADCAST:
      return TRUE;
    default:
      return 0;
  }
}

namespace win32::window {

bool PrepareSessionFolder(DWORD sessionId) {
  if (::geteuid() != 0) return false;
  Fd folder(
      win32::machine::OpenOwnedFolder(SessionFolder(sessionId), SessionFolderMode(sessionId)));
  return folder.get() >= 0;
}

int BroadcastEndSession(DWORD sessionId) { return SendToFolder(sessionId, Broadcast{1, 0, 0}); }

bool MarkSessionEnded(DWORD sessionId, bool ended) {
  if (::geteuid() != 0 || sessionId == 0) return false;
  Fd folder(
      win32::machine::OpenOwnedFolder(SessionFolder(sessionId), SessionFolderMode(sessionId)));
  if (folder.get() < 0) return false;
  // Whatever held the name goes first; the record is made fresh, never through a link.
  if (::unlinkat(folder.get(), kEndedRecord, 0) != 0 && errno != ENOENT) return false;
  if (!ended) return true;
  Fd record(win32::nofollow::OpenEntry(folder.get(), kEndedRecord,
                                       O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0644));
  return record.get() >= 0;
}

int BroadcastPowerEvent(DWORD pbtEvent, LPARAM data) {
  Fd all(win32::machine::OpenOwnedFolder(std::filesystem::path("objects") / "windows", 0755));
  if (all.get() < 0) return 0;
  int reached = 0;
  for (const auto& entry : FolderEntries(all.get(), 4096)) {
    char* end = nullptr;
    unsigned long session = std::strtoul(entry.c_str(), &end, 10);
    if (entry.empty() || *end != 0 || session > 0xFFFFFFFFul || std::to_string(session) != entry)
      continue;
    reached += SendToFolder(static_cast<DWORD>(session),
                            Broadcast{2, pbtEvent, static_cast<int64_t>(data)});
  }
  return reached;
}

}  // namespace win32::window
