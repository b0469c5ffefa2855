// The flyer objects of this process and their showing: one record per active user session.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "flyer_store.h"
#include "marrick/norv_flyer_api.h"
#include "win32/identity.h"
#include "win32/utf.h"
#include "win32/wts.h"

// The handle given to callers is this object's address. The record serves as a template: ShowFlyer
// copies it for each target session and fills in the id, session, user and times there, so the
// same flyer can be shown again.
struct NorvFlyer {
  marrick::FlyerRecord record;
};

namespace {

constexpr size_t kMaxTrackingId = 128;
constexpr size_t kMaxLinkBytes = 8192;

// The handles that are open now. CreateFlyer adds to the set, CloseFlyer removes from it, and the
// other calls look a handle up before they use it.
struct Flyers {
  std::mutex mutex;  // guards open
  std::set<NorvFlyer*> open;
};

Flyers& GetFlyers() {
  static auto* flyers = new Flyers;  // never destroyed: flyers may be closed at exit
  return *flyers;
}

// Compares the address without reading through it, so a null or closed handle can be asked about.
// The lock ends with this call; afterwards the flyer stays valid only because one thread at a time
// uses it.
bool IsOpen(NorvFlyer* flyer) {
  auto& f = GetFlyers();
  std::lock_guard<std::mutex> lock(f.mutex);
  return f.open.count(flyer) != 0;
}

// Counts UTF-16 units without the ending zero: 4096 pass and 4097 do not. An empty text passes.
// The UTF-8 result may take more bytes than that count.
bool Text(const char16_t* text, std::string* out) {
  if (text == nullptr) return false;
  size_t length = std::char_traits<char16_t>::length(text);
  if (length > NORV_FLYER_MAX_TEXT) return false;
  *out = win32::Utf16ToUtf8(std::u16string_view(text, length));
  return true;
}

// Accepts just the open-link kind with a link of 1 to 8192 bytes, and writes to `out` only when
// the action is accepted.
bool ActionOf(const NorvFlyerAction* action, marrick::Action* out) {
  if (action == nullptr || action->kind != NORV_FLYER_ACTION_OPEN_LINK || action->link == nullptr)
    return false;
  size_t length = std::strlen(action->link);
  if (length == 0 || length > kMaxLinkBytes) return false;
  *out = marrick::Action{action->kind, std::string(action->link, length)};
  return true;
}

// Gives an id such as "7.1700000000.123456789.4321.1" for session 7. The process id and the
// counter keep ids apart when two clock readings are equal. The id becomes a file name, so it must
// stay within the letters, digits, dots and 64 characters that the store's ValidId accepts.
std::string NewId(uint32_t session) {
  static std::atomic<uint64_t> counter{0};
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::to_string(session) + "." + std::to_string(ts.tv_sec) + "." +
         std::to_string(ts.tv_nsec) + "." + std::to_string(::getpid()) + "." +
         std::to_string(++counter);
}

}  // namespace

void NorvFlyerApiDelayLoadInitialize(void) {}

int NorvFlyer_CreateFlyer(int type, const char16_t* title, const char16_t* text, int icon,
                          NorvFlyerHandle* flyer) {
  // The out-handle is set to null before the texts are checked, so a failed call leaves no stale
  // handle behind.
  if (flyer == nullptr) return NORV_FLYER_INVALID_PARAMETER;
  *flyer = nullptr;
  auto made = std::make_unique<NorvFlyer>();
  if (!Text(title, &made->record.title) || !Text(text, &made->record.text))
    return NORV_FLYER_INVALID_PARAMETER;
  made->record.type = type;
  made->record.icon = icon;
  auto& f = GetFlyers();
  std::lock_guard<std::mutex> lock(f.mutex);
  *flyer = made.get();
  // Ownership passes from the unique_ptr to the set here; until then an early return frees the
  // object.
  f.open.insert(made.release());
  return NORV_FLYER_OK;
}

int NorvFlyer_AddButton(NorvFlyerHandle flyer, const char16_t* text, const NorvFlyerAction* action,
                        int flags) {
  if (!IsOpen(flyer)) return NORV_FLYER_INVALID_HANDLE;
  marrick::Button button;
  // The button is built in a local, so a refused text or action leaves the flyer unchanged.
  if (flyer->record.buttons.size() >= NORV_FLYER_MAX_BUTTONS || !Text(text, &button.text) ||
      !ActionOf(action, &button.action))
    return NORV_FLYER_INVALID_PARAMETER;
  button.flags = flags;
  flyer->record.buttons.push_back(std::move(button));
  return NORV_FLYER_OK;
}

int NorvFlyer_SetAction(NorvFlyerHandle flyer, const NorvFlyerAction* action) {
  if (!IsOpen(flyer)) return NORV_FLYER_INVALID_HANDLE;
  marrick::Action copy;
  if (!ActionOf(action, &copy)) return NORV_FLYER_INVALID_PARAMETER;
  flyer->record.action = copy;
  return NORV_FLYER_OK;
}

int NorvFlyer_SetTrackingId(NorvFlyerHandle flyer, const char* trackingId) {
  if (!IsOpen(flyer)) return NORV_FLYER_INVALID_HANDLE;
  if (trackingId == nullptr || std::strlen(trackingId) > kMaxTrackingId)
    return NORV_FLYER_INVALID_PARAMETER;
  // Printable ASCII only, 0x20 to 0x7E. The cast keeps bytes from 0x80 up from turning negative
  // where char is signed. An empty id passes.
  for (const char* c = trackingId; *c != 0; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) > 0x7E)
      return NORV_FLYER_INVALID_PARAMETER;
  }
  flyer->record.trackingId = trackingId;
  return NORV_FLYER_OK;
}

int NorvFlyer_ShowFlyer(NorvFlyerHandle flyer, int session, int seconds) {
  if (!IsOpen(flyer)) return NORV_FLYER_INVALID_HANDLE;
  if (seconds < 0 || session < -1) return NORV_FLYER_INVALID_PARAMETER;
  // The store writes only as root, so the effective user must be root itself. The arguments were
  // checked before this, so a bad one is reported to any account.
  if (!win32::identity::IsAdministratorUid(::geteuid()) || ::geteuid() != 0)
    return NORV_FLYER_ACCESS_DENIED;
  // The sessions a user is logged on to and active in.
  std::vector<win32::wts::Session> targets;
  for (const auto& s : win32::wts::ReadSessions()) {
    // The user id is read through *s.uid further down, so sessions without one must be dropped
    // here.
    if (s.id == 0 || !s.uid || s.state != WTSActive) continue;
    if (session == -1 || static_cast<DWORD>(session) == s.id) targets.push_back(s);
  }
  if (targets.empty()) return NORV_FLYER_NO_USER_SESSION;
  // One clock reading serves the whole call, so the records of several sessions carry the same
  // times.
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  for (const auto& s : targets) {
    marrick::FlyerRecord record = flyer->record;
    record.id = NewId(s.id);
    record.session = s.id;
    record.user = win32::Utf16ToUtf8(win32::identity::SidStringForUid(*s.uid));
    record.seconds = seconds;
    record.shownAt = ts.tv_sec;
    record.changedAt = ts.tv_sec;
    DWORD rc = marrick::WriteRecord(record);
    // The first failure ends the loop; records already written for earlier sessions stay.
    if (rc != ERROR_SUCCESS)
      return rc == ERROR_ACCESS_DENIED ? NORV_FLYER_ACCESS_DENIED : NORV_FLYER_WRITE_FAULT;
  }
  return NORV_FLYER_OK;
}

// The lookup, the delete and the erase share one lock, so when two threads close the same handle,
// one succeeds and the other gets the invalid-handle result.
int NorvFlyer_CloseFlyer(NorvFlyerHandle flyer) {
  auto& f = GetFlyers();
  std::lock_guard<std::mutex> lock(f.mutex);
  auto it = f.open.find(flyer);
  if (it == f.open.end()) return NORV_FLYER_INVALID_HANDLE;
  delete *it;
  f.open.erase(it);
  return NORV_FLYER_OK;
}
