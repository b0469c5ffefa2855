// The commands of the helper the tests run (Gorvath_for_testing): the recording stand-ins while
// an administrator scripted them under the machine's StandIn key, the product's commands
// otherwise. The product's helper never links this file and reads no such key.
#include "commands.h"
#include "recording_stand_ins.h"

namespace gorvath {

Commands MakeCommands(QuarantineApiModern* adapter, std::shared_ptr<SettingsController> settings) {
  StandInScript script = StandInScript::Load();
  if (!script.present) return ProductCommands(adapter, std::move(settings));
  Commands commands;
  commands.own = std::make_unique<RecordingQuarantine>(script, adapter);
  commands.quarantine = commands.own.get();
  commands.editor = std::make_unique<RecordingEditor>(script);
  return commands;
}

}  // namespace gorvath
