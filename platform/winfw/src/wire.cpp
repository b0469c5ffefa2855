// Frames and requests of the firewall service's channel.
#include "wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "win32/machine.h"

namespace winfw::wire {
namespace {

using nlohmann::json;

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
};

const char* NameOf(Op op) {
  for (const auto& entry : kOps)
    if (entry.op == op) return entry.name;
  return "hello";
}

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

}  // namespace

std::filesystem::path Folder() { return win32::machine::Root() / "winfw"; }
std::filesystem::path SocketPath() { return Folder() / "winfw.sock"; }
std::filesystem::path PolicyPath() { return Folder() / "policy.db"; }
std::filesystem::path FaultsPath() { return Folder() / "faults.json"; }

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

std::optional<Request> DecodeRequest(std::string_view body, std::string* error) {
  if (body.size() > kMaxRequestBytes) {
    *error = "the request is too large";
    return std::nullopt;
  }
  if (!DepthWithin(body, kMaxJsonDepth)) {
    *error = "the request nests too deeply";
    return std::nullopt;
  }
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
  if (!known) {
    *error = "unknown operation \"" + op.substr(0, 64) + "\"";
    return std::nullopt;
  }
  if (auto instance = parsed.find("instance"); instance != parsed.end()) {
    if (!instance->is_string()) {
      *error = "the request's \"instance\" is not a text";
      return std::nullopt;
    }
    request.instance = instance->get<std::string>();
  }
  auto needProfile = [&] {
    auto profile = parsed.find("profile");
    if (profile == parsed.end() || !profile->is_number_integer()) {
      *error = "the request lacks the number \"profile\"";
      return false;
    }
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
    if (value == parsed.end() || value->is_object() || value->is_array()) {
      *error = "the request lacks a plain \"value\"";
      return false;
    }
    request.value = *value;
    return true;
  };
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

std::string EncodeRequest(const Request& request) {
  json body = {{"op", NameOf(request.op)}};
  if (!request.instance.empty()) body["instance"] = request.instance;
  switch (request.op) {
    case Op::kPolicyGet:
      body["profile"] = request.profile;
      body["name"] = request.name;
      break;
    case Op::kPolicySet:
      body["profile"] = request.profile;
      body["name"] = request.name;
      body["value"] = request.value;
      break;
    case Op::kRuleGet:
    case Op::kRuleRemove:
      body["name"] = request.name;
      break;
    case Op::kRuleGetProperty:
      body["name"] = request.name;
      body["property"] = request.property;
      break;
    case Op::kRuleSetProperty:
      body["name"] = request.name;
      body["property"] = request.property;
      body["value"] = request.value;
      break;
    case Op::kRuleAdd:
    case Op::kEventInject:
      body["rule"] = request.rule;
      break;
    case Op::kFilterGet:
    case Op::kLayerGet:
    case Op::kWait:
      body["value"] = request.value;
      break;
    case Op::kSubscribe:
      body["name"] = request.name;
      body["value"] = request.value;
      break;
    default:
      break;
  }
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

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
  uint32_t length = uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 |
                    uint32_t{header[3]} << 24;
  if (length > maxBytes) return ReadResult::kTooLarge;
  body->clear();
  // Grown as the bytes come, so an announced length costs nothing until it is sent.
  constexpr size_t kChunk = 64 * 1024;
  while (body->size() < length) {
    size_t want = std::min<size_t>(kChunk, length - body->size());
    size_t at = body->size();
    body->resize(at + want);
    if (!FullRead(fd, body->data() + at, want)) return ReadResult::kError;
  }
  return ReadResult::kFrame;
}

bool WriteFrame(int fd, std::string_view body) {
  if (body.size() > 0xFFFFFFFFu) return false;
  uint32_t length = static_cast<uint32_t>(body.size());
  std::string frame(4 + body.size(), '\0');
  frame[0] = static_cast<char>(length & 0xFF);
  frame[1] = static_cast<char>((length >> 8) & 0xFF);
  frame[2] = static_cast<char>((length >> 16) & 0xFF);
  frame[3] = static_cast<char>((length >> 24) & 0xFF);
  std::memcpy(frame.data() + 4, body.data(), body.size());
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace winfw::wire
