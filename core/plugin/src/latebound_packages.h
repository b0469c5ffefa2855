// LateboundPackages keeps the installation's component packs (settings, customization,
// localization, help) current: it downloads each pack the update service names into the work
// folder through the download library and has the installer tool registered by the installation
// install it. The same download step fetches the packs of a product upgrade.
// Threads: everything runs on the plug-in's scheduler thread, except CancelDownloads, which any
// thread may call (PluginStop does).
#pragma once

#include <array>
#include <mutex>
#include <string>

#include "download_api.h"
#include "win32/base.h"

namespace corlith {

class SpiUpdate;

class LateboundPackages {
 public:
  // The pack types in the order in which they are always handled; the answer names each one's
  // URL under "/latebounds/<type>".
  static constexpr std::array<const char16_t*, 4> kTypes = {u"settings", u"customization",
                                                            u"localization", u"help"};

  // `stopEvent` (owned by the caller, may be null) ends a download or an installer wait early.
  LateboundPackages(HANDLE stopEvent, std::u16string workFolder,
                    const DownloadApi& api = BoundDownloadApi());
  virtual ~LateboundPackages() = default;
  LateboundPackages(const LateboundPackages&) = delete;
  LateboundPackages& operator=(const LateboundPackages&) = delete;

  // Downloads and installs every pack of the answer that has changed; one pack's failure does not
  // stop the next.
  virtual void UpdateLatebounds(const SpiUpdate& response);
  // The package path, or empty when the download failed or, unless for an upgrade, the file was
  // already up to date.
  virtual std::u16string DownloadLatebound(const std::u16string& type, const std::u16string& url,
                                           bool forUpgrade);
  // The work folder joined with type + ".zip", or type + "_update.zip" for an upgrade.
  virtual std::u16string GetPackagePath(const std::u16string& type, bool forUpgrade) const;
  // True when the download succeeded; `fresh` is false when the file was already up to date. Only
  // an HTTPS URL is fetched.
  virtual bool DownloadFile(const std::u16string& url, const std::u16string& path, bool& fresh);
  // True when the installer returned 0. On failure the package and its size metafile are
  // deleted, so that the next check downloads and installs it again.
  virtual bool InstallLatebound(const std::u16string& type, const std::u16string& path);
  // Deletes the four upgrade pack files (and their metafiles); missing files are fine.
  virtual void DeleteUpdatePackages();

  // Cancels the download in flight; later downloads fail at once while the stop event is set.
  void CancelDownloads();

  // The answer's URL of a pack type with "%LANG%" replaced; empty when the answer names none.
  static std::u16string PackUrl(const SpiUpdate& response, const char16_t* type);
  // Only these are fetched: a pack runs as SYSTEM, so its server must be checked by TLS.
  static bool IsHttpsUrl(const std::u16string& url);

  const std::u16string& WorkFolder() const { return workFolder_; }

 private:
  static void DeletePackage(const std::u16string& path);
  bool Stopping() const;

  HANDLE stopEvent_;
  std::u16string workFolder_;
  const DownloadApi& api_;
  std::mutex jobMutex_;  // guards activeJob_
  TolmDownload::DownloadJob* activeJob_ = nullptr;
};

}  // namespace corlith
