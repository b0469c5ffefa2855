// norvui_sample: a dialog with every control of the toolkit, shown as the desktop programs show
// theirs (texts, colours and images from the customization reader). It logs the commands it
// receives and ends with the dialog's result as its exit code.
#include <QApplication>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "norvui/customization_texts.h"
#include "norvui/norvui.h"

namespace {

using namespace NorvUI;

// Template id shared by Templates() and the DoModal call in main. The usage text spells out the
// same 200 in the channel name, so a change here must be made there too.
constexpr int kTemplate = 200;
constexpr UINT_PTR kRunningTimer = 1;
const std::u16string kSection = u"Localization\\SampleDialog";

// Built on the first call and kept until the process ends, because main hands its address to
// DoModal. The ids are the contract with OnInitDialog: each GetItem number there must be found in
// this list.
const Module& Templates() {
  static const Module module({DialogTemplate{
      kTemplate,
      WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER,
      0,
      0,
      300,
      240,
      u"Sample",
      u"MS Shell Dlg",
      8,
      {
          {1101, u"STATIC", WS_CHILD | WS_VISIBLE | SS_BLACKFRAME, 12, 12, 54, 48, u""},
          {1102, u"STATIC", WS_CHILD | WS_VISIBLE | SS_BLACKFRAME, 12, 66, 54, 30, u""},
          {1002, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_CENTERIMAGE | SS_ENDELLIPSIS, 78,
           12, 210, 20, u"Banner"},
          {2001, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_ENDELLIPSIS, 78, 34, 210, 30,
           u"Message"},
          {1003, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP, 78, 66, 210, 12, u"Grey"},
          {1007, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP | WS_TABSTOP, 78, 80, 210, 12,
           u"Link"},
          {1008, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP, 78, 94, 210, 12, u"Plain"},
          {1005, u"STATIC", WS_CHILD | WS_VISIBLE | SS_RIGHT, 12, 112, 100, 12, u"Choice"},
          {1009, u"COMBOBOX", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST,
           118, 110, 80, 60, u""},
          {1010, u"EDIT", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, 118, 130, 170, 14,
           u""},
          {1, u"BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_OWNERDRAW, 12, 208, 84,
           22, u"OK"},
          {2, u"BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 104, 208, 84, 22,
           u"Cancel"},
          {1020, u"BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 196, 208, 92, 22,
           u"Off"},
      }}});
  return module;
}

class SampleDialog : public Dialog {
 public:
  SampleDialog(CustomizationTexts& texts, std::ofstream& log) : texts_(texts), log_(log) {}

  // Binds the member controls to the windows the template created, then gives them font, text and
  // colours. Binding comes first because the setters work on the attached window.
  BOOL OnInitDialog() override {
    SetText(texts_.GetText(kSection, u"Title"));
    // LR_LOADFROMFILE makes the style constant a file path. The handle belongs to this dialog,
    // whose destructor frees it; when loading fails it stays null and WM_SETICON is not sent.
    icon_ = LoadImageW(nullptr, texts_.GetStyleConstant(u"TITLE_BAR_ICON"), IMAGE_ICON, 0, 0,
                       LR_LOADFROMFILE | LR_DEFAULTSIZE);
    if (icon_ != nullptr) {
      SendMessageW(GetHwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    }
    status_.Attach(GetItem(1101));
    // False keeps the picture's proportions inside the 54 by 48 frame; the true passed for the
    // second image fills its 54 by 30 frame even if that distorts it.
    status_.SetImage(LoadImageFile(texts_.GetStyleConstant(u"IMAGE_STATUS_WARNING")), false);
    stretched_.Attach(GetItem(1102));
    stretched_.SetImage(LoadImageFile(texts_.GetStyleConstant(u"IMAGE_STATUS_INFO")), true);
    const COLORREF main = ParseColor(texts_.GetStyleConstant(u"C2"));
    const COLORREF accent = ParseColor(texts_.GetStyleConstant(u"C7"));
    Attach(banner_, 1002, banner, u"Banner");
    Attach(message_, 2001, body, u"Message");
    Attach(grey_, 1003, body, u"Grey");
    grey_.Enable(false);
    label_.Attach(GetItem(1005));
    label_.SetFont(body.Get());
    label_.SetText(texts_.GetText(kSection, u"Choice"));
    label_.SetTextColor(accent);
    link_.Attach(GetItem(1007));
    link_.SetFont(body.Get());
    link_.SetLinkText(texts_.GetText(kSection, u"Link"));
    plain_.Attach(GetItem(1008));
    plain_.SetFont(body.Get());
    plain_.SetLinkText(texts_.GetText(kSection, u"Plain"));
    choice_.Attach(GetItem(1009));
    choice_.SetFont(body.Get());
    // Item i shows the text of key "Choice" plus its digit and carries i * 5 as data: Choice1 with
    // 5, selected, up to Choice5 with 25. The digit is a single character, so this way of building
    // the key works for 1 to 9 only.
    for (int i = 1; i <= 5; ++i) {
      choice_.AddItem(texts_.GetText(kSection, u"Choice" + std::u16string(1, u'0' + i)), i * 5,
                      i == 1);
    }
    SetFont(body.Get(), 1010);
    Attach(ok_, 1, body, u"ButtonOk");
    ok_.SetColors(main, accent, RGB(255, 255, 255));
    Attach(cancel_, 2, body, u"ButtonCancel");
    cancel_.SetColors(main, accent, RGB(255, 255, 255));
    cancel_.SetPrimary(false);
    Attach(off_, 1020, body, u"ButtonOff");
    off_.SetColors(main, accent, RGB(255, 255, 255));
    off_.Enable(false);
    // The first tick comes once the dialog runs its loop: the log says so.
    SetTimer(GetHwnd(), kRunningTimer, 1, nullptr);
    return TRUE;
  }

  // One-shot timer: it is killed at its first tick, so "running" is logged once. Other messages go
  // to the base class.
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) override {
    if (message == WM_TIMER && wparam == kRunningTimer) {
      KillTimer(GetHwnd(), kRunningTimer);
      log_ << "running" << std::endl;
      return 0;
    }
    return Dialog::HandleMessage(message, wparam, lparam);
  }

  ~SampleDialog() override {
    if (icon_ != nullptr) DestroyIcon(icon_);
  }

  // Logs before the base class acts, so the line is written even when the command closes the
  // dialog. A click on OK gives "command 1 code 0", as Button::Click notifies with code 0.
  LRESULT OnCommand(int id, int code, HWND control) override {
    log_ << "command " << id << " code " << code << std::endl;
    return Dialog::OnCommand(id, code, control);
  }

 private:
  template <typename T>
  void Attach(T& control, int id, const Font& font, const char16_t* key) {
    control.Attach(GetItem(id));
    control.SetFont(font.Get());
    control.SetText(texts_.GetText(kSection, key));
  }

  CustomizationTexts& texts_;
  HICON icon_ = nullptr;
  std::ofstream& log_;
  // Declared ahead of the controls, which use these fonts: members are destroyed in reverse order,
  // so the fonts outlive them.
  Font body{9, 400};
  Font banner{12, 600};
  Image status_;
  Image stretched_;
  TextBlock banner_;
  TextBlock message_;
  TextBlock grey_;
  TextBlock label_;
  StaticLink link_;
  StaticLink plain_;
  Combobox choice_;
  Button ok_;
  Button cancel_;
  Button off_;
};

// The stream decides the exit code: 0 for requested help on stdout, 2 for a usage error on stderr.
int Usage(FILE* to) {
  std::fputs(
      "usage: norvui_sample --log FILE\n"
      "Shows a dialog with every control of the window toolkit; its texts, colours and images\n"
      "come from the product's customization. Commands are logged to FILE; the exit code is\n"
      "the dialog's result. While machine/system holds ui_control=1 the dialog serves the\n"
      "driver channel NORVUI_DIALOG_<pid>_200 (see the norvui tool).\n",
      to);
  return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string logPath;
  // Arguments are checked before Qt starts, so help and usage errors need no display. Qt's own
  // switches, such as -platform, are refused here as unknown.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return Usage(stdout);
    if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      logPath = argv[++i];
    } else {
      std::fprintf(stderr, "norvui_sample: unknown argument '%s'\n", argv[i]);
      return Usage(stderr);
    }
  }
  if (logPath.empty()) return Usage(stderr);
  std::ofstream log(logPath, std::ios::app);
  if (!log) {
    std::fprintf(stderr, "norvui_sample: cannot write the log %s\n", logPath.c_str());
    return 2;
  }
  // Qt's platform plug-in never frees what it allocates for its screens: not this program's leak.
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  QApplication app(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  TOLMCustomizationReaderHandle handle = nullptr;
  // Neither failure ends the program: the code is logged and the dialog is shown anyway. The
  // reader is opened only after it has loaded.
  if (const int loaded = CustomizationTexts::LoadReader(); loaded != 0) {
    log << "customization reader not loaded: " << loaded << std::endl;
  } else if (const int opened = CustomizationTexts::OpenReader(&handle); opened != 0) {
    log << "customization not opened: " << opened << std::endl;
  }
  CustomizationTexts texts(handle);
  // The order of declaration matters: the dialog is destroyed first, while texts, which it refers
  // to, and the GDI+ instance behind its images still exist.
  NorvUI::GdiPlus::Instance gdiPlus;
  SampleDialog dialog(texts, log);
  log << "showing" << std::endl;
  const NorvUI::INT_PTR result = dialog.DoModal(&Templates(), kTemplate, nullptr);
  log << "result " << result << std::endl;
  // A negative dialog result becomes exit code 3; zero and above pass through unchanged.
  return result < 0 ? 3 : static_cast<int>(result);
}
