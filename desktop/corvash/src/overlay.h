// KelvaneIconOverlay, the icon-overlay identifier that marks the protected folders and everything
// inside them. The show-overlay setting is read once, when the object is made; the protected
// folders are read anew from the store at every membership test, through the settings controller
// (and its handle) that the object made and keeps for its life, so that a test costs one read
// rather than a controller, a handle and its access check. Called on the apartment thread that
// made it; the reference count is interlocked and the tests of one object are serialised.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "win32/shellext.h"

namespace Settings {
class Ransomware;
}  // namespace Settings
namespace ZendraSettings {
template <typename T>
class Controller;
}  // namespace ZendraSettings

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

  // Whether the path lies in one of the protected folders (or is one), letter case ignored; the
  // folders as the store gives them now, none when it cannot be asked.
  bool checkPath(const std::u16string& path);

 private:
  KelvaneIconOverlay();
  ~KelvaneIconOverlay();
  HRESULT FinalConstruct();

  std::atomic<ULONG> references_{1};
  bool showOverlay_ = false;
  std::shared_ptr<ZendraSettings::Controller<Settings::Ransomware>> controller_;
  std::mutex checkMutex_;  // serialises the membership tests' use of the controller
  std::u16string iconFile_;
  int iconIndex_ = 0;
};

}  // namespace corvash
