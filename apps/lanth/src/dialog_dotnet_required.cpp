/*
 * Fills a modal window from the customization reader and reacts to its link and its button.
 * ShowDotNetRequired creates the dialog, DoModal loads the reader and then runs the template, and
 * OnInitDialog replaces the template's placeholder texts. The reader has to load first, because
 * OnInitDialog takes texts, colours and image paths from it. The help address read there stays in
 * helpLink_ until OnCommand passes it to UrlLauncher.
 */
#include "dialog_dotnet_required.h"

#include "launch_ui.h"
#include "norv/logging/log.h"

namespace {

const std::u16string kSection = u"Localization\\DotNetRequiredDialog";
constexpr int kImage = 1000;
constexpr int kLink = 1001;
constexpr int kBanner = 1002;
constexpr int kMessage = 1003;
constexpr int kClose = 1;

}  // namespace

const NorvUI::Module& DialogDotNetRequired::Templates() {
  using namespace NorvUI;
  // Built on the first call and kept until the process ends, so the pointer DoModal hands on stays
  // valid while the dialog runs. Positions and sizes are in dialog units, as in any Win32
  // template.
  static const Module module({DialogTemplate{
      kTemplate,
      WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER,
      0,
      0,
      331,
      179,
      u".NET Framework",
      u"MS Shell Dlg",
      8,
      {
          {kImage, u"STATIC", WS_CHILD | WS_VISIBLE | SS_BLACKFRAME, 12, 12, 54, 48, u""},
          {kBanner, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_CENTERIMAGE, 78, 12, 240, 42,
           u"Banner"},
          {kMessage, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFT, 78, 60, 240, 60, u"Message"},
          {kLink, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP | WS_TABSTOP | SS_NOTIFY, 78,
           126, 240, 12, u"Details"},
          {kClose, u"BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_OWNERDRAW, 218,
           146, 102, 24, u"Close"},
      }}});
  return module;
}

DialogDotNetRequired::DialogDotNetRequired(std::u16string command, bool installable)
    : command_(std::move(command)), installable_(installable) {}

DialogDotNetRequired::~DialogDotNetRequired() {
  // WM_SETICON does not take ownership of the icon, so it is released here, after the modal loop
  // has ended.
  if (icon_ != nullptr) NorvUI::DestroyIcon(icon_);
}

NorvUI::INT_PTR DialogDotNetRequired::DoModal() {
  const int loaded = CustomizationTexts::LoadReader();
  if (loaded != 0) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: Failed to load '%s': %d",
                       "DialogDotNetRequired::DoModal", "Brenlow.dll", loaded);
    // Differs from the 1 that the Close button gives, so a caller can tell that no window was
    // shown.
    return 2;
  }
  return Dialog::DoModal(&Templates(), kTemplate, nullptr);
}

BOOL DialogDotNetRequired::OnInitDialog() {
  using namespace NorvUI;
  TOLMCustomizationReaderHandle handle = nullptr;
  CustomizationTexts::OpenReader(&handle);
  CustomizationTexts texts(handle);
  // The link has no placeholder: a missing one is empty and refused when clicked.
  const std::u16string link = texts.GetText(u"Product\\Links", u"DotNetHelp");
  // rfind with position 0 is a starts-with test. A text that begins with the U+25BA mark counts as
  // missing, and the stored address becomes empty.
  helpLink_ = link.rfind(u"\u25BA", 0) == 0 ? std::u16string() : link;
  icon_ = LoadImageW(nullptr, texts.GetStyleConstant(u"TITLE_BAR_ICON"), IMAGE_ICON, 0, 0,
                     LR_LOADFROMFILE | LR_DEFAULTSIZE);
  if (icon_ != nullptr) {
    SendMessageW(GetHwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageW(GetHwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
  }
  SetText(texts.GetText(kSection, u"Title"));
  image_.Attach(GetItem(kImage));
  image_.SetImage(LoadImageFile(texts.GetStyleConstant(u"IMAGE_STATUS_ERROR")), false);

  // The command's own banner when the customization has one, else the common one.
  std::u16string banner = texts.GetText(kSection, command_ + u"Banner");
  // For the command "testui" the first lookup is "testuiBanner"; when that comes back with the
  // missing-text mark, the plain "Banner" is used.
  if (banner.rfind(u"\u25BA", 0) == 0) banner = texts.GetText(kSection, u"Banner");
  bannerText_.Attach(GetItem(kBanner));
  // The fonts are members declared before the controls, so they are destroyed after the controls
  // that draw with them.
  bannerText_.SetFont(banner_.Get());
  bannerText_.SetText(banner);

  message_.Attach(GetItem(kMessage));
  message_.SetFont(body_.Get());
  message_.SetText(
      texts.GetText(kSection, installable_ ? u"Message" : u"MessageCanNotBeInstalled"));

  const COLORREF main = ParseColor(texts.GetStyleConstant(u"C2"));
  const COLORREF hover = ParseColor(texts.GetStyleConstant(u"C7"));
  link_.Attach(GetItem(kLink));
  link_.SetLinkColors(main, hover);
  link_.SetFont(body_.Get());
  link_.SetWholeLink(texts.GetText(kSection, u"Details"));
  // Goes with the message chosen above: without an installable framework there is nothing for the
  // link to help with.
  link_.Show(installable_ ? SW_SHOW : SW_HIDE);

  close_.Attach(GetItem(kClose));
  close_.SetFont(body_.Get());
  close_.SetText(texts.GetText(kSection, u"Close"));
  close_.SetColors(main, hover, RGB(255, 255, 255));

  // Flashes the caption and the taskbar button until the window comes to the foreground; a zero
  // timeout means the default blink rate.
  FLASHWINFO flash{sizeof(FLASHWINFO), GetHwnd(), FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
  FlashWindowEx(&flash);
  return TRUE;
}

NorvUI::LRESULT DialogDotNetRequired::OnCommand(int id, int code, NorvUI::HWND control) {
  if (id == kClose) {
    NorvUI::EndDialog(GetHwnd(), 1);
  } else if (id == kLink) {
    // The dialog stays open after a click on the link, whether or not the address opened. An empty
    // helpLink_ fails the prefix checks and ends in the error branch.
    if (UrlLauncher::Open(helpLink_)) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Launched url: %ls",
                         u"DialogDotNetRequired::OnCommand", helpLink_.c_str());
    } else {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to launch url: '%ls'",
                         u"DialogDotNetRequired::OnCommand", helpLink_.c_str());
    }
  }
  return Dialog::OnCommand(id, code, control);
}

long ShowDotNetRequired(const std::u16string& command, bool installable) {
  // Declared before the dialog so that it is destroyed after it: GDI+ has to outlive the images
  // the dialog holds.
  NorvUI::GdiPlus::Instance gdiPlus;
  DialogDotNetRequired dialog(command, installable);
  return static_cast<long>(dialog.DoModal());
}
