// The commands the helper serves: the quarantine adapter and protected-folder editor behind its
// handler. Each build of the helper links one MakeCommands: the product's
// (src/product_commands.cpp) gives ProductCommands; the tests' helper its stand-ins where scripted.
// Called on the main thread at start.
#pragma once

#include <memory>

#include "data_in_settings.h"
#include "file_control_api.h"

namespace gorvath {

class QuarantineApiModern;

struct Commands {
  QuarantineApi* quarantine = nullptr;  // the adapter or `own`, never owned by the handler
  std::unique_ptr<QuarantineApi> own;   // a quarantine that stands in for the adapter, if any
  std::unique_ptr<ProtectedPathsEditor> editor;
};

// The engine-backed adapter (kept by the caller until the handler is gone) and the
// settings-backed editor.
Commands ProductCommands(QuarantineApiModern* adapter,
                         std::shared_ptr<SettingsController> settings);

// The commands of this build of the helper.
Commands MakeCommands(QuarantineApiModern* adapter, std::shared_ptr<SettingsController> settings);

}  // namespace gorvath
