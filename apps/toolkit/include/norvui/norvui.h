// NorvUI, the dialog and control toolkit of the desktop programs, on Qt 5 Widgets: dialogs made
// from dialog templates (tables in code, laid out in dialog units), their static, button, edit
// and combo-box controls, and the toolkit's self-painted controls (coloured text, a link inside a
// text, rounded buttons, images). A window handle is a widget pointer here; the window calls the
// programs make are functions of this namespace with the platform's names and arguments.
// Not thread-safe: every object and window belongs to the thread that runs the QApplication.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "norvui/messages.h"

class QWidget;
class QPainter;
class QFont;

namespace NorvUI {

using HWND = QWidget*;
using HDC = QPainter*;
using HFONT = const QFont*;
using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;

struct RECT {
  LONG left = 0;
  LONG top = 0;
  LONG right = 0;
  LONG bottom = 0;
};
struct POINT {
  LONG x = 0;
  LONG y = 0;
};
struct SIZE {
  LONG cx = 0;
  LONG cy = 0;
};
struct PAINTSTRUCT {
  HDC hdc = nullptr;
  BOOL fErase = FALSE;
  RECT rcPaint;
};
struct Brush {
  COLORREF color;
};
using HBRUSH = const Brush*;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

// The record of WM_DRAWITEM (the dialog's OnDrawItem gets the control id and its address).
struct DRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  HDC hDC;
  RECT rcItem;
  ULONG_PTR itemData;
};
constexpr UINT ODT_BUTTON = 4;
constexpr UINT ODA_DRAWENTIRE = 1;
constexpr UINT ODS_SELECTED = 0x1;
constexpr UINT ODS_DISABLED = 0x4;
constexpr UINT ODS_FOCUS = 0x10;
constexpr UINT ODS_HOTLIGHT = 0x40;

// One control of a dialog template; sizes in dialog units.
struct DialogItem {
  int id;
  std::u16string windowClass;  // u"STATIC", u"BUTTON", u"EDIT" or u"COMBOBOX"
  DWORD style;
  short x, y, cx, cy;
  std::u16string text;
};
struct DialogTemplate {
  int id;
  DWORD style;
  short x, y, cx, cy;
  std::u16string caption;
  std::u16string fontFace;  // u"MS Shell Dlg"
  int fontPoints;
  std::vector<DialogItem> items;
};

// A program's dialog templates, standing for the resources of its module.
class Module {
 public:
  explicit Module(std::vector<DialogTemplate> templates);
  // Null when the module has no template of that id.
  const DialogTemplate* FindTemplate(int id) const;

 private:
  std::vector<DialogTemplate> templates_;
};
using HINSTANCE = const Module*;

// The pixel sizes of dialog units: the base units of "MS Shell Dlg" 8 point (6 by 13 pixels at
// 96 dots per inch), scaled with the screen's vertical resolution.
int DialogUnitsToPixelsX(int units);
int DialogUnitsToPixelsY(int units);
// The screen's vertical dots per inch (96 without a screen).
int LogPixelsY();
int MulDiv(int number, int numerator, int denominator);
int GetSystemMetrics(int index);

// Window calls.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT CallWindowProcW(WNDPROC proc, HWND window, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
BOOL EndDialog(HWND dialog, INT_PTR result);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND window);
// Gives the keyboard focus to the window; the window that had it before (null when none did).
HWND SetFocus(HWND window);
HWND GetParent(HWND window);
LONG_PTR GetWindowLongPtrW(HWND window, int index);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
constexpr int GWLP_WNDPROC = -4;
constexpr int GWL_STYLE = -16;
constexpr int GWLP_USERDATA = -21;
BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase);
BOOL GetClientRect(HWND window, RECT* rect);
BOOL BeginPaint(HWND window, PAINTSTRUCT* paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
// Requests one WM_MOUSELEAVE when the pointer leaves the window (TME_LEAVE).
BOOL TrackMouseLeave(HWND window);
HBRUSH GetStockWhiteBrush();
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT milliseconds, void* timerProc);
BOOL KillTimer(HWND window, UINT_PTR id);

// Cursors (the platform's IDC_ values) and SetCursor for the window under the pointer.
using HCURSOR = int;
constexpr HCURSOR IDC_ARROW = 32512;
constexpr HCURSOR IDC_HAND = 32649;
HCURSOR LoadCursorW(HINSTANCE instance, HCURSOR id);
void SetCursor(HWND window, HCURSOR cursor);

// Icons from files (LoadImageW with LR_LOADFROMFILE), set on a title bar with WM_SETICON.
struct Icon;
using HICON = Icon*;
HICON LoadImageW(HINSTANCE instance, const std::u16string& path, UINT type, int cx, int cy,
                 UINT flags);
BOOL DestroyIcon(HICON icon);
struct FLASHWINFO {
  UINT cbSize;
  HWND hwnd;
  DWORD dwFlags;
  UINT uCount;
  DWORD dwTimeout;
};
BOOL FlashWindowEx(const FLASHWINFO* info);
// A modal message box; MB_ICONWARNING shows the warning icon. IDOK.
int MessageBoxW(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type);

// A window: its handle, and the operations on it or on its child with a dialog-item id (when the
// id is not 0). Each does nothing or answers false without a window.
class Wnd {
 public:
  HWND GetHwnd() const { return hwnd_; }

  void SetText(const std::u16string& text, int id = 0);
  std::u16string GetText(int id = 0) const;
  void SetFont(HFONT font, int id = 0);
  HFONT GetFont() const;
  void Enable(bool enable, int id = 0);
  bool IsEnabled(int id = 0) const;
  void Show(int showCommand, int id = 0);
  HWND GetItem(int id) const;
  DWORD GetStyle() const;
  // Sets or clears style bits; bits that touch the static-control kind clear the kind first.
  void SetStyle(DWORD bits, bool on);
  SIZE GetClientSize() const;
  // The rectangle the window text needs at the client width in the window's font and the format
  // of its style.
  RECT MeasureText() const;
  void MoveBy(int dx, int dy);
  // Sizes the window so that its client area gets `size`; position and z-order kept.
  bool ResizeClient(SIZE size, bool hasMenu);

 protected:
  HWND Target(int id) const;
  HWND hwnd_ = nullptr;
  friend INT_PTR DialogProc(HWND, UINT, WPARAM, LPARAM);
  friend LRESULT ControlProc(HWND, UINT, WPARAM, LPARAM);
};

class DriverServer;

class Dialog : public Wnd {
 public:
  Dialog() = default;
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;
  virtual ~Dialog();
  // The value passed to EndDialog, or -1 when the dialog cannot be created.
  virtual INT_PTR DoModal(HINSTANCE instance, int templateId, HWND parent);
  // The window of a modeless dialog, or null.
  virtual HWND Create(HINSTANCE instance, int templateId, HWND parent);
  virtual LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  virtual BOOL OnInitDialog();
  virtual LRESULT OnCommand(int id, int code, HWND control);
  virtual LRESULT OnDrawItem(WPARAM wparam, LPARAM lparam);
  virtual HBRUSH OnCtlColor(HDC dc, HWND control);
  virtual void OnDestroy();
  virtual bool SetRedraw(bool on);
};

INT_PTR DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT ControlProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

class Control : public Wnd {
 public:
  static constexpr UINT kFocusMask = 1;
  static constexpr UINT kHoverMask = 2;
  static constexpr UINT kPressedMask = 4;

  Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  virtual ~Control();
  virtual void Attach(HWND window);
  virtual void Click();
  virtual void OnStateChanged(UINT mask);
  virtual void Paint(HDC dc, const RECT& rect, bool erase);
  virtual void NotifyParent(int code);
  virtual void OnPaint();
  virtual void SetFocused(bool focused);
  virtual void OnLButtonDown(WPARAM keys, POINT point);
  virtual void OnLButtonUp(WPARAM keys, POINT point);
  virtual void OnMouseMove(WPARAM keys, POINT point);
  virtual void OnMouseLeave();
  virtual void OnDestroy();
  virtual LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam);

  UINT GetState() const { return state_; }

 protected:
  // The DC brush colour of a painting context (the dialog's control brush).
  static COLORREF DcBrushColor(HDC dc);
  UINT state_ = 0;
  WNDPROC previousProc_ = nullptr;
  friend LRESULT ControlProc(HWND, UINT, WPARAM, LPARAM);
};

class Font {
 public:
  static constexpr unsigned kItalic = 1;
  static constexpr unsigned kUnderline = 2;
  static constexpr unsigned kStrikeOut = 4;
  Font(int points, int weight, unsigned styleBits = 0);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;
  HFONT Get() const;
  // The face the platform's rules choose (drawn with DejaVu Sans at that weight).
  const std::u16string& FaceName() const { return face_; }
  // Negative: a character height in pixels.
  int Height() const { return height_; }
  int Weight() const { return weight_; }

  // The face for a weight on the running system's version.
  static std::u16string ChooseFace(int weight);
  // A Qt font of the drawing face for a pixel height (negative) and the platform's weight.
  static QFont Make(int height, int weight, unsigned styleBits);

 private:
  std::unique_ptr<QFont> font_;
  std::u16string face_;
  int height_;
  int weight_;
};

COLORREF ParseColor(const std::u16string& text);
UINT StyleToTextFormat(DWORD style);
void DrawText(HDC dc, const RECT& rect, const std::u16string& text, HFONT font, COLORREF color,
              UINT format);
SIZE MeasureString(HDC dc, HFONT font, const std::u16string& text);
// The dotted focus rectangle.
void DrawFocusRect(HDC dc, const RECT& rect);

class TextBlock : public Control {
 public:
  void Paint(HDC dc, const RECT& rect, bool erase) override;
  LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;
  void SetTextColor(COLORREF color);
  COLORREF GetTextColor() const { return textColor_; }

 private:
  COLORREF textColor_ = RGB(0, 0, 0);
};

class StaticLink : public Control {
 public:
  StaticLink();
  ~StaticLink() override;
  void Click() override;
  void OnStateChanged(UINT mask) override;
  void Paint(HDC dc, const RECT& rect, bool erase) override;
  LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;

  // The link part is marked by two "[#]"; without two markers the whole text is the prefix.
  void SetLinkText(const std::u16string& text);
  void SetWholeLink(const std::u16string& text);
  void SetLinkColors(COLORREF link, COLORREF hover);
  void SetTextColor(COLORREF color);
  const std::u16string& Prefix() const { return prefix_; }
  const std::u16string& Link() const { return link_; }
  const std::u16string& Suffix() const { return suffix_; }
  // The link part's rectangle in client coordinates (empty before the first layout).
  RECT LinkRect() const { return linkRect_; }

 private:
  void Layout();
  bool OverLink(POINT point) const;

  std::u16string prefix_;
  std::u16string link_;
  std::u16string suffix_;
  RECT linkRect_;
  HCURSOR hand_;
  HCURSOR arrow_;
  std::unique_ptr<QFont> underlined_;
  COLORREF textColor_ = RGB(0, 0, 0);
  COLORREF linkColor_ = RGB(0, 0, 255);
  COLORREF hoverLinkColor_ = RGB(102, 102, 255);
};

class Button : public Control {
 public:
  void Click() override;
  void OnStateChanged(UINT mask) override;
  void Paint(HDC dc, const RECT& rect, bool erase) override;
  void SetColors(COLORREF main, COLORREF hover, COLORREF hoverText);
  void SetPrimary(bool primary);
  bool IsPrimary() const { return primary_; }

  // The older two-colour drawing: the button asks its dialog to draw it (WM_DRAWITEM, so the
  // dialog's OnDrawItem calls DrawItem), filled or framed in the first colour at rest and when
  // hovered, filled with the second colour while pressed. A dialog that answers 0 gets the same
  // drawing from the button itself.
  void SetColors(COLORREF first, COLORREF second);
  void DrawItem(const DRAWITEMSTRUCT* item);

 private:
  void DrawRounded(HDC dc, const RECT& rect, COLORREF fill, bool frame, COLORREF frameColor,
                   COLORREF text);
  COLORREF main_ = RGB(0, 0, 0);
  COLORREF hover_ = RGB(119, 119, 119);
  COLORREF hoverText_ = RGB(255, 255, 255);
  COLORREF pressed_ = RGB(0, 0, 0);
  bool twoColours_ = false;
  bool primary_ = true;
};

namespace GdiPlus {

// The image library's start-up token: images load while an instance is held.
class Instance {
 public:
  Instance();
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  static bool Running();
};

// GDI+ status values the images report.
constexpr int Ok = 0;
constexpr int InvalidParameter = 2;
constexpr int FileNotFound = 10;
constexpr int GdiplusNotInitialized = 18;

struct ImageData;
using ImagePtr = std::shared_ptr<ImageData>;

}  // namespace GdiPlus

// The image of a file (a C:\ path below the machine root, or a POSIX path); it exists also when
// loading failed and keeps the failure status.
GdiPlus::ImagePtr LoadImageFile(const std::u16string& path);
int ImageStatus(const GdiPlus::ImagePtr& image);

class Image : public Control {
 public:
  Image();
  ~Image() override;
  void Paint(HDC dc, const RECT& rect, bool erase) override;
  virtual void SetImage(GdiPlus::ImagePtr image, bool stretch);
  virtual void SetTint(COLORREF color);
  int LastStatus() const { return lastStatus_; }
  // The image given last (null before the first).
  const GdiPlus::ImagePtr& GetImage() const { return image_; }

 private:
  struct Attributes;
  GdiPlus::ImagePtr image_;
  std::unique_ptr<Attributes> attributes_;
  int lastStatus_ = GdiPlus::Ok;
  bool stretch_ = false;
};

class Combobox : public Wnd {
 public:
  virtual ~Combobox();
  void Attach(HWND window);
  void AddItem(const std::u16string& text, LONG_PTR data, bool select);
  LONG_PTR GetSelectedData() const;
  // The drop-down list's width (never below the control's own width).
  int GetDroppedWidth() const;
  int GetMinVisible() const { return minVisible_; }

 private:
  int widest_ = 0;
  int minVisible_ = 30;
};

}  // namespace NorvUI
