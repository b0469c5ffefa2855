// The token endpoint of the back end's client-authentication service: POST "/dumra-login/token"
// with {"client_password", "client_uuid"} answers 200 with a bearer token and its lifetime, or
// 403 {"code": "BadCredentials"} for an unknown uuid, a wrong password or a revoked account.
// State: state["client_auth"] = {"accounts": {uuid: {"password", "revoked"}}, "tokens": {token:
// {"uuid", "expires"}}, "expires_in"}. The tokens it issued are kept (the newest 10,000 that
// have not expired), so that the other services can be made to accept only those.
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "simulator.h"

namespace backend {
namespace {

using nlohmann::json;

// Issues bearer tokens against a password table and answers whether a token is one of them and
// still alive. The token handler, the control handlers and the bearer check share one JSON subtree
// of the simulator's state, which they reach only under the state lock. Service puts that subtree
// into shape before a handler uses it, while IsIssuedToken only reads it. Each successful login
// adds a token and then prunes the table, so the table shrinks only when tokens are issued.
constexpr int64_t kDefaultExpiresIn = 3600;
constexpr size_t kMaxIssuedTokens = 10000;

// Whole seconds since the Unix epoch. The wall clock is used because expiry times are saved and
// must still mean the same after a restart.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Makes "sim-" plus 48 hex digits from 24 random bytes, 52 characters in all. Throws when the
// random source fails, so no predictable token is handed out.
std::string NewToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  static const char digits[] = "0123456789abcdef";
  std::string token = "sim-";
  for (unsigned char c : bytes) {
    // High half first: byte 0xA7 gives "a7".
    token += digits[c >> 4];
    token += digits[c & 15];
  }
  return token;
}

// Returns the subtree inside the state, replacing absent or wrongly typed parts with defaults, so
// callers can index it without checks. The reference points into the state, so use it only inside
// the WithState call that supplied it.
json& Service(json& state) {
  json& service = state["client_auth"];
  if (!service.is_object()) service = json::object();
  if (!service.contains("accounts") || !service["accounts"].is_object())
    service["accounts"] = json::object();
  if (!service.contains("tokens") || !service["tokens"].is_object())
    service["tokens"] = json::object();
  if (!service.contains("expires_in") || !service["expires_in"].is_number_integer())
    service["expires_in"] = kDefaultExpiresIn;
  return service;
}

// Drops expired tokens and, past the bound, the ones that expire first.
void Prune(json& tokens, int64_t now) {
  std::vector<std::pair<int64_t, std::string>> live;
  for (auto it = tokens.begin(); it != tokens.end();) {
    int64_t expires = it->value("expires", int64_t{0});
    // A token expiring exactly now counts as expired, matching the strict comparison in
    // IsIssuedToken.
    if (expires <= now) {
      // erase returns the next entry; advancing the old iterator would be invalid.
      it = tokens.erase(it);
    } else {
      live.emplace_back(expires, it.key());
      ++it;
    }
  }
  if (live.size() <= kMaxIssuedTokens) return;
  // Pairs sort by expiry first, then by token text. With 10,003 live tokens, the first three are
  // erased.
  std::sort(live.begin(), live.end());
  for (size_t i = 0; i < live.size() - kMaxIssuedTokens; ++i) tokens.erase(live[i].second);
}

// Looks up with find because the state is const: operator[] must not be used there for a missing
// key. Expiry is tested again here, since an expired token stays in the table until the next login
// prunes it.
bool IsIssuedToken(const std::string& token, const json& state) {
  auto service = state.find("client_auth");
  if (service == state.end() || !service->is_object()) return false;
  auto tokens = service->find("tokens");
  if (tokens == service->end() || !tokens->is_object()) return false;
  auto it = tokens->find(token);
  return it != tokens->end() && it->is_object() && it->value("expires", int64_t{0}) > Now();
}

void Rejected(Reply& reply) {
  reply.Json(403,
             {{"code", "BadCredentials"}, {"message", "the client credentials are not valid"}});
}

}  // namespace

// The handlers keep a reference to the simulator, which must outlive them. Call this before Start,
// as both the endpoints and the bearer check require.
void AddTokenService(Simulator& sim, bool openAccounts, bool requireIssuedTokens) {
  sim.AddEndpoint(
      "dumra.token", "POST", "/dumra-login/token",
      [&sim, openAccounts](const Call& call, Reply& reply) {
        // With exceptions turned off, malformed JSON yields a discarded value, which fails the
        // is_object test below and gets 400.
        json body = json::parse(call.body, nullptr, false);
        if (!body.is_object() || !body.contains("client_uuid") ||
            !body["client_uuid"].is_string() || !body.contains("client_password") ||
            !body["client_password"].is_string() ||
            body["client_uuid"].get_ref<const std::string&>().empty()) {
          reply.Json(400,
                     {{"code", "InvalidRequest"},
                      {"message", "expected {\"client_password\": text, \"client_uuid\": text}"}});
          return;
        }
        const std::string& uuid = body["client_uuid"].get_ref<const std::string&>();
        const std::string& password = body["client_password"].get_ref<const std::string&>();
        sim.WithState([&](json& state) {
          json& service = Service(state);
          json& accounts = service["accounts"];
          if (!accounts.contains(uuid)) {
            if (!openAccounts) return Rejected(reply);
            // The first password presented becomes the account's password; a later login with
            // another one gets 403.
            accounts[uuid] = {{"password", password}, {"revoked", false}};
          }
          const json& account = accounts[uuid];
          if (!account.is_object() || account.value("revoked", false) ||
              account.value("password", std::string()) != password)
            return Rejected(reply);
          // Read once, so expiry and pruning agree: at 1000 with a lifetime of 3600, the token
          // expires at 4600.
          int64_t now = Now();
          int64_t expiresIn = service["expires_in"].get<int64_t>();
          std::string token = NewToken();
          json& tokens = service["tokens"];
          tokens[token] = {{"uuid", uuid}, {"expires", now + expiresIn}};
          Prune(tokens, now);
          reply.Json(
              200, {{"token_type", "Bearer"}, {"access_token", token}, {"expires_in", expiresIn}});
        });
      },
      /*bearer=*/false);

  // Control: the account table and the lifetime of new tokens.
  sim.AddEndpoint(
      "control.client_auth.account.put", "PUT", "/_sim/client-auth/accounts/([^/]+)",
      [&sim](const Call& call, Reply& reply) {
        json body = json::parse(call.body, nullptr, false);
        // The type of "revoked" is checked first because value() below throws on a value that is
        // not boolean.
        if (!body.is_object() || !body.contains("password") || !body["password"].is_string() ||
            (body.contains("revoked") && !body["revoked"].is_boolean())) {
          reply.Json(400, {{"error", "expected {\"password\": text, \"revoked\": bool}"}});
          return;
        }
        sim.WithState([&](json& state) {
          // Replaces the whole entry, so leaving out "revoked" reinstates a revoked account.
          Service(state)["accounts"][call.captures.at(0)] = {
              {"password", body["password"]}, {"revoked", body.value("revoked", false)}};
        });
        reply.status = 204;
      });
  sim.AddEndpoint("control.client_auth.account.delete", "DELETE",
                  "/_sim/client-auth/accounts/([^/]+)", [&sim](const Call& call, Reply& reply) {
                    sim.WithState([&](json& state) {
                      // erase returns the number of entries removed, so an unknown uuid gives 404.
                      reply.status =
                          Service(state)["accounts"].erase(call.captures.at(0)) > 0 ? 204 : 404;
                    });
                  });
  sim.AddEndpoint("control.client_auth.expires_in", "PUT", "/_sim/client-auth/expires-in",
                  [&sim](const Call& call, Reply& reply) {
                    json body = json::parse(call.body, nullptr, false);
                    if (!body.is_number_integer()) {
                      reply.Json(400, {{"error", "expected a whole number of seconds"}});
                      return;
                    }
                    // Affects later logins only: tokens already issued keep the absolute expiry
                    // stored with them.
                    sim.WithState([&](json& state) { Service(state)["expires_in"] = body; });
                    reply.status = 204;
                  });
  sim.AddEndpoint("control.client_auth.get", "GET", "/_sim/client-auth",
                  [&sim](const Call&, Reply& reply) {
                    // Not saved to disk, as this only reads, apart from defaults that Service may
                    // fill in.
                    sim.WithState([&](json& state) { reply.Json(200, Service(state)); }, false);
                  });

  if (requireIssuedTokens) sim.SetBearerCheck(&IsIssuedToken);
}

}  // namespace backend
