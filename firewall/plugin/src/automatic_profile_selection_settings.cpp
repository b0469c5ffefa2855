/*
 * Turns the settings object of the automatic profile selection into plain C++ values. The settings
 * class reads the switch, then walks the array `rules` and has a fresh rule object read each
 * element; rules that read completely go into a map keyed by their priority. An unreadable switch
 * counts as off and does not stop the rules from being read.
 */
#include "automatic_profile_selection_settings.h"

#include "norv/logging/log_message.h"
#include "zendra_access.h"

using norv::logging::LogMessage;

bool AutomaticProfileSelectionRule::initializeFromZendraObject(void* object) {
  static constexpr const char16_t* kFunction =
      u"AutomaticProfileSelectionRule::initializeFromZendraObject";
  int error = 0;
  priority = fwkeltra::TolmZendra_ObjectGetInt64(object, u"priority", 0, &error);
  if (error != 0) {
    LogMessage(kLevelWarning, kFunction)
        << "priority reading error: " << fwkeltra::ErrorName(error);
    return false;
  }
  struct Field {
    const char16_t* name;
    std::u16string* value;
  };
  const Field fields[] = {{u"profile_name", &profile_name},
                          {u"method1", &method1},
                          {u"argument1", &argument1},
                          {u"method2", &method2},
                          {u"argument2", &argument2}};
  // Stops at the first error, so a failed call leaves the earlier fields overwritten; the caller
  // has to discard the rule on false.
  for (const Field& field : fields) {
    *field.value =
        fwkeltra::TakeString(fwkeltra::TolmZendra_ObjectGetString(object, field.name, u"", &error));
    if (error != 0) {
      LogMessage(kLevelWarning, kFunction)
          << field.name << " reading error: " << fwkeltra::ErrorName(error);
      return false;
    }
  }
  return true;
}

void AutomaticProfileSelectionSettings::initializeFromZendraObject(void* object) {
  static constexpr const char16_t* kFunction =
      u"AutomaticProfileSelectionSettings::initializeFromZendraObject";
  int error = 0;
  enabled = fwkeltra::TolmZendra_ObjectGetBool(object, u"enabled", false, &error);
  if (error != 0) {
    enabled = false;
    LogMessage(kLevelDebug, kFunction) << "Error reading enabled: " << fwkeltra::ErrorName(error);
  }
  // Emptied before the early return below, so that reading an object without a rules array cannot
  // leave the rules of an earlier read in place.
  rules.clear();
  fwkeltra::ObjectHolder array(fwkeltra::TolmZendra_ObjectGetObject(object, u"rules", &error));
  if (!array || !fwkeltra::TolmZendra_ObjectIsArray(array.get())) return;
  intptr_t size = fwkeltra::TolmZendra_ArrayGetSize(array.get());
  for (intptr_t index = 0; index < size; ++index) {
    fwkeltra::ObjectHolder item(
        fwkeltra::TolmZendra_ArrayGetItem(array.get(), static_cast<size_t>(index), &error));
    if (!item) {
      LogMessage(kLevelWarning, kFunction) << "Error getting item " << static_cast<long long>(index)
                                           << ": " << fwkeltra::ErrorName(error);
      continue;
    }
    AutomaticProfileSelectionRule rule;
    // Elements with priorities 20, 10, 20 give two entries: 10, then 20 holding the third
    // element's rule.
    if (rule.initializeFromZendraObject(item.get())) rules[rule.priority] = rule;
  }
}
