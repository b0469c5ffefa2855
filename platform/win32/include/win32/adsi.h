// The directory's view of this computer, as the directory-services system-information object and
// object binding give it (COM: CoCreateInstance of CLSID_ADSystemInfo, ADsGetObject of an LDAP
// path). The identity comes from the machine root's settings (win32/system.h): "domain",
// "computer_dn" and "computer_guid"; a computer outside a domain has none. Objects are
// reference-counted and may be used from any thread; BSTRs are freed with SysFreeString.
#pragma once

#include <atomic>

#include "win32/base.h"
#include "win32/guid.h"

#define STDMETHODCALLTYPE
#ifndef SUCCEEDED
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#endif
#ifndef FAILED
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#endif

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using BSTR = char16_t*;
using LPOLESTR = char16_t*;
using VARIANT_BOOL = short;
using LCID = DWORD;
using DISPID = LONG;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_SERVER = 0x15;
constexpr DWORD CLSCTX_ALL = 0x17;
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
// The computer belongs to no domain (HRESULT of ERROR_NO_SUCH_DOMAIN).
constexpr HRESULT HRESULT_NO_SUCH_DOMAIN = static_cast<HRESULT>(0x8007054B);
// No directory object has that path (E_ADS_BAD_PATHNAME / ERROR_DS_NO_SUCH_OBJECT).
constexpr HRESULT E_ADS_BAD_PATHNAME = static_cast<HRESULT>(0x80005000);
constexpr HRESULT HRESULT_DS_NO_SUCH_OBJECT = static_cast<HRESULT>(0x80072030);

extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const CLSID CLSID_ADSystemInfo;  // {50B6327F-AFD1-11D2-9CB9-0000F87A369E}
extern const IID IID_IADsADSystemInfo;  // {5BB11929-AFD1-11D2-9CB9-0000F87A369E}
extern const IID IID_IADs;              // {FD8256D0-FD15-11CE-ABC4-02608C9E7553}

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Automation: the slots are kept; none of them is offered here (E_NOTIMPL).
struct IDispatch : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, void** typeInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count,
                                                  LCID lcid, DISPID* ids) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags,
                                           void* params, void* result, void* exception,
                                           UINT* argError) = 0;

 protected:
  ~IDispatch() = default;
};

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

BSTR SysAllocString(const char16_t* text);
BSTR SysAllocStringLen(const char16_t* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

// Only CLSID_ADSystemInfo (REGDB_E_CLASSNOTREG for any other class); the calling thread must have
// initialised COM (CO_E_NOTINITIALIZED otherwise).
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                         void** object);

// Binds "LDAP://<distinguished name>" ('/' in the name escaped as "\/"): the computer's own
// object is the only one known. E_ADS_BAD_PATHNAME for another form, HRESULT_DS_NO_SUCH_OBJECT
// for another name or outside a domain.
HRESULT ADsGetObject(LPCWSTR path, REFIID riid, void** object);
HRESULT ADsOpenObject(LPCWSTR path, LPCWSTR user, LPCWSTR password, DWORD reserved, REFIID riid,
                      void** object);
