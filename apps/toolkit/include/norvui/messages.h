// The window messages, styles, codes and small value helpers that the dialogs of the desktop
// programs use, with their Windows values, so a dialog's code reads as it would against the
// platform's window manager. Constants only; usable from any thread.
#pragma once

#include <cstdint>

#include "win32/base.h"

namespace NorvUI {

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using COLORREF = DWORD;

// Red sits in the lowest byte, the reverse of the usual #RRGGBB notation: RGB(0x1F, 0x5F, 0xA8) is
// 0x00A85F1F. Each part is cut to eight bits, so 256 becomes 0 instead of spilling into the next
// colour.
constexpr COLORREF RGB(int r, int g, int b) {
  return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(COLORREF c) { return static_cast<int>(c & 0xFF); }
constexpr int GetGValue(COLORREF c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int GetBValue(COLORREF c) { return static_cast<int>((c >> 16) & 0xFF); }
constexpr WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
// Takes bits 16 to 31 only; on a 64-bit platform the upper half of the value is ignored.
constexpr WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
// The casts to DWORD come before the shift, so a negative argument is cut to its low 16 bits
// without shifting a signed value. The result is not sign-extended: MAKEWPARAM(0, -1) is
// 0xFFFF0000 in 64 bits too.
constexpr WPARAM MAKEWPARAM(int low, int high) {
  return static_cast<WPARAM>((static_cast<DWORD>(low) & 0xFFFF) |
                             ((static_cast<DWORD>(high) & 0xFFFF) << 16));
}
// Unlike MAKEWPARAM this passes through int32_t, so the result is sign-extended: MAKELPARAM(0, -1)
// is -65536.
constexpr LPARAM MAKELPARAM(int low, int high) {
  return static_cast<LPARAM>(static_cast<int32_t>((static_cast<DWORD>(low) & 0xFFFF) |
                                                  ((static_cast<DWORD>(high) & 0xFFFF) << 16)));
}
// The int16_t cast restores the sign of a coordinate left of the window or above it: -5 is packed
// as 0xFFFB and comes back as -5, where LOWORD would give 65531.
constexpr int GET_X_LPARAM(LPARAM l) { return static_cast<int16_t>(l & 0xFFFF); }
constexpr int GET_Y_LPARAM(LPARAM l) { return static_cast<int16_t>((l >> 16) & 0xFFFF); }

// Messages.
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETREDRAW = 0x000B;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_SETCURSOR = 0x0020;
constexpr UINT WM_DRAWITEM = 0x002B;
constexpr UINT WM_SETFONT = 0x0030;
constexpr UINT WM_GETFONT = 0x0031;
constexpr UINT WM_SETICON = 0x0080;
constexpr UINT WM_NCHITTEST = 0x0084;
constexpr UINT WM_GETDLGCODE = 0x0087;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_INITDIALOG = 0x0110;
// The low word of wparam holds the control id and the high word the notification code, the layout
// that MAKEWPARAM builds.
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_CTLCOLOREDIT = 0x0133;
constexpr UINT WM_CTLCOLORLISTBOX = 0x0134;
constexpr UINT WM_CTLCOLORBTN = 0x0135;
constexpr UINT WM_CTLCOLORDLG = 0x0136;
constexpr UINT WM_CTLCOLORSCROLLBAR = 0x0137;
constexpr UINT WM_CTLCOLORSTATIC = 0x0138;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
// Arrives only after a request, one message per request (see TrackMouseLeave), so hover code has
// to ask again after each leave.
constexpr UINT WM_MOUSELEAVE = 0x02A3;

// Window styles.
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
// Two bits, so a test for a caption has to compare the masked value with the whole constant.
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD DS_FIXEDSYS = 0x0008;
constexpr DWORD DS_MODALFRAME = 0x80;
constexpr DWORD DS_SETFONT = 0x40;
constexpr DWORD DS_CENTER = 0x0800;

// Static-control styles (the low five bits are the kind).
constexpr DWORD SS_LEFT = 0x0;
// The kinds are numbers, not flags: SS_OWNERDRAW (0xD) contains the bit of SS_CENTER (0x1).
constexpr DWORD SS_CENTER = 0x1;
constexpr DWORD SS_RIGHT = 0x2;
constexpr DWORD SS_BLACKFRAME = 0x7;
constexpr DWORD SS_SIMPLE = 0xB;
constexpr DWORD SS_LEFTNOWORDWRAP = 0xC;
constexpr DWORD SS_OWNERDRAW = 0xD;
// Mask with this before comparing a kind: 0x20D, an owner-drawn control with SS_CENTERIMAGE, gives
// 0xD.
constexpr DWORD SS_TYPEMASK = 0x1F;
constexpr DWORD SS_NOTIFY = 0x100;
constexpr DWORD SS_CENTERIMAGE = 0x200;
// The ellipsis styles have swapped values against the text formats: 0x4000 is the end ellipsis
// here but DT_PATH_ELLIPSIS there, and 0x8000 the reverse. Style bits must therefore be
// translated, never passed on as a format.
constexpr DWORD SS_ENDELLIPSIS = 0x4000;
constexpr DWORD SS_PATHELLIPSIS = 0x8000;

// Button, edit and combo-box styles.
constexpr DWORD BS_PUSHBUTTON = 0x0;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
// Also a number and not a flag: 0xB includes the bit of BS_DEFPUSHBUTTON, so compare the kind as a
// whole.
constexpr DWORD BS_OWNERDRAW = 0xB;
constexpr DWORD ES_AUTOHSCROLL = 0x80;
constexpr DWORD CBS_DROPDOWNLIST = 0x3;

// Text formats.
constexpr UINT DT_TOP = 0x0;
// Zero like DT_TOP: left and top are the absence of the other alignments and cannot be tested with
// a mask.
constexpr UINT DT_LEFT = 0x0;
constexpr UINT DT_CENTER = 0x1;
constexpr UINT DT_RIGHT = 0x2;
constexpr UINT DT_VCENTER = 0x4;
constexpr UINT DT_BOTTOM = 0x8;
constexpr UINT DT_WORDBREAK = 0x10;
constexpr UINT DT_SINGLELINE = 0x20;
constexpr UINT DT_EXPANDTABS = 0x40;
constexpr UINT DT_TABSTOP = 0x80;
constexpr UINT DT_NOCLIP = 0x100;
constexpr UINT DT_EXTERNALLEADING = 0x200;
constexpr UINT DT_CALCRECT = 0x400;
constexpr UINT DT_NOPREFIX = 0x800;
constexpr UINT DT_INTERNAL = 0x1000;
constexpr UINT DT_EDITCONTROL = 0x2000;
constexpr UINT DT_PATH_ELLIPSIS = 0x4000;
constexpr UINT DT_END_ELLIPSIS = 0x8000;
constexpr UINT DT_MODIFYSTRING = 0x10000;
constexpr UINT DT_NOFULLWIDTHCHARBREAK = 0x80000;
constexpr UINT DT_PREFIXONLY = 0x200000;

// Hit tests, dialog codes, command ids and codes.
constexpr LRESULT HTNOWHERE = 0;
constexpr LRESULT HTCLIENT = 1;
constexpr LRESULT DLGC_WANTCHARS = 0x80;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
// Zero, so a click's WM_COMMAND has a wparam equal to the bare control id.
constexpr int BN_CLICKED = 0;
constexpr UINT VK_SPACE = 0x20;

// Show commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;

// System metrics at 96 dots per inch.
constexpr int SM_CXHSCROLL = 21;
constexpr int SM_CXEDGE = 45;

// Icons, message boxes, window flashing.
constexpr UINT IMAGE_ICON = 1;
constexpr UINT LR_LOADFROMFILE = 0x10;
constexpr UINT LR_DEFAULTSIZE = 0x40;
constexpr WPARAM ICON_SMALL = 0;
constexpr WPARAM ICON_BIG = 1;
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr DWORD FLASHW_CAPTION = 0x1;
constexpr DWORD FLASHW_TRAY = 0x2;
// The union of the two flags above, 0x1 | 0x2.
constexpr DWORD FLASHW_ALL = 0x3;
// Two bits that combine with the targets: FLASHW_ALL | FLASHW_TIMERNOFG is 0xF.
constexpr DWORD FLASHW_TIMERNOFG = 0xC;

}  // namespace NorvUI
