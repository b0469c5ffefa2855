// FileContextMenuExt, the context-menu handler that offers "Scan for viruses" for the selected
// files, folders and drives while the product is switched on, and sends one scan request naming
// them to the user interface's channel of the caller's session. Called on the one apartment
// thread that made it; the reference count is plain.
#pragma once

#include <string>
#include <vector>

#include "win32/shellext.h"

namespace corvash {

// The scan request's compact JSON text for the selected paths, in order ("path" null for none).
std::string BuildScanRequest(const std::vector<std::u16string>& paths);

class FileContextMenuExt : public IShellExtInit, public IContextMenu {
 public:
  // The class factory's creation (CLASS_E_NOAGGREGATION for an outer object).
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data,
                                       HKEY programIdKey) override;
  HRESULT STDMETHODCALLTYPE QueryContextMenu(HMENU menu, UINT index, UINT firstCommand,
                                             UINT lastCommand, UINT flags) override;
  HRESULT STDMETHODCALLTYPE InvokeCommand(CMINVOKECOMMANDINFO* info) override;
  HRESULT STDMETHODCALLTYPE GetCommandString(UINT_PTR command, UINT type, UINT* reserved,
                                             LPSTR name, UINT chars) override;

  // Replaceable forwards to the messaging library and the console session.
  virtual int SendIpcMessage(const char* channel, unsigned type, const void* data, size_t length,
                             HANDLE reply);
  virtual DWORD ActiveConsoleSessionId();
  virtual bool GetCurrentSessionId(DWORD* session);
  virtual HRESULT OnVerbDisplayFileName();

  // Objects live on the heap and end with their last Release.
  FileContextMenuExt();

 protected:
  virtual ~FileContextMenuExt();

 private:
  bool IsProductEnabled();
  void SendMessageToSessionChannel(const std::string& text);

  ULONG references_ = 1;
  char16_t fileName_[260] = {};
  std::vector<std::u16string> selected_;
  std::u16string menuText_;
  HBITMAP smallBitmap_ = nullptr;
  HBITMAP largeBitmap_ = nullptr;
  std::string verb_ = "CppDisplayFileName";
  std::u16string verbW_ = u"CppDisplayFileName";
};

}  // namespace corvash
