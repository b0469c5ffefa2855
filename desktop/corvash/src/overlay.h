// KelvaneIconOverlay, the icon-overlay identifier that marks the protected folders and everything
// inside them. The show-overlay setting is read once, when the object is made; the protected
// folders are read anew at every membership test, each on a controller of its own. Called on the
// apartment thread that made it; the reference count is interlocked.
#pragma once

#include <atomic>
#include <string>

#include "win32/shellext.h"

namespace corvash {

class KelvaneIconOverlay final : public IShellIconOverlayIdentifier {
 public:
  // The class factory's creation: CLASS_E_NOAGGREGATION for an outer object, the construction's
  // error when it fails, else the object's answer for riid.
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE IsMemberOf(LPCWSTR path, DWORD attributes) override;
  HRESULT STDMETHODCALLTYPE GetOverlayInfo(LPWSTR iconFile, int capacity, int* index,
                                           DWORD* flags) override;
  HRESULT STDMETHODCALLTYPE GetPriority(int* priority) override;

  // Whether the path lies in one of the protected folders (or is one), letter case ignored.
  static bool checkPath(const std::u16string& path);

 private:
  KelvaneIconOverlay();
  ~KelvaneIconOverlay();
  HRESULT FinalConstruct();

  std::atomic<ULONG> references_{1};
  bool showOverlay_ = false;
  std::u16string iconFile_;
  int iconIndex_ = 0;
};

}  // namespace corvash
