/*
 * A shell extension that adds a scan entry to the context menu of files and asks the antivirus to
 * scan the selection. The shell first calls Initialize, which collects the dropped paths in
 * selected_, then QueryContextMenu, which inserts the entry if the product is switched on.
 * InvokeCommand accepts the entry by offset or by verb name and leads to OnVerbDisplayFileName,
 * which turns the collected paths into a JSON request and sends it to the message channel of the
 * user's session. The object lives by COM reference counting and holds a lock on its module
 * meanwhile.
 */
#include "context_menu.h"

#include <new>
#include <nlohmann/json.hpp>

#include "imports.h"
#include "module.h"
#include "norv/logging/log.h"
#include "norv/security.h"
#include "norv/string.h"
#include "win32/system.h"
#include "win32/utf.h"
#include "win32/wts.h"
#include "zendra_settings/controller.h"
#include "zendra_settings/groups.h"
#include "zendra_settings/roots.h"

namespace corvash {
namespace {

using InternalController = ZendraSettings::Controller<Settings::Internal>;

// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER): 0x7A is Win32 error 122. STRSAFE reports
// truncation with the same value.
constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007A);

// The customization reader's three steps; each runs only when the one before succeeded.
class CustomizationReader {
 public:
  // Must succeed before the other two steps, whose functions come from the library loaded here.
  // Zero means success; other codes are logged and end the sequence.
  bool DelayLoad() {
    LogName(u"CustomizationReader::DelayLoad");
    DelayLoadErrorInfo error{};
    int code = DelayLoadLibrary(
        100, corvash_imports::TOLMCustomizationReader_InitializeDelayLoading, &error);
    if (code != 0)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                         u"%s: Failed to delay load tolm customization reader %d",
                         u"CustomizationReader::DelayLoad", code);
    return code == 0;
  }
  bool Initialize() {
    LogName(u"CustomizationReader::Initialize");
    int result = corvash_imports::TOLMCustomizationReader_Initialize(200, &handle_);
    if (result != 0)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: TOLMCustomizationReaderError = %x",
                         u"CustomizationReader::Initialize", result);
    return result == 0;
  }
  // Needs the handle_ that Initialize filled in. Returns null after logging when there is no text,
  // so the caller keeps its default.
  const char16_t* GetString(const char16_t* section, const char16_t* key) {
    const char16_t* text =
        corvash_imports::TOLMCustomizationReader_GetString(handle_, section, key);
    if (text == nullptr)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: TOLMCustomizationReader_GetString failed",
                         u"CustomizationReader::GetString");
    return text;
  }

 private:
  void* handle_ = nullptr;  // not released, as the reader's texts live with it
};

// A bounded copy: STRSAFE's rules for the verb's two forms.
template <typename Char>
HRESULT CopyVerb(Char* buffer, UINT chars, const std::basic_string<Char>& verb) {
  // A zero size leaves no room even for a terminator, so nothing is written. An oversized count is
  // refused too, but the buffer is still ended at its first character.
  if (chars == 0 || chars > 2147483647u) {
    if (chars != 0 && buffer != nullptr) buffer[0] = 0;
    return E_INVALIDARG;
  }
  if (buffer == nullptr) return E_INVALIDARG;
  // Strictly less, because the terminator needs a place: a verb of 4 characters fits into 5. With
  // 4 the code below copies 3 characters, adds the terminator and returns the insufficient-buffer
  // error.
  if (verb.size() < chars) {
    std::char_traits<Char>::copy(buffer, verb.c_str(), verb.size() + 1);
    return S_OK;
  }
  std::char_traits<Char>::copy(buffer, verb.data(), chars - 1);
  buffer[chars - 1] = 0;
  return kInsufficientBuffer;
}

// Lowers both sides, so the result does not depend on which one carries the capitals.
bool EqualsIgnoringCase(const std::u16string& a, const std::u16string& b) {
  return NorvString::ToLower(a) == NorvString::ToLower(b);
}

}  // namespace

// The ordered JSON type keeps msgvarid ahead of path. For the single path C:\a the result is
// {"msgvarid":"scan","path":["C:\\a"]}; with no paths, path is null rather than an empty array.
std::string BuildScanRequest(const std::vector<std::u16string>& paths) {
  nlohmann::ordered_json request;
  request["msgvarid"] = "scan";
  nlohmann::ordered_json list;  // null until a path arrives
  for (const auto& path : paths) list.push_back(NorvString::WideToUtf8(path));
  request["path"] = list;
  // A text the conversion could not make valid UTF-8 is replaced, never thrown on.
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

FileContextMenuExt::FileContextMenuExt() : menuText_(u"Scan for viruses") {
  LogName(u"FileContextMenuExt::FileContextMenuExt");
  HINSTANCE module = TheModule().instance();
  // Resource 2 is loaded at 13 pixels and resource 1 at 16, for the choice in QueryContextMenu. A
  // failed load leaves null, which the menu code and the destructor both check for.
  smallBitmap_ = static_cast<HBITMAP>(LoadImageW(module, MAKEINTRESOURCEW(2), IMAGE_BITMAP, 13, 13,
                                                 LR_LOADTRANSPARENT | LR_LOADMAP3DCOLORS));
  largeBitmap_ = static_cast<HBITMAP>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_BITMAP, 16, 16,
                                                 LR_LOADTRANSPARENT | LR_LOADMAP3DCOLORS));
  // The customized text replaces the built-in one only if all three steps succeed; any failure
  // leaves the default and does not stop construction.
  CustomizationReader reader;
  if (reader.DelayLoad() && reader.Initialize())
    if (const char16_t* text =
            reader.GetString(u"Localization\\AntiVirus\\OnDemandScan", u"scan_for_viruses"))
      menuText_ = text;
  // Paired with the Unlock in the destructor, so the module counts this object for as long as it
  // exists.
  TheModule().Lock();
}

FileContextMenuExt::~FileContextMenuExt() {
  TheModule().Unlock();
  if (smallBitmap_ != nullptr) DeleteObject(smallBitmap_);
  if (largeBitmap_ != nullptr) DeleteObject(largeBitmap_);
}

HRESULT FileContextMenuExt::Create(IUnknown* outer, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* menu = new (std::nothrow) FileContextMenuExt();
  if (menu == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = menu->QueryInterface(riid, object);
  // Gives up the creator's own reference. After a successful QueryInterface the caller's reference
  // keeps the object alive; after a failed one this call deletes it.
  menu->Release();
  return hr;
}

HRESULT FileContextMenuExt::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // IUnknown is answered through the IShellExtInit base. COM identifies an object by its IUnknown
  // pointer, so this must stay the same base on every call.
  if (riid == IID_IUnknown || riid == IID_IShellExtInit) {
    *object = static_cast<IShellExtInit*>(this);
  } else if (riid == IID_IContextMenu) {
    *object = static_cast<IContextMenu*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG FileContextMenuExt::AddRef() { return ++references_; }

ULONG FileContextMenuExt::Release() {
  // The count is kept in a local because members must not be read once the object has deleted
  // itself.
  ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT FileContextMenuExt::Initialize(PCIDLIST_ABSOLUTE, IDataObject* data, HKEY) {
  if (data == nullptr) return E_INVALIDARG;
  // Asks for the file list as a global memory handle, the form in which DragQueryFileW can read
  // it.
  FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  if (FAILED(data->GetData(&format, &medium))) return E_FAIL;
  auto drop = static_cast<HDROP>(medium.hGlobal);
  // From here on the medium belongs to this method, so each way out has to release it, this early
  // one included.
  if (GlobalLock(drop) == nullptr) {
    ReleaseStgMedium(&medium);
    return E_FAIL;
  }
  HRESULT hr = S_OK;
  // The index 0xFFFFFFFF asks for the number of files instead of a name.
  UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  if (count == 0) hr = E_FAIL;  // not a list, or an empty one: nothing to scan
  for (UINT i = 0; i < count; ++i) {
    if (DragQueryFileW(drop, i, fileName_, 260) == 0) {
      hr = E_FAIL;
      break;
    }
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Have selected file %s",
                       u"FileContextMenuExt::Initialize", fileName_);
    selected_.emplace_back(fileName_);
  }
  GlobalUnlock(drop);
  ReleaseStgMedium(&medium);
  return hr;
}

// Builds a controller and loads the setting on each call, so each menu reflects the current state.
// The product counts as enabled only for the exact text On; a library that does not load counts as
// disabled.
bool FileContextMenuExt::IsProductEnabled() {
  if (!Helpers::DelayLoads({corvash_imports::TOLMIPCDelayLoadInitialize,
                            corvash_imports::TolmZendra_DelayLoadInitialize}))
    return false;
  auto controller = std::make_shared<InternalController>(
      Settings::kProduct, Settings::kMachineAccount, Settings::kShellExtensionClient, false);
  auto& status = controller->Get().unload_status;
  status.Load();
  std::u16string value = status.Get();
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Unload status=%ls",
                     u"FileContextMenuExt::IsProductEnabled", value.c_str());
  return value == u"On";
}

HRESULT FileContextMenuExt::QueryContextMenu(HMENU menu, UINT index, UINT firstCommand, UINT,
                                             UINT flags) {
  // The shell wants only the default action here, and this entry is not one. S_OK is zero, meaning
  // no command identifiers were used.
  if (flags & CMF_DEFAULTONLY) return S_OK;
  if (!IsProductEnabled()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG,
                       u"%s: Product is switched off, disable shell extension menu",
                       u"FileContextMenuExt::QueryContextMenu");
    return E_NOINTERFACE;
  }
  MENUITEMINFOW item{};
  item.cbSize = sizeof item;
  item.fMask = MIIM_STRING | MIIM_ID | MIIM_STATE | MIIM_FTYPE;
  item.fType = MFT_STRING;
  item.fState = MFS_ENABLED;
  // Using the first identifier gives the entry offset 0, the offset that InvokeCommand and
  // GetCommandString accept.
  item.wID = firstCommand;
  item.dwTypeData = menuText_.data();
  if (!InsertMenuItemW(menu, index, TRUE, &item)) return HRESULT_FROM_WIN32(GetLastError());
  // Picks the bitmap by the system's check mark width: 13 or 14 takes the small one, 15 and above
  // the large one. The menu does not take ownership, so the destructor deletes both.
  HBITMAP bitmap = GetSystemMetrics(SM_CXMENUCHECK) < 15 ? smallBitmap_ : largeBitmap_;
  if (bitmap != nullptr) SetMenuItemBitmaps(menu, index, MF_BYPOSITION, bitmap, bitmap);
  MENUITEMINFOW separator{};
  separator.cbSize = sizeof separator;
  separator.fMask = MIIM_TYPE;
  separator.fType = MFT_SEPARATOR;
  if (!InsertMenuItemW(menu, index + 1, TRUE, &separator))
    return HRESULT_FROM_WIN32(GetLastError());
  // The shell expects the highest identifier offset used plus one: offset 0 gives 1. The separator
  // sets no identifier and does not count.
  return 1;
}

HRESULT FileContextMenuExt::InvokeCommand(CMINVOKECOMMANDINFO* info) {
  if (info == nullptr) return E_INVALIDARG;
  // The wide verb exists only in the extended structure, so both its size and the flag must match
  // before the cast below is valid.
  bool unicode = info->cbSize == kCmInvokeCommandInfoExSize && (info->fMask & CMIC_MASK_UNICODE);
  const void* verb = info->lpVerb;
  if (unicode) verb = reinterpret_cast<CMINVOKECOMMANDINFOEX*>(info)->lpVerbW;
  bool isOffset = IS_INTRESOURCE_VERB(verb);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: cbSize=%d, fMask=0x%x isresid=%d",
                     u"`anonymous-namespace'::IsUnicode", static_cast<int>(info->cbSize),
                     static_cast<unsigned>(info->fMask), isOffset ? 1 : 0);
  // A verb may be a small number in place of a pointer. This has to be settled before the text
  // comparisons, which would read it as an address.
  if (isOffset) return reinterpret_cast<uintptr_t>(verb) == 0 ? OnVerbDisplayFileName() : E_FAIL;
  if (unicode) {
    const auto* text = static_cast<const char16_t*>(verb);
    return EqualsIgnoringCase(std::u16string(text, win32::U16Length(text)), verbW_)
               ? OnVerbDisplayFileName()
               : E_FAIL;
  }
  std::string text(static_cast<const char*>(verb));
  return NorvString::ToLower(text) == NorvString::ToLower(verb_) ? OnVerbDisplayFileName() : E_FAIL;
}

HRESULT FileContextMenuExt::GetCommandString(UINT_PTR command, UINT type, UINT*, LPSTR name,
                                             UINT chars) {
  if (command != 0) return E_INVALIDARG;
  if (type == GCS_VERBA) {
    HRESULT hr = CopyVerb<char>(name, chars, verb_);
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: responded GCS_VERBA 0x%x as %S",
                       u"FileContextMenuExt::GetCommandString", static_cast<unsigned>(hr),
                       verb_.c_str());
    return hr;
  }
  // For the wide form the shell passes a char16_t buffer through the same narrow parameter, and
  // chars counts characters, not bytes.
  if (type == GCS_VERBW)
    return CopyVerb<char16_t>(reinterpret_cast<char16_t*>(name), chars, verbW_);
  return S_OK;
}

// Sends the paths gathered by Initialize as one scan request. The libraries are loaded first
// because the send goes through an imported function.
HRESULT FileContextMenuExt::OnVerbDisplayFileName() {
  LogName(u"FileContextMenuExt::OnVerbDisplayFileName");
  if (!Helpers::DelayLoads({corvash_imports::TOLMIPCDelayLoadInitialize,
                            corvash_imports::TolmZendra_DelayLoadInitialize}))
    return E_FAIL;
  std::string request = BuildScanRequest(selected_);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: target utf8: %S",
                     u"FileContextMenuExt::OnVerbDisplayFileName", request.c_str());
  SendMessageToSessionChannel(request);
  // Reports that the request was handed on, not that it arrived: the send code goes only to the
  // log.
  return S_OK;
}

int FileContextMenuExt::SendIpcMessage(const char* channel, unsigned type, const void* data,
                                       size_t length, HANDLE reply) {
  return corvash_imports::TOLMIPCSendMessage(channel, type, data, length, reply);
}

DWORD FileContextMenuExt::ActiveConsoleSessionId() { return WTSGetActiveConsoleSessionId(); }

// Writes to session only on success; on failure the caller turns to the console session instead.
bool FileContextMenuExt::GetCurrentSessionId(DWORD* session) {
  auto identity = ProcessIdentity::Create();
  uint32_t id = 0;
  if (identity == nullptr || !identity->GetSessionId(id)) return false;
  *session = id;
  return true;
}

void FileContextMenuExt::SendMessageToSessionChannel(const std::string& text) {
  DWORD session = 0;
  if (!GetCurrentSessionId(&session)) session = ActiveConsoleSessionId();
  // Each session has its own channel, so session 2 is reached at AntivirusMsgPump_2. The length
  // passed below leaves out the terminating null.
  std::string channel = "AntivirusMsgPump_" + std::to_string(session);
  int result = SendIpcMessage(channel.c_str(), 1, text.data(), text.size(), nullptr);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Send scan request with code %d text %S, channel %S",
                     u"FileContextMenuExt::SendMessageToSessionChannel", result, text.c_str(),
                     channel.c_str());
}

}  // namespace corvash
