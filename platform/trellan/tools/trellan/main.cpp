// trellan: shows, sets and clears the device credentials of an operator.
//   trellan show OPERATOR
//   trellan set OPERATOR ITEM VALUE|-
//   trellan clear OPERATOR [ITEM]
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>

#include "arguments.h"
#include "store.h"

namespace {

constexpr char kTool[] = "trellan";

// Writes to standard output and returns 0, since asking for help is no error; bad usage goes to
// standard error instead.
int Help() {
  std::printf(
      "trellan: shows, sets and clears the device credentials that the device-credential\n"
      "library keeps per operator in C:\\ProgramData\\Norvane\\TRELLAN\\<operator>\\credentials\n"
      "(administrators only). Passwords are never shown.\n"
      "\n"
      "usage: trellan show OPERATOR              the client id, whether a password is set, the\n"
      "                                          cached items (0: agent id; 1: set or not)\n"
      "       trellan set OPERATOR ITEM VALUE    ITEM: client-id, password, cache0, cache1;\n"
      "                                          VALUE '-' reads one line from standard input\n"
      "       trellan clear OPERATOR [ITEM]      one item, or all of them\n"
      "       trellan --help                     this text\n"
      "\n"
      "environment:\n"
      "  TOLM_ROOT   the machine root\n"
      "\n"
      "exit status: 0 done, 1 the operation failed, 2 bad command line\n");
  return 0;
}

// Returns the exit status 2, so that callers can report the problem and return in one statement.
int BadUsage(const std::string& problem) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for the usage.\n", kTool, problem.c_str(), kTool);
  return 2;
}

// The default branch serves Result::Failed, and any value without a case of its own.
const char* ResultText(trellan::Result result) {
  switch (result) {
    case trellan::Result::Ok:
      return "done";
    case trellan::Result::NotFound:
      return "the operator has no credentials";
    case trellan::Result::AccessDenied:
      return "access denied: administrators only";
    default:
      return "the credentials' file could not be read or written";
  }
}

// Returns the exit status 1, which tells a failed operation from a bad command line (2).
int Failed(const std::string& what, trellan::Result result) {
  std::fprintf(stderr, "%s: %s: %s\n", kTool, what.c_str(), ResultText(result));
  return 1;
}

// The item's place in the record; null for an unknown name.
std::string* Item(trellan::Credentials& credentials, const std::string& name, bool& cache,
                  int& index) {
  // Cleared first, so it is true only for a cached item. `index` is written only in that case and
  // must not be relied on otherwise.
  cache = false;
  if (name == "client-id") return &credentials.clientId;
  if (name == "password") return &credentials.password;
  if (name == "cache0" || name == "cache1") {
    cache = true;
    index = name == "cache0" ? 0 : 1;
    // An unset slot has no string to point to, so it gets an empty one. The caller must reset the
    // slot if it is to stay unset. The pointer holds until the slot is reset or the record is
    // replaced.
    if (!credentials.cache[index]) credentials.cache[index] = std::string();
    return &*credentials.cache[index];
  }
  return nullptr;
}

// An operator without credentials is not an error: the empty record prints "(none)" for each item
// and the status is 0. Other failures print no record.
int Show(uint32_t id) {
  trellan::Credentials credentials;
  trellan::Result result = trellan::Load(id, credentials);
  if (result != trellan::Result::Ok && result != trellan::Result::NotFound)
    return Failed("show " + std::to_string(id), result);
  std::printf("operator %u\n", id);
  std::printf("client id: %s\n",
              credentials.clientId.empty() ? "(none)" : credentials.clientId.c_str());
  // Only the presence of the password is printed. Cache 1 is treated the same way below, while
  // cache 0 is shown in full.
  std::printf("password: %s\n", credentials.password.empty() ? "(none)" : "(set)");
  std::printf("cache 0: %s\n", credentials.cache[0] ? credentials.cache[0]->c_str() : "(none)");
  std::printf("cache 1: %s\n", credentials.cache[1] ? "(set)" : "(none)");
  return 0;
}

// Reads the record, changes it in memory and saves it whole, so the items not named survive. A
// null `value` clears the item; an empty `name` clears them all. NotFound starts from an empty
// record, which lets `set` create the first item of a new operator.
int Change(uint32_t id, const std::string& name, const std::string* value) {
  trellan::Credentials credentials;
  trellan::Result result = trellan::Load(id, credentials);
  if (result != trellan::Result::Ok && result != trellan::Result::NotFound)
    return Failed("read " + std::to_string(id), result);
  if (name.empty()) {
    // Saving this empty record removes the file.
    credentials = trellan::Credentials();
  } else {
    bool cache = false;
    int index = 0;
    std::string* item = Item(credentials, name, cache, index);
    // Returns before the save, so a misspelt item leaves the file as it was.
    if (item == nullptr) return BadUsage("unknown item '" + name + "'");
    // The old text is overwritten before the assignment, which may move to another buffer and
    // release the old one with its characters still in it.
    trellan::Wipe(*item);
    if (value != nullptr) {
      *item = *value;
    } else if (cache) {
      // Unsets the slot instead of leaving an empty string, which would count as set. This also
      // takes back the string that Item puts into an unset slot.
      credentials.cache[index].reset();
    }
  }
  result = trellan::Save(id, credentials);
  return result == trellan::Result::Ok ? 0 : Failed("write " + std::to_string(id), result);
}

}  // namespace

int main(int argc, char** argv) {
  trellan_tool::Command command;
  std::string error;
  // `verb` has no initial value and is set only by a successful parse, so the switch must come
  // after this check.
  if (!trellan_tool::ParseArguments(argc, argv, &command, &error)) return BadUsage(error);
  switch (command.verb) {
    case trellan_tool::Command::Verb::kHelp:
      return Help();
    case trellan_tool::Command::Verb::kShow:
      return Show(command.id);
    case trellan_tool::Command::Verb::kSet: {
      // The parser fills `value` for every `set`, so it can be read without a check.
      std::string value = *command.value;
      // getline fails only when the input ends before a line starts; an empty line is accepted as
      // an empty value.
      if (value == "-" && !std::getline(std::cin, value))
        return BadUsage("no value on standard input");
      // The status is kept in a variable so that both copies of the value are wiped before the
      // return, whether the change succeeded or not.
      int status = Change(command.id, command.item, &value);
      trellan::Wipe(value);
      trellan::Wipe(*command.value);
      return status;
    }
    // Leaves the switch for the call below, where the null value means clear. Without ITEM the
    // name is empty and the whole record goes.
    case trellan_tool::Command::Verb::kClear:
      break;
  }
  return Change(command.id, command.item, nullptr);
}
