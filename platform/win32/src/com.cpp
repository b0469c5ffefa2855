// Activation of COM classes and the automation value types (BSTR, VARIANT).
#include "win32/com.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "win32/adsi.h"
#include "win32/file.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/shellext.h"
#include "win32/system.h"
#include "win32/task_scheduler.h"

// Creates COM objects by class id and manages the BSTR and VARIANT values that automation calls
// pass around. CoCreateInstance answers two classes itself; for others ServerPath finds the module
// in the registry, LoadServer loads it once, and the module's class factory makes the object.
// Loaded modules sit in g_servers under g_serversMutex until CoFreeUnusedLibraries or
// UnloadServersForTesting releases them. The VARIANT functions build on the BSTR ones and prepare
// the new value before they clear the destination. A separate check tells whether a path lies on
// the network.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IEnumVARIANT = {0x00020404, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The block holds a 4-byte byte count, the characters and a terminator, and the result points just
// past the count. For length 3 it allocates 12 bytes, stores 6 and returns block + 4.
BSTR SysAllocStringLen(const char16_t* text, UINT length) {
  auto* block = static_cast<unsigned char*>(std::malloc(4 + (size_t{length} + 1) * 2));
  if (block == nullptr) return nullptr;
  uint32_t bytes = length * 2;
  std::memcpy(block, &bytes, 4);
  auto* chars = reinterpret_cast<char16_t*>(block + 4);
  // Without a text the string is zero-filled at the full length, so the caller can write the
  // characters in afterwards.
  if (text != nullptr)
    std::memcpy(chars, text, size_t{length} * 2);
  else
    std::memset(chars, 0, size_t{length} * 2);
  chars[length] = 0;
  return chars;
}

// The length ends at the first zero character, so text with embedded zeros needs
// SysAllocStringLen. Null stays null and does not become an empty string.
BSTR SysAllocString(const char16_t* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<char16_t>::length(text)));
}

// Steps back over the count to the address malloc returned, so it takes only strings made by the
// two functions above, not literals or pointers into a string.
void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(reinterpret_cast<unsigned char*>(text) - 4);
}

// Reads the stored count and does not scan, so embedded zeros are included: 6 stored bytes give 3.
// Null counts as an empty string.
UINT SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - 4, 4);
  return bytes / 2;
}

// Overwrites the old content without releasing it, so it is meant for fresh storage; a variant
// that already owns a value needs VariantClear.
void VariantInit(VARIANT* value) {
  if (value == nullptr) return;
  std::memset(value, 0, sizeof *value);
  value->vt = VT_EMPTY;
}

// Releases what the type tag says is owned, then resets to VT_EMPTY, so a second call finds
// nothing to release. An unlisted tag returns an error and leaves the value unchanged.
HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  switch (value->vt) {
    case VT_BSTR:
      SysFreeString(value->bstrVal);
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      if (value->punkVal != nullptr) value->punkVal->Release();
      break;
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_BOOL:
    case VT_UI4:
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  VariantInit(value);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
  if (destination == nullptr || source == nullptr) return E_INVALIDARG;
  if (destination == source) return S_OK;
  VARIANT copy = *source;
  // The plain copy shares the string or interface pointer with the source. A string is duplicated
  // and an interface gets one more reference, so that each variant can be cleared on its own.
  if (copy.vt == VT_BSTR && source->bstrVal != nullptr) {
    copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
    if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if ((copy.vt == VT_DISPATCH || copy.vt == VT_UNKNOWN) && copy.punkVal != nullptr) {
    copy.punkVal->AddRef();
  }
  // Runs after the allocation, so running out of memory leaves the destination as it was. The
  // destination must be initialised, since its tag decides what is released here.
  VariantClear(destination);
  *destination = copy;
  return S_OK;
}

namespace {

// The source's value as a 32-bit number, where it has one.
bool NumberOf(const VARIANT& v, LONG* out) {
  switch (v.vt) {
    case VT_I2:
      *out = v.iVal;
      return true;
    case VT_I4:
      *out = v.lVal;
      return true;
    case VT_UI4:
      *out = static_cast<LONG>(v.ulVal);
      return true;
    // VARIANT_TRUE is -1, so a true value becomes -1 as VT_I4 and the text "-1" as VT_BSTR.
    case VT_BOOL:
      *out = v.boolVal;
      return true;
    default:
      return false;
  }
}

}  // namespace

// The result is built in a local variant, so a failed conversion returns before the destination is
// touched. The unnamed flags argument has no effect.
HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, USHORT, VARTYPE type) {
  if (destination == nullptr || source == nullptr) return E_INVALIDARG;
  VARIANT result;
  VariantInit(&result);
  if (source->vt == type) {
    HRESULT hr = VariantCopy(&result, source);
    if (FAILED(hr)) return hr;
  } else if (type == VT_DISPATCH) {
    if (source->vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
    if (source->punkVal == nullptr) {
      result.vt = VT_DISPATCH;
      result.pdispVal = nullptr;
    } else {
      void* dispatch = nullptr;
      // QueryInterface hands back a reference of its own, which the result takes over without
      // another AddRef.
      if (FAILED(source->punkVal->QueryInterface(IID_IDispatch, &dispatch)))
        return DISP_E_TYPEMISMATCH;
      result.vt = VT_DISPATCH;
      result.pdispVal = static_cast<IDispatch*>(dispatch);
    }
  } else if (type == VT_I4 || type == VT_BOOL) {
    LONG number = 0;
    if (!NumberOf(*source, &number)) return DISP_E_TYPEMISMATCH;
    result.vt = type;
    if (type == VT_I4)
      result.lVal = number;
    else
      result.boolVal = number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (type == VT_BSTR) {
    LONG number = 0;
    if (!NumberOf(*source, &number)) return DISP_E_TYPEMISMATCH;
    std::u16string text;
    // Digits and the minus sign are ASCII, so each char widens to one UTF-16 unit.
    for (char c : std::to_string(number)) text.push_back(static_cast<char16_t>(c));
    result.vt = VT_BSTR;
    result.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (result.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else {
    return DISP_E_TYPEMISMATCH;
  }
  // A copy was made above, so the source may be cleared when it is the destination.
  VariantClear(destination);
  *destination = result;
  return S_OK;
}

namespace {

// The modules that served classes, kept loaded for the process's life as COM keeps servers
// that cannot be asked whether they may unload.
std::mutex g_serversMutex;
std::map<std::u16string, HMODULE> g_servers;  // guarded by g_serversMutex

// The InprocServer32 module of a class in the caller's view; empty when it has none.
std::u16string ServerPath(REFCLSID clsid) {
  std::u16string key = u"CLSID\\" + win32::GuidToText(clsid) + u"\\InprocServer32";
  // The first query only asks for the size, in bytes and with the terminator; the null value name
  // selects the key's default value.
  DWORD size = 0;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr,
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr,
                   &size) != ERROR_SUCCESS ||
      size < 2)
    return {};
  std::u16string raw(size / 2, u'\0');
  DWORD type = 0;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr,
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, raw.data(),
                   &size) != ERROR_SUCCESS)
    return {};
  raw.resize(std::char_traits<char16_t>::length(raw.c_str()));
  // RRF_NOEXPAND returned the text with its environment references intact. They are replaced only
  // for REG_EXPAND_SZ; a REG_SZ path is taken literally.
  if (type != REG_EXPAND_SZ) return raw;
  // The size returned counts the terminator, which the later resize cuts off. If sizing fails, the
  // unexpanded path is used.
  DWORD needed = ExpandEnvironmentStringsW(raw.c_str(), nullptr, 0);
  if (needed == 0) return raw;
  std::u16string expanded(needed, u'\0');
  ExpandEnvironmentStringsW(raw.c_str(), expanded.data(), needed);
  expanded.resize(std::char_traits<char16_t>::length(expanded.c_str()));
  return expanded;
}

// The lock is held across the load, so two threads asking for one path cannot both load it, and
// each entry stands for exactly one FreeLibrary. A failed load is not recorded, so the next
// request tries again.
HMODULE LoadServer(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(g_serversMutex);
  auto found = g_servers.find(path);
  if (found != g_servers.end()) return found->second;
  HMODULE module = LoadLibraryW(path.c_str());
  if (module != nullptr) g_servers.emplace(path, module);
  return module;
}

}  // namespace

bool win32::com::ThreadMayUseCom() {
  // Either count above zero is enough.
  return win32::shell::ComInitializeCountForTesting() > 0 ||
         win32::shell::MultithreadedApartmentThreads() > 0;
}

// Objects from these modules must be gone first, because their code may be unmapped here.
void win32::com::UnloadServersForTesting() {
  std::lock_guard<std::mutex> lock(g_serversMutex);
  for (auto& [path, module] : g_servers) FreeLibrary(module);
  g_servers.clear();
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                         void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!win32::com::ThreadMayUseCom()) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  // This class is answered before the context is looked at; the others require
  // CLSCTX_INPROC_SERVER.
  if (clsid == CLSID_ADSystemInfo) return win32::adsi::CreateSystemInfo(riid, object);
  if (clsid == CLSID_TaskScheduler) {
    if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    return win32::tasks::CreateTaskService(riid, object);
  }
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  std::u16string path = ServerPath(clsid);
  if (path.empty()) return REGDB_E_CLASSNOTREG;
  HMODULE module = LoadServer(path);
  if (module == nullptr) return CO_E_DLLNOTFOUND;
  FARPROC entry = GetProcAddress(module, "DllGetClassObject");
  // A missing export stays null through the casts and is caught by the next check. The module
  // remains in g_servers even then.
  auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(reinterpret_cast<void (*)()>(entry));
  if (getClassObject == nullptr) return CO_E_ERRORINDLL;
  void* factoryPointer = nullptr;
  HRESULT hr = getClassObject(clsid, IID_IClassFactory, &factoryPointer);
  if (FAILED(hr)) return hr;
  if (factoryPointer == nullptr) return E_NOINTERFACE;
  auto* factory = static_cast<IClassFactory*>(factoryPointer);
  hr = factory->CreateInstance(nullptr, riid, object);
  // The factory is released whether or not creation succeeded; a created object holds its own
  // reference.
  factory->Release();
  return hr;
}

const IID IID_IShellIconOverlayIdentifier = {
    0x0C6C4200, 0xC589, 0x11D0, {0x99, 0x9A, 0x00, 0xC0, 0x4F, 0xD6, 0x55, 0xE1}};

void CoFreeUnusedLibraries() {
  using CanUnload = HRESULT (*)();
  std::lock_guard<std::mutex> lock(g_serversMutex);
  // A module goes only when it exports DllCanUnloadNow and answers S_OK. erase returns the next
  // entry, so the iterator advances in just the other branch.
  for (auto it = g_servers.begin(); it != g_servers.end();) {
    auto canUnload = reinterpret_cast<CanUnload>(
        reinterpret_cast<void (*)()>(GetProcAddress(it->second, "DllCanUnloadNow")));
    if (canUnload != nullptr && canUnload() == S_OK) {
      FreeLibrary(it->second);
      it = g_servers.erase(it);
    } else {
      ++it;
    }
  }
}

BOOL PathIsNetworkPathW(LPCWSTR path) {
  if (path == nullptr) return FALSE;
  // For an empty path the first comparison already fails, so path[1] is not read past the
  // terminator.
  if (path[0] == u'\\' && path[1] == u'\\') return TRUE;
  char16_t letter = path[0];
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  if (letter < u'A' || letter > u'Z' || path[1] != u':') return FALSE;
  auto drives = win32::system::Setting("network_drives");
  if (!drives) return FALSE;
  // Each character of the setting is compared as a drive letter, ignoring case: with "xz", the
  // path x:\data becomes X and matches the first character.
  for (char c : *drives) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == static_cast<char>(letter)) return TRUE;
  }
  return FALSE;
}

const IID IID_IShellExtInit = {0x000214E8, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IContextMenu = {0x000214E4, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
