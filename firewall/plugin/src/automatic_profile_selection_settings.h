// The automatic profile selection's record of the store (`windows.firewall.automatic_profile_
// selection`): whether selection is on, and its rules by ascending priority, read from a detached
// object of the settings client. Not thread-safe; a value owned by its reader.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// One selection rule: two conditions on the attached networks and the profile they select.
struct AutomaticProfileSelectionRule {
  int64_t priority = 0;
  std::u16string profile_name;
  std::u16string method1;
  std::u16string argument1;
  std::u16string method2;
  std::u16string argument2;

  // Reads all six fields of the object; false (with a warning naming the field) at the first
  // field that is missing or of another type.
  bool initializeFromZendraObject(void* object);
};

class AutomaticProfileSelectionSettings {
 public:
  virtual ~AutomaticProfileSelectionSettings() = default;

  // Reads `enabled` and the rules of the object; a rule that cannot be read is dropped, a later
  // rule of the same priority replaces an earlier one.
  virtual void initializeFromZendraObject(void* object);
  virtual bool isEnabled() const { return enabled; }
  virtual const std::map<int64_t, AutomaticProfileSelectionRule>& getRules() const { return rules; }

 private:
  bool enabled = false;
  std::map<int64_t, AutomaticProfileSelectionRule> rules;
};
