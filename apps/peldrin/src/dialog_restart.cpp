/*
 * Runs the modal restart dialog from a template held in memory, whose controls OnInitDialog
 * attaches to the members and fills from the customization reader. The postpone setting and the
 * forced time must be set before Show, because OnInitDialog reads them to decide which controls
 * are enabled and whether a countdown runs. Relayout then closes the gaps that short or hidden
 * texts leave, and a timer keeps the time current through UpdateCountdown. The dialog ends through
 * OnCommand, which stores the chosen minutes before it closes with "later". A countdown that
 * reaches zero does not close it: the time just stays at 00:00:00.
 */
#include "dialog_restart.h"

#include <QWidget>
#include <cstdio>

#include "norv/logging/log.h"
#include "norv/string.h"
#include "restart_types.h"
#include "shell_open.h"
#include "win32/registry.h"

namespace {

using namespace NorvUI;

const std::u16string kSection = u"Localization\\RestartDialog";

// The key finds the entry's text, and the minutes travel with the entry as its data, so OnCommand
// needs no lookup by position.
struct PostponeChoice {
  const char16_t* key;
  int minutes;
};
// The first entry is preselected. Its 5 minutes agree with the initial value of postponeMinutes_.
constexpr PostponeChoice kChoices[] = {{u"RemindMeIn5Min", 5},
                                       {u"RemindMeIn15Min", 15},
                                       {u"RemindMeIn30Min", 30},
                                       {u"RemindMeIn60Min", 60},
                                       {u"RemindMeIn120Min", 120}};

constexpr int kImage = -1;
constexpr int kBanner = 1002;
constexpr int kMessage = 2001;
constexpr int kTimeLeft = 1003;
constexpr int kDetails = 1007;
constexpr int kLabel = 1005;
constexpr int kChoice = 1009;
// 1 and 2 are the values of Windows' IDOK and IDCANCEL, and also the results that OnCommand hands
// to EndDialog.
constexpr int kRestart = 1;
constexpr int kLater = 2;

// The software-update type opens its own installer's interface from the details link.
constexpr int kSoftwareUpdateIndex = 6;

}  // namespace

// Built on the first call and kept until the program ends, so Show can pass its address. Positions
// and sizes are in dialog units, not pixels. The texts are placeholders that OnInitDialog
// replaces, except for the details link, which it hides.
const Module& DialogRestart::Templates() {
  static const Module module({DialogTemplate{
      kTemplate,
      WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER,
      0,
      0,
      331,
      257,
      u"Restart",
      u"MS Shell Dlg",
      8,
      {
          {kImage, u"STATIC", WS_CHILD | WS_VISIBLE | SS_BLACKFRAME, 12, 12, 54, 48, u""},
          {kBanner, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_CENTERIMAGE | SS_ENDELLIPSIS,
           78, 12, 241, 48, u"Banner"},
          {kMessage, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_ENDELLIPSIS, 78, 60, 241, 78,
           u"Message"},
          {kTimeLeft, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP, 78, 150, 241, 18,
           u"Time"},
          {kDetails, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP | WS_TABSTOP, 78, 174,
           241, 18, u"Details"},
          {kLabel, u"STATIC", WS_CHILD | WS_VISIBLE | SS_RIGHT, 78, 198, 113, 18, u"Remind"},
          {kChoice, u"COMBOBOX", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST,
           198, 198, 120, 30, u""},
          {kRestart, u"BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_OWNERDRAW, 108,
           222, 102, 24, u"Restart"},
          {kLater, u"BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 216, 222, 102, 24,
           u"Later"},
      }}});
  return module;
}

// Keeps a reference to texts, so the reader must outlive the dialog.
DialogRestart::DialogRestart(int typeIndex, CustomizationTexts& texts, std::function<int64_t()> now)
    : typeIndex_(typeIndex), texts_(texts), now_(std::move(now)) {}

// The icon was loaded from a file without LR_SHARED, so the dialog owns it and has to free it.
DialogRestart::~DialogRestart() {
  if (icon_ != nullptr) DestroyIcon(icon_);
}

INT_PTR DialogRestart::Show() { return DoModal(&Templates(), kTemplate, nullptr); }

void DialogRestart::SetPostponeAllowed(bool allowed) { postponeAllowed_ = allowed; }

// The time is in seconds on the same clock as now_; 0 means that no restart is forced and no
// countdown is shown.
void DialogRestart::SetForceAt(int64_t time) { forceAt_ = time; }

LRESULT DialogRestart::HandleMessage(UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_TIMER) OnTimer(static_cast<UINT_PTR>(wparam));
  return 0;
}

void DialogRestart::OnTimer(UINT_PTR id) {
  if (id == kCountdownTimer) UpdateCountdown();
}

BOOL DialogRestart::OnInitDialog() {
  const bool countdown = forceAt_ != 0;
  if (countdown) countdownTemplate_ = texts_.GetText(kSection, u"TimeRemaining");
  icon_ = LoadImageW(nullptr, texts_.GetStyleConstant(u"TITLE_BAR_ICON"), IMAGE_ICON, 0, 0,
                     LR_LOADFROMFILE | LR_DEFAULTSIZE);
  // An icon that cannot be loaded is no error; the dialog then opens without setting one.
  if (icon_ != nullptr) {
    SendMessageW(GetHwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageW(GetHwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
  }
  const COLORREF main = ParseColor(texts_.GetStyleConstant(u"C2"));
  const COLORREF hover = ParseColor(texts_.GetStyleConstant(u"C7"));
  SetText(texts_.GetText(kSection, u"Title"));

  image_.Attach(GetItem(kImage));
  image_.SetImage(LoadImageFile(texts_.GetStyleConstant(ImageForIndex(typeIndex_))), false);

  bannerText_.Attach(GetItem(kBanner));
  bannerText_.SetFont(banner_.Get());
  bannerText_.SetText(texts_.GetText(kSection, u"Banner"));

  std::u16string message = texts_.GetText(kSection, MessageKeyForIndex(typeIndex_));
  if (countdown) message += u" " + texts_.GetText(kSection, u"TimeNotice");
  message_.Attach(GetItem(kMessage));
  message_.SetFont(body_.Get());
  message_.SetText(message);

  timeLeft_.Attach(GetItem(kTimeLeft));
  timeLeft_.SetFont(time_.Get());
  if (countdown) {
    // Called once directly so that the time is there before the first tick. The clock counts whole
    // seconds, and a tick every 250 ms shows a new one about a quarter of a second late at most.
    UpdateCountdown();
    SetTimer(GetHwnd(), kCountdownTimer, 250, nullptr);
  } else {
    timeLeft_.Show(SW_HIDE);
  }

  label_.Attach(GetItem(kLabel));
  label_.SetFont(body_.Get());
  label_.SetText(texts_.GetText(kSection, u"RemindMeIn"));

  choice_.Attach(GetItem(kChoice));
  choice_.SetFont(body_.Get());
  choice_.Enable(postponeAllowed_);
  for (size_t i = 0; i < std::size(kChoices); ++i)
    choice_.AddItem(texts_.GetText(kSection, kChoices[i].key), kChoices[i].minutes, i == 0);

  details_.Attach(GetItem(kDetails));
  details_.Show(SW_HIDE);

  restart_.Attach(GetItem(kRestart));
  restart_.SetFont(body_.Get());
  restart_.SetText(texts_.GetText(kSection, u"ButtonRestart"));
  restart_.SetColors(main, hover, RGB(255, 255, 255));

  later_.Attach(GetItem(kLater));
  later_.SetFont(body_.Get());
  later_.SetText(texts_.GetText(kSection, u"ButtonLater"));
  later_.SetColors(main, hover, RGB(255, 255, 255));
  later_.SetPrimary(false);
  later_.Enable(postponeAllowed_);
  if (QWidget* focus = GetItem(kLater)) focus->setFocus(Qt::OtherFocusReason);

  // Has to come after the message has its font and text, because it measures them.
  Relayout(countdown);

  // Flashes until the window comes to the foreground; the 0 timeout means the default blink rate.
  FLASHWINFO flash{sizeof(FLASHWINFO), GetHwnd(), FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
  FlashWindowEx(&flash);
  // FALSE keeps the dialog manager from setting the focus itself, which would undo the choice made
  // above.
  return FALSE;
}

// Fits the message to its text and moves what lies below by the difference d. If the message is
// 100 high and needs 40, d is 60 and a shown time line moves up by 60. A details link 20 high then
// makes d 80 for the other controls and the window. Without a countdown the height of the time
// line is added too. A text that needs more room makes d negative, so the controls move down and
// the window grows.
void DialogRestart::Relayout(bool countdownShown) {
  const SIZE old = message_.GetClientSize();
  const RECT needed = message_.MeasureText();
  const LONG newHeight = needed.bottom - needed.top;
  int d = static_cast<int>(old.cy - newHeight);
  message_.ResizeClient({old.cx, newHeight}, false);
  if (countdownShown) {
    timeLeft_.MoveBy(0, -d);
  } else {
    d += static_cast<int>(timeLeft_.GetClientSize().cy);
  }
  // The details link is always hidden.
  d += static_cast<int>(details_.GetClientSize().cy);
  label_.MoveBy(0, -d);
  choice_.MoveBy(0, -d);
  restart_.MoveBy(0, -d);
  later_.MoveBy(0, -d);
  const SIZE client = GetClientSize();
  ResizeClient({client.cx, client.cy - d}, false);
}

// Shows the time left as hours, minutes and seconds: 3725 gives 01:02:05. Hours do not wrap into
// days, so 90000 gives 25:00:00. A forced time that has passed counts as 0.
void DialogRestart::UpdateCountdown() {
  int64_t remaining = forceAt_ - (now_ ? now_() : 0);
  if (remaining < 0) remaining = 0;
  // Skips the ticks within the same second. lastShown_ starts at -1, which the clamped value
  // cannot equal, so the first call gets through.
  if (remaining == lastShown_) return;
  lastShown_ = remaining;
  char text[64];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(remaining / 3600),
                static_cast<long long>(remaining % 3600 / 60),
                static_cast<long long>(remaining % 60));
  std::u16string time(text, text + std::char_traits<char>::length(text));
  timeLeft_.SetText(NorvString::ReplaceAll(countdownTemplate_, u"%TIME%", time));
}

LRESULT DialogRestart::OnCommand(int id, int code, NorvUI::HWND control) {
  switch (id) {
    case kRestart:
      EndDialog(GetHwnd(), 1);
      return 0;
    case kLater:
      // Read before EndDialog, while the list still has its selection.
      postponeMinutes_ = static_cast<int>(choice_.GetSelectedData());
      EndDialog(GetHwnd(), 2);
      return 0;
    case kDetails:
      ProcessDetailsCommand();
      return 0;
    default:
      return Dialog::OnCommand(id, code, control);
  }
}

void DialogRestart::OnDestroy() { KillTimer(GetHwnd(), kCountdownTimer); }

// Only the software-update type has something to open; any other type is logged and leaves the
// dialog as it is.
void DialogRestart::ProcessDetailsCommand() {
  if (typeIndex_ != kSoftwareUpdateIndex) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Failed to find a details button handler for type %d",
                       u"DialogRestart::ProcessDetailsCommand", typeIndex_);
    return;
  }
  char16_t path[1024] = {};
  // RegGetValueW counts in bytes, so this is 2048 for 1024 characters. A longer path fails the
  // call and is logged instead of being opened cut short.
  DWORD size = sizeof path;
  const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Halvrin\\UI",
                                      u"TraboUi", RRF_RT_REG_SZ, nullptr, path, &size);
  if (status != ERROR_SUCCESS || path[0] == 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to get trabo installation directory",
                       u"DialogRestart::ProcessDetailsCommand");
    return;
  }
  OpenWithShell(path);
}
