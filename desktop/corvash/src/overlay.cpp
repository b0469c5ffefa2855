#include "overlay.h"

#include <new>

#include "imports.h"
#include "module.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/module.h"
#include "zendra_settings/controller.h"
#include "zendra_settings/groups.h"
#include "zendra_settings/roots.h"

namespace corvash {
namespace {

using RansomwareController = ZendraSettings::Controller<Settings::Ransomware>;

std::shared_ptr<RansomwareController> MakeController() {
  return std::make_shared<RansomwareController>(Settings::kProduct, Settings::kMachineAccount,
                                                Settings::kShellExtensionClient, false);
}

// A path with a trailing separator, as appending an empty element gives it.
std::u16string WithSeparator(std::u16string path) {
  if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path.push_back(u'\\');
  return path;
}

}  // namespace

KelvaneIconOverlay::KelvaneIconOverlay() {
  LogName(u"KelvaneIconOverlay::KelvaneIconOverlay");
  TheModule().Lock();
}

KelvaneIconOverlay::~KelvaneIconOverlay() { TheModule().Unlock(); }

HRESULT KelvaneIconOverlay::Create(IUnknown* outer, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* overlay = new (std::nothrow) KelvaneIconOverlay();
  if (overlay == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = overlay->FinalConstruct();
  if (SUCCEEDED(hr)) hr = overlay->QueryInterface(riid, object);
  overlay->Release();
  return hr;
}

HRESULT KelvaneIconOverlay::FinalConstruct() {
  LogName(u"KelvaneIconOverlay::FinalConstruct");
  if (!Helpers::DelayLoads({corvash_imports::TolmZendra_DelayLoadInitialize})) return E_FAIL;
  controller_ = MakeController();
  auto& property = controller_->Get().show_overlay_icon;
  property.Load();
  showOverlay_ = property.Get();
  return S_OK;
}

HRESULT KelvaneIconOverlay::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IShellIconOverlayIdentifier) {
    *object = static_cast<IShellIconOverlayIdentifier*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG KelvaneIconOverlay::AddRef() { return references_.fetch_add(1) + 1; }

ULONG KelvaneIconOverlay::Release() {
  ULONG left = references_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT KelvaneIconOverlay::IsMemberOf(LPCWSTR path, DWORD) {
  LogName(u"KelvaneIconOverlay::IsMemberOf");
  if (!showOverlay_ || path == nullptr || path[0] == 0 || path[1] != u':') return S_FALSE;
  if (PathIsNetworkPathW(path)) return S_FALSE;
  return checkPath(path) ? S_OK : S_FALSE;
}

bool KelvaneIconOverlay::checkPath(const std::u16string& path) {
  LogName(u"KelvaneIconOverlay::checkPath");
  ZendraSettings::StringList folders;
  {
    std::lock_guard lock(checkMutex_);
    // A handle whose open failed is opened again here, as a new controller would.
    if (!controller_->IsValid() && !controller_->GetScope().ResetHandle()) return false;
    // Read anew every time, the value alone (this object never writes the list, so its
    // constraint flags do not matter); a read that fails (the store gone) means no protected
    // folder rather than the list of the read before.
    auto& property = controller_->Get().status_add_paths;
    if (property.ReloadValue(controller_->GetScope().handle()) != 0) return false;
    folders = property.Get();
  }
  const std::u16string tested = WithSeparator(path);
  for (const auto& folder : folders) {
    // The tested text begins with the folder's text and its separator (the one it ends with, or
    // the backslash that completing it adds); no copy of the folder is made.
    if (!NorvString::StartsWith(tested, folder, true)) continue;
    if (folder.empty() || folder.back() == u'\\' || folder.back() == u'/' ||
        tested[folder.size()] == u'\\')
      return true;
  }
  return false;
}

HRESULT KelvaneIconOverlay::GetOverlayInfo(LPWSTR iconFile, int capacity, int* index,
                                           DWORD* flags) {
  LogName(u"KelvaneIconOverlay::GetOverlayInfo");
  if (iconFile_.empty()) {
    std::u16string name(260, u'\0');
    while (true) {
      DWORD length =
          GetModuleFileNameW(TheModule().instance(), name.data(), static_cast<DWORD>(name.size()));
      if (length == 0) return E_FAIL;
      if (length < name.size()) {
        name.resize(length);
        break;
      }
      if (name.size() >= (1u << 20)) return E_FAIL;
      name.resize(name.size() * 2);
    }
    iconFile_ = name;
    iconIndex_ = -3;
  }
  if (capacity <= 0 || static_cast<size_t>(capacity) <= iconFile_.size() || iconFile == nullptr ||
      index == nullptr || flags == nullptr)
    return E_INVALIDARG;
  std::char_traits<char16_t>::copy(iconFile, iconFile_.c_str(), iconFile_.size() + 1);
  *index = iconIndex_;
  *flags = iconIndex_ != 0 ? (ISIOI_ICONFILE | ISIOI_ICONINDEX) : ISIOI_ICONFILE;
  return S_OK;
}

HRESULT KelvaneIconOverlay::GetPriority(int* priority) {
  LogName(u"KelvaneIconOverlay::GetPriority");
  if (priority == nullptr) return E_INVALIDARG;
  *priority = 0;
  return S_OK;
}

}  // namespace corvash
