/*
 * Shows one modal dialog per call and reduces its outcome to 1 or 2. RunMessageDialog and
 * RunAskPassword share Run, which makes the Qt application, opens a customization reader of its
 * own and drives an UninstallDialog over templates held in memory. The template id steers the
 * code: it picks the layout in Templates, the text and image keys in LookOf and the password
 * branch in OnCommand. An accepted password stays in the dialog object until Run copies it out.
 * EndApplication has to come after the last dialog.
 */
#include "dialogs.h"

#include <QApplication>
#include <QWidget>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <memory>

#include "norv/logging/log.h"
#include "norvui/customization_texts.h"
#include "norvui/norvui.h"
#include "ravost/password_checker.h"
#include "win32/utf.h"

namespace ravost {
namespace {

using namespace NorvUI;

const std::u16string kSection = u"Localization\\Uninstall";
// DS_CENTER places the window, so the templates leave x and y at 0. DS_SETFONT makes the font name
// and size part of each template, and dialog units are measured from that font.
constexpr DWORD kDialogStyle =
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER;
constexpr DWORD kBanner = WS_CHILD | WS_VISIBLE | SS_LEFT | SS_CENTERIMAGE | SS_ENDELLIPSIS;
constexpr DWORD kText = WS_CHILD | WS_VISIBLE | SS_LEFT | SS_ENDELLIPSIS;
constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW;
constexpr DWORD kPasswordEdit = 0x20;  // ES_PASSWORD
constexpr DWORD kBorder = 0x00800000;  // WS_BORDER

DialogItem ImageItem() {
  return {-1, u"STATIC", WS_CHILD | WS_VISIBLE | SS_BLACKFRAME, 12, 12, 54, 48, u""};
}

// Built on first use and kept until the program ends. The item ids tie each layout to
// OnInitDialog: 1001 text, 1002 banner, 1003 edit, 1004 label. In the password layout the text is
// 43 units high instead of 71, so it ends at 51 + 43 = 94, above the label and edit at 102 and
// 103.
const Module& Templates() {
  static const Module module({
      DialogTemplate{kConfirmTemplate,
                     kDialogStyle,
                     0,
                     0,
                     331,
                     161,
                     u"",
                     u"MS Shell Dlg",
                     8,
                     {ImageItem(),
                      {1002, u"STATIC", kBanner, 78, 12, 241, 39, u""},
                      {1001, u"STATIC", kText, 78, 51, 241, 71, u""},
                      {1, u"BUTTON", kButton | WS_GROUP, 110, 127, 102, 24, u""},
                      {2, u"BUTTON", kButton, 217, 127, 102, 24, u""}}},
      DialogTemplate{
          kAskPasswordTemplate,
          kDialogStyle,
          0,
          0,
          331,
          176,
          u"",
          u"MS Shell Dlg",
          8,
          {ImageItem(),
           {1002, u"STATIC", kBanner, 78, 12, 241, 39, u""},
           {1001, u"STATIC", kText, 78, 51, 241, 43, u""},
           {1004, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP, 78, 102, 98, 14, u""},
           {1003, u"EDIT",
            WS_CHILD | WS_VISIBLE | WS_TABSTOP | kBorder | ES_AUTOHSCROLL | kPasswordEdit, 187, 103,
            132, 14, u""},
           {1, u"BUTTON", kButton | WS_GROUP, 110, 141, 102, 24, u""},
           {2, u"BUTTON", kButton, 217, 141, 102, 24, u""}}},
      DialogTemplate{kDisabledTemplate,
                     kDialogStyle,
                     0,
                     0,
                     331,
                     161,
                     u"",
                     u"MS Shell Dlg",
                     8,
                     {ImageItem(),
                      {1002, u"STATIC", kBanner, 78, 12, 241, 39, u""},
                      {1001, u"STATIC", kText, 78, 51, 241, 71, u""},
                      {2, u"BUTTON", kButton, 217, 127, 102, 24, u""}}},
  });
  return module;
}

// Holds keys, not texts: icon and image name style constants, the others are looked up in
// kSection.
struct Look {
  const char16_t* icon;  // null: none
  const char16_t* image;
  const char16_t* banner;
  const char16_t* text;
  const char16_t* button1;  // null: none
  const char16_t* button2;
};

// A null button1 has to go with a template that has no item 1, as kDisabledTemplate does, since
// OnInitDialog attaches to item 1 whenever the key is set.
Look LookOf(int templateId) {
  switch (templateId) {
    case kDisabledTemplate:
      return {u"TITLE_BAR_ICON",
              u"IMAGE_STATUS_ERROR",
              u"BannerUninstallationDisabled",
              u"TextUninstallationDisabled",
              nullptr,
              u"ButtonUninstallationDisabledClose"};
    case kAskPasswordTemplate:
      return {nullptr,
              u"IMAGE_STATUS_INFO",
              u"BannerConfirm",
              u"TextAskPassword",
              u"ButtonUninstall",
              u"ButtonClose"};
    default:
      return {u"TITLE_BAR_ICON", u"IMAGE_STATUS_INFO", u"BannerConfirm",
              u"TextConfirm",    u"ButtonUninstall",   u"ButtonClose"};
  }
}

class UninstallDialog : public Dialog {
 public:
  UninstallDialog(CustomizationTexts& texts, int templateId)
      : texts_(texts), look_(LookOf(templateId)), templateId_(templateId) {}
  // LoadImageW without LR_SHARED gives an icon the caller owns. It is destroyed only here, after
  // DoModal has returned, because the window uses it until then.
  ~UninstallDialog() override {
    if (icon_ != nullptr) DestroyIcon(icon_);
  }

  BOOL OnInitDialog() override {
    SetText(texts_.GetText(kSection, u"Title"));
    if (look_.icon != nullptr) {
      icon_ = LoadImageW(nullptr, texts_.GetStyleConstant(look_.icon), IMAGE_ICON, 0, 0,
                         LR_LOADFROMFILE | LR_DEFAULTSIZE);
      if (icon_ != nullptr)
        SendMessageW(GetHwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    }
    image_.Attach(GetItem(-1));
    image_.SetImage(LoadImageFile(texts_.GetStyleConstant(look_.image)), false);
    const COLORREF main = ParseColor(texts_.GetStyleConstant(u"C2"));
    const COLORREF hover = ParseColor(texts_.GetStyleConstant(u"C7"));
    Attach(banner_, 1002, bannerFont_, look_.banner);
    Attach(text_, 1001, bodyFont_, look_.text);
    if (templateId_ == kAskPasswordTemplate) {
      Attach(label_, 1004, bodyFont_, u"PasswordLabel");
      // The edit has no member object, so its font is set through its id.
      SetFont(bodyFont_.Get(), 1003);
    }
    if (look_.button1 != nullptr) {
      Attach(button1_, 1, bodyFont_, look_.button1);
      button1_.SetColors(main, hover, RGB(255, 255, 255));
    }
    Attach(button2_, 2, bodyFont_, look_.button2);
    button2_.SetColors(main, hover, RGB(255, 255, 255));
    button2_.SetPrimary(false);
    // With the focus on button 2, Space pressed right after opening ends the dialog with 2. By the
    // Win32 rule, returning TRUE would let the dialog manager choose the focus instead.
    GetItem(2)->setFocus(Qt::OtherFocusReason);
    return FALSE;  // the focus is set: button 2
  }

  LRESULT OnCommand(int id, int code, HWND control) override {
    if (id == 2) {
      EndDialog(GetHwnd(), 2);
      return 0;
    }
    // This branch must come before the general one for id 1 below, which ends the dialog without
    // looking at a password.
    if (id == 1 && templateId_ == kAskPasswordTemplate) {
      const std::string entered = win32::Utf16ToUtf8(GetText(1003));
      // An empty entry is refused before IsPasswordValid is asked, since that function accepts
      // anything when the stored setting is empty or unreadable. After a refusal the dialog stays
      // open.
      if (!entered.empty() && PasswordChecker::IsPasswordValid(entered)) {
        password_ = entered;
        EndDialog(GetHwnd(), 1);
      } else {
        NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: The password was refused",
                           u"DialogAskPassword::OnCommand");
        MessageBoxW(GetHwnd(), texts_.GetText(kSection, u"InvalidPassword"),
                    texts_.GetText(kSection, u"Title"), MB_ICONWARNING);
      }
      return 0;
    }
    if (id == 1) {
      EndDialog(GetHwnd(), 1);
      return 0;
    }
    return Dialog::OnCommand(id, code, control);
  }

  const std::string& password() const { return password_; }

 private:
  template <typename T>
  void Attach(T& control, int id, const Font& font, const char16_t* key) {
    control.Attach(GetItem(id));
    control.SetFont(font.Get());
    control.SetText(texts_.GetText(kSection, key));
  }

  CustomizationTexts& texts_;
  Look look_;
  int templateId_;
  HICON icon_ = nullptr;
  std::string password_;
  // The fonts are declared before the controls: members are destroyed in reverse order, so the
  // controls go before the fonts whose handles they were given.
  Font bannerFont_{16, 600};
  Font bodyFont_{12, 400};
  Image image_;
  TextBlock banner_;
  TextBlock text_;
  TextBlock label_;
  Button button1_;
  Button button2_;
};

int Run(TOLMCustomizationReaderHandle reader, int templateId, std::string* password) {
  EnsureApplication();
  // The reader handle stays the caller's: the texts are given a handle of their own.
  TOLMCustomizationReaderHandle own = nullptr;
  if (reader != nullptr) CustomizationTexts::OpenReader(&own);
  CustomizationTexts texts(own);
  GdiPlus::Instance gdiPlus;
  UninstallDialog dialog(texts, templateId);
  const INT_PTR result = dialog.DoModal(&Templates(), templateId, nullptr);
  if (result == 1 && password != nullptr) *password = dialog.password();
  // Anything but 1 counts as a cancel, also a dialog that could not be shown.
  return result == 1 ? 1 : 2;
}

}  // namespace

namespace {
// Made before the first dialog, ended by EndApplication before the program's static objects.
std::unique_ptr<QApplication> application;
}  // namespace

void EndApplication() { application.reset(); }

void EnsureApplication() {
  if (application) return;
  // QApplication refers to argc and argv for its whole life, hence the static storage.
  static int argc = 1;
  static char name[] = "Ravost";
  static char* argv[] = {name, nullptr};
#if defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer does not report allocations made between this call and __lsan_enable, here those
  // of Qt's start.
  __lsan_disable();
#endif
  application = std::make_unique<QApplication>(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
}

int RunMessageDialog(TOLMCustomizationReaderHandle reader, int templateId) {
  return Run(reader, templateId, nullptr);
}

int RunAskPassword(TOLMCustomizationReaderHandle reader, std::string& password) {
  // Without a check to make, no dialog appears and the result is 1; clearing keeps an older value
  // in `password` from reaching the installer. After a cancel `password` is left untouched.
  if (!PasswordChecker::ShouldCheckPasswordForCurrentAccount()) {
    password.clear();
    return 1;
  }
  return Run(reader, kAskPasswordTemplate, &password);
}

}  // namespace ravost
