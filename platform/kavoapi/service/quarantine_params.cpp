/*
 * Turns the JSON a caller sent into checked requests, and raw bytes into JSON strings. Both
 * request readers look members up with MemberOf, pass ids through ReadQrid and throw ParamsError
 * at the first value that does not fit. Paths are tested for form only: nothing here touches the
 * disk, and a Windows path goes into the request unconverted. AppendJsonString stands apart from
 * the readers and leans on Utf8Sequence to tell text from stray bytes.
 */
#include "quarantine_params.h"

namespace kavo::quarantine {
namespace {

// Null both for a missing member and for a value that is no object, so null parameters read as
// having no members. The pointer leads into `object` and must not outlive it.
const nlohmann::json* MemberOf(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The length of the well-formed UTF-8 sequence at the start of `text` (0 when it is not one).
size_t Utf8Sequence(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  // Leads 0x80 to 0xc1 give 0: they are continuation bytes or could only start an overlong form.
  // ASCII gives 0 too, so the caller deals with it first; `text` must not be empty.
  size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(i) & 0xc0) != 0x80) return 0;
  if (lead == 0xe0 && byte(1) < 0xa0) return 0;   // overlong
  if (lead == 0xed && byte(1) >= 0xa0) return 0;  // a surrogate
  if (lead == 0xf0 && byte(1) < 0x90) return 0;   // overlong
  if (lead == 0xf4 && byte(1) >= 0x90) return 0;  // past U+10FFFF
  return length;
}

}  // namespace

// A JSON string of `value`: quotes, backslashes and control characters escaped, and every byte
// that is not part of well-formed UTF-8 written as U+FFFD, so that any path gives valid JSON.
void AppendJsonString(std::string* out, std::string_view value) {
  static const char kDigits[] = "0123456789abcdef";
  out->push_back('"');
  size_t run = 0;  // start of the bytes copied as they are
  size_t at = 0;
  // Leaves `run` where it is, so after a flush inside the loop `run` has to be moved past the byte
  // that was replaced.
  auto flush = [&] { out->append(value.data() + run, at - run); };
  while (at < value.size()) {
    unsigned char c = static_cast<unsigned char>(value[at]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++at;
      continue;
    }
    if (c >= 0x80) {
      size_t length = Utf8Sequence(value.substr(at));
      if (length != 0) {
        at += length;
        continue;
      }
      flush();
      out->append("\xef\xbf\xbd");
      // Steps over a single byte, so what follows is judged afresh: the bytes E2 82 41 give two
      // replacement characters and then "A".
      run = ++at;
      continue;
    }
    flush();
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else {
      out->append("\\u00");
      out->push_back(kDigits[c >> 4]);
      out->push_back(kDigits[c & 15]);
    }
    run = ++at;
  }
  flush();
  out->push_back('"');
}

int64_t ReadQrid(const nlohmann::json& value) {
  // Unsigned comes first because is_number_integer is true for it as well, and 2^63 read as
  // int64_t would not keep its value. A float such as 1.0 passes neither test and is refused.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() == 0 || value.get<uint64_t>() > uint64_t{INT64_MAX})
      throw ParamsError("\"qrid\" is out of range");
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) {
    if (value.get<int64_t>() < 1) throw ParamsError("\"qrid\" is out of range");
    return value.get<int64_t>();
  }
  throw ParamsError("\"qrid\" is not an item id");
}

bool IsWindowsForm(const std::string& path) {
  // The lower bound also makes path[0] to path[2] readable. "C:x" is refused for want of a slash;
  // ".." parts are not looked for here.
  if (path.size() < 3 || path.size() > kMaxPath || path.find('\0') != std::string::npos)
    return false;
  bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
               path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  return drive || path.compare(0, 4, "\\\\?\\") == 0;
}

bool IsAcceptablePath(const std::string& path) {
  if (path.empty() || path.size() > kMaxPath || path[0] != '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    // The last part ends with the path, after which `start` passes the size and the loop stops.
    // "/a/../b" is refused at its second part, while a name such as "..b" passes.
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  // A trailing slash names no file; this refuses "/" alone too.
  return path.back() != '/';
}

ToolRequest ReadToolRequest(const nlohmann::json& command, const nlohmann::json& parameters) {
  if (!parameters.is_null() && !parameters.is_object())
    throw ParamsError("\"par\" is not an object");
  // The action may come in "par" or beside "methd"; when both are given they must agree.
  const nlohmann::json* inside = MemberOf(parameters, "action");
  const nlohmann::json* beside = MemberOf(command, "action");
  if (inside == nullptr && beside == nullptr) throw ParamsError("no \"action\"");
  if (inside != nullptr && beside != nullptr && *inside != *beside)
    throw ParamsError("two different actions");
  const nlohmann::json& action = inside != nullptr ? *inside : *beside;
  if (!action.is_string()) throw ParamsError("\"action\" is not a name");
  ToolRequest request;
  const std::string& name = action.get_ref<const std::string&>();
  if (name == "list") {
    request.action = ToolRequest::Action::kList;
    return request;
  }
  if (name != "delete") throw ParamsError("unknown action");
  request.action = ToolRequest::Action::kDelete;
  // Looked for in "par" only, unlike the action, so a delete without "par" fails here although a
  // list without it succeeds.
  const nlohmann::json* qrid = MemberOf(parameters, "qrid");
  if (qrid == nullptr) throw ParamsError("no \"qrid\"");
  request.qrid = ReadQrid(*qrid);
  return request;
}

RestoreRequest ReadRestoreRequest(const nlohmann::json& parameters) {
  if (!parameters.is_object()) throw ParamsError("\"par\" is not an object");
  RestoreRequest request;
  const nlohmann::json* qrid = MemberOf(parameters, "qrid");
  if (qrid == nullptr) throw ParamsError("no \"qrid\"");
  request.qrid = ReadQrid(*qrid);
  // The object type is the caller's copy of the item's; the item's own is what counts.
  if (const nlohmann::json* type = MemberOf(parameters, "type")) {
    bool fits =
        (type->is_number_unsigned() && type->get<uint64_t>() <= 4) ||
        (type->is_number_integer() && type->get<int64_t>() >= 0 && type->get<int64_t>() <= 4);
    if (!fits) throw ParamsError("\"type\" is out of range");
  }
  if (const nlohmann::json* restfile = MemberOf(parameters, "restfile")) {
    if (!restfile->is_string()) throw ParamsError("\"restfile\" is not a path");
    const std::string& path = restfile->get_ref<const std::string&>();
    if (!IsAcceptablePath(path) && !IsWindowsForm(path))
      throw ParamsError("\"restfile\" is not an absolute path");
    request.restfile = path;
  }
  return request;
}

}  // namespace kavo::quarantine
