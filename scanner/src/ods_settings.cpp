/*
 * Answers what a scan needs to know from the settings store, loading each property afresh when
 * asked. The base class reads the manual scan group; the command-line variant turns to the
 * scheduled scan group for three of the answers when the ScheduledScan flag is set. The controller
 * is held weakly, and when it is gone the answers are fixed defaults: true or an empty text.
 */
#include "scanner/ods_settings.h"

#include "scanner/command_line.h"

namespace {

// The property's current value in the store (its default or last value when the load fails).
template <typename T>
T Reload(ZendraSettings::Property<T>& property) {
  // Loaded on each call, so a setting changed since the last question takes effect.
  property.Load();
  return property.Get();
}

QString TextOf(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace

OdsSettings::OdsSettings(IDataPeer* dataPeer, std::weak_ptr<VarnSettingsController> controller)
    : DataPeerUser(dataPeer), controller_(std::move(controller)) {}

OdsSettings::~OdsSettings() = default;

bool OdsSettings::ScanOnlyKnownFileTypes() {
  // The shared pointer keeps the controller, and the property references taken from it, alive
  // until the function returns.
  auto controller = controller_.lock();
  if (!controller) return true;
  return Reload(controller->Get().manual_scan.scan_only_known_file_types);
}

bool OdsSettings::ScanInsideArchives() {
  auto controller = controller_.lock();
  if (!controller) return true;
  return Reload(controller->Get().manual_scan.scan_inside_archives);
}

bool OdsSettings::NormalPriority() {
  auto controller = controller_.lock();
  if (!controller) return true;
  return Reload(controller->Get().manual_scan.priority);
}

QString OdsSettings::ActionOnInfection() {
  auto controller = controller_.lock();
  if (!controller) return QString();
  return TextOf(Reload(controller->Get().manual_scan.action_on_infection));
}

// Empty when the list is switched off, when it is empty, and when the controller is gone; the
// caller cannot tell these apart.
QString OdsSettings::IncludedExtensions() {
  auto controller = controller_.lock();
  if (!controller) return QString();
  Settings::ManualScan& group = controller->Get().manual_scan;
  if (!Reload(group.scan_only_included_extensions_enabled)) return QString();
  return TextOf(Reload(group.included_extensions));
}

QString OdsSettings::ExcludedExtensions() {
  auto controller = controller_.lock();
  if (!controller) return QString();
  Settings::ManualScan& group = controller->Get().manual_scan;
  if (!Reload(group.excluded_extensions_enabled)) return QString();
  return TextOf(Reload(group.excluded_extensions));
}

// The command line is kept as a plain pointer, so it has to outlive this object.
CommandLineOdsSettings::CommandLineOdsSettings(const ScannerCommandLine* commandLine,
                                               IDataPeer* dataPeer,
                                               std::weak_ptr<VarnSettingsController> controller)
    : OdsSettings(dataPeer, std::move(controller)), commandLine_(commandLine) {}

CommandLineOdsSettings::~CommandLineOdsSettings() = default;

bool CommandLineOdsSettings::ScanOnlyKnownFileTypes() {
  auto controller = controller_.lock();
  // Without a controller the base class is asked as well, and its fallback of true applies.
  if (!controller || !commandLine_->HasFlag(CommandLineFlag::ScheduledScan))
    return OdsSettings::ScanOnlyKnownFileTypes();
  return Reload(controller->Get().scheduled_scan.scan_only_known_file_types);
}

bool CommandLineOdsSettings::ScanInsideArchives() {
  auto controller = controller_.lock();
  if (!controller || !commandLine_->HasFlag(CommandLineFlag::ScheduledScan))
    return OdsSettings::ScanInsideArchives();
  return Reload(controller->Get().scheduled_scan.scan_inside_compressed_files);
}

bool CommandLineOdsSettings::NormalPriority() {
  auto controller = controller_.lock();
  if (!controller || !commandLine_->HasFlag(CommandLineFlag::ScheduledScan))
    return OdsSettings::NormalPriority();
  // The scheduled setting states the opposite, low priority, so it is inverted: true there gives
  // false here.
  return !Reload(controller->Get().scheduled_scan.run_scanning_with_low_priority);
}
