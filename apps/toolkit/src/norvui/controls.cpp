/*
 * Draws and drives the toolkit's controls on top of windows that already exist. Control::Attach
 * swaps a window's procedure for ControlProc, which finds the control through the window's user
 * data and passes it messages until WM_DESTROY. Control::WindowProc turns messages into the bits
 * of state_ (focus, hover, pressed) and calls OnStateChanged, where a subclass decides whether to
 * repaint; painting goes through an off-screen bitmap to the subclass's Paint. Clicks travel back
 * to the parent as WM_COMMAND. Combobox takes none of this path: it works directly on a Qt combo
 * box.
 */
#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "norvui/norvui.h"
#include "windows.h"

namespace NorvUI {

namespace {

QColor Color(COLORREF c) { return ToColor(c); }

QRect ToQRect(const RECT& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

POINT PointOf(LPARAM lparam) { return POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)}; }

}  // namespace

// Control

Control::~Control() {
  // A control that goes before its window gives the window its own procedure back.
  if (hwnd_ != nullptr && IsWindow(hwnd_) &&
      GetWindowLongPtrW(hwnd_, GWLP_USERDATA) == reinterpret_cast<LONG_PTR>(this)) {
    // The procedure goes back before the user data is cleared: with no control in the user data,
    // ControlProc would hand messages to DefWindowProcW rather than to the window's own procedure.
    SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previousProc_));
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
  }
}

void Control::Attach(HWND window) {
  if (!IsWindow(window)) return;
  hwnd_ = window;
  // User data first: as soon as the procedure is swapped, ControlProc looks the control up there.
  // The swap returns the old procedure, which the default handling and the detaching need.
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  previousProc_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ControlProc)));
  window->update();
}

void Control::Click() {}

void Control::OnStateChanged(UINT) {}

void Control::Paint(HDC, const RECT&, bool) {}

void Control::NotifyParent(int code) {
  if (hwnd_ == nullptr) return;
  SendMessageW(GetParent(hwnd_), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(hwnd_), code),
               reinterpret_cast<LPARAM>(hwnd_));
}

// Reads back the colour that OnPaint stored as the painter's background, so Paint methods can fill
// with the parent's choice without asking again; a null painter gives white.
COLORREF Control::DcBrushColor(HDC dc) {
  if (dc == nullptr) return RGB(255, 255, 255);
  const QColor c = dc->background().color();
  return RGB(c.red(), c.green(), c.blue());
}

void Control::OnPaint() {
  PAINTSTRUCT ps;
  if (!BeginPaint(hwnd_, &ps)) return;
  const SIZE size = GetClientSize();
  // One copy to the screen: the control paints into a bitmap of its client size first.
  QImage bitmap(std::max<LONG>(1, size.cx), std::max<LONG>(1, size.cy), QImage::Format_RGB32);
  bitmap.fill(Qt::white);
  {
    // This painter must end before the bitmap is drawn to the window, hence the inner block. Its
    // address travels as the message's HDC, so the parent can set it up; a parent that returns no
    // brush gets a white background.
    QPainter memory(&bitmap);
    const WindowData* data = Data(hwnd_);
    const UINT colorMessage =
        data != nullptr && data->windowClass == u"BUTTON" ? WM_CTLCOLORBTN : WM_CTLCOLORSTATIC;
    auto brush = reinterpret_cast<HBRUSH>(SendMessageW(GetParent(hwnd_), colorMessage,
                                                       reinterpret_cast<WPARAM>(&memory),
                                                       reinterpret_cast<LPARAM>(hwnd_)));
    memory.setBackground(Color(brush != nullptr ? brush->color : RGB(255, 255, 255)));
    Paint(&memory, RECT{0, 0, size.cx, size.cy}, ps.fErase != FALSE);
  }
  ps.hdc->drawImage(0, 0, bitmap);
  EndPaint(hwnd_, &ps);
}

void Control::SetFocused(bool focused) {
  const bool now = (state_ & kFocusMask) != 0;
  if (now == focused) return;
  state_ = focused ? (state_ | kFocusMask) : (state_ & ~kFocusMask);
  OnStateChanged(kFocusMask);
}

void Control::OnLButtonDown(WPARAM, POINT) {
  state_ |= kPressedMask;
  OnStateChanged(kPressedMask);
}

// A release counts as a click only if the press came to this control and the pointer has not left
// since, as OnMouseLeave drops the pressed bit. The state is updated before Click, because the
// parent's handler runs inside that call.
void Control::OnLButtonUp(WPARAM, POINT) {
  if ((state_ & kPressedMask) == 0) return;
  state_ &= ~kPressedMask;
  OnStateChanged(kPressedMask);
  Click();
}

// Hover is set only once leave tracking is on; otherwise no WM_MOUSELEAVE would come to clear it.
// After a failure the next move tries again.
void Control::OnMouseMove(WPARAM, POINT) {
  if (state_ & kHoverMask) return;
  if (!TrackMouseLeave(hwnd_)) return;
  state_ |= kHoverMask;
  OnStateChanged(kHoverMask);
}

void Control::OnMouseLeave() {
  state_ &= ~(kHoverMask | kPressedMask);
  OnStateChanged(kHoverMask | kPressedMask);
}

void Control::OnDestroy() {}

LRESULT Control::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SETFOCUS:
      SetFocused(true);
      return 0;
    case WM_KILLFOCUS:
      SetFocused(false);
      return 0;
    case WM_ENABLE:
      InvalidateRect(hwnd_, nullptr, FALSE);
      return CallWindowProcW(previousProc_, hwnd_, message, wparam, lparam);
    case WM_PAINT:
      OnPaint();
      return 0;
    // Paint fills the background itself. In Win32 a zero answer leaves the erase flag pending, and
    // BeginPaint then reports it in fErase, which OnPaint passes on as erase.
    case WM_ERASEBKGND:
      return 0;
    case WM_MOUSEMOVE:
      OnMouseMove(wparam, PointOf(lparam));
      return 0;
    case WM_LBUTTONDOWN:
      OnLButtonDown(wparam, PointOf(lparam));
      return 0;
    case WM_LBUTTONUP:
      OnLButtonUp(wparam, PointOf(lparam));
      return 0;
    case WM_MOUSELEAVE:
      OnMouseLeave();
      return 0;
    default:
      return CallWindowProcW(previousProc_, hwnd_, message, wparam, lparam);
  }
}

LRESULT ControlProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* control = reinterpret_cast<Control*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (control == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  // Ends the attachment: OnDestroy runs while hwnd_ is still valid, then the window is detached
  // and hwnd_ cleared, so that a control outliving its window leaves it alone in its destructor.
  if (message == WM_DESTROY) {
    control->OnDestroy();
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(control->previousProc_));
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    control->hwnd_ = nullptr;
    return 0;
  }
  return control->WindowProc(message, wparam, lparam);
}

// TextBlock

void TextBlock::Paint(HDC dc, const RECT& rect, bool erase) {
  if (erase) dc->fillRect(ToQRect(rect), Color(DcBrushColor(dc)));
  const COLORREF color = IsEnabled() ? textColor_ : RGB(191, 191, 191);
  DrawText(dc, rect, GetText(), GetFont(), color, StyleToTextFormat(GetStyle()));
}

LRESULT TextBlock::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_SETTEXT) InvalidateRect(hwnd_, nullptr, TRUE);
  return Control::WindowProc(message, wparam, lparam);
}

void TextBlock::SetTextColor(COLORREF color) {
  textColor_ = color;
  InvalidateRect(hwnd_, nullptr, TRUE);
}

// StaticLink

StaticLink::StaticLink()
    : hand_(LoadCursorW(nullptr, IDC_HAND)), arrow_(LoadCursorW(nullptr, IDC_ARROW)) {}

StaticLink::~StaticLink() = default;

void StaticLink::Click() { NotifyParent(0); }

void StaticLink::OnStateChanged(UINT mask) {
  // The focus rectangle round the link part and the hover colour are both in the painting.
  if (mask & (kFocusMask | kHoverMask)) InvalidateRect(hwnd_, nullptr, FALSE);
}

// Works out where the link part lies, from the widths of the three text pieces. Client width 300
// and pieces of 40, 60 and 20 leave 180 free: x is 90 when centred, 180 when right-aligned, 1
// otherwise. Centred, the link starts at 130 and linkRect_ spans 129 to 191, one pixel wider on
// either side.
void StaticLink::Layout() {
  if (hwnd_ == nullptr) return;
  HFONT font = GetFont();
  const QFont base = font != nullptr ? *font : hwnd_->font();
  // Made once from the current font; a later font change replaces it in the WM_SETFONT case.
  if (underlined_ == nullptr) {
    underlined_ = std::make_unique<QFont>(base);
    underlined_->setUnderline(true);
  }
  const SIZE client = GetClientSize();
  const SIZE prefix = MeasureString(nullptr, &base, prefix_);
  const SIZE link = MeasureString(nullptr, underlined_.get(), link_);
  const SIZE suffix = MeasureString(nullptr, &base, suffix_);
  const LONG total = prefix.cx + link.cx + suffix.cx;
  const LONG free = client.cx - total;
  LONG x = 1;
  const DWORD kind = GetStyle() & SS_TYPEMASK;
  if (kind == SS_CENTER) {
    x = free / 2;
  } else if (kind == SS_RIGHT) {
    x = free;
  }
  const LONG margin = std::max<LONG>(0, (client.cy - link.cy) / 2);
  const LONG linkLeft = x + prefix.cx;
  linkRect_ = RECT{linkLeft - 1, margin, linkLeft + link.cx + 1, margin + link.cy};
}

// Right and bottom edges are outside. Without a link the rectangle can still have a width from its
// one-pixel margins, hence the test for an empty link.
bool StaticLink::OverLink(POINT p) const {
  return !link_.empty() && p.x >= linkRect_.left && p.x < linkRect_.right && p.y >= linkRect_.top &&
         p.y < linkRect_.bottom;
}

void StaticLink::Paint(HDC dc, const RECT& rect, bool erase) {
  if (erase) dc->fillRect(ToQRect(rect), Color(DcBrushColor(dc)));
  Layout();
  HFONT font = GetFont();
  const QFont base = font != nullptr ? *font : hwnd_->font();
  const SIZE prefix = MeasureString(dc, &base, prefix_);
  const SIZE link = MeasureString(dc, underlined_.get(), link_);
  const UINT format = DT_SINGLELINE | DT_VCENTER | DT_LEFT;
  // Undoes the step of Layout to get the start of the prefix back: 129 + 1 - 40 gives 90 again.
  const LONG x = linkRect_.left + 1 - prefix.cx;
  DrawText(dc, RECT{x, rect.top, rect.right, rect.bottom}, prefix_, &base, textColor_, format);
  const COLORREF linkColor = (state_ & kHoverMask) ? hoverLinkColor_ : linkColor_;
  DrawText(dc, RECT{x + prefix.cx, rect.top, rect.right, rect.bottom}, link_, underlined_.get(),
           linkColor, format);
  DrawText(dc, RECT{x + prefix.cx + link.cx, rect.top, rect.right, rect.bottom}, suffix_, &base,
           textColor_, format);
  if ((state_ & kFocusMask) && !link_.empty()) DrawFocusRect(dc, linkRect_);
}

LRESULT StaticLink::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SETCURSOR:
      SetCursor(hwnd_, OverLink(PointOf(lparam)) ? hand_ : arrow_);
      return TRUE;
    case WM_SETFONT: {
      auto font = reinterpret_cast<HFONT>(wparam);
      if (font != nullptr) {
        underlined_ = std::make_unique<QFont>(*font);
        underlined_->setUnderline(true);
      }
      if (lparam != 0) InvalidateRect(hwnd_, nullptr, TRUE);
      const LRESULT result = Control::WindowProc(message, wparam, lparam);
      Layout();
      return result;
    }
    case WM_NCHITTEST:
      Layout();
      // HTNOWHERE outside the link keeps the plain text from taking the mouse, so only the link
      // part is meant to react to hover and clicks.
      return OverLink(PointOf(lparam)) ? HTCLIENT : HTNOWHERE;
    case WM_GETDLGCODE:
      // Asks the dialog for character messages; without it the space bar would not reach WM_CHAR
      // below.
      return DLGC_WANTCHARS;
    case WM_CHAR:
      if (wparam == u' ') Click();
      return 0;
    default:
      return Control::WindowProc(message, wparam, lparam);
  }
}

// Splits at the first two markers. In "Read [#]the terms[#] first" they stand at 5 and 17, so the
// link is the 17 - 5 - 3 = 9 characters from 8 on and the suffix starts at 20. With fewer than two
// markers the whole text is plain, a single marker included; a third stays visible in the suffix.
void StaticLink::SetLinkText(const std::u16string& text) {
  static const std::u16string kMarker = u"[#]";
  const size_t first = text.find(kMarker);
  const size_t second = first == std::u16string::npos ? std::u16string::npos
                                                      : text.find(kMarker, first + kMarker.size());
  if (second == std::u16string::npos) {
    prefix_ = text;
    link_.clear();
    suffix_.clear();
  } else {
    prefix_ = text.substr(0, first);
    link_ = text.substr(first + kMarker.size(), second - first - kMarker.size());
    suffix_ = text.substr(second + kMarker.size());
  }
  SetText(prefix_ + link_ + suffix_);
  SetStyle(WS_TABSTOP, !link_.empty());
  Layout();
  InvalidateRect(hwnd_, nullptr, TRUE);
}

void StaticLink::SetWholeLink(const std::u16string& text) { SetLinkText(u"[#]" + text + u"[#]"); }

void StaticLink::SetLinkColors(COLORREF link, COLORREF hover) {
  linkColor_ = link;
  hoverLinkColor_ = hover;
  InvalidateRect(hwnd_, nullptr, TRUE);
}

void StaticLink::SetTextColor(COLORREF color) {
  textColor_ = color;
  InvalidateRect(hwnd_, nullptr, TRUE);
}

// Button

void Button::Click() { NotifyParent(0); }

void Button::OnStateChanged(UINT mask) {
  // The two-colour drawing shows the pressed state as well.
  const UINT shown =
      twoColours_ ? (kFocusMask | kHoverMask | kPressedMask) : (kFocusMask | kHoverMask);
  if (mask & shown) InvalidateRect(hwnd_, nullptr, FALSE);
}

// Fills the whole rectangle with the parent's colour first, so the corners outside the curve blend
// in. At 96 dpi the radius is MulDiv(4, 96, 72) = 5 halved to 2.5, and the focus rectangle is
// inset by 3.
void Button::DrawRounded(HDC dc, const RECT& rect, COLORREF fill, bool frame, COLORREF frameColor,
                         COLORREF text) {
  const QRect area = ToQRect(rect);
  dc->fillRect(area, Color(DcBrushColor(dc)));
  const double radius = MulDiv(4, LogPixelsY(), 72) / 2.0;
  dc->save();
  dc->setPen(Qt::NoPen);
  QPainterPath outer;
  outer.addRoundedRect(QRectF(area), radius, radius);
  if (frame) {
    // A 2-pixel frame of the region, the fill inside it.
    dc->fillPath(outer, Color(frameColor));
    QPainterPath inner;
    inner.addRoundedRect(QRectF(area.adjusted(2, 2, -2, -2)), std::max(0.0, radius - 1),
                         std::max(0.0, radius - 1));
    dc->fillPath(inner, Color(fill));
  } else {
    dc->fillPath(outer, Color(fill));
  }
  dc->restore();
  if (state_ & kFocusMask) {
    const int inset = MulDiv(2, LogPixelsY(), 72);
    DrawFocusRect(
        dc, RECT{rect.left + inset, rect.top + inset, rect.right - inset, rect.bottom - inset});
  }
  DrawText(dc, RECT{rect.left, rect.top, rect.right, rect.bottom - 1}, GetText(), GetFont(), text,
           DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX);
}

void Button::Paint(HDC dc, const RECT& rect, bool) {
  if (twoColours_) {
    UINT itemState = 0;
    if (state_ & kPressedMask) itemState |= ODS_SELECTED;
    if (state_ & kFocusMask) itemState |= ODS_FOCUS;
    if (state_ & kHoverMask) itemState |= ODS_HOTLIGHT;
    if (!IsEnabled()) itemState |= ODS_DISABLED;
    const DRAWITEMSTRUCT item{ODT_BUTTON, static_cast<UINT>(GetDlgCtrlID(hwnd_)),
                              0,          ODA_DRAWENTIRE,
                              itemState,  hwnd_,
                              dc,         rect,
                              0};
    // The parent may draw the button itself; a zero answer means it did not, and DrawItem takes
    // over.
    if (SendMessageW(GetParent(hwnd_), WM_DRAWITEM, item.CtlID, reinterpret_cast<LPARAM>(&item)) ==
        0) {
      DrawItem(&item);
    }
    return;
  }
  const bool hovered = (state_ & kHoverMask) != 0;
  if (!IsEnabled()) {
    DrawRounded(dc, rect, RGB(242, 242, 242), false, 0, RGB(191, 191, 191));
  } else if (!primary_) {
    DrawRounded(dc, rect, hovered ? RGB(242, 242, 242) : RGB(255, 255, 255), true, main_, main_);
  } else {
    DrawRounded(dc, rect, hovered ? hover_ : main_, false, 0,
                hovered ? hoverText_ : RGB(255, 255, 255));
  }
}

// The first match wins: disabled, then pressed, then primary or secondary. Focus and hover flags
// change nothing here; the focus rectangle comes from state_ in DrawRounded.
void Button::DrawItem(const DRAWITEMSTRUCT* item) {
  if (item == nullptr || item->hDC == nullptr) return;
  if (item->itemState & ODS_DISABLED) {
    DrawRounded(item->hDC, item->rcItem, RGB(242, 242, 242), false, 0, RGB(191, 191, 191));
  } else if (item->itemState & ODS_SELECTED) {
    DrawRounded(item->hDC, item->rcItem, pressed_, false, 0, RGB(255, 255, 255));
  } else if (primary_) {
    DrawRounded(item->hDC, item->rcItem, main_, false, 0, RGB(255, 255, 255));
  } else {
    DrawRounded(item->hDC, item->rcItem, RGB(255, 255, 255), true, main_, main_);
  }
}

void Button::SetColors(COLORREF first, COLORREF second) {
  twoColours_ = true;
  main_ = first;
  pressed_ = second;
  InvalidateRect(hwnd_, nullptr, TRUE);
}

void Button::SetColors(COLORREF main, COLORREF hover, COLORREF hoverText) {
  twoColours_ = false;
  main_ = main;
  hover_ = hover;
  hoverText_ = hoverText;
  InvalidateRect(hwnd_, nullptr, TRUE);
}

void Button::SetPrimary(bool primary) {
  primary_ = primary;
  InvalidateRect(hwnd_, nullptr, TRUE);
}

// Image

struct Image::Attributes {
  bool tinted = false;
  double red = 1, green = 1, blue = 1;
};

Image::Image() : attributes_(std::make_unique<Attributes>()) {}

// Defined here because unique_ptr needs the complete Attributes to delete it.
Image::~Image() = default;

void Image::Paint(HDC dc, const RECT& rect, bool erase) {
  if (erase) dc->fillRect(ToQRect(rect), Color(DcBrushColor(dc)));
  QImage pixels = ImagePixels(image_);
  if (pixels.isNull()) return;
  const double areaWidth = std::max<LONG>(0, rect.right - rect.left - 1);
  const double areaHeight = std::max<LONG>(0, rect.bottom - rect.top - 1);
  if (areaWidth <= 0 || areaHeight <= 0) return;
  QRectF target(rect.left, rect.top, areaWidth, areaHeight);
  if (!stretch_) {
    // The smaller ratio fits both sides. A 101 by 51 rectangle gives an area of 100 by 50; a 200
    // by 200 picture scales by 0.25 to 50 by 50 and starts 25 from the left.
    const double scale = std::min(areaWidth / pixels.width(), areaHeight / pixels.height());
    const double w = pixels.width() * scale;
    const double h = pixels.height() * scale;
    target = QRectF(rect.left + (areaWidth - w) / 2, rect.top + (areaHeight - h) / 2, w, h);
  }
  if (attributes_->tinted) {
    // ARGB32 gives 4 bytes per pixel, as the QRgb access needs. The loop changes a copy, so the
    // tint does not build up over repaints. A factor of 128 / 255 turns 200 into 100.
    pixels = pixels.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < pixels.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(pixels.scanLine(y));
      for (int x = 0; x < pixels.width(); ++x) {
        const QRgb p = line[x];
        line[x] = qRgba(static_cast<int>(qRed(p) * attributes_->red + 0.5),
                        static_cast<int>(qGreen(p) * attributes_->green + 0.5),
                        static_cast<int>(qBlue(p) * attributes_->blue + 0.5), qAlpha(p));
      }
    }
  }
  dc->save();
  dc->setRenderHint(QPainter::SmoothPixmapTransform, true);
  dc->drawImage(target, pixels);
  dc->restore();
  lastStatus_ = GdiPlus::Ok;
}

// Takes over the image and drops an earlier tint, so SetTint has to follow this call.
void Image::SetImage(GdiPlus::ImagePtr image, bool stretch) {
  *attributes_ = Attributes{};
  image_ = std::move(image);
  lastStatus_ = ImageStatus(image_);
  stretch_ = stretch;
  InvalidateRect(hwnd_, nullptr, TRUE);
}

void Image::SetTint(COLORREF color) {
  attributes_->tinted = true;
  attributes_->red = GetRValue(color) / 255.0;
  attributes_->green = GetGValue(color) / 255.0;
  attributes_->blue = GetBValue(color) / 255.0;
  InvalidateRect(hwnd_, nullptr, TRUE);
}

// Combobox

Combobox::~Combobox() = default;

// No procedure is swapped here. A window that is not a ComboWindow is ignored; on a box never
// attached, AddItem does nothing and the getters return 0.
void Combobox::Attach(HWND window) {
  auto* combo = dynamic_cast<ComboWindow*>(window);
  if (!IsWindow(window) || combo == nullptr) return;
  hwnd_ = window;
  minVisible_ = combo->maxVisibleItems();
}

void Combobox::AddItem(const std::u16string& text, LONG_PTR data, bool select) {
  auto* combo = dynamic_cast<ComboWindow*>(hwnd_);
  if (!IsWindow(hwnd_) || combo == nullptr) return;
  const QString s = QString::fromUtf16(text.data(), static_cast<int>(text.size()));
  combo->addItem(s, QVariant::fromValue<qlonglong>(data));
  if (select) combo->setCurrentIndex(combo->count() - 1);
  const int width = QFontMetrics(combo->font()).horizontalAdvance(s);
  const bool scrolls = combo->count() > minVisible_;
  // Recalculates when the text is the widest so far or the list has to scroll. A widest text of 80
  // with an edge of 2 gives 88; once the count passes minVisible_, a scroll bar of 17 makes it
  // 105.
  if (width > widest_ || scrolls) {
    widest_ = std::max(widest_, width);
    combo->droppedWidth =
        widest_ + 4 * GetSystemMetrics(SM_CXEDGE) + (scrolls ? GetSystemMetrics(SM_CXHSCROLL) : 0);
    combo->view()->setMinimumWidth(combo->droppedWidth);
  }
}

// 0 means nothing selected, but also an item whose data is 0.
LONG_PTR Combobox::GetSelectedData() const {
  auto* combo = dynamic_cast<ComboWindow*>(hwnd_);
  if (!IsWindow(hwnd_) || combo == nullptr || combo->currentIndex() < 0) return 0;
  return static_cast<LONG_PTR>(combo->currentData().toLongLong());
}

int Combobox::GetDroppedWidth() const {
  auto* combo = dynamic_cast<ComboWindow*>(hwnd_);
  if (!IsWindow(hwnd_) || combo == nullptr) return 0;
  return std::max(combo->droppedWidth, combo->width());
}

}  // namespace NorvUI
