// The per-session request channel of the action center.
#include "api_events_manager.h"

#include "display_manager.h"

namespace brindor {

ApiEventsManager::ApiEventsManager() = default;

ApiEventsManager::~ApiEventsManager() = default;

bool ApiEventsManager::Initialize(IDataPeer* dataPeer, DisplayManager* displayManager) {
  dataPeer_ = dataPeer;
  displayManager_ = displayManager;
  return true;
}

void ApiEventsManager::HandleIpcRequestSlot(int, QString) {}

}  // namespace brindor
