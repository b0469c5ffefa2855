/*
 * Turns fault script text into FaultRule records and a rule back into a script line.
 * ParseFaultScript cuts the text into lines, passes over blank and comment lines, and hands each
 * remaining one to ParseLine, which fills a single rule or says what it expected instead. Parsed
 * rules gather in a local vector and reach the caller's list only once the last line has passed,
 * so a bad script adds nothing. FormatFaultRule writes the same item syntax, with body= at the end
 * because that item takes the rest of its line.
 */
#include "fault_script.h"

#include <charconv>
#include <limits>

namespace backend {
namespace {

bool IsEndpointChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool IsHeaderNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Accepts only text that is a number from its first to its last character: from_chars skips no
// blanks and takes no plus sign, and the end check refuses a tail as in "5x". Writes out only on
// success, so a refused item leaves the field as it was.
template <typename T>
bool ParseNumber(const std::string& text, T minimum, T maximum, T& out) {
  if (text.empty()) return false;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < minimum || value > maximum) return false;
  out = value;
  return true;
}

// Header values go into an answer as they are: no control characters, so that a rule cannot
// split the answer's header block.
bool IsSafeHeaderValue(const std::string& value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Fills rule item by item, so after a failure it may be half filled and the caller has to drop it.
// On failure what completes the phrase "expected ...".
bool ParseLine(const std::string& line, FaultRule& rule, std::string& what) {
  size_t pos = 0;
  auto skipSpace = [&] {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  };
  auto word = [&] {
    size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    return line.substr(start, pos - start);
  };
  skipSpace();
  rule.endpoint = word();
  if (rule.endpoint != "*") {
    if (rule.endpoint.empty() || rule.endpoint.size() > 64) {
      what = "an endpoint name of 1 to 64 characters";
      return false;
    }
    for (char c : rule.endpoint)
      if (!IsEndpointChar(c)) {
        what = "an endpoint name of letters, digits, '.', '_' and '-'";
        return false;
      }
  }
  for (;;) {
    skipSpace();
    if (pos >= line.size()) break;
    // Tested before word() cuts at a blank, since the body may hold blanks: "status=500 body=a b"
    // gives the body "a b". A bare "body=" sets an empty body, which differs from no body.
    if (line.compare(pos, 5, "body=") == 0) {
      rule.body = line.substr(pos + 5);
      break;
    }
    std::string item = word();
    size_t eq = item.find('=');
    // Without '=' eq is npos and key becomes the whole item. hasValue then tells "close" from
    // "close=", which ends up as an unknown item.
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
    bool hasValue = eq != std::string::npos;
    if (key == "close" && !hasValue) {
      rule.close = true;
    } else if (key == "wrong-cert" && !hasValue) {
      rule.wrongCertificate = true;
    } else if (key == "no-etag" && !hasValue) {
      rule.dropEtag = true;
    } else if (key == "times" && hasValue) {
      if (!ParseNumber(value, 1, 1000000, rule.times)) {
        what = "times=N with N from 1 to 1000000";
        return false;
      }
    } else if (key == "status" && hasValue) {
      int status = 0;
      if (!ParseNumber(value, 100, 599, status)) {
        what = "status=CODE with a code from 100 to 599";
        return false;
      }
      rule.status = status;
    } else if (key == "delay" && hasValue) {
      if (!ParseNumber(value, 0u, kMaxDelayMs, rule.delayMs)) {
        what = "delay=MS of at most 600000";
        return false;
      }
    } else if (key == "hold" && hasValue) {
      if (!ParseNumber(value, 0u, kMaxDelayMs, rule.holdMs)) {
        what = "hold=MS of at most 600000";
        return false;
      }
    } else if (key == "body-size" && hasValue) {
      uint64_t size = 0;
      if (!ParseNumber(value, uint64_t{0}, kMaxBodySize, size)) {
        what = "body-size=BYTES of at most 64 MiB";
        return false;
      }
      rule.bodySize = size;
    } else if (key == "header" && hasValue) {
      // Splits at the first colon, so "X-A:b:c" gives the name "X-A" and the value "b:c". The
      // value cannot hold blanks, because word() has already ended the item there.
      size_t colon = value.find(':');
      std::string name = value.substr(0, colon);
      bool nameOk = colon != std::string::npos && !name.empty() && name.size() <= 128;
      for (char c : name) nameOk = nameOk && IsHeaderNameChar(c);
      std::string headerValue = colon == std::string::npos ? "" : value.substr(colon + 1);
      if (!nameOk || !IsSafeHeaderValue(headerValue)) {
        what = "header=NAME:VALUE with a token name and no control characters";
        return false;
      }
      // Repeated header items add up in script order; for the other valued items the last one
      // wins.
      rule.headers.emplace_back(name, headerValue);
    } else {
      what = "an unknown item '" + item.substr(0, 40) + "'";
      return false;
    }
  }
  // Checked after the loop because body= ends the line and can follow a body-size= that was
  // already stored.
  if (rule.body && rule.bodySize) {
    what = "either body= or body-size=, not both";
    return false;
  }
  return true;
}

}  // namespace

bool ParseFaultScript(const std::string& text, std::vector<FaultRule>& rules, std::string& error) {
  if (text.size() > kMaxScriptBytes) {
    error = "the script is larger than 1 MiB";
    return false;
  }
  std::vector<FaultRule> parsed;
  size_t start = 0;
  // The <= lets a text that ends in a newline yield one last empty line, which is skipped. number
  // also counts blank and comment lines, so messages match the line in an editor.
  for (unsigned number = 1; start <= text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Must come before the control character check, which would refuse every line of a script with
    // CRLF ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxScriptLine) {
      error = "line " + std::to_string(number) + ": longer than 64 KiB";
      return false;
    }
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    for (unsigned char c : line)
      if (c < 0x20 && c != '\t') {
        error = "line " + std::to_string(number) + ": a control character";
        return false;
      }
    FaultRule rule;
    std::string what;
    if (!ParseLine(line, rule, what)) {
      error = "line " + std::to_string(number) + ": expected " + what;
      return false;
    }
    parsed.push_back(std::move(rule));
  }
  // Appends, so rules already in the caller's list stay in front of the new ones.
  for (auto& rule : parsed) rules.push_back(std::move(rule));
  return true;
}

std::string FormatFaultRule(const FaultRule& rule) {
  std::string out = rule.endpoint;
  // A negative count means no limit and is left out; a rule for settings.get with status 503 and a
  // delay of 200 reads "settings.get status=503 delay=200".
  if (rule.times >= 0) out += " times=" + std::to_string(rule.times);
  if (rule.status) out += " status=" + std::to_string(*rule.status);
  if (rule.delayMs) out += " delay=" + std::to_string(rule.delayMs);
  if (rule.holdMs) out += " hold=" + std::to_string(rule.holdMs);
  if (rule.close) out += " close";
  if (rule.wrongCertificate) out += " wrong-cert";
  if (rule.dropEtag) out += " no-etag";
  for (const auto& [name, value] : rule.headers) out += " header=" + name + ":" + value;
  if (rule.bodySize) out += " body-size=" + std::to_string(*rule.bodySize);
  if (rule.body) out += " body=" + *rule.body;
  return out;
}

}  // namespace backend
