/*
 * Turns the notifier's options into a restart request with the help of a fixed table.
 * BuildTypeEntryFromOptions declares and parses the options on the caller's parser, has the row
 * matched by name copied into the entry and then applies the numeric options over it. The dialog's
 * message key and image are found in the same table by the entry's index. A refused request leaves
 * the entry untouched, so a fresh one keeps index 7.
 */
#include "restart_types.h"

#include <cerrno>
#include <cstdlib>

#include "norv/logging/log.h"
#include "toolkit/option_parser.h"

namespace {

// One restart type. The name is what the command line gives, the index is how message and image
// are found later, and the reason goes unchanged to ExitWindowsEx.
struct TypeRow {
  const char16_t* name;
  int index;
  int64_t delaySeconds;
  int32_t postpone;
  uint32_t reason;
  const char16_t* image;
  const char16_t* messageKey;
};

// 0x80040002: planned, application, installation; 0x00050013: operating system, security;
// 0x00040006: application, unstable.
constexpr TypeRow kTypes[] = {
    {u"update", 0, 0, 5, 0x80040002u, u"IMAGE_STATUS_WARNING", u"MessageUpdate"},
    {u"critical", 1, 0, 5, 0x80040002u, u"IMAGE_STATUS_ERROR", u"MessageCritical"},
    {u"virus", 2, 60, 5, 0x00050013u, u"IMAGE_STATUS_WARNING", u"MessageVirus"},
    {u"spyware", 3, 60, 5, 0x00050013u, u"IMAGE_STATUS_WARNING", u"MessageSpyware"},
    {u"scheduled_scan", 4, 60, 5, 0x00050013u, u"IMAGE_STATUS_WARNING", u"MessageScheduledScan"},
    {u"malfunction", 5, 60, 5, 0x00040006u, u"IMAGE_STATUS_ERROR", u"MessageMalfunction"},
    {u"trabo", 6, 0, 30, 0x80040002u, u"IMAGE_STATUS_WARNING", u"MessageSoftwareUpdate"},
};

const TypeRow* RowForIndex(int index) {
  // The search goes by the index field and not by position, so the order of the rows does not
  // matter; the default index 7 finds nothing.
  for (const TypeRow& row : kTypes)
    if (row.index == index) return &row;
  return nullptr;
}

}  // namespace

bool TryMapTypeOptionToEntry(const std::u16string& type, RestartTypeEntry* entry) {
  for (const TypeRow& row : kTypes) {
    if (type != row.name) continue;
    // The row has no forced time; forceAt stays as it was until the caller sets it.
    entry->name = row.name;
    entry->index = row.index;
    entry->dialogDelaySeconds = row.delaySeconds;
    entry->postpone = row.postpone;
    entry->shutdownReason = row.reason;
    return true;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Unsupported type '%ls'",
                     u"Peldrin::TryMapTypeOptionToEntry", type.c_str());
  return false;
}

std::u16string MessageKeyForIndex(int index) {
  const TypeRow* row = RowForIndex(index);
  return row != nullptr ? row->messageKey : u"";
}

std::u16string ImageForIndex(int index) {
  const TypeRow* row = RowForIndex(index);
  return row != nullptr ? row->image : u"";
}

uint64_t GetIntegerOption(const NorvOptionParser& parser, const std::u16string& option,
                          uint64_t defaultValue) {
  if (!parser.IsSpecified(option)) return defaultValue;
  const std::u16string text = parser.GetString(option);
  // The C library's conversion of the text's leading digits (after white space and a sign, as
  // strtoull reads them); a text without leading digits or a value beyond 64 bits is refused.
  std::string narrow;
  narrow.reserve(text.size());
  // A unit beyond ASCII becomes '?', which ends the number, so digits of other scripts are not
  // read as a value.
  for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  const char* error = nullptr;
  size_t at = 0;
  // The range from tab to carriage return, with the space, is what strtoull itself skips in the C
  // locale.
  while (at < narrow.size() && (narrow[at] == ' ' || (narrow[at] >= '\t' && narrow[at] <= '\r')))
    ++at;
  size_t digits = at;
  if (digits < narrow.size() && (narrow[digits] == '+' || narrow[digits] == '-')) ++digits;
  uint64_t value = 0;
  // strtoull returns 0 when it finds no digits, which would look like a given 0, so the first
  // digit is checked beforehand.
  if (digits >= narrow.size() || narrow[digits] < '0' || narrow[digits] > '9') {
    error = "invalid stoull argument";
  } else {
    // strtoull sets errno on overflow but does not clear it, so an old ERANGE would otherwise
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(narrow.c_str() + at, &end, 10);
    if (errno == ERANGE) error = "stoull argument out of range";
  }
  if (error != nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to convert '%ls'. Error: %hs",
                       u"Peldrin::GetIntegerOption", text.c_str(), error);
    return defaultValue;
  }
  return value;
}

bool BuildTypeEntryFromOptions(NorvOptionParser& parser, const std::u16string& commandLine,
                               RestartTypeEntry* entry) {
  constexpr const char16_t* kFunction = u"Peldrin::TryBuildTypeEntryFromOptions";
  // The caller may reuse its parser, and the options have to be declared before Parse.
  parser.Reset();
  parser.AddOption(OptionKind::RequiresValue, u"type", 0);
  parser.AddOption(OptionKind::RequiresValue, u"force_at", 0);
  parser.AddOption(OptionKind::RequiresValue, u"postpone_for", 0);
  if (!parser.Parse(commandLine.c_str())) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to parse command-line: %ls", kFunction,
                       parser.GetError().c_str());
    return false;
  }
  const std::u16string type = parser.GetString(u"type");
  // Read before the type is checked, so an unreadable number is logged even when the type is
  // missing.
  const uint64_t forceAt = GetIntegerOption(parser, u"force_at", 0);
  if (type.empty()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Type not set", kFunction);
    return false;
  }
  if (!TryMapTypeOptionToEntry(type, entry)) return false;
  // The row's own value serves as the default: without the option, or with an unreadable one,
  // "trabo" keeps 30 and "update" keeps 5.
  entry->postpone = static_cast<int32_t>(
      GetIntegerOption(parser, u"postpone_for", static_cast<uint64_t>(entry->postpone)));
  entry->forceAt = forceAt;
  return true;
}
