/*
 * Fills a Commands with the caller's adapter as a plain pointer and a new editor that the result
 * owns.
 */
#include "commands.h"

#include "protected_paths.h"
#include "quarantine_adapter.h"

namespace gorvath {

Commands ProductCommands(QuarantineApiModern* adapter,
                         std::shared_ptr<SettingsController> settings) {
  Commands commands;
  commands.quarantine = adapter;
  commands.editor = std::make_unique<ProtectedPaths>(settings);
  return commands;
}

}  // namespace gorvath
