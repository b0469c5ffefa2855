/*
 * Reads a script from the registry and replays it in place of the quarantine adapter and the
 * folder editor. Each quarantine operation goes through Call, which logs it, may wait on the
 * cancel event and looks up the scripted result; the operation then edits its own copies of the
 * lists, leaving the script as loaded. The editor only logs and answers. CancelWait releases a
 * held operation from another thread.
 */
#include "recording_stand_ins.h"

#include <cerrno>
#include <cstdlib>

#include "norv/logging/log.h"
#include "norv/string.h"
#include "quarantine_adapter.h"
#include "win32/registry.h"
#include "win32/sync.h"

namespace gorvath {

namespace {

// Empty parts are kept, so "a||b" gives "a", "" and "b", and an empty text gives one empty part.
// The field counts checked in Load rely on this.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string ReadValue(HKEY key, const char16_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  // The first query only asks for the type and the size in bytes; fewer than 2 bytes cannot hold
  // even one UTF-16 unit.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ || size < 2)
    return {};
  std::u16string text(size / 2, u'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size) !=
      ERROR_SUCCESS)
    return {};
  // The size is in bytes, hence the halving. A registry string may be stored with or without its
  // terminator, so trailing NULs are cut here.
  text.resize(size / 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return NorvString::WideToUtf8(text);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  if (!text.empty())
    for (const std::string& line : Split(text, '\n'))
      if (!line.empty()) lines.push_back(line);
  return lines;
}

std::u16string Wide(const std::string& text) { return NorvString::Utf8ToWide(text); }

std::string Join(const std::vector<std::u16string>& paths) {
  std::string text;
  for (const std::u16string& path : paths)
    text += (text.empty() ? "" : ",") + NorvString::WideToUtf8(path);
  return text;
}

std::string Join(const std::vector<uint32_t>& ids) {
  std::string text;
  for (uint32_t id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

// Folds only a to z, so "C:\Data" equals "c:\DATA", while accented letters must match exactly.
bool SameIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i] >= u'a' && a[i] <= u'z' ? a[i] - u'a' + u'A' : a[i];
    char16_t y = b[i] >= u'a' && b[i] <= u'z' ? b[i] - u'a' + u'A' : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

StandInScript StandInScript::Load() {
  StandInScript script;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Halvrin\\Gorvath\\StandIn", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return script;
  script.present = true;
  for (const std::string& line : Lines(ReadValue(key, u"Quarantine"))) {
    std::vector<std::string> f = Split(line, '|');
    // A line with more or fewer than five fields is skipped, so no field may itself contain "|".
    if (f.size() != 5) continue;
    QuarantineItem item;
    item.id = static_cast<uint32_t>(std::strtoul(f[0].c_str(), nullptr, 10));
    item.typeText = f[1];
    item.name = Wide(f[2]);
    item.file = Wide(f[3]);
    item.time = std::strtoll(f[4].c_str(), nullptr, 10);
    script.quarantine.push_back(item);
  }
  for (const std::string& line : Lines(ReadValue(key, u"Blocked"))) {
    std::vector<std::string> f = Split(line, '|');
    if (f.size() < 3) continue;
    // The details are whatever follows the second separator, so they may contain "|". For
    // "a|bc|x|y" the offset is 1 + 2 + 2 = 5, which leaves "x|y".
    std::string details = line.substr(f[0].size() + f[1].size() + 2);
    script.blocked.push_back({Wide(f[0]), Wide(f[1]), Wide(details)});
  }
  for (const std::string& line : Lines(ReadValue(key, u"Excluded"))) {
    std::vector<std::string> f = Split(line, '|');
    if (f.size() == 2) script.excluded.push_back({Wide(f[0]), Wide(f[1])});
  }
  script.locked = ReadValue(key, u"Locked") == "1";
  // Splitting an absent value gives one empty name, which is not put in the set.
  for (const std::string& name : Split(ReadValue(key, u"Fail"), ','))
    if (!name.empty()) script.fail.insert(name);
  for (const std::string& name : Split(ReadValue(key, u"Wait"), ','))
    if (!name.empty()) script.wait.insert(name);
  RegCloseKey(key);
  return script;
}

// The event is manual-reset and nothing resets it: after one CancelWait, later scripted waits
// return at once.
RecordingQuarantine::RecordingQuarantine(const StandInScript& script, QuarantineApiModern* real)
    : script_(script),
      real_(real),
      cancelEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      quarantine_(script.quarantine),
      blocked_(script.blocked),
      excluded_(script.excluded) {}

RecordingQuarantine::~RecordingQuarantine() {
  if (cancelEvent_ != nullptr) CloseHandle(cancelEvent_);
}

bool RecordingQuarantine::Call(const char* operation, const std::string& arguments) {
  // Logged before the wait, so the log shows an operation that is still being held.
  NorvTolmLog_PrintA(kLevelInfo, "%s: %s(%s)", "RecordingQuarantine", operation, arguments.c_str());
  // Stands for a wait on the engine, released only by "end".
  if (script_.wait.count(operation) != 0 && cancelEvent_ != nullptr)
    WaitForSingleObject(cancelEvent_, INFINITE);
  return script_.fail.count(operation) == 0;
}

bool RecordingQuarantine::ReadItemsFromQuarantine() { return Call("ReadItemsFromQuarantine"); }

bool RecordingQuarantine::ReadBlockedItems() { return Call("ReadBlockedItems"); }

bool RecordingQuarantine::ReadExclusions() { return Call("ReadExclusions"); }

bool RecordingQuarantine::DeleteItems(const std::vector<uint32_t>& ids) {
  // A scripted failure leaves the list as it was; ids that match no item are passed over.
  if (!Call("DeleteItems", Join(ids))) return false;
  for (uint32_t id : ids)
    std::erase_if(quarantine_, [id](const QuarantineItem& item) { return item.id == id; });
  return true;
}

bool RecordingQuarantine::RestoreItems(const std::vector<uint32_t>& ids) {
  if (!Call("RestoreItems", Join(ids))) return false;
  for (uint32_t id : ids)
    std::erase_if(quarantine_, [id](const QuarantineItem& item) { return item.id == id; });
  return true;
}

void RecordingQuarantine::AddExcludedObject(const std::u16string& path) {
  // With no result to return, the scripted answer is dropped and the path is added even if it is
  // listed already.
  Call("AddExcludedObject", NorvString::WideToUtf8(path));
  excluded_.push_back({path, u"file"});
}

void RecordingQuarantine::RemoveBlockedItem(const std::u16string& path) {
  Call("RemoveBlockedItem", NorvString::WideToUtf8(path));
  for (auto it = blocked_.begin(); it != blocked_.end(); ++it)
    if (SameIgnoringCase(it->path, path)) {
      // Erasing invalidates the iterator, so the loop ends here and only the first match goes.
      blocked_.erase(it);
      break;
    }
}

bool RecordingQuarantine::RemoveExclusionByName(const std::u16string& name) {
  Call("RemoveExclusionByName", NorvString::WideToUtf8(name));
  // Removes all matches, unlike RemoveBlockedItem, and the result is true even when there were
  // none.
  std::erase_if(excluded_,
                [&](const ExcludedItem& item) { return SameIgnoringCase(item.path, name); });
  return true;
}

void RecordingQuarantine::CancelWait() {
  // Releases a wait held in Call; the real adapter may be waiting on its own, so it is told too.
  if (cancelEvent_ != nullptr) SetEvent(cancelEvent_);
  if (real_ != nullptr) real_->CancelWait();
}

bool RecordingEditor::Add(std::vector<std::u16string>& paths) {
  NorvTolmLog_PrintA(kLevelInfo, "%s: Add(%s)", "RecordingEditor", Join(paths).c_str());
  return script_.fail.count("Add") == 0;
}

bool RecordingEditor::Remove(std::vector<std::u16string>& paths) {
  NorvTolmLog_PrintA(kLevelInfo, "%s: Remove(%s)", "RecordingEditor", Join(paths).c_str());
  return script_.fail.count("Remove") == 0;
}

bool RecordingEditor::Restore() {
  NorvTolmLog_PrintA(kLevelInfo, "%s: Restore()", "RecordingEditor");
  return script_.fail.count("Restore") == 0;
}

}  // namespace gorvath
