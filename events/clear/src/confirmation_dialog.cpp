// The confirmation window of the clearing tool and the deletion it confirms.
#include "confirmation_dialog.h"

#include "imports.h"
#include "norv/logging/log.h"
#include "norvui/customization_texts.h"

namespace {

using namespace NorvUI;

constexpr int kDelayLoadFamily = 100;
// Holds the button captions and the question; the product name for the title comes from a
// different section.
const std::u16string kSection = u"Localization\\EventHistory";

// The system error of an icon that could not be loaded: the loader names none of its own.
DWORD IconLoadError(const std::u16string& path) {
  // Must be read before anything else, because loading the image below can overwrite it.
  // OnInitDialog sets it to 0 before LoadImageW, so a non-zero value here belongs to that call.
  const DWORD error = ::GetLastError();
  if (error != 0) return error;
  // The file is opened a second time just to learn a reason. A missing file is logged as 2
  // (ERROR_FILE_NOT_FOUND); any other outcome, even a successful image load, is logged as 13
  // (ERROR_INVALID_DATA).
  return ImageStatus(LoadImageFile(path)) == GdiPlus::FileNotFound ? ERROR_FILE_NOT_FOUND
                                                                   : ERROR_INVALID_DATA;
}

}  // namespace

ConfirmationDialog::ConfirmationDialog() = default;

ConfirmationDialog::~ConfirmationDialog() {
  // The icon was loaded without LR_SHARED, so it belongs to this object. WM_SETICON does not take
  // it over, and it has to outlive the window that shows it.
  if (titleBarIcon_ != nullptr) DestroyIcon(titleBarIcon_);
}

// Built on the first call and kept until the program ends. Positions and sizes are dialog units,
// not pixels. The title, button and question texts are placeholders that OnInitDialog replaces
// once the customization reader opens. BS_OWNERDRAW on the buttons is what brings their painting
// to OnDrawItem.
const Module& ConfirmationDialog::Templates() {
  static const Module module({DialogTemplate{
      kTemplateId,
      WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT | DS_FIXEDSYS,
      0,
      0,
      311,
      94,
      u"Product name",
      u"MS Shell Dlg",
      8,
      {
          {kYes, u"BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 72, 63, 80, 24,
           u"Yes"},
          {kNo, u"BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 160, 63, 80, 24,
           u"No"},
          {kDescription, u"STATIC", WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, 70, 18, 216, 33,
           u"Are you sure that you want to clear all events?"},
          {kStatusImage, u"STATIC", WS_CHILD | WS_VISIBLE | SS_OWNERDRAW | SS_CENTERIMAGE, 20, 19,
           41, 36, u""},
      }}});
  return module;
}

// Has to succeed before the dialog or ClearEvents is used: it loads the events library and then
// the customization reader. The first failure is logged and ends the start with exit code 1.
bool ConfirmationDialog::DelayLoad() {
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(kDelayLoadFamily, brask_imports::NorvEvent_DelayLoadInitialize, &error) !=
      0) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to load %hs : %d",
                       u"ConfirmationDialog::DelayLoad", error.library,
                       static_cast<int>(error.code));
    return false;
  }
  if (const int code = CustomizationTexts::LoadReader(); code != 0) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to load %hs : %d",
                       u"ConfirmationDialog::DelayLoad", "Brenlow.dll", code);
    return false;
  }
  return true;
}

// Runs after the user has answered Yes. Zero from the library means success; any other code is
// logged by name, and false keeps the caller from reporting a clearing.
bool ConfirmationDialog::ClearEvents() {
  const int result = brask_imports::NorvEvent_DeleteAllEvents();
  if (result == 0) return true;
  const char16_t* name = brask_imports::NorvEvent_ErrorAsString(static_cast<unsigned>(result));
  // The library may have no name for a code, and a null pointer must not reach %ls.
  NorvTolmLog_PrintW(kLevelError, u"%s: Failed to delete events : %ls",
                     u"ConfirmationDialog::ClearEvents", name != nullptr ? name : u"");
  return false;
}

BOOL ConfirmationDialog::OnInitDialog() {
  TOLMCustomizationReaderHandle handle = nullptr;
  CustomizationTexts::OpenReader(&handle);
  if (handle == nullptr) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to initialize customization reader",
                       u"ConfirmationDialog::OnInitDialog");
    return FALSE;
  }
  // Released when the window is set up: the controls keep copies of what they were given.
  const CustomizationTexts texts(handle);

  yes_.Attach(GetItem(kYes));
  no_.Attach(GetItem(kNo));
  yes_.SetFont(buttonFont_.Get());
  no_.SetFont(buttonFont_.Get());
  // At rest and hovered in the first colour, pressed in the second.
  const COLORREF first = ParseColor(texts.GetStyleConstant(u"C1"));
  const COLORREF second = ParseColor(texts.GetStyleConstant(u"C7"));
  yes_.SetColors(first, second);
  no_.SetColors(first, second);
  yes_.SetText(texts.GetText(kSection, u"Yes"));
  no_.SetText(texts.GetText(kSection, u"No"));

  // Without a control id the text goes to the window itself, replacing the template's title.
  SetText(texts.GetText(u"Localization\\Customizable\\Strings", u"ProductName"));
  SetFont(textFont_.Get(), kDescription);
  SetText(texts.GetText(kSection, u"ConfirmDescription"), kDescription);

  // A stray key press on the new window then lands on No, not on the deletion. This depends on
  // returning FALSE at the end: with TRUE the system would give the focus to the first tab stop,
  // which is Yes.
  SetFocus(no_.GetHwnd());

  statusImage_.Attach(GetItem(kStatusImage));
  const std::u16string image = texts.GetStyleConstant(u"IMAGE_STATUS_INFO");
  if (!image.empty()) statusImage_.SetImage(LoadImageFile(image), false);

  const std::u16string icon = texts.GetStyleConstant(u"TITLE_BAR_ICON");
  if (!icon.empty()) {
    ::SetLastError(0);
    // With LR_DEFAULTSIZE the two zeros mean the system's standard icon size, and the same handle
    // then serves as both big and small icon.
    titleBarIcon_ = LoadImageW(nullptr, icon, IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
    if (titleBarIcon_ != nullptr) {
      SendMessageW(GetHwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(titleBarIcon_));
      SendMessageW(GetHwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(titleBarIcon_));
    } else {
      NorvTolmLog_PrintW(kLevelError, u"%s: Failed to load icon: %lu",
                         u"ConfirmationDialog::OnInitDialog",
                         static_cast<unsigned long>(IconLoadError(icon)));
    }
  }
  // The focus was given explicitly.
  return FALSE;
}

// For this message wparam carries the id of the control to paint.
LRESULT ConfirmationDialog::OnDrawItem(WPARAM wparam, LPARAM lparam) {
  const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
  switch (static_cast<int>(wparam)) {
    case kYes:
      yes_.DrawItem(item);
      return TRUE;
    case kNo:
      no_.DrawItem(item);
      return TRUE;
    default:
      // The status image paints itself.
      return Dialog::OnDrawItem(wparam, lparam);
  }
}
