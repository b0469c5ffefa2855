// The back end's push notification service: registration ("/api/pns/client/register/v2/register":
// one stable PNS id per device token, a fresh poll token with a scripted lifetime), the long poll
// ("/api/poll/v2/messages": held until a message for one of the tokens' PNS ids is queued or the
// time-out ends, then 204) and its acknowledgement ("/api/poll/v2/ack"). Messages stay queued per
// PNS id until acknowledged. Tests queue messages through the control interface, signed RS256 with
// a key they hand over, unsecured ("none"), badly signed, "HS256" or malformed.
// State: state["push"] = {"devices": {device token: PNS id}, "tokens": {poll token: {"pns_id",
// "expires"}}, "messages": {PNS id: [{"message_id", "jwt"}]}, "lifetime": JSON value,
// "hold_ms", "next_message"}; the signing key is read from "<data>/push-key.pem" at start, when
// there is one, or handed over through the control interface.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator.h"

namespace backend {
namespace {

using nlohmann::json;

// Seconds a new poll token lives, here one hour, unless a test sets another lifetime through the
// control interface.
constexpr int64_t kDefaultLifetime = 3600;
// Upper bound of a held poll in milliseconds. A request with timeout=60 asks for 60000 ms and is
// held for at most 25000.
constexpr int64_t kDefaultHoldMs = 25000;
// Messages one PNS id may have queued; the oldest go first.
constexpr size_t kMaxQueuedMessages = 1000;

// Wall-clock seconds, the unit of the "expires" members. A token counts as expired once its
// "expires" is equal to this value, not just below it.
int64_t PushNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives two hex digits per byte, so 12 bytes become 24 characters. It throws when the random
// source fails, so an id or token is not built from unfilled bytes.
std::string RandomHexText(size_t bytes) {
  std::vector<unsigned char> random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes");
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : random) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// Base64 with the URL alphabet and without '=' padding, as JWT segments need it. The two bytes of
// "{}" (0x7B 0x7D) give the six-bit groups 30 and 55, then four left-over bits that are filled up
// to 52: "e30".
std::string Base64Url(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Bits already written out are shifted off the top in time. That is harmless, since the buffer
    // is unsigned and just its low `bits` bits are still to be read.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kDigits[(buffer >> bits) & 63];
    }
  }
  // Two or four bits can be left over; zeros on the right make them a full group. Empty input
  // leaves none and gives an empty text.
  if (bits > 0) out += kDigits[(buffer << (6 - bits)) & 63];
  return out;
}

// What the request threads share outside the simulator's state: the signing key and the means to
// wake held polls. The messages themselves live in state["push"]. The code here does not enter
// WithState while it holds this lock, which rules out a lock-order deadlock between the two; keep
// it so.
struct PushService {
  std::mutex lock;  // guards key, stopping, generation
  std::condition_variable queued;
  // Owned here: whoever replaces it frees the old key under the lock. Null means that RS256
  // messages cannot be made.
  EVP_PKEY* key = nullptr;
  bool stopping = false;
  uint64_t generation = 0;  // counts queued messages, so held polls look again
};

PushService g_push;

// Returns the service's part of the state with its members in place, so callers can index them
// without checks of their own. Members of the wrong type are replaced, which drops their content.
json& PushState(json& state) {
  json& service = state["push"];
  if (!service.is_object()) service = json::object();
  for (const char* member : {"devices", "tokens", "messages"})
    if (!service.contains(member) || !service[member].is_object()) service[member] = json::object();
  // Tested for presence alone, because a test may script a lifetime of any JSON type, null
  // included.
  if (!service.contains("lifetime")) service["lifetime"] = kDefaultLifetime;
  // Must be a whole number, since the poll reads it with get<int64_t>(), which throws on other
  // types such as text.
  if (!service.contains("hold_ms") || !service["hold_ms"].is_number_integer())
    service["hold_ms"] = kDefaultHoldMs;
  if (!service.contains("next_message") || !service["next_message"].is_number_integer())
    service["next_message"] = 1;
  return service;
}

// A registration's bearer token, when given, must be one the token endpoint issued (and has not
// expired) or the one the simulator expects.
bool BearerAccepted(const std::string& token, const json& state) {
  // Registration without a bearer token is allowed; the checks below concern a token that was
  // sent.
  if (token.empty()) return true;
  std::string expected = state.value("token", std::string());
  if (expected == token) return true;
  auto service = state.find("client_auth");
  if (service == state.end() || !service->is_object()) return expected.empty();
  auto tokens = service->find("tokens");
  if (tokens == service->end() || !tokens->is_object()) return expected.empty();
  auto it = tokens->find(token);
  // For an issued token the expiry alone decides. An entry without "expires" reads as 0 and so
  // counts as expired.
  if (it != tokens->end() && it->is_object()) return it->value("expires", int64_t{0}) > PushNow();
  // Like the other services: without an expected token and issued tokens, any token passes.
  return expected.empty() && tokens->empty();
}

// True for a member that is present, is text and is not empty. The type test has to come before
// get_ref, which throws on a mismatch.
bool IsTextMember(const json& body, const char* name) {
  auto member = body.find(name);
  return member != body.end() && member->is_string() &&
         !member->get_ref<const std::string&>().empty();
}

// Signs with SHA-256 in two calls: the first, without a buffer, asks for the greatest length, the
// second fills the buffer and sets the length really used. The caller must hold g_push.lock when
// it passes the shared key.
std::string Sign(EVP_PKEY* key, const std::string& input) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string signature;
  size_t length = 0;
  if (context != nullptr && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(context, nullptr, &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
    signature.resize(length);
    if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
      signature.clear();
    // After a failure the text must stay empty: resizing it to `length` would fill it with zero
    // bytes and get it past the check below.
    signature.resize(signature.empty() ? 0 : length);
  }
  // Freed before the throw, so a failed signing does not leak the context; a null context is
  // accepted.
  EVP_MD_CTX_free(context);
  if (signature.empty()) throw std::runtime_error("signing failed");
  return signature;
}

// The signed token of a payload in the named form; throws std::invalid_argument for an unknown
// form or when RS256 has no key.
std::string MakeToken(const std::string& form, const std::string& payload) {
  // A single segment without dots, so it does not even have the shape of a token.
  if (form == "malformed") return Base64Url(payload);
  // The header of a badly signed token still claims RS256, so that the signature itself is what
  // fails to verify.
  std::string alg = form == "bad-signature" ? "RS256" : form;
  std::string input =
      Base64Url(json{{"alg", alg}, {"typ", "JWT"}}.dump()) + "." + Base64Url(payload);
  // An unsecured token keeps its second dot, with an empty signature after it.
  if (form == "none") return input + ".";
  if (form == "HS256") {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const char kSecret[] = "simulator-hmac-secret";
    // The size less one leaves the terminating zero out of the key.
    HMAC(EVP_sha256(), kSecret, sizeof(kSecret) - 1,
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
    return input + "." + Base64Url(std::string(reinterpret_cast<char*>(mac), length));
  }
  if (form != "RS256" && form != "bad-signature")
    throw std::invalid_argument("alg must be RS256, none, bad-signature, HS256 or malformed");
  // Held until the signing is done, because the key endpoint frees the old key under the same
  // lock.
  std::lock_guard<std::mutex> guard(g_push.lock);
  if (g_push.key == nullptr) throw std::invalid_argument("no signing key (PUT /_sim/push/key)");
  std::string signature = Sign(g_push.key, input);
  // Flips one bit in the middle and keeps the length: of a 256-byte signature, byte 128 changes.
  // Sign throws rather than return an empty text, so the index is valid.
  if (form == "bad-signature") signature[signature.size() / 2] ^= 0x01;
  return input + "." + Base64Url(signature);
}

// The results of a poll for the tokens' PNS ids: one per token, with its queued messages; null
// when none has a message.
json CollectResults(json& service, const std::vector<std::string>& tokens) {
  json results = json::array();
  bool any = false;
  for (const std::string& token : tokens) {
    std::string pnsId = service["tokens"][token].value("pns_id", std::string());
    // A copy: polling takes nothing off the queue, so the same messages come again until they are
    // acknowledged.
    json messages = service["messages"].value(pnsId, json::array());
    any = any || !messages.empty();
    results.push_back({{"code", "success"}, {"poll_token", token}, {"messages", messages}});
  }
  // Null, unlike an array of results with empty message lists, tells the poll to keep waiting.
  return any ? results : json();
}

void AddRegister(Simulator& sim) {
  sim.AddEndpoint(
      "push.register", "POST", "/api/pns/client/register/v2/register",
      [&sim](const Call& call, Reply& reply) {
        json body = json::parse(call.body, nullptr, false);
        // The size test refuses additional members. A body that does not parse is not an object
        // and gets the same 400.
        if (!body.is_object() || body.size() != 4 || !IsTextMember(body, "device_token") ||
            !IsTextMember(body, "product") || !IsTextMember(body, "tenant_id") ||
            body.value("platform", std::string()) != "NORVLEGACY") {
          reply.Json(400, {{"code", "InvalidRequest"},
                           {"message",
                            "expected {\"device_token\", \"platform\": \"NORVLEGACY\", "
                            "\"product\", \"tenant_id\"}"}});
          return;
        }
        sim.WithState([&](json& state) {
          if (!BearerAccepted(call.token, state)) {
            reply.Json(401, {{"error", "invalid_token"}});
            return;
          }
          json& service = PushState(state);
          const std::string& device = body["device_token"].get_ref<const std::string&>();
          // A known device keeps its PNS id, so messages queued for it outlast a new registration.
          if (!service["devices"].contains(device))
            service["devices"][device] = "pns-" + RandomHexText(12);
          std::string pnsId = service["devices"][device];
          std::string pollToken = "pt-" + RandomHexText(16);
          const json& lifetime = service["lifetime"];
          // The reply carries the lifetime just as scripted, while the expiry needs a number: "60"
          // as text counts as 60 seconds, and null or text without leading digits as 0. With 0 the
          // token is expired from the start, as its "expires" equals the current time.
          int64_t seconds = lifetime.is_number()   ? lifetime.get<int64_t>()
                            : lifetime.is_string() ? std::atoll(lifetime.get<std::string>().c_str())
                                                   : 0;
          int64_t now = PushNow();
          // Clears out expired tokens at each accepted registration, so they do not pile up.
          // Unexpired tokens of the same device stay valid beside the new one.
          json& tokens = service["tokens"];
          for (auto it = tokens.begin(); it != tokens.end();)
            it = it->value("expires", int64_t{0}) <= now ? tokens.erase(it) : std::next(it);
          tokens[pollToken] = {{"pns_id", pnsId}, {"expires", now + seconds}};
          reply.Json(200, {{"pns_id", pnsId},
                           {"poll_token", pollToken},
                           {"poll_token_expiry_seconds", lifetime}});
        });
      },
      /*bearer=*/false);
}

// A poll first checks its tokens and looks for queued messages; if there are none, it sleeps on
// g_push.queued and looks again after each wake-up until the deadline. Acknowledging is a separate
// request that takes the messages off the queue.
void AddPoll(Simulator& sim) {
  sim.AddEndpoint(
      "push.poll", "GET", "/api/poll/v2/messages",
      [&sim](const Call& call, Reply& reply) {
        auto timeoutParam = call.query.find("timeout");
        auto tokensParam = call.query.find("poll_tokens");
        if (timeoutParam == call.query.end() || tokensParam == call.query.end()) {
          reply.Json(400, {{"error", "timeout and poll_tokens are required"}});
          return;
        }
        // The parameter is in seconds. Text that is not a number counts as 0, so the poll looks
        // once and does not wait.
        int64_t timeoutMs = std::atoll(timeoutParam->second.c_str()) * 1000;
        std::vector<std::string> tokens;
        size_t start = 0;
        const std::string& list = tokensParam->second;
        for (size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1)
          tokens.push_back(list.substr(start, comma - start));
        // The part after the last comma, or the whole text when there is none: "a,b" gives "a" and
        // "b".
        tokens.push_back(list.substr(start));

        json invalid = json::array();
        int64_t holdMs = kDefaultHoldMs;
        json results;
        sim.WithState(
            [&](json& state) {
              json& service = PushState(state);
              holdMs = service["hold_ms"].get<int64_t>();
              int64_t now = PushNow();
              // One unknown or expired token fails the whole poll; the loop goes on so that the
              // 403 names each bad one.
              for (const std::string& token : tokens) {
                auto known = service["tokens"].find(token);
                if (known == service["tokens"].end() || known->value("expires", int64_t{0}) <= now)
                  invalid.push_back(token);
              }
              if (invalid.empty()) results = CollectResults(service, tokens);
            },
            false);
        if (!invalid.empty()) {
          reply.Json(403, {{"code", "InvalidTokens"}, {"tokens", invalid}});
          return;
        }
        // Measured on the steady clock, so a change of the system time neither shortens nor
        // lengthens the hold. It is fixed once, before the loop, and wake-ups do not extend it.
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min(timeoutMs, holdMs));
        while (results.is_null()) {
          {
            std::unique_lock<std::mutex> guard(g_push.lock);
            uint64_t seen = g_push.generation;
            // The predicate sorts out spurious wake-ups. A false result means the deadline passed
            // with nothing new, which ends in the 204 below.
            if (!g_push.queued.wait_until(
                    guard, deadline, [&] { return g_push.stopping || g_push.generation != seen; }))
              break;
            if (g_push.stopping) break;
          }
          // A wake-up may be for another PNS id; then the results are null again and the poll
          // waits for the rest of its time.
          sim.WithState([&](json& state) { results = CollectResults(PushState(state), tokens); },
                        false);
        }
        if (results.is_null()) {
          reply.status = 204;
          return;
        }
        reply.Json(200, results);
      },
      /*bearer=*/false);

  sim.AddEndpoint(
      "push.ack", "POST", "/api/poll/v2/ack",
      [&sim](const Call& call, Reply& reply) {
        json body = json::parse(call.body, nullptr, false);
        bool valid = body.is_object() && body.contains("messages") && body["messages"].is_array();
        // The whole body is checked before the state is touched, so a malformed entry cannot leave
        // half of the messages acknowledged.
        for (const json& entry : valid ? body["messages"] : json::array())
          valid = valid && entry.is_object() && entry.contains("message_ids") &&
                  entry["message_ids"].is_array() && entry.contains("poll_token") &&
                  entry["poll_token"].is_string();
        if (!valid) {
          reply.Json(400,
                     {{"error", "expected {\"messages\": [{\"message_ids\", \"poll_token\"}]}"}});
          return;
        }
        sim.WithState([&](json& state) {
          json& service = PushState(state);
          for (const json& entry : body["messages"]) {
            std::string pnsId = service["tokens"]
                                    .value(entry["poll_token"].get<std::string>(), json::object())
                                    .value("pns_id", std::string());
            // A token no longer stored, or a PNS id without a queue, is passed over; the answer is
            // 204 all the same.
            if (pnsId.empty() || !service["messages"].contains(pnsId)) continue;
            json& queue = service["messages"][pnsId];
            for (const json& id : entry["message_ids"])
              for (auto it = queue.begin(); it != queue.end(); ++it)
                if ((*it)["message_id"] == id) {
                  // Erasing invalidates the iterators of the array, so the loop must end here. One
                  // named id therefore removes one message, even if a test queued two with the
                  // same id.
                  queue.erase(it);
                  break;
                }
          }
        });
        reply.status = 204;
      },
      /*bearer=*/false);
}

// Queues a signed message for a PNS id and wakes the polls; its message id (`id`, or a new one).
std::string QueueMessage(Simulator& sim, const std::string& pnsId, const std::string& jwt,
                         std::string id) {
  sim.WithState([&](json& state) {
    json& service = PushState(state);
    // The number is taken and advanced within one state access: with "next_message" at 7 the id is
    // "m-7" and 8 is stored. An id that was passed in is used unchecked and leaves the counter
    // alone.
    if (id.empty()) {
      int64_t next = service["next_message"].get<int64_t>();
      service["next_message"] = next + 1;
      id = "m-" + std::to_string(next);
    }
    // A PNS id without a queue gets one here, whether or not a device is registered under it.
    json& queue = service["messages"][pnsId];
    if (!queue.is_array()) queue = json::array();
    queue.push_back({{"message_id", id}, {"jwt", jwt}});
    while (queue.size() > kMaxQueuedMessages) queue.erase(queue.begin());
  });
  {
    // Comes after the message is in the state, so that a poll woken by the new count finds it
    // there.
    std::lock_guard<std::mutex> guard(g_push.lock);
    ++g_push.generation;
  }
  // Wakes all held polls, since one condition variable serves the different PNS ids and a single
  // wake-up could reach the wrong poll.
  g_push.queued.notify_all();
  return id;
}

void AddControl(Simulator& sim) {
  // Queues a message: {"payload": text or JSON value, "alg": form (default RS256),
  // "message_id": text (default a new one)}.
  sim.AddEndpoint(
      "control.push.message", "POST", "/_sim/push/messages/([^/]+)",
      [&sim](const Call& call, Reply& reply) {
        json body = json::parse(call.body, nullptr, false);
        if (!body.is_object() || !body.contains("payload")) {
          reply.Json(400, {{"error", "expected {\"payload\", \"alg\", \"message_id\"}"}});
          return;
        }
        // Text is signed as it stands, so a test can send a payload that is not JSON; other values
        // are serialized first.
        std::string payload = body["payload"].is_string() ? body["payload"].get<std::string>()
                                                          : body["payload"].dump();
        std::string jwt;
        // An unknown form, a missing key or an "alg" that is not text ends as a 400, before a
        // message is queued.
        try {
          jwt = MakeToken(body.value("alg", std::string("RS256")), payload);
        } catch (const std::exception& e) {
          reply.Json(400, {{"error", e.what()}});
          return;
        }
        reply.Json(200, {{"message_id", QueueMessage(sim, call.captures.at(0), jwt,
                                                     body.value("message_id", std::string()))}});
      });
  // The RSA private key (PEM) that RS256 messages are signed with.
  sim.AddEndpoint("control.push.key", "PUT", "/_sim/push/key", [](const Call& call, Reply& reply) {
    // The BIO reads straight from the request body without a copy, so it must not outlive the
    // call.
    BIO* bio = BIO_new_mem_buf(call.body.data(), static_cast<int>(call.body.size()));
    EVP_PKEY* key =
        bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // Parsing comes before the lock and the swap, so a bad PEM leaves the current key in use.
    if (key == nullptr) {
      reply.Json(400, {{"error", "expected a PEM private key"}});
      return;
    }
    std::lock_guard<std::mutex> guard(g_push.lock);
    // Signing holds the same lock, so the old key is not in use here. Freeing null, as for the
    // first key, does nothing.
    EVP_PKEY_free(g_push.key);
    g_push.key = key;
    reply.status = 204;
  });
  // The poll tokens' lifetime as the answer carries it (any JSON value) and the longest hold.
  sim.AddEndpoint("control.push.lifetime", "PUT", "/_sim/push/lifetime",
                  [&sim](const Call& call, Reply& reply) {
                    json value = json::parse(call.body, nullptr, false);
                    // Refuses just what does not parse; null is a valid lifetime. Tokens already
                    // issued keep their expiry.
                    if (value.is_discarded()) {
                      reply.Json(400, {{"error", "expected a JSON value"}});
                      return;
                    }
                    sim.WithState([&](json& state) { PushState(state)["lifetime"] = value; });
                    reply.status = 204;
                  });
  sim.AddEndpoint("control.push.hold", "PUT", "/_sim/push/hold-ms",
                  [&sim](const Call& call, Reply& reply) {
                    json value = json::parse(call.body, nullptr, false);
                    // Zero is allowed and makes polls answer at once. Polls already held keep the
                    // deadline they worked out.
                    if (!value.is_number_integer() || value.get<int64_t>() < 0) {
                      reply.Json(400, {{"error", "expected a whole number of ms"}});
                      return;
                    }
                    sim.WithState([&](json& state) { PushState(state)["hold_ms"] = value; });
                    reply.status = 204;
                  });
  sim.AddEndpoint("control.push.token.delete", "DELETE", "/_sim/push/tokens/([^/]+)",
                  [&sim](const Call& call, Reply& reply) {
                    sim.WithState([&](json& state) {
                      reply.status =
                          PushState(state)["tokens"].erase(call.captures.at(0)) > 0 ? 204 : 404;
                    });
                  });
  sim.AddEndpoint("control.push.get", "GET", "/_sim/push", [&sim](const Call&, Reply& reply) {
    sim.WithState([&](json& state) { reply.Json(200, PushState(state)); }, false);
  });
}

}  // namespace

// Returns the new message's id, or an empty text when there is no signing key. It enters the state
// itself through QueueMessage; the order endpoints call it after their own WithState has returned.
std::string QueuePushMessage(Simulator& sim, const std::string& pnsId, const std::string& payload) {
  std::string jwt;
  try {
    jwt = MakeToken("RS256", payload);
  } catch (const std::invalid_argument&) {
    return {};  // no signing key: nothing a client could accept
  }
  return QueueMessage(sim, pnsId, jwt, "");
}

void AddPushService(Simulator& sim) {
  // A signing key kept in the data folder (the run command makes one) survives restarts.
  std::filesystem::path keyFile = sim.DataFolder() / "push-key.pem";
  // A missing file is no error: the service then starts without a key until one is handed over.
  if (FILE* file = std::fopen(keyFile.c_str(), "re")) {
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    std::lock_guard<std::mutex> guard(g_push.lock);
    EVP_PKEY_free(g_push.key);
    g_push.key = key;
  }
  AddRegister(sim);
  AddPoll(sim);
  AddControl(sim);
}

// Ends held polls with a 204 instead of letting them run to their deadline. The flag is set under
// the lock, so a poll between its check and its sleep cannot miss it. It stays set, so later polls
// without messages do not wait either.
void StopPushService() {
  {
    std::lock_guard<std::mutex> guard(g_push.lock);
    g_push.stopping = true;
  }
  g_push.queued.notify_all();
}

}  // namespace backend
