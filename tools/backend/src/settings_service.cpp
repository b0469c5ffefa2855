// The settings and node resources of the back end's client interface. Each product has one base
// document (its effective schema and the administrators' values) under an entity tag, and a node
// that takes the push id. State: state["settings"][product] = {"generation", "document",
// "pns_id", "node_deleted"}.
#include <string>

#include "simulator.h"

namespace backend {
namespace {

using nlohmann::json;

// The group captures one path segment with no slash in it and arrives as call.captures.at(0). Its
// characters are not restricted here; that is left to IsValidProduct. Handlers append "/settings"
// or "/node" to this pattern.
const char kProductPath[] = "/zendra/client-api/v3/clients/me/products/([^/]+)";

// Accepts 1 to 64 characters from lowercase ASCII letters, digits, underscore and hyphen: "vessa"
// passes, "Vessa" and "a.b" do not. An accepted name is used as a key under state["settings"].
bool IsValidProduct(const std::string& product) {
  if (product.empty() || product.size() > 64) return false;
  for (char c : product)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// The double quotes belong to the tag, as HTTP writes entity tags, so generation 3 gives "3" with
// its quotes. Handlers compare the whole string, so a client has to send back exactly what it
// received. A record without a generation counts as 0.
std::string EntityTag(const json& record) {
  return "\"" + std::to_string(record.value("generation", uint64_t{0})) + "\"";
}

// Checks only the outer shape; what stands inside eff_schema and values is not looked at. The
// order matters: on a const json, operator[] needs the key to exist, so each contains must come
// before the index that relies on it.
bool IsBaseDocument(const json& document) {
  return document.is_object() && document.contains("data") && document["data"].is_object() &&
         document["data"].contains("eff_schema") && document["data"]["eff_schema"].is_object() &&
         document["data"].contains("values") && document["data"]["values"].is_object();
}

// The kind class a schema type accepts.
bool KindMatches(const std::string& type, const json& value) {
  // The match is by JSON kind and not by exact type.
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  // Both names share one test, so 1.5 also passes for "integer".
  if (type == "integer" || type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  // An unknown type name, or the empty string CheckPatch passes for a node without a type, matches
  // no value.
  return false;
}

// A patch may name only schema members that are not read-only, with values of their type's
// class; null sends a member back to its default. Returns the first offending path, empty when
// the patch is acceptable.
std::string CheckPatch(const json& properties, const json& patch, const std::string& prefix) {
  // Walks the patch depth first. The json type keeps object members sorted by key, so "first
  // offending" means first in key order and not in the order the client wrote. For {"windows":
  // {"zendra": {"port": "x"}}} the path grows from "windows" over "windows.zendra" to
  // "windows.zendra.port", where a string meets the type integer and that path is returned.
  for (const auto& [name, value] : patch.items()) {
    std::string path = prefix.empty() ? name : prefix + "." + name;
    // The contains test also guards the const index below it. An object node without properties
    // arrives here as null, so each member named under it is refused, while an empty patch object
    // passes because the loop has nothing to visit.
    if (!properties.is_object() || !properties.contains(name) || !properties[name].is_object())
      return path;
    const json& node = properties[name];
    // Tested before null, so a read-only member cannot be reset to its default either. On an
    // object node this also refuses a patch to anything beneath it, since the walk stops here.
    if (node.value("readonly", false)) return path;
    // null needs no type match: merge_patch later removes the member from the values instead of
    // storing a null.
    if (value.is_null()) continue;
    // Ends the check for this member before its type and its contents are looked at, which is what
    // lets a client write records under remote_actions that the schema does not describe.
    if (node.value("dynamic", false)) continue;
    // A missing or non-string type becomes the empty string, which KindMatches refuses, so such a
    // node takes null only, unless it is dynamic.
    std::string type =
        node.contains("type") && node["type"].is_string() ? node["type"].get<std::string>() : "";
    if (!KindMatches(type, value)) return path;
    if (type == "object") {
      // Only objects are descended into. For an array the check ends with its kind: the "items"
      // schema is not consulted, so the elements of a patched list are stored as sent.
      std::string bad =
          CheckPatch(node.contains("properties") ? node["properties"] : json(), value, path);
      if (!bad.empty()) return bad;
    }
  }
  return {};
}

// The default lives in the schema alone. Nothing in this service copies it into the values, so a
// member absent from the values is served with its default found only under eff_schema.
json Leaf(const char* type, json defaultValue) {
  return {{"type", type}, {"default", std::move(defaultValue)}};
}

// The members sit one level down, under "properties", which is where CheckPatch looks for them
// when it descends.
json Object(json properties) { return {{"type", "object"}, {"properties", std::move(properties)}}; }

}  // namespace

// Builds the schema and the values as two separate trees from the same server and port, touching
// no state. The schema fragments are built first and copied by value into the larger ones, so a
// fragment has to be complete before it is used; changing it afterwards has no effect on the
// copies.
json DefaultVessaDocument(const std::string& server, int port) {
  json plugin = Object({{"family_id", {{"type", "integer"}}},
                        {"plugin_name", {{"type", "string"}}},
                        {"activated_setting", {{"type", "string"}}},
                        {"activated_status", {{"type", "string"}}}});
  // An object whose members the schema leaves open; empty until something is put in it, so that
  // the effective document always holds it.
  json dynamic = {{"type", "object"}, {"dynamic", true}, {"default", json::object()}};
  // A list of dotted settings paths.
  json keyList = {{"type", "array"}, {"items", {{"type", "string"}}}, {"default", json::array()}};
  // The firewall's settings: its switches, the profiles with their rules and per-network
  // defaults, and the isolation record.
  json stringList = {
      {"type", "array"}, {"items", {{"type", "string"}}}, {"default", json::array()}};
  // One firewall rule, used for the rules of the profiles and for both rule lists of the isolation
  // record. Ports, addresses and the protocol are strings, so a patch that sent a number for a
  // whole list's worth of rules would still need strings to agree with this description.
  json rule = Object({{"name", Leaf("string", "")},
                      {"description", Leaf("string", "")},
                      {"enabled", Leaf("boolean", true)},
                      {"direction", Leaf("string", "in")},
                      {"action", Leaf("string", "allow")},
                      {"protocol", Leaf("string", "")},
                      {"network_type", Leaf("string", "all")},
                      {"application_path", Leaf("string", "")},
                      {"service_name", Leaf("string", "")},
                      {"local_addresses", Leaf("string", "")},
                      {"remote_addresses", Leaf("string", "")},
                      {"local_ports", Leaf("string", "")},
                      {"remote_ports", Leaf("string", "")},
                      {"icmp_types_and_codes", Leaf("string", "")},
                      {"interface_types", Leaf("string", "")},
                      {"interfaces", stringList},
                      {"allow_edge_traversal", Leaf("boolean", false)}});
  // A patch to such a list is only checked for being an array, and merge_patch replaces arrays
  // whole. To change one rule, a client has to send the complete list.
  json rules = {{"type", "array"}, {"items", rule}, {"default", json::array()}};
  // Copied three times into each profile, once per kind of network. The same settings are written
  // out as values in defaultsValues below; the two are separate, so a change to one has to be
  // repeated in the other to keep them equal.
  json networkDefaults = Object({{"fw_enabled", Leaf("boolean", true)},
                                 {"block_all_inbound", Leaf("boolean", false)},
                                 {"allow_unknown_inbound", Leaf("boolean", false)},
                                 {"allow_unknown_outbound", Leaf("boolean", true)},
                                 {"allow_interactive_notifications", Leaf("boolean", true)},
                                 {"allow_unicast_responses_to_multicast", Leaf("boolean", true)},
                                 {"excluded_interfaces", stringList}});
  // Describes an element of the "profiles" array. It is informative for readers of the schema, as
  // CheckPatch does not descend into array elements.
  json profile = Object({{"profile_name", Leaf("string", "")},
                         {"profile_visible_name", Leaf("string", "")},
                         {"rules", rules},
                         {"allow_other_rules", Leaf("boolean", true)},
                         {"defaults", Object({{"public_network", networkDefaults},
                                              {"private_network", networkDefaults},
                                              {"domain_network", networkDefaults}})}});
  // Holds two method and argument pairs; selectionRuleValues below fills the second one with a
  // fixed condition.
  json selectionRule = Object({{"priority", Leaf("integer", 0)},
                               {"profile_name", Leaf("string", "")},
                               {"method1", Leaf("string", "")},
                               {"argument1", Leaf("string", "")},
                               {"method2", Leaf("string", "")},
                               {"argument2", Leaf("string", "")}});
  // These defaults are not the values the document starts with. Automatic profile selection, for
  // example, is false here and true in firewallValues, so a patch that sets
  // windows.firewall.automatic_profile_selection.enabled to null drops the true and leaves the
  // default of false.
  json firewall = Object(
      {{"activated", Leaf("boolean", true)},
       {"enabled", Leaf("boolean", true)},
       {"winfw_enabled", Leaf("boolean", true)},
       {"profiles", {{"type", "array"}, {"items", profile}, {"default", json::array()}}},
       {"current_profile_name", Leaf("string", "")},
       {"current_autoselected_profile_name", Leaf("string", "")},
       {"automatic_profile_selection",
        Object({{"enabled", Leaf("boolean", false)},
                {"rules",
                 {{"type", "array"}, {"items", selectionRule}, {"default", json::array()}}}})},
       {"network_isolation", Object({{"enabled", Leaf("boolean", false)},
                                     {"local", Object({{"enabled", Leaf("boolean", false)}})},
                                     {"allow_other_rules", Leaf("boolean", true)},
                                     {"profile_name", Leaf("string", "")},
                                     {"profile_visible_name", Leaf("string", "")},
                                     {"rules", rules},
                                     {"additional_rules", rules}})},
       {"trigger_filters_reapply", Leaf("integer", 1)},
       {"trigger_settings_reapply", Leaf("integer", 1)}});
  // Spelled out in full because it goes into elements of the "profiles" array, whose own default
  // is an empty list.
  json defaultsValues = {{"fw_enabled", true},
                         {"block_all_inbound", false},
                         {"allow_unknown_inbound", false},
                         {"allow_unknown_outbound", true},
                         {"allow_interactive_notifications", true},
                         {"allow_unicast_responses_to_multicast", true},
                         {"excluded_interfaces", json::array()}};
  // Three profiles that leave other software's rules in force; isolation lets only the test
  // network's peer (its echo port) through.
  auto profileValues = [&](const char* name, const char* visibleName) {
    // Each call copies defaultsValues three times, so the networks of a profile can be changed
    // independently of each other. The lambda refers to that local by reference and is used only
    // within this function.
    return json{{"profile_name", name},
                {"profile_visible_name", visibleName},
                {"allow_other_rules", true},
                {"rules", json::array()},
                {"defaults",
                 {{"public_network", defaultsValues},
                  {"private_network", defaultsValues},
                  {"domain_network", defaultsValues}}}};
  };
  // The second condition is fixed to "always" with an empty argument, so the rules differ only in
  // their first one. Priorities 10, 50 and 100 run from the narrowest condition to the one that
  // holds everywhere.
  auto selectionRuleValues = [](int priority, const char* profile, const char* method1,
                                const char* argument1) {
    return json{{"priority", priority},   {"profile_name", profile}, {"method1", method1},
                {"argument1", argument1}, {"method2", "always"},     {"argument2", ""}};
  };
  // The profile names tie the parts together: current_profile_name and each selection rule must
  // name an entry of "profiles". The test peer's address stands twice, as the office gateway and
  // as the isolation rule's remote address, and both have to change together. The isolation rule
  // omits members such as "enabled", for which the rule schema has a default of true.
  json firewallValues = {
      {"activated", true},
      {"enabled", true},
      {"winfw_enabled", true},
      {"current_profile_name", "standard"},
      {"profiles",
       {profileValues("standard", "Standard"), profileValues("office", "Office"),
        profileValues("home", "Home")}},
      // The profile follows the network: "office" behind the test network's gateway, "home" on
      // any other IPv4 network, "standard" without one.
      {"automatic_profile_selection",
       {{"enabled", true},
        {"rules",
         {selectionRuleValues(10, "office", "default_gateway_ip_address", "198.18.0.1"),
          selectionRuleValues(50, "home", "my_network", "*.*.*.*"),
          selectionRuleValues(100, "standard", "always", "")}}}},
      {"network_isolation",
       {{"enabled", false},
        {"local", {{"enabled", false}}},
        {"allow_other_rules", true},
        {"profile_name", "isolation"},
        {"profile_visible_name", "Isolation"},
        {"rules",
         {{{"name", "Isolation: allow the test peer's echo port"},
           {"direction", "out"},
           {"action", "allow"},
           {"protocol", "6"},
           {"remote_addresses", "198.18.0.1"},
           {"remote_ports", "7"}}}},
        {"additional_rules", json::array()}}}};
  // The top level maps names straight to nodes, without a "type" or "properties" wrapper, because
  // CheckPatch takes eff_schema itself as its first properties object. Whatever a client is to
  // write must have a node here or lie under a dynamic one; otherwise its patch is answered with
  // 422 and the path.
  json schema = {
      {"windows",
       Object(
           {{"zendra", Object({{"server", Leaf("string", "")},
                               {"port", Leaf("integer", 443)},
                               {"product", Leaf("string", "")},
                               {"poll_interval", Leaf("integer", 172800)},
                               {"patch_enabled", Leaf("boolean", true)},
                               {"statistics_on", Leaf("boolean", false)}})},
            {"client_auth", Object({{"dumra", Object({{"server", Leaf("string", "")},
                                                      {"port", Leaf("integer", 443)}})},
                                    {"tessick", Object({{"server", Leaf("string", "")}})}})},
            {"push", Object({{"server_poll", Leaf("string", "")},
                             {"server_poll_port", Leaf("integer", 443)},
                             {"server_register", Leaf("string", "")},
                             {"server_register_port", Leaf("integer", 443)},
                             {"tenant", Leaf("string", "")},
                             {"application", Leaf("string", "")}})},
            {"mossel2", Object({{"current_proxy", Leaf("string", "")},
                                {"proxy_bypass_list", Leaf("string", "")}})},
            {"hoster",
             Object({{"controlled_plugins",
                      {{"type", "array"}, {"items", plugin}, {"default", json::array()}}}})},
            {"firewall", firewall},
            {"quarantine", Object({{"activated", Leaf("boolean", false)},
                                   {"enabled", Leaf("boolean", false)},
                                   {"refresh_interval", Leaf("integer", 60)},
                                   {"remove_old_items_automatically",
                                    Object({{"enabled", Leaf("boolean", false)},
                                            {"max_age", Leaf("integer", 30)}})}})},
            {"datapipeline",
             Object({{"enabled", Leaf("boolean", false)},
                     {"telemetry", Object({{"enabled", Leaf("boolean", false)}})},
                     {"consent", Object({{"product_improvement", Leaf("boolean", false)}})},
                     {"crawl_interval", Leaf("integer", 86400)},
                     {"events", Object({{"settings_to_upstream", keyList},
                                        {"user_settings_to_upstream", keyList}})}})},
            {"pelmo", Object({{"server", Leaf("string", "")}})},
            {"access_control",
             Object({{"protected_paths", Object({{"show_overlay_icon", Leaf("boolean", false)}})},
                     {"report_only", Leaf("boolean", false)}})},
            // What the settings converter hands the engine at its start: no offload scanning,
            // cloud lookups, sensor or content-type blocking; real-time scanning of every
            // extension on local drives, quarantining what it finds.
            {"offload_scanning_agent", Object({{"primary_server", Leaf("string", "")},
                                               {"backup_server", Leaf("string", "")}})},
            {"ruvo", Object({{"enabled", Leaf("boolean", false)},
                             {"metadata_upstream", Object({{"enabled", Leaf("boolean", false)},
                                                           {"proxy", Leaf("string", "")}})}})},
            {"sensor", Object({{"enabled", Leaf("boolean", false)}})},
            {"browsing_protection",
             Object({{"content_type_filtering",
                      Object({{"block_web_content", Leaf("string", "disabled")}})}})},
            {"web_traffic_scanning",
             Object({{"scanning_options", Leaf("string", "all_except_excluded_content_types")}})},
            {"realtime_scanning",
             Object({{"file_scanning",
                      Object({{"action_on_infection", Leaf("string", "quarantine_automatically")},
                              {"scan_network_drives", Leaf("boolean", false)},
                              {"protect_hosts_file", Leaf("boolean", false)},
                              {"scan_only_included_extensions_enabled", Leaf("boolean", false)},
                              {"included_extensions", Leaf("string", "")},
                              {"excluded_extensions_enabled", Leaf("boolean", false)},
                              {"excluded_extensions", Leaf("string", "")}})}})},
            {"varnek", Object({{"internal", Object({{"unload_status", Leaf("string", "")}})}})},
            // No exclusions of the administrator's and no device control, which the settings
            // converter reads at its start.
            {"scanning_exclusions",
             Object({{"exclude_objects_from_manual_scanning",
                      Object({{"excluded_objects_enabled", Leaf("boolean", false)}})},
                     {"exclude_objects_from_realtime_scanning",
                      Object({{"excluded_objects_enabled", Leaf("boolean", false)}})},
                     {"exclude_processes_from_realtime_scanning",
                      Object({{"excluded_processes_enabled", Leaf("boolean", false)}})}})},
            {"device_control", Object({{"enabled", Leaf("boolean", false)}})},
            // Nobody to notify of security events, spam control off, and the client core's
            // update check at its default interval.
            {"notifications", Object({{"security", Object({{"notify", Leaf("string", "")}})}})},
            {"email_scanning",
             Object({{"spam_control", Object({{"activated", Leaf("boolean", false)},
                                              {"enabled", Leaf("boolean", false)}})}})},
            {"collect_norvdiag_remote_action",
             Object({{"server_address", Leaf("string", "")}, {"server_port", Leaf("integer", 0)}})},
            // The back end's remote-action orders and what the client writes back: the
            // action records and the done table.
            {"remote_actions_pending", dynamic},
            {"remote_actions", dynamic},
            {"remote_actions_handler",
             Object({{"done_remote_actions", dynamic},
                     {"delete_pending_actions_by_client", Leaf("boolean", true)}})},
            {"trellan",
             Object({{"spi", Object({{"update_server", Leaf("string", "")},
                                     {"poll_interval", Leaf("integer", 86400)}})},
                     {"subscriptions", Object({{"product_id", Leaf("integer", 0)}})},
                     // The end-user terms: where their version document is, and the
                     // versions offered and accepted on the machine.
                     {"license_terms", Object({{"version_url", Leaf("string", "")},
                                               {"current_version", Leaf("string", "")},
                                               {"accepted_version", Leaf("string", "")}})}})}})},
      // The settings profile the back end assigned: none, which the alert plug-in's status
      // reports.
      {"common",
       Object({{"profile_management", Object({{"profile_name", Leaf("string", "")},
                                              {"current_profile", Leaf("string", "")},
                                              {"profile_version", Leaf("string", "")}})}})}};
  // Sets only part of the schema's members: poll_interval is 3600 against a default of 172800,
  // while patch_enabled is left to its default. CheckPatch is not run on this tree, so a new value
  // needs its schema node added by hand. In these braces a list made up of pairs that start with a
  // string becomes an object, and a list of plain strings, such as the upstream keys, becomes an
  // array.
  json values = {
      {"windows",
       {{"zendra", {{"server", server}, {"port", port}, {"poll_interval", 3600}}},
        {"client_auth", {{"dumra", {{"server", server}, {"port", port}}}}},
        {"push",
         {{"server_poll", server},
          {"server_poll_port", port},
          {"server_register", server},
          {"server_register_port", port},
          {"tenant", "simulator"},
          {"application", "vessa"}}},
        {"firewall", firewallValues},
        // The quarantine mirrored into status.windows.quarantine once an hour; old items kept.
        {"quarantine",
         {{"activated", true},
          {"enabled", true},
          {"refresh_interval", 60},
          {"remove_old_items_automatically", {{"enabled", false}}}}},
        // The data pipeline on, against this simulator's ingestion service, so that
        // alerts and metrics reach it from a machine the document is installed on.
        // The settings upstream plug-in reports these keys of the machine and of each user.
        // The product-improvement consent lets the usage counters and the other consent-bound
        // events go out.
        {"datapipeline",
         {{"enabled", true},
          {"telemetry", {{"enabled", true}}},
          {"consent", {{"product_improvement", true}}},
          {"events",
           {{"settings_to_upstream",
             {"windows.firewall.enabled", "windows.datapipeline.enabled",
              "windows.zendra.poll_interval", "windows.hoster.controlled_plugins",
              "windows.push.tenant"}},
            {"user_settings_to_upstream",
             {"windows.firewall.enabled", "windows.zendra.poll_interval"}}}}}},
        {"pelmo", {{"server", server + ":" + std::to_string(port)}}},
        // The shell extension's protected-folder overlay shown, and its scan menu offered: the
        // protection counts as loaded ("On").
        {"access_control", {{"protected_paths", {{"show_overlay_icon", true}}}}},
        {"varnek", {{"internal", {{"unload_status", "On"}}}}},
        // A diagnostics order without a target of its own uploads its archive to this
        // simulator's diagnostics upload.
        {"collect_norvdiag_remote_action", {{"server_address", server}, {"server_port", port}}},
        // The client core's update check asks this simulator's update service.
        {"trellan",
         {{"spi", {{"update_server", "https://" + server + ":" + std::to_string(port)}}},
          // The end-user terms' version document in this simulator's download area.
          {"license_terms",
           {{"version_url", "https://" + server + ":" + std::to_string(port) +
                                "/downloads/terms/version.json"}}}}}}}};
  // The management the machine answers to: this simulator as its management server, and the
  // settings profile that this document is (the common settings' central management page and
  // the status report show them).
  schema["windows"]["properties"]["policy_manager"] =
      Object({{"address", Object({{"host", Leaf("string", "")}})}});
  // The values tree has no "properties" levels: the host is at windows.policy_manager.address.host
  // here, but under windows, properties, policy_manager, properties, address, properties, host in
  // the schema.
  values["windows"]["policy_manager"] = {{"address", {{"host", server}}}};
  schema["common"] =
      Object({{"profile_management", Object({{"profile_name", Leaf("string", "")},
                                             {"current_profile", Leaf("string", "")},
                                             {"profile_version", Leaf("string", "")}})}});
  // The profile's version is the time of its last change, in seconds since 1970.
  values["common"] = {{"profile_management",
                       {{"profile_name", "Simulator"},
                        {"current_profile", "simulator-default"},
                        {"profile_version", "1767225600"}}}};
  // Gives the shape IsBaseDocument asks of documents stored through the control endpoint, so both
  // sources can be served and patched alike.
  return {{"data", {{"eff_schema", schema}, {"values", values}}}};
}

// The client endpoints go through withProduct and see only products with a live node. The control
// endpoints reach into the state directly, so they can also show or revive a product whose node is
// deleted. Handlers hold sim by reference, so it has to outlive them, and they hold withProduct by
// copy because that local is gone when they run.
void AddSettingsService(Simulator& sim) {
  // Runs `work` on the product's record when the product has a node; answers 404 otherwise.
  auto withProduct = [&sim](const Call& call, Reply& reply,
                            const std::function<void(json & record)>& work) {
    const std::string& product = call.captures.at(0);
    // Done before the state is touched, so a malformed name gets 400 rather than 404.
    if (!IsValidProduct(product)) {
      reply.Json(400, {{"error", "invalid product"}});
      return;
    }
    // The record passed to work is a reference into the state: changes to it are made in place,
    // and it must not be kept after work returns. Whatever is needed later has to be copied out,
    // as the settings patch does.
    sim.WithState([&](json& state) {
      json& settings = state["settings"];
      // If nothing was ever stored, the index above yields null, and the is_object test turns that
      // into a 404. A record without "node_deleted", like the seeded one, counts as having its
      // node.
      if (!settings.is_object() || !settings.contains(product) ||
          settings[product].value("node_deleted", false)) {
        reply.Json(404, {{"error", "no node for this product"}});
        return;
      }
      work(settings[product]);
    });
  };

  sim.AddEndpoint("settings.get", "GET", std::string(kProductPath) + "/settings",
                  [withProduct](const Call& call, Reply& reply) {
                    withProduct(call, reply, [&](json& record) {
                      std::string etag = EntityTag(record);
                      // Set before the comparison so that the 304 carries the tag as well as the
                      // 200. The same tag serves as If-Match for a later patch.
                      reply.headers.emplace_back("ETag", etag);
                      // A client holding the tag of generation 4 gets a 304 without a body until a
                      // change raises the generation to 5; then it gets the full document again.
                      if (call.Header("if-none-match") == etag) {
                        reply.status = 304;
                        return;
                      }
                      reply.Json(200, record["document"]);
                    });
                  });

  // The checks run in a fixed order: current tag (412), body shape (400), schema (422). The record
  // is written only after all three pass, so a refused patch leaves the values and the tag as they
  // were.
  sim.AddEndpoint(
      "settings.patch", "PATCH", std::string(kProductPath) + "/settings",
      [withProduct, &sim](const Call& call, Reply& reply) {
        // Declared outside the callback to carry copies out of it. Both stay null when the patch
        // is refused or the product has no node.
        json accepted, merged;
        withProduct(call, reply, [&](json& record) {
          std::string etag = EntityTag(record);
          // Keeps one writer from overwriting another unseen. If two clients hold the tag of
          // generation 4 and the first changes a value, the generation becomes 5 and the second
          // gets 412 with the new tag, and has to start from the current document.
          if (call.Header("if-match") != etag) {
            reply.Json(412, {{"error", "the entity tag is not current"}, {"etag", etag}});
            return;
          }
          // With exceptions turned off, malformed text yields a discarded value instead of a
          // throw, so bad input ends in the 400 below.
          json body = json::parse(call.body, nullptr, false);
          if (body.is_discarded() || !body.is_object() || !body.contains("values") ||
              !body["values"].is_object()) {
            reply.Json(400, {{"error", "expected {\"values\": object}"}});
            return;
          }
          json& data = record["document"]["data"];
          // The prefix is empty at the top, so reported paths start with names such as "windows".
          std::string bad = CheckPatch(data["eff_schema"], body["values"], "");
          if (!bad.empty()) {
            reply.Json(422, {{"error", "value not accepted"}, {"path", bad}});
            return;
          }
          // Merged in a copy, so that the result can be compared with the stored values before
          // anything is written.
          json values = data["values"];
          // Follows JSON merge patch: objects merge member by member, null removes a member, and
          // anything else, arrays included, replaces what was there. Sending only
          // windows.zendra.poll_interval leaves the server and port beside it in place.
          values.merge_patch(body["values"]);
          // A patch that changes nothing keeps the generation. Sending poll_interval 3600 when it
          // is already 3600 leaves the tag valid for clients that hold the document.
          if (values != data["values"]) {
            data["values"] = std::move(values);
            record["generation"] = record.value("generation", uint64_t{0}) + 1;
          }
          // The patch as sent, with its nulls, and below it the complete values after the merge.
          // They are set for each accepted patch, even one that changed nothing.
          accepted = body["values"];
          merged = data["values"];
          // Computed again because the generation may have risen. The client can use this tag for
          // its next patch without fetching the document first.
          etag = EntityTag(record);
          reply.headers.emplace_back("ETag", etag);
          // Only return-data=true brings the whole document back; otherwise the ETag header is all
          // the client needs and the answer is an empty 204.
          if (call.HasQuery("return-data", "true"))
            reply.Json(200, record["document"]);
          else
            reply.status = 204;
        });
        // What the patch brought back for the product's remote-action orders.
        if (accepted.is_object())
          sim.WithState([&](json& state) {
            // Reached only for an accepted patch, as accepted is null otherwise. It runs in a
            // WithState call of its own after the first has ended, so it works on the copies and
            // not on the record.
            NoteRemoteActionResults(state, call.captures.at(0), accepted, merged);
          });
      });

  // Asks for no entity tag and leaves the generation alone, so registering a push id does not make
  // a client's cached settings stale.
  sim.AddEndpoint("node.patch", "PATCH", std::string(kProductPath) + "/node",
                  [withProduct](const Call& call, Reply& reply) {
                    withProduct(call, reply, [&](json& record) {
                      json body = json::parse(call.body, nullptr, false);
                      if (body.is_discarded() || !body.is_object() || !body.contains("pns_id") ||
                          !body["pns_id"].is_string()) {
                        reply.Json(400, {{"error", "expected {\"pns_id\": text}"}});
                        return;
                      }
                      // Kept beside the document and not inside it, so settings.get does not
                      // return it, while the control read does. A later id replaces the earlier
                      // one.
                      record["pns_id"] = body["pns_id"];
                      reply.Json(200, {{"pns_id", body["pns_id"]}});
                    });
                  });

  // Control: replace a product's base document (a new entity tag), read it, delete its node.
  sim.AddEndpoint("control.settings.put", "PUT", "/_sim/products/([^/]+)/settings",
                  [&sim](const Call& call, Reply& reply) {
                    const std::string& product = call.captures.at(0);
                    json document = json::parse(call.body, nullptr, false);
                    // Both checks come before the state is opened, so a bad request creates no
                    // record. CheckPatch does not apply here: the new schema and values are taken
                    // as given.
                    if (!IsValidProduct(product) || !IsBaseDocument(document)) {
                      reply.Json(400, {{"error",
                                        "expected a valid product and a base document "
                                        "{\"data\": {\"eff_schema\": {}, \"values\": {}}}"}});
                      return;
                    }
                    sim.WithState([&](json& state) {
                      // Creates the record if the product is new. For an existing one, members not
                      // assigned below, such as the push id, stay as they are.
                      json& record = state["settings"][product];
                      record["document"] = std::move(document);
                      // A new record goes from 0 to 1, an existing one from 4 to 5. Unlike the
                      // client's patch, this raises the generation even if the document is the
                      // same, so clients fetch it again.
                      record["generation"] = record.value("generation", uint64_t{0}) + 1;
                      // Brings back a node that control.node.delete had marked as gone.
                      record["node_deleted"] = false;
                      reply.Json(200, {{"etag", EntityTag(record)}});
                    });
                  });
  sim.AddEndpoint("control.settings.get", "GET", "/_sim/products/([^/]+)/settings",
                  [&sim](const Call& call, Reply& reply) {
                    sim.WithState(
                        [&](json& state) {
                          const std::string& product = call.captures.at(0);
                          // The name is not validated here; one that was never stored simply gives
                          // 404. A product with a deleted node is still shown.
                          if (!state["settings"].contains(product)) {
                            reply.Json(404, {{"error", "unknown product"}});
                            return;
                          }
                          // A copy, so that the "etag" member added next appears in the answer
                          // only and is not stored in the state.
                          json record = state["settings"][product];
                          record["etag"] = EntityTag(record);
                          reply.Json(200, record);
                        },
                        false);
                  });
  sim.AddEndpoint("control.node.delete", "DELETE", "/_sim/products/([^/]+)/node",
                  [&sim](const Call& call, Reply& reply) {
                    sim.WithState([&](json& state) {
                      const std::string& product = call.captures.at(0);
                      // Only marks the record; its document, generation and push id remain, and
                      // client requests get 404 until a new document is put. The test keeps
                      // operator[] from creating an empty record for an unknown product, which
                      // gets the same 204, so deleting twice does no harm.
                      if (state["settings"].contains(product))
                        state["settings"][product]["node_deleted"] = true;
                      reply.status = 204;
                    });
                  });
}

// Fills in the "vessa" record only where there is none, so a document that was put or patched
// earlier survives, and a deleted node stays deleted because its record still exists. The port is
// written into the document at this moment, so sim.Port() must already give the port clients are
// to use.
void SeedSettings(Simulator& sim) {
  sim.WithState([&](json& state) {
    // Makes an absent or wrongly typed "settings" an object first; indexing by key below would
    // throw on a value that is neither an object nor null.
    if (!state["settings"].is_object()) state["settings"] = json::object();
    if (!state["settings"].contains("vessa"))
      state["settings"]["vessa"] = {{"generation", 1},
                                    {"document", DefaultVessaDocument("127.0.0.1", sim.Port())}};
  });
}

}  // namespace backend
