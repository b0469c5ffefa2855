// The product's helper serves the engine-backed adapter and the settings-backed editor, always.
#include "commands.h"

namespace gorvath {

Commands MakeCommands(QuarantineApiModern* adapter, std::shared_ptr<SettingsController> settings) {
  return ProductCommands(adapter, std::move(settings));
}

}  // namespace gorvath
