// Popup menus, bitmaps, global memory and the file-list data object.
#include "win32/menu.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "win32/utf.h"

namespace {

// The defaults are what an item keeps for each field that InsertMenuItemW's mask leaves out. The
// bitmap handles are borrowed: they are stored as given, and destroying the menu does not delete
// them.
struct Item {
  UINT type = MFT_STRING;
  UINT state = MFS_ENABLED;
  UINT id = 0;
  std::u16string text;
  HBITMAP checked = nullptr;
  HBITMAP unchecked = nullptr;
  ULONG_PTR data = 0;
};

struct Menu {
  std::vector<Item> items;
};

// Only the size and depth are kept, no pixels, which is why GetObjectW reports a null bits
// pointer.
struct Bitmap {
  LONG width;
  LONG height;
  WORD bits;
};

// Nothing resizes `bytes` after GlobalAlloc, so the address GlobalLock gives stays the same until
// GlobalFree.
struct Block {
  std::vector<unsigned char> bytes;
  int locks = 0;
};

// Not recursive: a function that holds it must not call another one here that takes it, such as
// GlobalAlloc or GlobalLock.
std::mutex g_mutex;  // guards everything below
// In all three maps a handle is the address of the object the map owns. It is only looked up as a
// key and never cast back, so an unknown handle is refused without being dereferenced.
std::map<HMENU, std::unique_ptr<Menu>> g_menus;
std::map<HBITMAP, std::unique_ptr<Bitmap>> g_bitmaps;
std::map<HGLOBAL, std::unique_ptr<Block>> g_blocks;

// The caller holds g_mutex and keeps holding it while it uses the result, because DestroyMenu on
// another thread frees the menu.
Menu* FindMenu(HMENU menu) {
  auto it = g_menus.find(menu);
  return it == g_menus.end() ? nullptr : it->second.get();
}

constexpr UINT kKnownMask = MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_CHECKMARKS | MIIM_TYPE |
                            MIIM_DATA | MIIM_STRING | MIIM_BITMAP | MIIM_FTYPE;

// `item` is a zero-based index or an id. With duplicate ids the first in menu order wins, and id 0
// also matches items inserted without MIIM_ID. The pointer is good only until the next insertion,
// which may move the items.
Item* ItemAt(Menu* menu, UINT item, BOOL byPosition) {
  if (byPosition) return item < menu->items.size() ? &menu->items[item] : nullptr;
  for (auto& entry : menu->items)
    if (entry.id == item) return &entry;
  return nullptr;
}

}  // namespace

HMENU CreatePopupMenu() {
  std::lock_guard lock(g_mutex);
  auto menu = std::make_unique<Menu>();
  // Taken before the move, which leaves `menu` null.
  HMENU handle = reinterpret_cast<HMENU>(menu.get());
  g_menus[handle] = std::move(menu);
  return handle;
}

BOOL DestroyMenu(HMENU menu) {
  std::lock_guard lock(g_mutex);
  if (g_menus.erase(menu) == 0) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// The new item is built completely before the list is touched, so every failure leaves the menu as
// it was.
BOOL InsertMenuItemW(HMENU handle, UINT item, BOOL byPosition, LPCMENUITEMINFOW info) {
  std::lock_guard lock(g_mutex);
  Menu* menu = FindMenu(handle);
  if (menu == nullptr) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  // The size is compared before any other field is read, since a caller with another structure
  // size may lay the fields out differently.
  if (info == nullptr || info->cbSize != sizeof(MENUITEMINFOW) || (info->fMask & ~kKnownMask)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Item entry;
  if (info->fMask & (MIIM_FTYPE | MIIM_TYPE)) entry.type = info->fType;
  if (info->fMask & MIIM_STATE) entry.state = info->fState;
  if (info->fMask & MIIM_ID) entry.id = info->wID;
  if (info->fMask & MIIM_DATA) entry.data = info->dwItemData;
  if (info->fMask & MIIM_CHECKMARKS) {
    entry.checked = info->hbmpChecked;
    entry.unchecked = info->hbmpUnchecked;
  }
  // MIIM_STRING asks for the text alone, while MIIM_TYPE brings type and text together. A
  // separator inserted through MIIM_TYPE therefore keeps an empty text even when dwTypeData is
  // set.
  bool typedString = (info->fMask & MIIM_TYPE) && (info->fType & MFT_SEPARATOR) == 0;
  if (((info->fMask & MIIM_STRING) || typedString) && info->dwTypeData != nullptr)
    entry.text.assign(info->dwTypeData, win32::U16Length(info->dwTypeData));
  // A position past the end appends: with 3 items, position 10 becomes 3. By id, the new item goes
  // before the first item with that id, or to the end when there is none.
  size_t at = byPosition ? std::min<size_t>(item, menu->items.size()) : menu->items.size();
  if (!byPosition)
    for (size_t i = 0; i < menu->items.size(); ++i)
      if (menu->items[i].id == item) {
        at = i;
        break;
      }
  menu->items.insert(menu->items.begin() + static_cast<long>(at), entry);
  return TRUE;
}

// Failure is -1 because 0 is the valid count of an empty menu.
int GetMenuItemCount(HMENU handle) {
  std::lock_guard lock(g_mutex);
  Menu* menu = FindMenu(handle);
  if (menu == nullptr) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return -1;
  }
  return static_cast<int>(menu->items.size());
}

// Writes only the fields the caller's mask names and leaves the others untouched.
BOOL GetMenuItemInfoW(HMENU handle, UINT item, BOOL byPosition, LPMENUITEMINFOW info) {
  std::lock_guard lock(g_mutex);
  Menu* menu = FindMenu(handle);
  if (menu == nullptr) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  if (info == nullptr || info->cbSize != sizeof(MENUITEMINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Item* entry = ItemAt(menu, item, byPosition);
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (info->fMask & (MIIM_FTYPE | MIIM_TYPE)) info->fType = entry->type;
  if (info->fMask & MIIM_STATE) info->fState = entry->state;
  if (info->fMask & MIIM_ID) info->wID = entry->id;
  if (info->fMask & MIIM_DATA) info->dwItemData = entry->data;
  if (info->fMask & MIIM_CHECKMARKS) {
    info->hbmpChecked = entry->checked;
    info->hbmpUnchecked = entry->unchecked;
  }
  // On entry cch is the buffer's size including the terminator; on return it is the full text
  // length without it. For "Open" with cch 3, the buffer gets "Op" and a terminator, and cch
  // becomes 4. A null buffer yields just the length, so a caller can ask first and then pass that
  // length plus one.
  if (info->fMask & (MIIM_STRING | MIIM_TYPE)) {
    if (info->dwTypeData != nullptr && info->cch > 0) {
      size_t n = std::min<size_t>(entry->text.size(), info->cch - 1);
      std::memcpy(info->dwTypeData, entry->text.data(), n * 2);
      info->dwTypeData[n] = 0;
    }
    info->cch = static_cast<UINT>(entry->text.size());
  }
  return TRUE;
}

// The unchecked bitmap comes before the checked one in the parameters. Both are replaced at once,
// so passing null clears that one.
BOOL SetMenuItemBitmaps(HMENU handle, UINT position, UINT flags, HBITMAP unchecked,
                        HBITMAP checked) {
  std::lock_guard lock(g_mutex);
  Menu* menu = FindMenu(handle);
  if (menu == nullptr) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  Item* entry = ItemAt(menu, position, (flags & MF_BYPOSITION) != 0);
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  entry->unchecked = unchecked;
  entry->checked = checked;
  return TRUE;
}

// Only the bitmap's header is read. The lock is taken at the end, just to register the result, so
// resource lookups run without it.
HANDLE LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int cx, int cy, UINT) {
  if (type != IMAGE_BITMAP || cx < 0 || cy < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HRSRC resource = FindResourceW(module, name, RT_BITMAP);
  if (resource == nullptr) return nullptr;
  const auto* bytes =
      static_cast<const unsigned char*>(LockResource(LoadResource(module, resource)));
  DWORD size = SizeofResource(module, resource);
  // A BMP file's header ("BM" and 12 bytes) may precede the bitmap's own header.
  if (size >= 14 && bytes[0] == 'B' && bytes[1] == 'M') {
    bytes += 14;
    size -= 14;
  }
  // Assembled byte by byte, so the resource needs no alignment: 28 00 00 00 gives 40. `bytes` is
  // captured by reference and so already points past a skipped file header.
  auto le32 = [&](size_t at) {
    return static_cast<LONG>(static_cast<uint32_t>(bytes[at]) | uint32_t{bytes[at + 1]} << 8 |
                             uint32_t{bytes[at + 2]} << 16 | uint32_t{bytes[at + 3]} << 24);
  };
  // 16 bytes is the least the reads below need, as the depth sits at offsets 14 and 15. The size
  // field must be at least 40, which refuses the older 12-byte header, and a value with the top
  // bit set reads as negative and fails the same test.
  if (size < 16 || le32(0) < 40 || static_cast<DWORD>(le32(0)) > size) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  LONG width = le32(4), height = le32(8);
  // A negative height marks rows stored top-down; only the magnitude matters here.
  if (height < 0) height = -height;
  if (width <= 0 || height <= 0) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  // Each requested dimension replaces the bitmap's own only when it is above zero: a 32x32 bitmap
  // loaded with cx 0 and cy 16 is recorded as 32x16.
  auto bitmap = std::make_unique<Bitmap>(Bitmap{cx > 0 ? cx : width, cy > 0 ? cy : height,
                                                static_cast<WORD>(bytes[14] | bytes[15] << 8)});
  std::lock_guard lock(g_mutex);
  HBITMAP handle = reinterpret_cast<HBITMAP>(bitmap.get());
  g_bitmaps[handle] = std::move(bitmap);
  return handle;
}

BOOL DeleteObject(HGDIOBJ object) {
  std::lock_guard lock(g_mutex);
  return g_bitmaps.erase(static_cast<HBITMAP>(object)) != 0 ? TRUE : FALSE;
}

// Returns the number of bytes written, or 0 for an unknown handle, a null buffer or one too small
// for a BITMAP.
int GetObjectW(HANDLE object, int size, LPVOID buffer) {
  std::lock_guard lock(g_mutex);
  auto it = g_bitmaps.find(static_cast<HBITMAP>(object));
  if (it == g_bitmaps.end() || buffer == nullptr || size < static_cast<int>(sizeof(BITMAP)))
    return 0;
  BITMAP info{0, it->second->width, it->second->height, 0, 1, it->second->bits, nullptr};
  std::memcpy(buffer, &info, sizeof info);
  return sizeof info;
}

// Blocks are zero-filled whatever the flags say. Exactly 1 GiB is still accepted. The handle is
// the Block's address, not that of its bytes, so even a block of 0 bytes has a handle of its own
// and callers must go through GlobalLock.
HGLOBAL GlobalAlloc(UINT, size_t bytes) {
  if (bytes > (size_t{1} << 30)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto block = std::make_unique<Block>();
  block->bytes.assign(bytes, 0);
  std::lock_guard lock(g_mutex);
  HGLOBAL handle = block.get();
  g_blocks[handle] = std::move(block);
  return handle;
}

// Success is null; failure hands the same handle back. Addresses obtained from GlobalLock die with
// the block.
HGLOBAL GlobalFree(HGLOBAL memory) {
  std::lock_guard lock(g_mutex);
  if (g_blocks.erase(memory) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return memory;
  }
  return nullptr;
}

// The mutex is released on return, so it does not protect the contents: callers sharing a block
// must coordinate their own access.
LPVOID GlobalLock(HGLOBAL memory) {
  std::lock_guard lock(g_mutex);
  auto it = g_blocks.find(memory);
  if (it == g_blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++it->second->locks;
  // A block of no bytes still gives an address (never dereferenced for its size 0).
  return it->second->bytes.empty() ? static_cast<void*>(it->second.get())
                                   : it->second->bytes.data();
}

BOOL GlobalUnlock(HGLOBAL memory) {
  std::lock_guard lock(g_mutex);
  auto it = g_blocks.find(memory);
  if (it == g_blocks.end() || it->second->locks == 0) {
    SetLastError(it == g_blocks.end() ? ERROR_INVALID_HANDLE : ERROR_NOT_LOCKED);
    return FALSE;
  }
  // True while locks remain. After two locks, the first unlock returns TRUE, the second FALSE, and
  // a third FALSE with ERROR_NOT_LOCKED.
  return --it->second->locks > 0;
}

// 0 means either an empty block or an unknown handle.
size_t GlobalSize(HGLOBAL memory) {
  std::lock_guard lock(g_mutex);
  auto it = g_blocks.find(memory);
  return it == g_blocks.end() ? 0 : it->second->bytes.size();
}

namespace {

// The names of a CF_HDROP block; false when it is not a well-formed list.
bool DropNames(const std::vector<unsigned char>& bytes, std::vector<std::u16string>* names) {
  if (bytes.size() < sizeof(DROPFILES)) return false;
  DROPFILES header;
  std::memcpy(&header, bytes.data(), sizeof header);
  // The list may not start inside the header. An offset equal to the block's size passes here, and
  // the first read below then fails.
  if (header.pFiles < sizeof(DROPFILES) || header.pFiles > bytes.size()) return false;
  size_t at = header.pFiles;
  // Each name ends with a zero and an empty name ends the list: 61 00 62 00 00 00 00 00 is "ab",
  // then the end. Running out of bytes before that makes the list malformed, though names already
  // read stay in `names`.
  while (true) {
    std::u16string name;
    if (header.fWide) {
      while (true) {
        if (at + 2 > bytes.size()) return false;
        char16_t c = static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
        at += 2;
        if (c == 0) break;
        name.push_back(c);
      }
    } else {
      while (true) {
        if (at >= bytes.size()) return false;
        unsigned char c = bytes[at++];
        if (c == 0) break;
        name.push_back(c);  // the ANSI code page's first 256 characters
      }
    }
    if (name.empty()) return true;
    names->push_back(std::move(name));
  }
}

}  // namespace

// The block is parsed anew on each call into a local copy, so the lock is gone before the caller's
// buffer is written.
UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT chars) {
  std::vector<std::u16string> names;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_blocks.find(drop);
    if (it == g_blocks.end() || !DropNames(it->second->bytes, &names)) return 0;
  }
  if (index == 0xFFFFFFFF) return static_cast<UINT>(names.size());
  if (index >= names.size()) return 0;
  const std::u16string& name = names[index];
  if (buffer == nullptr) return static_cast<UINT>(name.size());
  if (chars == 0) return 0;
  // Room is kept for the terminator, and the result does not count it: "abc" with chars 3 gives
  // "ab" and returns 2.
  size_t n = std::min<size_t>(name.size(), chars - 1);
  std::memcpy(buffer, name.data(), n * 2);
  buffer[n] = 0;
  return static_cast<UINT>(n);
}

void ReleaseStgMedium(STGMEDIUM* medium) {
  if (medium == nullptr) return;
  // When pUnkForRelease is set, that object is responsible for the storage, so freeing hGlobal
  // here as well could free it twice.
  if (medium->pUnkForRelease != nullptr) {
    medium->pUnkForRelease->Release();
  } else if (medium->tymed == TYMED_HGLOBAL && medium->hGlobal != nullptr) {
    GlobalFree(medium->hGlobal);
  }
  medium->hGlobal = nullptr;
  medium->tymed = 0;
}

const IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

// Holds one CF_HDROP image that never changes after construction; only the reference count does.
// The bytes are not checked here: DropNames judges them when they are queried.
class FileListDataObject final : public IDataObject {
 public:
  explicit FileListDataObject(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDataObject) {
      *object = static_cast<IDataObject*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    // `left` is used from here on because the members are gone after the delete.
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (format == nullptr || medium == nullptr) return E_INVALIDARG;
    if (format->cfFormat != CF_HDROP || format->dwAspect != DVASPECT_CONTENT) return DV_E_FORMATETC;
    if ((format->tymed & TYMED_HGLOBAL) == 0) return DV_E_TYMED;
    // Every call makes a fresh block, so the receiver may change or free its copy without
    // affecting this object.
    HGLOBAL block = GlobalAlloc(GHND, bytes_.size());
    if (block == nullptr) return E_OUTOFMEMORY;
    if (!bytes_.empty()) {
      void* data = GlobalLock(block);
      std::memcpy(data, bytes_.data(), bytes_.size());
      GlobalUnlock(block);
    }
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = block;
    // Null makes the receiver the block's owner: ReleaseStgMedium then frees it with GlobalFree.
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    return format != nullptr && format->cfFormat == CF_HDROP ? S_OK : DV_E_FORMATETC;
  }

 private:
  // Private, so the object can only live on the heap and end through Release.
  ~FileListDataObject() = default;
  // Starts at the creator's own reference, which the caller of the Create functions must release.
  std::atomic<ULONG> references_{1};
  std::vector<unsigned char> bytes_;
};

}  // namespace

IDataObject* win32::shell::CreateFileListDataObject(const std::vector<std::u16string>& paths) {
  // The names start right after the header, and the last field marks them as UTF-16.
  DROPFILES header{sizeof(DROPFILES), 0, 0, FALSE, TRUE};
  std::vector<unsigned char> bytes(sizeof header);
  std::memcpy(bytes.data(), &header, sizeof header);
  // Low byte first, the order in which DropNames joins them again.
  auto put = [&](char16_t c) {
    bytes.push_back(static_cast<unsigned char>(c & 0xFF));
    bytes.push_back(static_cast<unsigned char>(c >> 8));
  };
  for (const auto& path : paths) {
    for (char16_t c : path) put(c);
    put(0);
  }
  // The empty name that ends the list. No path may be empty itself: "a", "", "b" would read back
  // as just "a". With no paths at all, this zero alone makes a valid list of 0 names.
  put(0);
  return new FileListDataObject(std::move(bytes));
}

// The bytes are passed on as they are; if they are malformed, DragQueryFileW returns 0 for the
// block made from them.
IDataObject* win32::shell::CreateRawDataObject(const std::vector<unsigned char>& raw) {
  return new FileListDataObject(raw);
}
