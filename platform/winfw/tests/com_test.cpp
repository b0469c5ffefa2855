// The firewall's COM objects from CoCreateInstance over the real service: property round trips,
// Windows' refusals and canonical forms, unknown names, who may change what, objects that outlive
// the service, the enumeration, and activation itself.
#include "win32/com.h"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "generation.h"
#include "rule_model.h"
#include "win32/shell.h"
#include "winfw/netfw.h"
#include "winfw_fixture.h"

namespace {

using winfw_test::WinfwTest;

// Owns one interface reference.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() {
    if (p_ != nullptr) p_->Release();
  }
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** out() { return &p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Owns one BSTR.
class Text {
 public:
  explicit Text(const char16_t* text) : b_(SysAllocString(text)) {}
  Text() = default;
  ~Text() { SysFreeString(b_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  BSTR get() const { return b_; }
  BSTR* out() { return &b_; }
  std::u16string str() const { return b_ == nullptr ? u"<null>" : std::u16string(b_); }

 private:
  BSTR b_ = nullptr;
};

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

Ref<INetFwPolicy2> NewPolicy() {
  Ref<INetFwPolicy2> policy;
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                             reinterpret_cast<void**>(policy.out())),
            S_OK);
  return policy;
}

Ref<INetFwRule3> NewRule(const char16_t* name) {
  Ref<INetFwRule3> rule;
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule3,
                             reinterpret_cast<void**>(rule.out())),
            S_OK);
  if (rule && name != nullptr) {
    Text n(name);
    EXPECT_EQ(rule->put_Name(n.get()), S_OK);
  }
  return rule;
}

Ref<INetFwRules> RulesOf(INetFwPolicy2* policy) {
  Ref<INetFwRules> rules;
  EXPECT_EQ(policy->get_Rules(rules.out()), S_OK);
  return rules;
}

// A rule of the policy by name.
Ref<INetFwRule3> Item(INetFwRules* rules, const char16_t* name, HRESULT* hr = nullptr) {
  Text n(name);
  Ref<INetFwRule> rule;
  HRESULT result = rules->Item(n.get(), rule.out());
  if (hr != nullptr) *hr = result;
  Ref<INetFwRule3> third;
  if (rule) rule->QueryInterface(IID_INetFwRule3, reinterpret_cast<void**>(third.out()));
  return third;
}

class ComTest : public WinfwTest {
 protected:
  void SetUp() override {
    WinfwTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    WinfwTest::TearDown();
  }

  // Adds a TCP rule of that name to the policy; the rule of the policy.
  Ref<INetFwRule3> AddRule(INetFwRules* rules, const char16_t* name) {
    auto rule = NewRule(name);
    EXPECT_EQ(rule->put_Protocol(6), S_OK);
    EXPECT_EQ(rules->Add(rule.get()), S_OK);
    return Item(rules, name);
  }
};

TEST_F(ComTest, PolicyValuesRoundTripAndAnEqualWriteLeavesTheCounter) {
  auto policy = NewPolicy();
  for (NET_FW_PROFILE_TYPE2 type :
       {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC}) {
    SCOPED_TRACE(type);
    VARIANT_BOOL flag = 0;
    NET_FW_ACTION action = 0;
    ASSERT_EQ(policy->get_FirewallEnabled(type, &flag), S_OK);
    EXPECT_EQ(flag, VARIANT_TRUE);
    ASSERT_EQ(policy->get_DefaultOutboundAction(type, &action), S_OK);
    EXPECT_EQ(action, NET_FW_ACTION_ALLOW);

    unsigned long before = SettledCounter();
    EXPECT_EQ(policy->put_FirewallEnabled(type, VARIANT_FALSE), S_OK);
    EXPECT_EQ(policy->put_BlockAllInboundTraffic(type, VARIANT_TRUE), S_OK);
    EXPECT_EQ(policy->put_DefaultInboundAction(type, NET_FW_ACTION_ALLOW), S_OK);
    EXPECT_EQ(policy->put_DefaultOutboundAction(type, NET_FW_ACTION_BLOCK), S_OK);
    EXPECT_EQ(policy->put_NotificationsDisabled(type, VARIANT_TRUE), S_OK);
    EXPECT_EQ(policy->put_UnicastResponsesToMulticastBroadcastDisabled(type, VARIANT_TRUE), S_OK);
    unsigned long after = SettledCounter();
    EXPECT_GT(after, before);
    EXPECT_LE(after, before + 6);

    EXPECT_EQ(policy->get_FirewallEnabled(type, &flag), S_OK);
    EXPECT_EQ(flag, VARIANT_FALSE);
    EXPECT_EQ(policy->get_BlockAllInboundTraffic(type, &flag), S_OK);
    EXPECT_EQ(flag, VARIANT_TRUE);
    EXPECT_EQ(policy->get_DefaultInboundAction(type, &action), S_OK);
    EXPECT_EQ(action, NET_FW_ACTION_ALLOW);
    EXPECT_EQ(policy->get_DefaultOutboundAction(type, &action), S_OK);
    EXPECT_EQ(action, NET_FW_ACTION_BLOCK);
    EXPECT_EQ(policy->get_NotificationsDisabled(type, &flag), S_OK);
    EXPECT_EQ(flag, VARIANT_TRUE);
    EXPECT_EQ(policy->get_UnicastResponsesToMulticastBroadcastDisabled(type, &flag), S_OK);
    EXPECT_EQ(flag, VARIANT_TRUE);

    // Writing what is stored changes nothing.
    EXPECT_EQ(policy->put_FirewallEnabled(type, VARIANT_FALSE), S_OK);
    EXPECT_EQ(policy->put_DefaultOutboundAction(type, NET_FW_ACTION_BLOCK), S_OK);
    EXPECT_EQ(SettledCounter(), after);
  }
  EXPECT_EQ(policy->put_FirewallEnabled(NET_FW_PROFILE2_ALL, VARIANT_TRUE), E_INVALIDARG);
  EXPECT_EQ(policy->put_DefaultInboundAction(NET_FW_PROFILE2_DOMAIN, NET_FW_ACTION_MAX),
            E_INVALIDARG);
}

TEST_F(ComTest, EveryRulePropertyRoundTripsThroughThePolicy) {
  auto policy = NewPolicy();
  auto rules = RulesOf(policy.get());
  auto rule = AddRule(rules.get(), u"Round trip rule");
  ASSERT_TRUE(rule);
  struct TextCase {
    const char* property;
    std::function<HRESULT(INetFwRule3*, BSTR)> put;
    std::function<HRESULT(INetFwRule3*, BSTR*)> get;
    const char16_t* value;
  };
  const TextCase texts[] = {
      {"Description", &INetFwRule3::put_Description, &INetFwRule3::get_Description, u"About it"},
      {"ApplicationName", &INetFwRule3::put_ApplicationName, &INetFwRule3::get_ApplicationName,
       u"C:\\Program Files\\App\\app.exe"},
      {"serviceName", &INetFwRule3::put_serviceName, &INetFwRule3::get_serviceName, u"dnscache"},
      {"LocalPorts", &INetFwRule3::put_LocalPorts, &INetFwRule3::get_LocalPorts, u"80,443"},
      {"RemotePorts", &INetFwRule3::put_RemotePorts, &INetFwRule3::get_RemotePorts, u"8000-8080"},
      {"LocalAddresses", &INetFwRule3::put_LocalAddresses, &INetFwRule3::get_LocalAddresses,
       u"10.1.2.3"},
      {"RemoteAddresses", &INetFwRule3::put_RemoteAddresses, &INetFwRule3::get_RemoteAddresses,
       u"192.168.1.0/255.255.255.0,LocalSubnet"},
      {"InterfaceTypes", &INetFwRule3::put_InterfaceTypes, &INetFwRule3::get_InterfaceTypes,
       u"Lan,Wireless"},
      {"Grouping", &INetFwRule3::put_Grouping, &INetFwRule3::get_Grouping, u"Norvane Firewall"},
      {"LocalAppPackageId", &INetFwRule3::put_LocalAppPackageId,
       &INetFwRule3::get_LocalAppPackageId, u"S-1-15-2-1"},
      {"LocalUserOwner", &INetFwRule3::put_LocalUserOwner, &INetFwRule3::get_LocalUserOwner,
       u"S-1-5-21-1-2-3-1001"},
      {"LocalUserAuthorizedList", &INetFwRule3::put_LocalUserAuthorizedList,
       &INetFwRule3::get_LocalUserAuthorizedList, u"O:LSD:(A;;CC;;;S-1-5-18)"},
      {"RemoteUserAuthorizedList", &INetFwRule3::put_RemoteUserAuthorizedList,
       &INetFwRule3::get_RemoteUserAuthorizedList, u"O:LSD:(A;;CC;;;S-1-5-11)"},
      {"RemoteMachineAuthorizedList", &INetFwRule3::put_RemoteMachineAuthorizedList,
       &INetFwRule3::get_RemoteMachineAuthorizedList, u"O:LSD:(A;;CC;;;S-1-5-11)"},
      {"Name", &INetFwRule3::put_Name, &INetFwRule3::get_Name, u"Renamed round trip rule"},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.property);
    unsigned long before = SettledCounter();
    Text value(c.value);
    ASSERT_EQ(c.put(rule.get(), value.get()), S_OK);
    Text back;
    ASSERT_EQ(c.get(rule.get(), back.out()), S_OK);
    EXPECT_EQ(back.str(), std::u16string(c.value));
    unsigned long after = SettledCounter();
    EXPECT_EQ(after, before + 1);
    ASSERT_EQ(c.put(rule.get(), value.get()), S_OK);
    EXPECT_EQ(SettledCounter(), after);
  }
  struct NumberCase {
    const char* property;
    std::function<HRESULT(INetFwRule3*, LONG)> put;
    std::function<HRESULT(INetFwRule3*, LONG*)> get;
    LONG value;
  };
  const NumberCase numbers[] = {
      {"Direction", &INetFwRule3::put_Direction, &INetFwRule3::get_Direction, NET_FW_RULE_DIR_OUT},
      {"Action", &INetFwRule3::put_Action, &INetFwRule3::get_Action, NET_FW_ACTION_BLOCK},
      {"Profiles", &INetFwRule3::put_Profiles, &INetFwRule3::get_Profiles, 5},
      {"SecureFlags", &INetFwRule3::put_SecureFlags, &INetFwRule3::get_SecureFlags, 1},
      {"Protocol", &INetFwRule3::put_Protocol, &INetFwRule3::get_Protocol, 17},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.property);
    ASSERT_EQ(c.put(rule.get(), c.value), S_OK);
    LONG back = -1;
    ASSERT_EQ(c.get(rule.get(), &back), S_OK);
    EXPECT_EQ(back, c.value);
  }
  VARIANT_BOOL flag = 0;
  ASSERT_EQ(rule->put_Enabled(VARIANT_TRUE), S_OK);
  ASSERT_EQ(rule->get_Enabled(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_TRUE);
  ASSERT_EQ(rule->put_Direction(NET_FW_RULE_DIR_IN), S_OK);
  ASSERT_EQ(rule->put_EdgeTraversal(VARIANT_TRUE), S_OK);
  ASSERT_EQ(rule->get_EdgeTraversal(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_TRUE);
  LONG options = 0;
  ASSERT_EQ(rule->get_EdgeTraversalOptions(&options), S_OK);
  EXPECT_EQ(options, 1);
  // The ports go before the protocol turns to one without them.
  ASSERT_EQ(rule->put_LocalPorts(nullptr), S_OK);
  ASSERT_EQ(rule->put_RemotePorts(nullptr), S_OK);
  ASSERT_EQ(rule->put_Protocol(1), S_OK);
  Text icmp(u"8:*");
  EXPECT_EQ(rule->put_IcmpTypesAndCodes(icmp.get()), S_OK);
  Text icmpBack;
  EXPECT_EQ(rule->get_IcmpTypesAndCodes(icmpBack.out()), S_OK);
  EXPECT_EQ(icmpBack.str(), u"8:*");
  // A second object for the rule reads the same.
  auto again = Item(rules.get(), u"Renamed round trip rule");
  ASSERT_TRUE(again);
  Text description;
  EXPECT_EQ(again->get_Description(description.out()), S_OK);
  EXPECT_EQ(description.str(), u"About it");
}

TEST_F(ComTest, WindowsRefusalsLeaveTheRuleAsItWas) {
  auto policy = NewPolicy();
  auto rules = RulesOf(policy.get());
  auto tcp = AddRule(rules.get(), u"Refusal rule TCP");
  Text ports(u"80");
  ASSERT_EQ(tcp->put_LocalPorts(ports.get()), S_OK);
  // A protocol without ports while ports are set.
  EXPECT_EQ(tcp->put_Protocol(1), E_INVALIDARG);
  EXPECT_EQ(tcp->put_Protocol(256), E_INVALIDARG);
  LONG protocol = 0;
  EXPECT_EQ(tcp->get_Protocol(&protocol), S_OK);
  EXPECT_EQ(protocol, 6);
  // ICMP types only for ICMP.
  Text icmp(u"8:0");
  EXPECT_EQ(tcp->put_IcmpTypesAndCodes(icmp.get()), E_INVALIDARG);

  // Edge traversal only inbound, and an inbound rule with it refuses to turn outbound.
  EXPECT_EQ(tcp->put_EdgeTraversal(VARIANT_TRUE), S_OK);
  EXPECT_EQ(tcp->put_Direction(NET_FW_RULE_DIR_OUT), E_INVALIDARG);
  NET_FW_RULE_DIRECTION direction = 0;
  EXPECT_EQ(tcp->get_Direction(&direction), S_OK);
  EXPECT_EQ(direction, NET_FW_RULE_DIR_IN);

  // Ports only for TCP and UDP; values out of range; for a rule of the caller's own as well.
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "own rule" : "policy rule");
    auto any = own ? NewRule(u"Refusal rule own") : AddRule(rules.get(), u"Refusal rule any");
    if (!own) {
      ASSERT_EQ(any->put_Protocol(256), S_OK);
    }
    EXPECT_EQ(any->put_LocalPorts(ports.get()), E_INVALIDARG);
    EXPECT_EQ(any->put_RemotePorts(ports.get()), E_INVALIDARG);
    ASSERT_EQ(any->put_Direction(NET_FW_RULE_DIR_OUT), S_OK);
    EXPECT_EQ(any->put_EdgeTraversal(VARIANT_TRUE), E_INVALIDARG);
    EXPECT_EQ(any->put_Direction(3), E_INVALIDARG);
    EXPECT_EQ(any->put_Action(2), E_INVALIDARG);
    EXPECT_EQ(any->put_Profiles(8), E_INVALIDARG);
    EXPECT_EQ(any->put_Protocol(257), E_INVALIDARG);
    Text badAddress(u"10.0.0.256"), badPorts(u"80-70");
    EXPECT_EQ(any->put_RemoteAddresses(badAddress.get()), E_INVALIDARG);
    ASSERT_EQ(any->put_Protocol(6), S_OK);
    EXPECT_EQ(any->put_LocalPorts(badPorts.get()), E_INVALIDARG);
    Text localPorts;
    EXPECT_EQ(any->get_LocalPorts(localPorts.out()), S_OK);
    EXPECT_EQ(localPorts.get(), nullptr);
  }
}

TEST_F(ComTest, AddressesPortsAndProgramsAreKeptInCanonicalForms) {
  auto policy = NewPolicy();
  auto rules = RulesOf(policy.get());
  auto rule = AddRule(rules.get(), u"Canonical form rule");
  struct Case {
    const char16_t* written;
    const char16_t* read;
  };
  const Case addresses[] = {
      {u"10.0.0.5/24", u"10.0.0.0/255.255.255.0"},
      {u"10.0.0.5/255.255.0.0", u"10.0.0.0/255.255.0.0"},
      {u"localsubnet,dns,dhcp", u"LocalSubnet,DNS,DHCP"},
      {u"defaultgateway,WINS", u"DefaultGateway,WINS"},
      {u"10.0.0.1-10.0.0.9", u"10.0.0.1-10.0.0.9"},
      {u"FE80::1/64", u"fe80::/64"},
      {u"", u"*"},
      {u"*", u"*"},
  };
  for (const auto& c : addresses) {
    SCOPED_TRACE(Narrow(c.written));
    Text written(c.written);
    ASSERT_EQ(rule->put_RemoteAddresses(written.get()), S_OK);
    Text read;
    ASSERT_EQ(rule->get_RemoteAddresses(read.out()), S_OK);
    EXPECT_EQ(read.str(), std::u16string(c.read));
  }
  ASSERT_EQ(rule->put_LocalAddresses(nullptr), S_OK);
  Text local;
  ASSERT_EQ(rule->get_LocalAddresses(local.out()), S_OK);
  EXPECT_EQ(local.str(), u"*");

  const Case ports[] = {{u"rpc", u"RPC"}, {u"rpc-epmap,443", u"RPC-EPMap,443"}, {u"0080", u"80"}};
  for (const auto& c : ports) {
    Text written(c.written);
    ASSERT_EQ(rule->put_LocalPorts(written.get()), S_OK);
    Text read;
    ASSERT_EQ(rule->get_LocalPorts(read.out()), S_OK);
    EXPECT_EQ(read.str(), std::u16string(c.read));
  }
  Text types(u"lan,remoteaccess");
  ASSERT_EQ(rule->put_InterfaceTypes(types.get()), S_OK);
  Text typesRead;
  ASSERT_EQ(rule->get_InterfaceTypes(typesRead.out()), S_OK);
  EXPECT_EQ(typesRead.str(), u"Lan,RemoteAccess");

  Text program(u"%SystemRoot%\\system32\\svchost.exe");
  ASSERT_EQ(rule->put_ApplicationName(program.get()), S_OK);
  Text programRead;
  ASSERT_EQ(rule->get_ApplicationName(programRead.out()), S_OK);
  EXPECT_EQ(programRead.str(), u"C:\\Windows\\system32\\svchost.exe");

  // A fresh rule of the caller's own reads as Windows makes one.
  auto fresh = NewRule(nullptr);
  Text name, remote, interfaceTypes;
  LONG protocol = 0, profiles = 0;
  NET_FW_RULE_DIRECTION direction = 0;
  NET_FW_ACTION action = 0;
  EXPECT_EQ(fresh->get_Name(name.out()), S_OK);
  EXPECT_EQ(name.get(), nullptr);
  EXPECT_EQ(fresh->get_RemoteAddresses(remote.out()), S_OK);
  EXPECT_EQ(remote.str(), u"*");
  EXPECT_EQ(fresh->get_InterfaceTypes(interfaceTypes.out()), S_OK);
  EXPECT_EQ(interfaceTypes.str(), u"All");
  EXPECT_EQ(fresh->get_Protocol(&protocol), S_OK);
  EXPECT_EQ(protocol, NET_FW_IP_PROTOCOL_ANY);
  EXPECT_EQ(fresh->get_Profiles(&profiles), S_OK);
  EXPECT_EQ(profiles, NET_FW_PROFILE2_ALL);
  EXPECT_EQ(fresh->get_Direction(&direction), S_OK);
  EXPECT_EQ(direction, NET_FW_RULE_DIR_IN);
  EXPECT_EQ(fresh->get_Action(&action), S_OK);
  EXPECT_EQ(action, NET_FW_ACTION_ALLOW);
  // A rule without a name cannot be added.
  EXPECT_EQ(rules->Add(fresh.get()), E_INVALIDARG);
}

TEST_F(ComTest, UnknownNamesAnswerFileNotFound) {
  auto policy = NewPolicy();
  auto rules = RulesOf(policy.get());
  HRESULT hr = S_OK;
  auto missing = Item(rules.get(), u"No such rule here", &hr);
  EXPECT_EQ(hr, static_cast<HRESULT>(0x80070002));
  EXPECT_FALSE(missing);
  Text name(u"No such rule here");
  EXPECT_EQ(rules->Remove(name.get()), static_cast<HRESULT>(0x80070002));
  auto rule = AddRule(rules.get(), u"Soon removed rule");
  Text removed(u"Soon removed rule");
  EXPECT_EQ(rules->Remove(removed.get()), S_OK);
  LONG protocol = 0;
  EXPECT_EQ(rule->get_Protocol(&protocol), static_cast<HRESULT>(0x80070002));
  auto twice = NewRule(u"Twice added rule");
  EXPECT_EQ(rules->Add(twice.get()), S_OK);
  EXPECT_EQ(rules->Add(twice.get()), static_cast<HRESULT>(0x800700B7));
}

TEST_F(ComTest, AThousandRulesEnumerateInTheirOrder) {
  auto policy = NewPolicy();
  auto rules = RulesOf(policy.get());
  constexpr int kRules = 1000;
  for (int i = 0; i < kRules; ++i) {
    std::string name = "Enumerated rule " + std::to_string(i);
    std::u16string wide(name.begin(), name.end());
    auto rule = NewRule(wide.c_str());
    ASSERT_EQ(rules->Add(rule.get()), S_OK);
  }
  LONG count = 0;
  ASSERT_EQ(rules->get_Count(&count), S_OK);
  EXPECT_EQ(count, kRules);
  Ref<IUnknown> unknown;
  ASSERT_EQ(rules->get__NewEnum(unknown.out()), S_OK);
  Ref<IEnumVARIANT> items;
  ASSERT_EQ(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(items.out())), S_OK);
  int seen = 0;
  while (true) {
    VARIANT element;
    VariantInit(&element);
    ULONG fetched = 0;
    if (items->Next(1, &element, &fetched) != S_OK || fetched != 1) break;
    VARIANT dispatch;
    VariantInit(&dispatch);
    ASSERT_EQ(VariantChangeType(&dispatch, &element, 0, VT_DISPATCH), S_OK);
    Ref<INetFwRule> rule;
    ASSERT_EQ(
        dispatch.pdispVal->QueryInterface(IID_INetFwRule, reinterpret_cast<void**>(rule.out())),
        S_OK);
    Text name;
    ASSERT_EQ(rule->get_Name(name.out()), S_OK);
    EXPECT_EQ(Narrow(name.str()), "Enumerated rule " + std::to_string(seen));
    ++seen;
    VariantClear(&dispatch);
    VariantClear(&element);
  }
  EXPECT_EQ(seen, kRules);
}

// A non-administrator's objects read the policy; every change is refused.
TOLM_TEST_CHILD(WinfwComOrdinaryAccount) {
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) return 2;
  INetFwPolicy2* policy = nullptr;
  if (CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                       reinterpret_cast<void**>(&policy)) != S_OK)
    return 3;
  int code = 0;
  VARIANT_BOOL enabled = 0;
  INetFwRules* rules = nullptr;
  INetFwRule* rule = nullptr;
  BSTR name = SysAllocString(u"Administrator's rule");
  if (policy->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, &enabled) != S_OK) code = 4;
  if (code == 0 &&
      policy->put_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, VARIANT_FALSE) != E_ACCESSDENIED)
    code = 5;
  if (code == 0 && policy->get_Rules(&rules) != S_OK) code = 6;
  if (code == 0 && rules->Item(name, &rule) != S_OK) code = 7;
  if (code == 0 && rule->put_Enabled(VARIANT_FALSE) != E_ACCESSDENIED) code = 8;
  if (code == 0 && rules->Remove(name) != E_ACCESSDENIED) code = 9;
  SysFreeString(name);
  if (rule != nullptr) rule->Release();
  if (rules != nullptr) rules->Release();
  policy->Release();
  CoUninitialize();
  return code;
}

TEST_F(ComTest, ANonAdministratorIsRefusedEveryChange) {
  auto policy = NewPolicy();
  auto rules = RulesOf(policy.get());
  auto rule = AddRule(rules.get(), u"Administrator's rule");
  ASSERT_EQ(rule->put_Enabled(VARIANT_TRUE), S_OK);
  pid_t child = win32::testing::SpawnChild(
      "WinfwComOrdinaryAccount", {}, win32::testing::ChildOptions{.uid = 65534, .gid = 65534});
  EXPECT_EQ(win32::testing::WaitChild(child), 0);
  VARIANT_BOOL enabled = 0;
  EXPECT_EQ(rule->get_Enabled(&enabled), S_OK);
  EXPECT_EQ(enabled, VARIANT_TRUE);
  EXPECT_EQ(policy->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, &enabled), S_OK);
  EXPECT_EQ(enabled, VARIANT_TRUE);
}

TEST_F(ComTest, ObjectsMadeBeforeTheServiceWentAreToldSoAndNewOnesWork) {
  auto policy = NewPolicy();
  auto rules = RulesOf(policy.get());
  auto rule = AddRule(rules.get(), u"Outliving rule");
  VARIANT_BOOL enabled = 0;
  StopService();
  EXPECT_EQ(policy->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, &enabled),
            static_cast<HRESULT>(0x800706D9));
  EXPECT_EQ(rule->get_Enabled(&enabled), static_cast<HRESULT>(0x800706D9));
  StartService();
  EXPECT_EQ(policy->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, &enabled),
            static_cast<HRESULT>(0x80070006));
  EXPECT_EQ(rule->get_Enabled(&enabled), static_cast<HRESULT>(0x80070006));
  LONG count = 0;
  EXPECT_EQ(rules->get_Count(&count), static_cast<HRESULT>(0x80070006));
  auto fresh = NewPolicy();
  EXPECT_EQ(fresh->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, &enabled), S_OK);
  auto freshRules = RulesOf(fresh.get());
  EXPECT_EQ(freshRules->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);
}

// A thread that never initialised COM, while the test's main thread holds the multithreaded
// apartment, creates and uses objects; once no thread holds it, creation is refused.
TEST_F(ComTest, AThreadWithoutCoInitializeUsesTheProcessApartment) {
  HRESULT inside = E_FAIL;
  std::thread([&] {
    INetFwRule* rule = nullptr;
    inside = CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                              reinterpret_cast<void**>(&rule));
    if (rule != nullptr) rule->Release();
  }).join();
  EXPECT_EQ(inside, S_OK);
  CoUninitialize();
  HRESULT outside = S_OK;
  std::thread([&] {
    INetFwRule* rule = nullptr;
    outside = CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                               reinterpret_cast<void**>(&rule));
  }).join();
  EXPECT_EQ(outside, CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
}

TEST_F(ComTest, VariantsChangeToDispatchOnlyFromInterfaces) {
  auto rule = NewRule(u"Variant rule");
  VARIANT unknown;
  VariantInit(&unknown);
  unknown.vt = VT_UNKNOWN;
  unknown.punkVal = rule.get();
  rule->AddRef();
  VARIANT dispatch;
  VariantInit(&dispatch);
  ASSERT_EQ(VariantChangeType(&dispatch, &unknown, 0, VT_DISPATCH), S_OK);
  EXPECT_EQ(dispatch.vt, VT_DISPATCH);
  Ref<INetFwRule> back;
  ASSERT_EQ(dispatch.pdispVal->QueryInterface(IID_INetFwRule, reinterpret_cast<void**>(back.out())),
            S_OK);
  Text name;
  EXPECT_EQ(back->get_Name(name.out()), S_OK);
  EXPECT_EQ(name.str(), u"Variant rule");
  // In place, and from a type that holds no interface.
  ASSERT_EQ(VariantChangeType(&unknown, &unknown, 0, VT_DISPATCH), S_OK);
  EXPECT_EQ(unknown.vt, VT_DISPATCH);
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"not an object");
  VARIANT none;
  VariantInit(&none);
  EXPECT_EQ(VariantChangeType(&none, &text, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(none.vt, VT_EMPTY);
  VariantClear(&text);
  VariantClear(&dispatch);
  VariantClear(&unknown);
}

TEST_F(ComTest, AClassWithoutRegistrationIsNotRegistered) {
  const CLSID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  IUnknown* object = nullptr;
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_LOCAL_SERVER, IID_INetFwRule,
                             reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
}

}  // namespace

namespace {

// The first rule of a fresh enumeration of the policy.
Ref<INetFwRule> FirstEnumerated(INetFwRules* rules) {
  Ref<IUnknown> unknown;
  Ref<IEnumVARIANT> items;
  Ref<INetFwRule> rule;
  if (rules->get__NewEnum(unknown.out()) != S_OK ||
      unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(items.out())) != S_OK)
    return rule;
  VARIANT element;
  VariantInit(&element);
  ULONG fetched = 0;
  if (items->Next(1, &element, &fetched) == S_OK && fetched == 1 && element.vt == VT_DISPATCH)
    element.pdispVal->QueryInterface(IID_INetFwRule, reinterpret_cast<void**>(rule.out()));
  VariantClear(&element);
  return rule;
}

std::u16string DescriptionOf(INetFwRule* rule, HRESULT* hr) {
  Text text;
  *hr = rule->get_Description(text.out());
  return text.str();
}

}  // namespace

// Rule objects read their rule whole and answer from that copy while the policy is unchanged:
// whoever changes the rule meanwhile (another connection, another object of this process, the
// tool), the next read shows the change, also when no page of the policy's generation is found.
TEST_F(ComTest, ARuleReadWholeShowsEveryLaterChangeWhoeverMadeIt) {
  struct Writer {
    const char* what;
    std::function<void(INetFwRules*, const std::string&)> write;
  };
  const std::vector<Writer> writers = {
      {"another connection",
       [](INetFwRules*, const std::string& text) {
         EXPECT_EQ(winfw_test::Hr(Ask({{"op", "rule.setprop"},
                                       {"name", "Copied rule"},
                                       {"property", "Description"},
                                       {"value", text}})),
                   0);
       }},
      {"another object",
       [](INetFwRules* rules, const std::string& text) {
         auto other = Item(rules, u"Copied rule");
         std::u16string wide(text.begin(), text.end());
         Text value(wide.c_str());
         ASSERT_TRUE(other);
         EXPECT_EQ(other->put_Description(value.get()), S_OK);
       }},
      {"the tool",
       [](INetFwRules*, const std::string& text) {
         auto run =
             win32::testing::RunProgram(winfw_test::ProgramFolder() + "/winfw",
                                        {"rule", "set", "Copied rule", "Description=" + text});
         EXPECT_EQ(run.exitCode, 0) << run.err;
       }},
  };
  for (bool withPage : {true, false}) {
    SCOPED_TRACE(withPage ? "with the generation page" : "without it");
    if (!withPage) {
      // A fresh service whose page is gone: a new connection finds none to map.
      StopService();
      StartService();
      ASSERT_EQ(::unlink(winfw::generation::PagePath().c_str()), 0);
    }
    auto policy = NewPolicy();
    auto rules = RulesOf(policy.get());
    if (withPage) {
      ASSERT_TRUE(AddRule(rules.get(), u"Copied rule"));
    }
    auto found = Item(rules.get(), u"Copied rule");
    auto enumerated = FirstEnumerated(rules.get());
    ASSERT_TRUE(found);
    ASSERT_TRUE(enumerated);
    HRESULT hr = E_FAIL;
    for (const Writer& writer : writers) {
      SCOPED_TRACE(writer.what);
      const std::string text = std::string("by ") + writer.what + (withPage ? "" : ", no page");
      const std::u16string wide(text.begin(), text.end());
      // Read first, so that the objects hold copies from before the change.
      DescriptionOf(found.get(), &hr);
      DescriptionOf(enumerated.get(), &hr);
      writer.write(rules.get(), text);
      EXPECT_EQ(DescriptionOf(found.get(), &hr), wide);
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(DescriptionOf(enumerated.get(), &hr), wide);
      EXPECT_EQ(hr, S_OK);
    }
    // A rule renamed elsewhere is no longer found under the name the objects know.
    ASSERT_EQ(winfw_test::Hr(Ask({{"op", "rule.setprop"},
                                  {"name", "Copied rule"},
                                  {"property", "Name"},
                                  {"value", "Renamed rule"}})),
              0);
    DescriptionOf(found.get(), &hr);
    EXPECT_EQ(hr, winfw::kNotFound);
    DescriptionOf(enumerated.get(), &hr);
    EXPECT_EQ(hr, winfw::kNotFound);
    ASSERT_EQ(winfw_test::Hr(Ask({{"op", "rule.setprop"},
                                  {"name", "Renamed rule"},
                                  {"property", "Name"},
                                  {"value", "Copied rule"}})),
              0);
  }
}

// A copy never outlives its service: once the service was killed its objects are told so, and
// after the restart they are told that they belong to the earlier run.
TEST_F(ComTest, ARuleReadWholeIsToldWhenItsServiceWasKilled) {
  auto policy = NewPolicy();
  auto rules = RulesOf(policy.get());
  auto rule = AddRule(rules.get(), u"Killed service's rule");
  auto enumerated = FirstEnumerated(rules.get());
  ASSERT_TRUE(rule);
  ASSERT_TRUE(enumerated);
  LONG protocol = 0;
  ASSERT_EQ(rule->get_Protocol(&protocol), S_OK);
  ASSERT_EQ(enumerated->get_Protocol(&protocol), S_OK);
  EXPECT_EQ(protocol, 6);
  KillService();
  EXPECT_TRUE(FAILED(rule->get_Protocol(&protocol)));
  EXPECT_TRUE(FAILED(enumerated->get_Protocol(&protocol)));
  StartService();
  EXPECT_EQ(rule->get_Protocol(&protocol), static_cast<HRESULT>(0x80070006));
  EXPECT_EQ(enumerated->get_Protocol(&protocol), static_cast<HRESULT>(0x80070006));
}
