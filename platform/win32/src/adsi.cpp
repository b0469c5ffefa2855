// The directory-services objects for this computer's own directory entry, from the machine
// root's settings.
#include "win32/adsi.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/shell.h"
#include "win32/system.h"
#include "win32/utf.h"

// Answers questions about the one computer account this machine has in a directory, through two
// reference-counted objects. SystemInfo reads the settings anew on each name query, while
// ComputerObject keeps the identity it was built with. ADsGetObject hands out the latter only when
// the path names that very account. Both creating functions make an object holding one reference,
// query it for the wanted interface and then drop their own reference, so a refused query destroys
// the object.
const CLSID CLSID_ADSystemInfo = {
    0x50B6327F, 0xAFD1, 0x11D2, {0x9C, 0xB9, 0x00, 0x00, 0xF8, 0x7A, 0x36, 0x9E}};
const IID IID_IADsADSystemInfo = {
    0x5BB11929, 0xAFD1, 0x11D2, {0x9C, 0xB9, 0x00, 0x00, 0xF8, 0x7A, 0x36, 0x9E}};
const IID IID_IADs = {0xFD8256D0, 0xFD15, 0x11CE, {0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53}};

namespace {

struct Identity {
  std::u16string domain, dn, guid;
};

// An empty or missing domain blanks the whole identity, even when a name or GUID is set, so
// callers must test domain before dn to tell the two failures apart.
Identity ReadIdentity() {
  Identity id;
  auto setting = [](const char* name) {
    auto value = win32::system::Setting(name);
    return value ? win32::Utf8ToUtf16(*value) : std::u16string();
  };
  id.domain = setting("domain");
  if (id.domain.empty()) return {};
  id.dn = setting("computer_dn");
  id.guid = setting("computer_guid");
  return id;
}

// The caller owns the string and frees it with SysFreeString. Empty text still yields an allocated
// string and S_OK; null means that the allocation failed.
HRESULT Give(const std::u16string& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Reference counting and the interface query shared by both objects.
template <typename Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(const IID& own) : own_(own) {}
  virtual ~ComObject() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == own_) {
      // The reference is taken for the caller, who must release it; a refused query takes none and
      // clears the out-pointer.
      AddRef();
      *object = static_cast<Interface*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The decremented value is kept in a local because, once the count has dropped, another
    // thread's Release may already have destroyed the object.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, void*, void*, void*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

 private:
  IID own_;
  // Starts at one, the creator's own reference, which keeps the object alive through the first
  // QueryInterface.
  std::atomic<ULONG> refs_{1};
};

class SystemInfo final : public ComObject<IADsADSystemInfo> {
 public:
  SystemInfo() : ComObject(IID_IADsADSystemInfo) {}
  HRESULT STDMETHODCALLTYPE get_UserName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ComputerName(BSTR* value) override {
    Identity id = ReadIdentity();
    if (id.domain.empty()) return HRESULT_NO_SUCH_DOMAIN;
    if (id.dn.empty()) return HRESULT_DS_NO_SUCH_OBJECT;
    return Give(id.dn, value);
  }
  HRESULT STDMETHODCALLTYPE get_SiteName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DomainShortName(BSTR* value) override {
    // The domain setting is given as it stands; the DNS and forest names forward here, so all
    // three always agree.
    Identity id = ReadIdentity();
    return id.domain.empty() ? HRESULT_NO_SUCH_DOMAIN : Give(id.domain, value);
  }
  HRESULT STDMETHODCALLTYPE get_DomainDNSName(BSTR* value) override {
    return get_DomainShortName(value);
  }
  HRESULT STDMETHODCALLTYPE get_ForestDNSName(BSTR* value) override {
    return get_DomainShortName(value);
  }
  HRESULT STDMETHODCALLTYPE get_PDCRoleOwner(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_SchemaRoleOwner(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsNativeMode(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAnyDCName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDCSiteName(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RefreshSchemaCache() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrees(void*) override { return E_NOTIMPL; }
};

class ComputerObject final : public ComObject<IADs> {
 public:
  ComputerObject(std::u16string path, Identity id)
      : ComObject(IID_IADs), path_(std::move(path)), id_(std::move(id)) {}
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) override {
    // The first component with its prefix: "CN=PC1,DC=example" gives "CN=PC1". Without a comma,
    // find returns npos and the whole name is given.
    return Give(id_.dn.substr(0, id_.dn.find(u',')), value);
  }
  HRESULT STDMETHODCALLTYPE get_Class(BSTR* value) override { return Give(u"computer", value); }
  HRESULT STDMETHODCALLTYPE get_GUID(BSTR* value) override {
    return id_.guid.empty() ? E_FAIL : Give(id_.guid, value);
  }
  HRESULT STDMETHODCALLTYPE get_ADsPath(BSTR* value) override { return Give(path_, value); }
  HRESULT STDMETHODCALLTYPE get_Parent(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Schema(BSTR*) override { return E_NOTIMPL; }
  // Succeeds without work, since the properties were filled in at construction.
  HRESULT STDMETHODCALLTYPE GetInfo() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetInfo() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Get(BSTR, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Put(BSTR, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetEx(BSTR, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PutEx(LONG, BSTR, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInfoEx(void*, LONG) override { return E_NOTIMPL; }

 private:
  std::u16string path_;
  Identity id_;
};

// "a\/b" → "a/b": the LDAP path's escape of the name's slashes.
std::u16string UnescapeSlashes(std::u16string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a backslash directly before a slash is dropped; other escapes, such as "\,", and a
    // trailing backslash are copied unchanged.
    if (text[i] == u'\\' && i + 1 < text.size() && text[i + 1] == u'/') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

HRESULT win32::adsi::CreateSystemInfo(REFIID riid, void** object) {
  auto* info = new SystemInfo;
  // The count goes from 1 to 2 here and back to 1 at Release; with an unsupported riid it goes
  // from 1 to 0 and the object is deleted.
  HRESULT hr = info->QueryInterface(riid, object);
  info->Release();
  return hr;
}

HRESULT ADsGetObject(LPCWSTR path, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (path == nullptr) return E_ADS_BAD_PATHNAME;
  std::u16string_view text(path);
  constexpr std::u16string_view kScheme = u"LDAP://";
  if (text.substr(0, kScheme.size()) != kScheme) return E_ADS_BAD_PATHNAME;
  Identity id = ReadIdentity();
  // The unescaped remainder must equal the configured name exactly, including case and spacing.
  if (id.domain.empty() || id.dn.empty() || UnescapeSlashes(text.substr(kScheme.size())) != id.dn)
    return HRESULT_DS_NO_SUCH_OBJECT;
  // The path is copied as the caller wrote it, escapes included, and get_ADsPath returns that
  // form.
  auto* computer = new ComputerObject(std::u16string(text), id);
  HRESULT hr = computer->QueryInterface(riid, object);
  computer->Release();
  return hr;
}

// The credentials and flags play no part, because the answer comes from local settings.
HRESULT ADsOpenObject(LPCWSTR path, LPCWSTR, LPCWSTR, DWORD, REFIID riid, void** object) {
  return ADsGetObject(path, riid, object);
}
