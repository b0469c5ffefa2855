// The directory's view of this computer, as the directory-services system-information object and
// object binding give it (COM: CoCreateInstance of CLSID_ADSystemInfo, ADsGetObject of an LDAP
// path). The identity comes from the machine root's settings (win32/system.h): "domain",
// "computer_dn" and "computer_guid"; a computer outside a domain has none. Objects are
// reference-counted and may be used from any thread; BSTRs are freed with SysFreeString.
#pragma once

#include <atomic>

#include "win32/com.h"

// The computer belongs to no domain (HRESULT of ERROR_NO_SUCH_DOMAIN).
constexpr HRESULT HRESULT_NO_SUCH_DOMAIN = static_cast<HRESULT>(0x8007054B);
// No directory object has that path (E_ADS_BAD_PATHNAME / ERROR_DS_NO_SUCH_OBJECT).
constexpr HRESULT E_ADS_BAD_PATHNAME = static_cast<HRESULT>(0x80005000);
constexpr HRESULT HRESULT_DS_NO_SUCH_OBJECT = static_cast<HRESULT>(0x80072030);

extern const CLSID CLSID_ADSystemInfo;  // {50B6327F-AFD1-11D2-9CB9-0000F87A369E}
extern const IID IID_IADsADSystemInfo;  // {5BB11929-AFD1-11D2-9CB9-0000F87A369E}
extern const IID IID_IADs;              // {FD8256D0-FD15-11CE-ABC4-02608C9E7553}

// Only ComputerName and the domain names are answered; the rest E_NOTIMPL.
struct IADsADSystemInfo : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_UserName(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ComputerName(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SiteName(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DomainShortName(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DomainDNSName(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ForestDNSName(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PDCRoleOwner(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SchemaRoleOwner(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsNativeMode(VARIANT_BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAnyDCName(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDCSiteName(BSTR server, BSTR* siteName) = 0;
  virtual HRESULT STDMETHODCALLTYPE RefreshSchemaCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTrees(void* trees) = 0;

 protected:
  ~IADsADSystemInfo() = default;
};

// Only Name, Class, GUID and ADsPath are answered; the rest E_NOTIMPL.
struct IADs : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Class(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_GUID(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ADsPath(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Parent(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Schema(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInfo() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetInfo() = 0;
  virtual HRESULT STDMETHODCALLTYPE Get(BSTR name, void* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE Put(BSTR name, void* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetEx(BSTR name, void* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutEx(LONG control, BSTR name, void* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInfoEx(void* names, LONG reserved) = 0;

 protected:
  ~IADs() = default;
};

namespace win32::adsi {

// The system-information object, which CoCreateInstance of CLSID_ADSystemInfo gives.
HRESULT CreateSystemInfo(REFIID riid, void** object);

}  // namespace win32::adsi

// Binds "LDAP://<distinguished name>" ('/' in the name escaped as "\/"): the computer's own
// object is the only one known. E_ADS_BAD_PATHNAME for another form, HRESULT_DS_NO_SUCH_OBJECT
// for another name or outside a domain.
HRESULT ADsGetObject(LPCWSTR path, REFIID riid, void** object);
HRESULT ADsOpenObject(LPCWSTR path, LPCWSTR user, LPCWSTR password, DWORD reserved, REFIID riid,
                      void** object);
