// Frames and requests of the firewall service's channel.
#include "wire.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "win32/machine.h"

namespace winfw::wire {
namespace {

using nlohmann::json;

// One row pairs an operation's text on the channel with its enum value. NameOf reads the table
// from value to text and DecodeRequest from text to value, so both directions stay in step as long
// as a new operation gets its row here.
struct OpName {
  const char* name;
  Op op;
};

constexpr OpName kOps[] = {
    {"hello", Op::kHello},
    {"policy.get", Op::kPolicyGet},
    {"policy.set", Op::kPolicySet},
    {"policy.show", Op::kPolicyShow},
    {"rules.count", Op::kRulesCount},
    {"rules.list", Op::kRulesList},
    {"rule.get", Op::kRuleGet},
    {"rule.getprop", Op::kRuleGetProperty},
    {"rule.setprop", Op::kRuleSetProperty},
    {"rule.add", Op::kRuleAdd},
    {"rule.remove", Op::kRuleRemove},
    {"state", Op::kState},
    {"enforcement", Op::kEnforcement},
    {"filter.get", Op::kFilterGet},
    {"layer.get", Op::kLayerGet},
    {"subscribe", Op::kSubscribe},
    {"wait", Op::kWait},
    {"event.inject", Op::kEventInject},
    {"pass.end", Op::kPassEnd},
};

// Scans the table for the operation's text. A value without a row is sent as "hello", so an
// operation added to the enum alone would reach the peer as a greeting rather than fail.
const char* NameOf(Op op) {
  for (const auto& entry : kOps)
    if (entry.op == op) return entry.name;
  return "hello";
}

// Reads a required text. Absent, not a string and empty all count as failure, with the message
// left in error; out is already overwritten when the text turns out to be empty.
bool TextField(const json& body, const char* field, std::string* out, std::string* error) {
  auto found = body.find(field);
  if (found == body.end() || !found->is_string()) {
    *error = std::string("the request lacks the text \"") + field + "\"";
    return false;
  }
  *out = found->get<std::string>();
  if (out->empty()) {
    *error = std::string("the request's \"") + field + "\" is empty";
    return false;
  }
  return true;
}

// Reads exactly size bytes, since one read on a stream may return fewer. End of stream, a receive
// time-out and any error but EINTR give false, and the bytes read so far are then of no use to the
// caller.
bool FullRead(int fd, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends the text as a JSON string. Plain ASCII is escaped here; any other text goes through the
// JSON library, which also replaces bytes that are not UTF-8.
void AppendJsonString(std::string* out, const std::string& text) {
  // The bytes are taken as unsigned char because a plain char may be signed, and a byte such as
  // 0xC3 would then compare below 0x80.
  for (unsigned char c : text) {
    if (c >= 0x80) {
      *out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    }
  }
  static const char kHex[] = "0123456789abcdef";
  out->reserve(out->size() + text.size() + 2);
  *out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c < 0x20) {
      *out += "\\u00";
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    } else {
      *out += static_cast<char>(c);
    }
  }
  *out += '"';
}

}  // namespace

std::filesystem::path Folder() { return win32::machine::Root() / "winfw"; }
std::filesystem::path SocketPath() { return Folder() / "winfw.sock"; }
std::filesystem::path PolicyPath() { return Folder() / "policy.db"; }
std::filesystem::path FaultsPath() { return Folder() / "faults.json"; }

// Counts open brackets in the raw text, before a parser builds anything from it. Brackets inside
// strings do not count, which is why quotes and backslashes are followed. With limit 1, "[1]"
// passes and "[[1]]" stops at the second bracket. True says nothing about the text being valid
// JSON; the parser decides that.
bool DepthWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The operations on which "pass" may stand. DecodeRequest refuses the field on any other, and
// EncodeRequest leaves it out there, so both sides depend on this one list.
bool IsChange(Op op) {
  return op == Op::kPolicySet || op == Op::kRuleSetProperty || op == Op::kRuleAdd ||
         op == Op::kRuleRemove || op == Op::kEventInject;
}

// Checks the cheap limits first, size and then nesting, and parses only what is within them. The
// operation is resolved next, since the later checks depend on it. Each failure returns nullopt
// with its message in error; fields the operation does not use are ignored.
std::optional<Request> DecodeRequest(std::string_view body, std::string* error) {
  if (body.size() > kMaxRequestBytes) {
    *error = "the request is too large";
    return std::nullopt;
  }
  if (!DepthWithin(body, kMaxJsonDepth)) {
    *error = "the request nests too deeply";
    return std::nullopt;
  }
  // With exceptions switched off, a syntax error comes back as a discarded value, which the next
  // test catches.
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    *error = "the request is not a JSON object";
    return std::nullopt;
  }
  Request request;
  std::string op;
  if (!TextField(parsed, "op", &op, error)) return std::nullopt;
  bool known = false;
  for (const auto& entry : kOps)
    if (op == entry.name) {
      request.op = entry.op;
      known = true;
    }
  // The echoed name is cut to 64 bytes, so a long one cannot swell the error message.
  if (!known) {
    *error = "unknown operation \"" + op.substr(0, 64) + "\"";
    return std::nullopt;
  }
  // Unlike the required texts, the instance may be missing or empty; only a value of another type
  // is refused.
  if (auto instance = parsed.find("instance"); instance != parsed.end()) {
    if (!instance->is_string()) {
      *error = "the request's \"instance\" is not a text";
      return std::nullopt;
    }
    request.instance = instance->get<std::string>();
  }
  // Must come after request.op is set, because IsChange judges by it. Even "pass": false is
  // refused on an operation that changes nothing.
  if (auto pass = parsed.find("pass"); pass != parsed.end()) {
    if (!pass->is_boolean() || !IsChange(request.op)) {
      *error = "the request's \"pass\" is not a change's boolean";
      return std::nullopt;
    }
    request.pass = pass->get<bool>();
  }
  auto needProfile = [&] {
    auto profile = parsed.find("profile");
    if (profile == parsed.end() || !profile->is_number_integer()) {
      *error = "the request lacks the number \"profile\"";
      return false;
    }
    // An unsigned number too large for long long turns negative in this conversion, so the range
    // check below catches it too. A number written as 2.0 has already been refused, not being an
    // integer.
    long long value = profile->get<long long>();
    if (value < 0 || value > 0x7FFFFFFF) {
      *error = "the request's \"profile\" is out of range";
      return false;
    }
    request.profile = static_cast<long>(value);
    return true;
  };
  auto needValue = [&] {
    auto value = parsed.find("value");
    // Only objects and arrays are refused: an explicit null is a value here, while a missing field
    // is an error.
    if (value == parsed.end() || value->is_object() || value->is_array()) {
      *error = "the request lacks a plain \"value\"";
      return false;
    }
    request.value = *value;
    return true;
  };
  // Each case demands the fields its operation needs, and EncodeRequest has to write the same
  // ones. The || chains stop at the first failure, so error keeps the message of that field.
  switch (request.op) {
    case Op::kPolicyGet:
      if (!needProfile() || !TextField(parsed, "name", &request.name, error)) return std::nullopt;
      break;
    case Op::kPolicySet:
      if (!needProfile() || !TextField(parsed, "name", &request.name, error) || !needValue())
        return std::nullopt;
      break;
    case Op::kRuleGet:
    case Op::kRuleRemove:
      if (!TextField(parsed, "name", &request.name, error)) return std::nullopt;
      break;
    case Op::kRuleGetProperty:
      if (!TextField(parsed, "name", &request.name, error) ||
          !TextField(parsed, "property", &request.property, error))
        return std::nullopt;
      break;
    case Op::kRuleSetProperty:
      if (!TextField(parsed, "name", &request.name, error) ||
          !TextField(parsed, "property", &request.property, error) || !needValue())
        return std::nullopt;
      break;
    case Op::kFilterGet:
    case Op::kLayerGet:
    case Op::kWait:
      if (!needValue()) return std::nullopt;
      break;
    case Op::kSubscribe:
      if (!TextField(parsed, "name", &request.name, error) || !needValue()) return std::nullopt;
      if (request.name != "netEvents" && request.name != "filters") {
        *error = "unknown subscription \"" + request.name.substr(0, 64) + "\"";
        return std::nullopt;
      }
      break;
    case Op::kEventInject:
    // Only the presence of an object is checked here; its members are passed on as they came.
    case Op::kRuleAdd: {
      auto rule = parsed.find("rule");
      if (rule == parsed.end() || !rule->is_object()) {
        *error = "the request lacks the object \"rule\"";
        return std::nullopt;
      }
      request.rule = *rule;
      break;
    }
    default:
      break;
  }
  return request;
}

// Checks nothing: a request with an empty name is encoded as it stands and refused by
// DecodeRequest. A policy.get for profile 2 and name "X" becomes
// {"op":"policy.get","profile":2,"name":"X"}.
std::string EncodeRequest(const Request& request) {
  // Written field by field rather than through a document of its own: a property's request is
  // made for every call, and the text alone is what goes out.
  std::string body;
  body.reserve(96 + request.name.size() + request.property.size() + request.instance.size());
  // The first field opens the object and later ones add a comma. "op" is always written first, so
  // the closing brace at the end always has its partner.
  auto field = [&](const char* key) {
    body += body.empty() ? "{\"" : ",\"";
    body += key;
    body += "\":";
  };
  auto text = [&](const char* key, const std::string& value) {
    field(key);
    AppendJsonString(&body, value);
  };
  auto document = [&](const char* key, const json& value) {
    field(key);
    // Compact output; bytes that are not UTF-8 are replaced, where the library's default would
    // throw.
    body += value.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  text("op", NameOf(request.op));
  if (!request.instance.empty()) text("instance", request.instance);
  if (request.pass && IsChange(request.op)) {
    field("pass");
    body += "true";
  }
  switch (request.op) {
    case Op::kPolicyGet:
      field("profile");
      body += std::to_string(request.profile);
      text("name", request.name);
      break;
    case Op::kPolicySet:
      field("profile");
      body += std::to_string(request.profile);
      text("name", request.name);
      document("value", request.value);
      break;
    case Op::kRuleGet:
    case Op::kRuleRemove:
      text("name", request.name);
      break;
    case Op::kRuleGetProperty:
      text("name", request.name);
      text("property", request.property);
      break;
    case Op::kRuleSetProperty:
      text("name", request.name);
      text("property", request.property);
      document("value", request.value);
      break;
    case Op::kRuleAdd:
    case Op::kEventInject:
      document("rule", request.rule);
      break;
    case Op::kFilterGet:
    case Op::kLayerGet:
    case Op::kWait:
      document("value", request.value);
      break;
    case Op::kSubscribe:
      text("name", request.name);
      document("value", request.value);
      break;
    default:
      break;
  }
  body += '}';
  return body;
}

// Reads a four-byte length and then that many bytes. kClosed means the peer ended between frames;
// an end inside one is kError. After kTooLarge the announced body is still unread in the stream,
// so a further call would take its first bytes for a header.
ReadResult ReadFrame(int fd, size_t maxBytes, std::string* body) {
  unsigned char header[4];
  size_t got = 0;
  while (got < 4) {
    ssize_t n = ::read(fd, header + got, 4 - got);
    if (n < 0 && errno == EINTR) continue;
    // A receive time-out on the socket bounds the parts of a frame, not the wait for the next one.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && got == 0) continue;
    if (n == 0 && got == 0) return ReadResult::kClosed;
    if (n <= 0) return ReadResult::kError;
    got += static_cast<size_t>(n);
  }
  // The lowest byte comes first: 00 01 00 00 is 256. Widening to uint32_t before the shift keeps a
  // top byte of 0x80 or more out of the sign bit of an int.
  uint32_t length = uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 |
                    uint32_t{header[3]} << 24;
  if (length > maxBytes) return ReadResult::kTooLarge;
  body->clear();
  // Grown as the bytes come, so an announced length costs nothing until it is sent.
  constexpr size_t kChunk = 64 * 1024;
  // A length of 150000 is read as 65536, 65536 and 18928 bytes. A length of 0 skips the loop and
  // yields an empty frame.
  while (body->size() < length) {
    size_t want = std::min<size_t>(kChunk, length - body->size());
    size_t at = body->size();
    body->resize(at + want);
    if (!FullRead(fd, body->data() + at, want)) return ReadResult::kError;
  }
  return ReadResult::kFrame;
}

// Polls without blocking until something shows or the time is up; a spin of zero still polls once.
bool AwaitReadable(int fd, std::chrono::microseconds spin) {
  const auto until = std::chrono::steady_clock::now() + spin;
  while (true) {
    pollfd descriptor{fd, POLLIN, 0};
    // Errors and a hang-up count as readable as well, leaving it to the following read to report
    // them.
    if (::poll(&descriptor, 1, 0) != 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // Another thread of this processor (the peer itself, when they share one) runs first.
    ::sched_yield();
  }
}

// Needs a socket, because it uses sendmsg. After false, part of the frame may already have gone
// out, so another frame on the same stream would be misread.
bool WriteFrame(int fd, std::string_view body) {
  if (body.size() > 0xFFFFFFFFu) return false;
  uint32_t length = static_cast<uint32_t>(body.size());
  char header[4] = {static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                    static_cast<char>((length >> 16) & 0xFF),
                    static_cast<char>((length >> 24) & 0xFF)};
  // The length and the body leave in one call, without being copied together first.
  size_t total = sizeof header + body.size(), done = 0;
  // A send may take only part, so the pieces are rebuilt from done on each turn. With done at 10,
  // the 4 header bytes are out and the body continues at offset 6.
  while (done < total) {
    msghdr message{};
    iovec left[2];
    int count = 0;
    if (done < sizeof header) {
      left[count++] = {header + done, sizeof header - done};
      if (!body.empty()) left[count++] = {const_cast<char*>(body.data()), body.size()};
    } else {
      size_t at = done - sizeof header;
      left[count++] = {const_cast<char*>(body.data()) + at, body.size() - at};
    }
    message.msg_iov = left;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by default
    // end the process.
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace winfw::wire
