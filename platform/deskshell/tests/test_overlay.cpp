// An icon overlay of the deskshell tests' own: registers itself (class and overlay identifier, in
// the 32-bit view), marks the paths that end in ".yes", and appends "attach" and "detach" to the
// file that DESKSHELL_TEST_LOG names, so that a test sees when the shell frees it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "win32/module.h"
#include "win32/registry.h"
#include "win32/shellext.h"

namespace {

// {9E1D2C3B-4A59-4687-B7C6-D5E4F3A2B190}
constexpr CLSID kClsid = {
    0x9E1D2C3B, 0x4A59, 0x4687, {0xB7, 0xC6, 0xD5, 0xE4, 0xF3, 0xA2, 0xB1, 0x90}};
// The same identifier as kClsid in text form. DllRegisterServer writes it a third time as the
// overlay's value, and all three must agree or the shell finds no class.
constexpr char16_t kClassKey[] = u"CLSID\\{9E1D2C3B-4A59-4687-B7C6-D5E4F3A2B190}";
constexpr char16_t kName[] = u"Deskshell Test Overlay";

// Counts the living Overlay objects; DllCanUnloadNow answers from it alone.
std::atomic<long> g_objects{0};
// Set on attach, and needed by DllRegisterServer to find the module's own path.
HMODULE g_module = nullptr;

// Opens and closes the log for every line, so nothing is left in a buffer when the module goes.
// Without the variable it does nothing.
void Note(const char* what) {
  if (const char* log = std::getenv("DESKSHELL_TEST_LOG"))
    if (FILE* file = std::fopen(log, "a")) {
      std::fprintf(file, "%s\n", what);
      std::fclose(file);
    }
}

// Begins with one reference, owned by whoever created it, and deletes itself when the last is
// released. The private destructor keeps others from deleting it directly.
class Overlay final : public IShellIconOverlayIdentifier {
 public:
  Overlay() { ++g_objects; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IShellIconOverlayIdentifier) {
      *object = static_cast<IShellIconOverlayIdentifier*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the member is gone after `delete this`.
    ULONG left = --references_;
    if (left == 0) {
      --g_objects;
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE IsMemberOf(LPCWSTR path, DWORD) override {
    std::u16string text(path);
    // The length is checked first, as a shorter path would make the start position wrap. For
    // "C:\a.yes", 8 characters, the comparison starts at 4.
    return text.size() >= 4 && text.compare(text.size() - 4, 4, u".yes") == 0 ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE GetOverlayInfo(LPWSTR file, int capacity, int* index,
                                           DWORD* flags) override {
    // "icon" and its terminator take 5 characters, so a capacity of 4 gets E_INVALIDARG, which the
    // shell prints as 0x80070057.
    if (capacity < 5) return E_INVALIDARG;
    std::char_traits<char16_t>::copy(file, u"icon", 5);
    *index = 7;
    *flags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPriority(int* priority) override {
    *priority = 5;
    return S_OK;
  }

 private:
  ~Overlay() = default;
  std::atomic<ULONG> references_{1};
};

// Exists once as a static object and is never deleted, so its reference counts are constants.
class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    *object = riid == IID_IClassFactory || riid == IID_IUnknown ? this : nullptr;
    return *object != nullptr ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** object) override {
    auto* overlay = new Overlay();
    HRESULT hr = overlay->QueryInterface(riid, object);
    // The new object holds 1 reference and a successful QueryInterface makes it 2; this leaves the
    // caller's one. If the interface is refused, the count drops to 0 and the object is deleted.
    overlay->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

// Creates or opens the key in the 32-bit view, the one deskshell reads, and writes its default
// value.
LSTATUS SetDefault(HKEY root, const std::u16string& key, const std::u16string& value) {
  HKEY opened = nullptr;
  LSTATUS status = RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0,
                                   KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &opened, nullptr);
  if (status != ERROR_SUCCESS) return status;
  // The size is in bytes and includes the terminator: 4 characters give (4 + 1) * 2 = 10.
  status = RegSetValueExW(opened, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * 2));
  RegCloseKey(opened);
  return status;
}

}  // namespace

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

TEST_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  Note(reason == DLL_PROCESS_ATTACH ? "attach" : reason == DLL_PROCESS_DETACH ? "detach" : "other");
  return TRUE;
}

TEST_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (!(clsid == kClsid)) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, object);
}

// S_OK lets COM free the module; S_FALSE keeps it loaded while an Overlay lives, since its code is
// still needed.
TEST_EXPORT HRESULT DllCanUnloadNow() { return g_objects.load() == 0 ? S_OK : S_FALSE; }

TEST_EXPORT HRESULT DllRegisterServer() {
  char16_t path[1024];
  DWORD length = GetModuleFileNameW(g_module, path, 1024);
  // A length equal to the buffer means the path was cut off, and a cut path must not be
  // registered.
  if (length == 0 || length >= 1024) return E_FAIL;
  std::u16string key = std::u16string(kShellIconOverlayIdentifiersKey) + u"\\" + kName;
  // The class comes first; if that fails, the overlay identifier is not written and so never names
  // a missing class.
  if (SetDefault(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\InprocServer32", path) !=
          ERROR_SUCCESS ||
      SetDefault(HKEY_LOCAL_MACHINE, key, u"{9E1D2C3B-4A59-4687-B7C6-D5E4F3A2B190}") !=
          ERROR_SUCCESS)
    return E_ACCESSDENIED;
  return S_OK;
}

TEST_EXPORT HRESULT DllUnregisterServer() {
  std::u16string key = std::u16string(kShellIconOverlayIdentifiersKey) + u"\\" + kName;
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_32KEY, 0);
  // The subkey goes before its parent, because RegDeleteKeyExW does not delete a key that still
  // has subkeys.
  RegDeleteKeyExW(HKEY_CLASSES_ROOT, (std::u16string(kClassKey) + u"\\InprocServer32").c_str(),
                  KEY_WOW64_32KEY, 0);
  RegDeleteKeyExW(HKEY_CLASSES_ROOT, kClassKey, KEY_WOW64_32KEY, 0);
  return S_OK;
}
