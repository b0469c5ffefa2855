// The registrar: runs a registration script (a module's "REGISTRY" resource) against the
// registry, registering or removing its keys. A script names a root (HKCR, HKLM, HKCU, HKU or
// their long names) and, in braces, its keys, each written
//   [NoRemove|ForceRemove] name [= s 'text' | = d 'number'] [{ keys and values }]
// with values written `val name = s 'text'` (or d); names and texts may be 'quoted' ('' is a
// quote); %MODULE% stands for the module's path and %% for a percent sign. Registering creates
// every key (a ForceRemove key is deleted first, with its subkeys) and sets its values; removing
// deletes the ForceRemove keys with their subkeys, deletes a plain key only when nothing is left
// in it, and keeps the NoRemove keys. A script is outside text: a damaged one is an error, never
// a partial walk past its end. Thread-safe (no state of its own).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/base.h"
#include "win32/registry.h"

namespace corvash {

struct ScriptValue {
  std::u16string name;  // empty: the key's default value
  DWORD type = 0;       // REG_SZ or REG_DWORD
  std::u16string text;
  DWORD number = 0;
};

struct ScriptKey {
  enum class Removal { kPlain, kNoRemove, kForceRemove };
  std::u16string name;
  Removal removal = Removal::kPlain;
  std::vector<ScriptValue> values;
  std::vector<ScriptKey> children;
};

struct ScriptRoot {
  HKEY root = nullptr;
  std::vector<ScriptKey> keys;
};

struct Script {
  std::vector<ScriptRoot> roots;
};

// Parses the script's text (UTF-8) with the replacements; nullopt with a reason in *error when it
// is not a well-formed script (also for an unknown replacement, a name with a NUL, a nesting
// deeper than 32 keys or a text over 1 MiB).
std::optional<Script> ParseScript(
    std::string_view text,
    const std::vector<std::pair<std::u16string, std::u16string>>& replacements, std::string* error);

// Runs the parsed script in the registry view (0, KEY_WOW64_32KEY or KEY_WOW64_64KEY): S_OK, or
// the first failure as an HRESULT (the registry's error). Removing keys that are not there is
// no failure.
HRESULT RunScript(const Script& script, bool registering, REGSAM view);

// A module's script resource: the resource of type "REGISTRY" with that number, parsed with
// %MODULE% set to the module's path and run. HRESULT_FROM_WIN32 of the resource's error when it
// is missing; HRESULT_FROM_WIN32(ERROR_BAD_FORMAT) for a damaged script, before any key is
// touched.
HRESULT RunModuleScript(HMODULE module, int resourceId, bool registering, REGSAM view);

}  // namespace corvash
