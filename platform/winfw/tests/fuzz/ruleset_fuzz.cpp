// Stored rule values as any earlier writer of the policy may have left them, turned into the
// packet filter's ruleset: never a crash, one outcome per rule, and a script made only of the
// characters the ruleset's own syntax uses, whose only quoted texts are the loopback interface
// and rule positions, so that no value of a rule reaches nftables as text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "ruleset.h"

namespace {

bool QuotedTextsAreOurs(const std::string& script) {
  size_t at = 0;
  while ((at = script.find('"', at)) != std::string::npos) {
    size_t end = script.find('"', at + 1);
    if (end == std::string::npos) return false;
    std::string quoted = script.substr(at + 1, end - at - 1);
    // The log prefix of the drops: "winfw o 3", "winfw i d".
    if (quoted.rfind("winfw ", 0) == 0 && quoted.size() >= 9 &&
        (quoted[6] == 'o' || quoted[6] == 'i') && quoted[7] == ' ')
      quoted = quoted.substr(8) == "d" ? "0" : quoted.substr(8);
    if (quoted != "lo") {
      if (quoted.empty()) return false;
      for (char c : quoted)
        if (c < '0' || c > '9') return false;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json rules = nlohmann::json::parse(data, data + size, nullptr, false);
  if (rules.is_discarded()) return 0;
  if (!rules.is_array()) rules = nlohmann::json::array({rules});
  winfw::ruleset::Input input;
  input.rules = rules;
  winfw::ruleset::Interface lan;
  lan.index = 2;
  lan.type = "Lan";
  lan.addresses = {{"198.18.0.2", "255.255.255.0"}};
  lan.gateway = "198.18.0.1";
  lan.dhcpServer = "198.18.0.1";
  winfw::ruleset::Interface other;
  other.index = 3;
  other.profile = 2;
  other.type = "RemoteAccess";
  other.addresses = {{"0.0.0.0", "0.0.0.0"}};
  input.interfaces = {lan, other};
  input.profiles[1].enabled = false;
  auto ruleset = winfw::ruleset::Build(input);
  if (ruleset.rules.size() != rules.size()) std::abort();
  for (char c : ruleset.script)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr(" \n{}.,:/-_;\"", c)))
      std::abort();
  if (!QuotedTextsAreOurs(ruleset.script)) std::abort();
  return 0;
}
