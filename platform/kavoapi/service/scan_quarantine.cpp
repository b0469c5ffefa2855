/*
 * Keeps one quarantine function for the whole process and hands files to it, holding the mutex
 * only to swap or copy a shared pointer.
 */
#include "scan_quarantine.h"

#include <memory>
#include <mutex>

namespace kavo::scan {
namespace {

std::mutex gQuarantineMutex;  // guards gQuarantine
std::shared_ptr<const Quarantine> gQuarantine;

}  // namespace

void UseQuarantine(Quarantine quarantine) {
  auto held = std::make_shared<const Quarantine>(std::move(quarantine));
  std::lock_guard lock(gQuarantineMutex);
  gQuarantine = std::move(held);
}

bool QuarantineFile(const std::filesystem::path& path, const std::string& infectionName,
                    const std::string& infectionType) {
  // This copy keeps the function alive if UseQuarantine replaces it meanwhile, and lets it run
  // outside the lock.
  std::shared_ptr<const Quarantine> quarantine;
  {
    std::lock_guard lock(gQuarantineMutex);
    quarantine = gQuarantine;
  }
  // An empty std::function would throw when called, so it counts as no quarantine.
  if (!quarantine || !*quarantine || !path.is_absolute() || !path.has_filename()) return false;
  return (*quarantine)(path.string(), infectionName, infectionType);
}

}  // namespace kavo::scan
