// eventlog: the machine's event logs and the providers that write them.
//   eventlog install MANIFEST | uninstall MANIFEST|GUID|NAME | providers [--json]
//   eventlog query [--provider P] [--id N] [--level N] [--since T] [--until T] [--account SID]
//                  [--json]
//   eventlog clear [--account SID | --all]
// Exit code 0 on success, 1 on failure, 2 for bad usage (`eventlog --help` prints the usage).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../common/tool_support.h"
#include "arguments.h"
#include "manifest.h"
#include "win32/eventlog.h"
#include "win32/identity.h"
#include "win32/utf.h"

namespace {

constexpr const char* kTool = "eventlog";
// ReadFile stops at this size. Its error message spells out 16 MiB, so the two must change
// together.
constexpr size_t kMaxManifestBytes = 16 * 1024 * 1024;

using win32::eventlog::ProviderDeclaration;
using win32::eventlog::Record;

// Returns the exit code so that main can return the call directly. The text repeats the commands
// that main accepts and the options of ParseQueryOptions, so a change there needs one here.
int Help() {
  std::printf(
      "eventlog: the machine's event logs: installs event providers from a manifest, and lists,\n"
      "filters and clears the records that every account's programs wrote through them.\n"
      "\n"
      "usage: eventlog install MANIFEST           install (or replace) the manifest's providers\n"
      "       eventlog uninstall MANIFEST|GUID|NAME\n"
      "       eventlog providers [--json]         the installed providers and their events\n"
      "       eventlog query [--provider NAME|GUID] [--id N] [--level N] [--since TIME]\n"
      "                      [--until TIME] [--account SID] [--json]\n"
      "                                         records of every account's log in time order;\n"
      "                                         --level N: level N and more severe (1 critical,\n"
      "                                         2 error, 3 warning, 4 information, 5 verbose);\n"
      "                                         TIME: seconds since 1970 or\n"
      "                                         YYYY-MM-DDTHH:MM:SSZ (UTC)\n"
      "       eventlog clear [--account SID | --all]\n"
      "                                         empty this account's log (another's or all:\n"
      "                                         root only)\n"
      "       eventlog --help\n"
      "Installing and uninstalling need an administrator. MANIFEST is JSON text:\n"
      "  {\"providers\": [{\"name\", \"guid\", \"channels\", \"levels\", \"keywords\",\n"
      "                  \"templates\", \"events\"}]}  (see docs/platform.md)\n"
      "\n"
      "environment:\n"
      "  TOLM_ROOT   the machine root (default /var/lib/tolm as root, else ~/.local/share/tolm)\n"
      "\n"
      "exit status: 0 done, 1 the operation failed, 2 bad command line\n");
  return 0;
}

// Names, GUID texts and account ids are UTF-16 in the event log types, while the output and the
// JSON are UTF-8.
std::string Text(const std::u16string& text) { return win32::Utf16ToUtf8(text); }

// Pads to 16 hex digits, so 1 becomes "0x0000000000000001". The JSON output uses this string too,
// which keeps all 64 bits for readers that hold numbers as doubles.
std::string Keyword(ULONGLONG keyword) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(keyword));
  return text;
}

// 100-ns units since 1970 → "2026-12-17T07:53:01.1234567Z".
std::string TimeText(int64_t time) {
  // Whole seconds go through the calendar functions and the remainder becomes the seven decimals.
  // 15000000 units give 1 second and 5000000, printed as "1970-01-01T00:00:01.5000000Z".
  time_t seconds = static_cast<time_t>(time / 10000000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[64];
  // strftime returns the length it wrote, which is where the fraction is appended in the same
  // buffer.
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%07lldZ", static_cast<long long>(time % 10000000));
  return text;
}

// On failure only the error is set and the caller's text stays as it was.
bool ReadFile(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = std::string("cannot open the file: ") + std::strerror(errno);
    return false;
  }
  std::ostringstream content;
  char buffer[65536];
  size_t total = 0;
  // The last, short block makes read fail but still leaves its bytes in gcount, and the second
  // condition keeps them. A file of 70000 bytes gives blocks of 65536 and 4464, then an empty read
  // that ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    total += static_cast<size_t>(in.gcount());
    // Counts the bytes really read instead of asking for the file's size, and does so before
    // storing them, so no more than the limit is ever collected.
    if (total > kMaxManifestBytes) {
      *error = "the file is larger than 16 MiB";
      return false;
    }
    content.write(buffer, in.gcount());
  }
  *text = content.str();
  return true;
}

// Install and Uninstall both read manifests through this. A file that cannot be read and a
// manifest that cannot be parsed come back the same way, as false with the reason in error.
bool LoadManifest(const std::string& path, std::vector<ProviderDeclaration>* providers,
                  std::string* error) {
  std::string text;
  if (!ReadFile(path, &text, error)) return false;
  return eventlog_tool::ReadManifest(text, providers, error);
}

// The whole manifest is read before the first provider is installed, so a manifest that is refused
// changes nothing. After that the providers go in one by one, and the first failure ends the
// command with the earlier ones still installed.
int Install(const std::string& path) {
  std::vector<ProviderDeclaration> providers;
  std::string error;
  if (!LoadManifest(path, &providers, &error)) {
    std::fprintf(stderr, "%s: install %s: %s\n", kTool, path.c_str(), error.c_str());
    return 1;
  }
  for (const auto& provider : providers) {
    DWORD rc = win32::eventlog::InstallProvider(provider);
    std::string what =
        "install " + Text(provider.name) + " " + Text(win32::GuidToText(provider.guid));
    // Adds a hint for the common cause; Failed then appends the error number and the system's
    // text.
    if (rc == ERROR_ACCESS_DENIED) what += ": installing providers needs an administrator";
    if (rc != ERROR_SUCCESS) return tools::Failed(kTool, what, rc);
    std::printf("installed %s %s (%zu events)\n", Text(provider.name).c_str(),
                Text(win32::GuidToText(provider.guid)).c_str(), provider.events.size());
  }
  return 0;
}

// The argument can mean three things, tried in this order: a GUID, the name of an installed
// provider, and the path of a manifest. All three end as a list of GUIDs for the loop at the end.
int Uninstall(const std::string& what) {
  std::vector<GUID> guids;
  if (auto guid = win32::GuidFromText(win32::Utf8ToUtf16(what))) {
    guids.push_back(*guid);
  } else {
    // Does not stop at the first match, so several installed providers with the same name are all
    // removed.
    for (const auto& provider : win32::eventlog::InstalledProviders()) {
      if (Text(provider.name) == what) guids.push_back(provider.guid);
    }
    // An installed name wins over a file with the same name. Testing for existence first means
    // that a mistyped name gets the message below, which covers all three meanings, and not one
    // about a file that cannot be opened.
    if (guids.empty() && access(what.c_str(), F_OK) == 0) {
      std::vector<ProviderDeclaration> providers;
      std::string error;
      if (!LoadManifest(what, &providers, &error)) {
        std::fprintf(stderr, "%s: uninstall %s: %s\n", kTool, what.c_str(), error.c_str());
        return 1;
      }
      // Only the GUIDs matter here; the rest of the manifest need not match what is installed.
      for (const auto& provider : providers) guids.push_back(provider.guid);
    }
    if (guids.empty()) {
      std::fprintf(stderr,
                   "%s: uninstall %s: no installed provider of that name, and not a GUID or a "
                   "manifest file\n",
                   kTool, what.c_str());
      return 1;
    }
  }
  // Stops at the first failure. The providers before it are already removed and have been
  // reported.
  for (const auto& guid : guids) {
    DWORD rc = win32::eventlog::UninstallProvider(guid);
    std::string shown = "uninstall " + Text(win32::GuidToText(guid));
    if (rc == ERROR_FILE_NOT_FOUND) shown += ": not installed";
    if (rc == ERROR_ACCESS_DENIED) shown += ": uninstalling providers needs an administrator";
    if (rc != ERROR_SUCCESS) return tools::Failed(kTool, shown, rc);
    std::printf("uninstalled %s\n", Text(win32::GuidToText(guid)).c_str());
  }
  return 0;
}

nlohmann::json NamedValues(const std::vector<win32::eventlog::NamedValue>& values) {
  // Starting from array() makes an empty list print as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& v : values) list.push_back({{"value", v.value}, {"name", Text(v.name)}});
  return list;
}

// The text form is printed while walking the providers. The JSON form is collected first and
// printed once, so that the output is a single document.
int Providers(bool asJson) {
  auto providers = win32::eventlog::InstalledProviders();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : providers) {
    if (!asJson) {
      std::printf("%s %s\n", Text(win32::GuidToText(p.guid)).c_str(), Text(p.name).c_str());
      for (const auto& e : p.events) {
        const EVENT_DESCRIPTOR& d = e.descriptor;
        std::printf("  event %u version %u channel %u level %u opcode %u task %u keyword %s", d.Id,
                    d.Version, d.Channel, d.Level, d.Opcode, d.Task, Keyword(d.Keyword).c_str());
        // The first field is led by " fields " and the others by a comma. An event without fields
        // adds nothing to its line.
        for (size_t i = 0; i < e.fields.size(); ++i)
          std::printf("%s%s:%s", i ? "," : " fields ", e.fields[i].name.c_str(),
                      win32::eventlog::FieldTypeName(e.fields[i].type));
        std::printf("\n");
      }
      // The text form is finished with this provider, so the JSON part below is skipped.
      continue;
    }
    nlohmann::json events = nlohmann::json::array();
    for (const auto& e : p.events) {
      nlohmann::json fields = nlohmann::json::array();
      for (const auto& f : e.fields)
        fields.push_back({{"name", f.name}, {"type", win32::eventlog::FieldTypeName(f.type)}});
      const EVENT_DESCRIPTOR& d = e.descriptor;
      events.push_back({{"id", d.Id},
                        {"version", d.Version},
                        {"channel", d.Channel},
                        {"level", d.Level},
                        {"opcode", d.Opcode},
                        {"task", d.Task},
                        {"keywords", Keyword(d.Keyword)},
                        {"fields", fields}});
    }
    list.push_back({{"name", Text(p.name)},
                    {"guid", Text(win32::GuidToText(p.guid))},
                    {"channels", NamedValues(p.channels)},
                    {"levels", NamedValues(p.levels)},
                    {"keywords", NamedValues(p.keywords)},
                    {"events", events}});
  }
  // With no providers installed this prints [], so a reader of the JSON always gets an array.
  if (asJson) std::printf("%s\n", list.dump(2).c_str());
  return 0;
}

// Chooses the JSON type of a field: integers become numbers, clear booleans become true or false,
// and everything else stays the text that FieldText gives.
nlohmann::json FieldValue(const win32::eventlog::Field& field) {
  using win32::eventlog::FieldType;
  std::string text = win32::eventlog::FieldText(field);
  switch (field.type) {
    case FieldType::kInt8:
    case FieldType::kInt16:
    case FieldType::kInt32:
    case FieldType::kInt64:
      // Reading the text back as JSON turns it into a number without decoding the bytes again
      // here. The last argument turns exceptions off, so text that does not parse gives a
      // discarded value instead of ending the program. Integer fields of more than 8 bytes stay
      // text.
      if (field.bytes.size() <= 8) return nlohmann::json::parse(text, nullptr, false);
      break;
    case FieldType::kUInt8:
    case FieldType::kUInt16:
    case FieldType::kUInt32:
    case FieldType::kUInt64:
      // The JSON library keeps unsigned numbers up to 18446744073709551615 exact, so the full
      // 64-bit range survives.
      if (field.bytes.size() <= 8) return nlohmann::json::parse(text, nullptr, false);
      break;
    case FieldType::kBoolean:
      // Any other text for a boolean is passed on as a string and not forced to true or false.
      if (text == "true" || text == "false") return text == "true";
      break;
    default:
      break;
  }
  return text;
}

// Prints one line for the record itself and then an indented entry for each of its fields.
void PrintText(const Record& r) {
  const EVENT_DESCRIPTOR& d = r.descriptor;
  std::printf(
      "%s %s pid %u tid %u %s %s id %u version %u channel %u level %u opcode %u task %u "
      "keyword %s\n",
      TimeText(r.time).c_str(), Text(r.account).c_str(), r.processId, r.threadId,
      Text(r.providerName).c_str(), Text(win32::GuidToText(r.provider)).c_str(), d.Id, d.Version,
      d.Channel, d.Level, d.Opcode, d.Task, Keyword(d.Keyword).c_str());
  for (size_t i = 0; i < r.fields.size(); ++i) {
    const auto& f = r.fields[i];
    // A field without a name is shown by its place counted from 1, so the first one is "field1".
    // The JSON output keeps the empty name instead.
    std::string name = f.name.empty() ? "field" + std::to_string(i + 1) : f.name;
    std::string value = win32::eventlog::FieldText(f);
    // Continuation lines of a value are indented under it.
    std::string shown;
    for (char c : value) {
      shown += c;
      // The value "a\nb" is printed with six blanks before the b, so its second line cannot be
      // taken for another field or record.
      if (c == '\n') shown += "      ";
    }
    std::printf("  %s: %s\n", name.c_str(), shown.c_str());
  }
}

int Query(const win32::eventlog::Filter& filter, bool asJson) {
  std::vector<std::string> skipped;
  auto records = win32::eventlog::ReadRecords(filter, &skipped);
  // The notes go to standard error, which keeps standard output valid JSON. Skipped parts do not
  // change the exit code, which stays 0.
  for (const auto& note : skipped) std::fprintf(stderr, "%s: skipped %s\n", kTool, note.c_str());
  if (!asJson) {
    for (const auto& r : records) PrintText(r);
    return 0;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : records) {
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& f : r.fields)
      fields.push_back({{"name", f.name},
                        {"type", win32::eventlog::FieldTypeName(f.type)},
                        {"value", FieldValue(f)}});
    const EVENT_DESCRIPTOR& d = r.descriptor;
    // The time is given twice: as readable text, and as the plain count of 100-ns units for exact
    // comparison.
    list.push_back({{"time", TimeText(r.time)},
                    {"time_100ns", r.time},
                    {"account", Text(r.account)},
                    {"sequence", r.sequence},
                    {"pid", r.processId},
                    {"tid", r.threadId},
                    {"provider", Text(r.providerName)},
                    {"provider_guid", Text(win32::GuidToText(r.provider))},
                    {"id", d.Id},
                    {"version", d.Version},
                    {"channel", d.Channel},
                    {"level", d.Level},
                    {"opcode", d.Opcode},
                    {"task", d.Task},
                    {"keyword", Keyword(d.Keyword)},
                    {"fields", fields}});
  }
  // Field text comes from other programs and may not be valid UTF-8, for which dump throws by
  // default. The replace handler writes a replacement character instead, so one bad field does not
  // lose the whole listing.
  std::printf("%s\n", list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

}  // namespace

// Checks the shape of the command line for each command before anything is read or changed, then
// returns the exit code of the function that does the work.
int main(int argc, char** argv) {
  // Help is recognised only as the first argument; after a command, "--help" is treated like any
  // other argument of that command.
  if (argc >= 2 && tools::IsHelp(argv[1])) return Help();
  if (argc < 2)
    return tools::BadUsage(kTool,
                           "no command given (install, uninstall, providers, query or clear)");
  std::string command = argv[1];
  // The check above leaves at least two entries in argv, so this range is valid and is empty when
  // only a command was given.
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "install" || command == "uninstall") {
    if (args.size() != 1)
      return tools::BadUsage(kTool,
                             command + ": wrong number of arguments (usage: eventlog " + command +
                                 (command == "install" ? " MANIFEST)" : " MANIFEST|GUID|NAME)"));
    return command == "install" ? Install(args[0]) : Uninstall(args[0]);
  }
  if (command == "providers") {
    if (args.size() > 1 || (args.size() == 1 && args[0] != "--json"))
      return tools::BadUsage(kTool, "providers: unexpected argument '" + args.back() + "'");
    // After the check above, a non-empty list can only be a single --json.
    return Providers(!args.empty());
  }
  if (command == "query") {
    win32::eventlog::Filter filter;
    bool asJson = false;
    std::string error;
    // A bad option ends the command here with exit code 2, before any log is read.
    if (!eventlog_tool::ParseQueryOptions(args, &filter, &asJson, &error))
      return tools::BadUsage(kTool, "query: " + error);
    return Query(filter, asJson);
  }
  if (command == "clear") {
    // Three cases reach ClearLog: no value for this account's own log, "*" for every account, and
    // otherwise the SID as the user typed it.
    std::optional<std::u16string> account;
    if (args.size() == 1 && args[0] == "--all") {
      account = u"*";
    } else if (args.size() == 2 && args[0] == "--account") {
      account = win32::Utf8ToUtf16(args[1]);
    } else if (!args.empty()) {
      // Also reached for "--account" without a SID, because that form needs exactly two arguments.
      return tools::BadUsage(kTool, "clear: unexpected argument '" + args[0] +
                                        "' (usage: eventlog clear [--account SID | --all])");
    }
    DWORD rc = win32::eventlog::ClearLog(account);
    // Built before the result is known and shown only on failure. With --all it reads "clear *".
    std::string what = "clear " + (account ? Text(*account) : std::string("this account's log"));
    if (rc == ERROR_ACCESS_DENIED) what += ": another account's log can be cleared by root only";
    if (rc == ERROR_FILE_NOT_FOUND) what += ": that account has no log";
    return rc == ERROR_SUCCESS ? 0 : tools::Failed(kTool, what, rc);
  }
  return tools::BadUsage(kTool, "unknown command '" + command + "'");
}
