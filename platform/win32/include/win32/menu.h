// Popup menus, bitmaps of a module's resources, global memory blocks and the shell's data object
// of a file list (CF_HDROP), as shell extensions use them. Menus and bitmaps are process-local
// objects; a handle that names none is refused, never followed. Global memory blocks carry their
// size, so a reader of one (DragQueryFileW) never reads past it. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "win32/com.h"
#include "win32/resource.h"
#include "win32/window.h"

struct HBITMAP__;
using HBITMAP = HBITMAP__*;
using HGDIOBJ = void*;

// ---- menus ------------------------------------------------------------------------------
constexpr UINT MIIM_STATE = 0x001;
constexpr UINT MIIM_ID = 0x002;
constexpr UINT MIIM_SUBMENU = 0x004;
constexpr UINT MIIM_CHECKMARKS = 0x008;
constexpr UINT MIIM_TYPE = 0x010;
constexpr UINT MIIM_DATA = 0x020;
constexpr UINT MIIM_STRING = 0x040;
constexpr UINT MIIM_BITMAP = 0x080;
constexpr UINT MIIM_FTYPE = 0x100;
constexpr UINT MFT_STRING = 0x0000;
constexpr UINT MFT_SEPARATOR = 0x0800;
constexpr UINT MFS_ENABLED = 0x0000;
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_BYPOSITION = 0x0400;

struct MENUITEMINFOW {
  UINT cbSize;
  UINT fMask;
  UINT fType;
  UINT fState;
  UINT wID;
  HMENU hSubMenu;
  HBITMAP hbmpChecked;
  HBITMAP hbmpUnchecked;
  ULONG_PTR dwItemData;
  LPWSTR dwTypeData;
  UINT cch;
  HBITMAP hbmpItem;
};
using LPMENUITEMINFOW = MENUITEMINFOW*;
using LPCMENUITEMINFOW = const MENUITEMINFOW*;

HMENU CreatePopupMenu();
BOOL DestroyMenu(HMENU menu);
// Inserts before the item at `item` (a position with byPosition; a position past the end appends).
// FALSE with ERROR_INVALID_PARAMETER for a bad record (cbSize other than sizeof MENUITEMINFOW or
// a mask with bits other than those above), ERROR_INVALID_MENU_HANDLE for an unknown menu.
BOOL InsertMenuItemW(HMENU menu, UINT item, BOOL byPosition, LPCMENUITEMINFOW info);
int GetMenuItemCount(HMENU menu);  // -1 for an unknown menu
// Fills what the mask asks; a string is copied into dwTypeData (cch characters, NUL included) and
// cch set to its length; a null dwTypeData only reports the length.
BOOL GetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, LPMENUITEMINFOW info);
// `flags` MF_BYPOSITION or MF_BYCOMMAND; null bitmaps clear them.
BOOL SetMenuItemBitmaps(HMENU menu, UINT position, UINT flags, HBITMAP unchecked, HBITMAP checked);
constexpr DWORD ERROR_INVALID_MENU_HANDLE = 1401;
constexpr DWORD ERROR_NOT_LOCKED = 158;

// ---- bitmaps ----------------------------------------------------------------------------
constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT LR_DEFAULTCOLOR = 0x0000;
constexpr UINT LR_LOADTRANSPARENT = 0x0020;
constexpr UINT LR_LOADMAP3DCOLORS = 0x1000;
constexpr UINT LR_DEFAULTSIZE = 0x0040;

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
};

// A bitmap resource of the module (RT_BITMAP, a BMP file's bytes with or without the file
// header) at cx by cy pixels (0: the resource's own size). Only IMAGE_BITMAP; null with
// ERROR_RESOURCE_NAME_NOT_FOUND or ERROR_INVALID_DATA for a resource that is not a bitmap.
HANDLE LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
BOOL DeleteObject(HGDIOBJ object);
// For a bitmap: fills a BITMAP (size sizeof(BITMAP)); the bytes written, 0 for an unknown object.
int GetObjectW(HANDLE object, int size, LPVOID buffer);

// ---- global memory ----------------------------------------------------------------------
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
HGLOBAL GlobalAlloc(UINT flags, size_t bytes);
HGLOBAL GlobalFree(HGLOBAL memory);  // null on success
LPVOID GlobalLock(HGLOBAL memory);   // null with ERROR_INVALID_HANDLE for an unknown block
BOOL GlobalUnlock(HGLOBAL memory);
size_t GlobalSize(HGLOBAL memory);

// ---- the shell's data object of a file list ---------------------------------------------
using CLIPFORMAT = WORD;
constexpr CLIPFORMAT CF_HDROP = 15;
constexpr DWORD DVASPECT_CONTENT = 1;
constexpr DWORD TYMED_HGLOBAL = 1;
constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064);
constexpr HRESULT DV_E_TYMED = static_cast<HRESULT>(0x80040069);

struct FORMATETC {
  CLIPFORMAT cfFormat;
  void* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};
struct STGMEDIUM {
  DWORD tymed;
  HGLOBAL hGlobal;
  IUnknown* pUnkForRelease;
};
using HDROP = HGLOBAL;

// The block of a CF_HDROP medium: this header, then the names from pFiles on, each
// NUL-terminated, UTF-16 when fWide, the list ending with an empty name.
struct DROPFILES {
  DWORD pFiles;
  LONG ptX;
  LONG ptY;
  BOOL fNC;
  BOOL fWide;
};

extern const IID IID_IDataObject;  // {0000010E-0000-0000-C000-000000000046}
// The slots of the data object that the shell hands its extensions; only GetData is offered by
// the file-list object below (the others give E_NOTIMPL).
struct IDataObject : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) = 0;

 protected:
  ~IDataObject() = default;
};

// With index 0xFFFFFFFF the number of names; otherwise the length of name `index` (without the
// NUL) when buffer is null, else the characters copied (at most chars - 1, then a NUL). 0 for a
// block that is not a well-formed list (a header or offset outside it, a name running past its
// end) or an index past the last name.
UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT chars);
void ReleaseStgMedium(STGMEDIUM* medium);

namespace win32::shell {
// The data object a shell makes for a selection of file-system objects: GetData answers CF_HDROP
// in global memory (a new block the caller releases with ReleaseStgMedium). With `raw` given, the
// block holds those bytes instead, as a damaged object would.
IDataObject* CreateFileListDataObject(const std::vector<std::u16string>& paths);
IDataObject* CreateRawDataObject(const std::vector<unsigned char>& raw);
}  // namespace win32::shell
