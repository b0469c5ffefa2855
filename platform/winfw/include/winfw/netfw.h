// The firewall's in-process objects: the policy (CLSID_NetFwPolicy2, INetFwPolicy2), its rule
// collection (INetFwRules) and rules (CLSID_NetFwRule, INetFwRule, INetFwRule2, INetFwRule3),
// served by FirewallAPI.so through CoCreateInstance (win32/com.h). The policy and the rules it
// hands out act on the firewall service "MpsSvc" (winfwd); a rule made with CLSID_NetFwRule is
// the caller's own until it is added. Objects are reference-counted and may be used from any
// thread of the apartment; strings are BSTRs the caller frees.
#pragma once

#include "win32/com.h"

using NET_FW_PROFILE_TYPE2 = LONG;
// Profiles are single bits, so they combine with OR: domain and private together are 0x1 | 0x2 =
// 0x3, and the three named profiles together are 0x7.
constexpr NET_FW_PROFILE_TYPE2 NET_FW_PROFILE2_DOMAIN = 0x1;
constexpr NET_FW_PROFILE_TYPE2 NET_FW_PROFILE2_PRIVATE = 0x2;
constexpr NET_FW_PROFILE_TYPE2 NET_FW_PROFILE2_PUBLIC = 0x4;
// This is every bit below the sign bit, not the OR of the three profiles (0x7). Test a mask with
// AND: 0x7FFFFFFF & 0x4 is non-zero, while comparing the mask with 0x7 would miss it.
constexpr NET_FW_PROFILE_TYPE2 NET_FW_PROFILE2_ALL = 0x7FFFFFFF;

using NET_FW_ACTION = LONG;
// Block is zero, so a zero-initialised action variable already reads as block and can't show that
// it was never filled in.
constexpr NET_FW_ACTION NET_FW_ACTION_BLOCK = 0;
constexpr NET_FW_ACTION NET_FW_ACTION_ALLOW = 1;
// A bound rather than an action: the values in use lie below it.
constexpr NET_FW_ACTION NET_FW_ACTION_MAX = 2;

using NET_FW_RULE_DIRECTION = LONG;
// Directions start at 1, unlike actions, so a zeroed variable holds no direction at all.
constexpr NET_FW_RULE_DIRECTION NET_FW_RULE_DIR_IN = 1;
constexpr NET_FW_RULE_DIRECTION NET_FW_RULE_DIR_OUT = 2;
constexpr NET_FW_RULE_DIRECTION NET_FW_RULE_DIR_MAX = 3;

constexpr LONG NET_FW_IP_PROTOCOL_TCP = 6;
constexpr LONG NET_FW_IP_PROTOCOL_UDP = 17;
// The protocol field of an IP header is 8 bits wide (0 to 255), so 256 can't collide with a real
// protocol. It also doesn't fit a byte: narrowed to 8 bits it would become 0, which is a protocol
// number of its own.
constexpr LONG NET_FW_IP_PROTOCOL_ANY = 256;

using NET_FW_MODIFY_STATE = LONG;
constexpr NET_FW_MODIFY_STATE NET_FW_MODIFY_STATE_OK = 0;

// CLSIDs name what CoCreateInstance makes, IIDs the interface asked of the object. Both are
// matched by value, so one changed digit makes an existing caller's request fail. Being inline,
// each is a single object however many sources include the header.
inline const CLSID CLSID_NetFwPolicy2 = {
    0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
inline const CLSID CLSID_NetFwRule = {
    0x2C5BC43E, 0x3369, 0x4C33, {0xAB, 0x0C, 0xBE, 0x94, 0x69, 0x67, 0x7A, 0xF4}};
inline const IID IID_INetFwPolicy2 = {
    0x98325047, 0xC671, 0x4174, {0x8D, 0x81, 0xDE, 0xFC, 0xD3, 0xF0, 0x31, 0x86}};
inline const IID IID_INetFwRules = {
    0x9C4C6277, 0x5027, 0x441E, {0xAF, 0xAE, 0xCA, 0x1F, 0x54, 0x2D, 0xA0, 0x09}};
// The three rule interfaces derive from one another, yet each has its own IID: a caller holding an
// INetFwRule pointer asks QueryInterface for the later one instead of casting down.
inline const IID IID_INetFwRule = {
    0xAF230D27, 0xBABA, 0x4E42, {0xAC, 0xED, 0xF5, 0x24, 0xF2, 0x2C, 0xFC, 0xE2}};
inline const IID IID_INetFwRule2 = {
    0x9C27C8DA, 0x189B, 0x4DDE, {0x89, 0xF7, 0x8B, 0x39, 0xA3, 0x16, 0x78, 0x2C}};
inline const IID IID_INetFwRule3 = {
    0xB21563FF, 0xD696, 0x4222, {0xAB, 0x46, 0x4E, 0x89, 0xB7, 0x3A, 0xB3, 0x4A}};

// Results beside the Windows ones of win32/base.h: an unknown rule name is 0x80070002; objects
// made before the service went give 0x800706D9 while it is stopped, 0x8007045B while it stops and
// 0x80070006 once it runs again; a change by a non-administrator E_ACCESSDENIED; a value that
// does not fit the rule E_INVALIDARG.

struct INetFwRule : IDispatch {
  // Callers reach these methods by their position in the vtable, so the order of declaration is
  // part of the binary interface. Inserting, removing or reordering one shifts those after it,
  // including the ones INetFwRule2 and INetFwRule3 append, and callers built earlier would then
  // call the wrong method.
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Name(BSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Description(BSTR* desc) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Description(BSTR desc) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ApplicationName(BSTR* imageFileName) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ApplicationName(BSTR imageFileName) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_serviceName(BSTR* serviceName) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_serviceName(BSTR serviceName) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Protocol(LONG* protocol) = 0;
  // In the Windows API the protocol is set before the ports, because ports only make sense for a
  // protocol that has them, such as TCP (6) or UDP (17).
  virtual HRESULT STDMETHODCALLTYPE put_Protocol(LONG protocol) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_LocalPorts(BSTR* portNumbers) = 0;
  // Ports are text rather than a number so that one rule can cover lists and ranges, for example
  // "80,443,5000-5010".
  virtual HRESULT STDMETHODCALLTYPE put_LocalPorts(BSTR portNumbers) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RemotePorts(BSTR* portNumbers) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_RemotePorts(BSTR portNumbers) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_LocalAddresses(BSTR* localAddrs) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_LocalAddresses(BSTR localAddrs) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RemoteAddresses(BSTR* remoteAddrs) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_RemoteAddresses(BSTR remoteAddrs) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IcmpTypesAndCodes(BSTR* icmpTypesAndCodes) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IcmpTypesAndCodes(BSTR icmpTypesAndCodes) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Direction(NET_FW_RULE_DIRECTION* dir) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Direction(NET_FW_RULE_DIRECTION dir) = 0;
  // Interfaces by name are not kept: the list reads empty (VT_EMPTY) and only VT_EMPTY is taken.
  virtual HRESULT STDMETHODCALLTYPE get_Interfaces(VARIANT* interfaces) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Interfaces(VARIANT interfaces) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_InterfaceTypes(BSTR* interfaceTypes) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_InterfaceTypes(BSTR interfaceTypes) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* enabled) = 0;
  // VARIANT_BOOL is a 16-bit type whose true value is -1, not 1. Pass VARIANT_TRUE or
  // VARIANT_FALSE, and test a returned value against VARIANT_FALSE.
  virtual HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Grouping(BSTR* context) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Grouping(BSTR context) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Profiles(LONG* profileTypesBitmask) = 0;
  // A mask of the NET_FW_PROFILE2 bits: 0x3 puts the rule in the domain and private profiles but
  // not in public.
  virtual HRESULT STDMETHODCALLTYPE put_Profiles(LONG profileTypesBitmask) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EdgeTraversal(VARIANT_BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_EdgeTraversal(VARIANT_BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Action(NET_FW_ACTION* action) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Action(NET_FW_ACTION action) = 0;

 protected:
  // Protected, so nobody can delete an object through the interface; its life ends through
  // Release. Not virtual, because a virtual destructor would take vtable slots of its own and move
  // the methods of the derived interfaces.
  ~INetFwRule() = default;
};

// Extends by derivation, so the INetFwRule methods keep their slots and a pointer to this
// interface serves wherever an INetFwRule is expected.
struct INetFwRule2 : INetFwRule {
  // A LONG where get_EdgeTraversal has only a yes or no, so it can tell more than two settings
  // apart.
  virtual HRESULT STDMETHODCALLTYPE get_EdgeTraversalOptions(LONG* options) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_EdgeTraversalOptions(LONG options) = 0;

 protected:
  // Declared again because an implicit destructor would be public, and delete through this
  // interface would compile.
  ~INetFwRule2() = default;
};

struct INetFwRule3 : INetFwRule2 {
  virtual HRESULT STDMETHODCALLTYPE get_LocalAppPackageId(BSTR* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_LocalAppPackageId(BSTR id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_LocalUserOwner(BSTR* owner) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_LocalUserOwner(BSTR owner) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_LocalUserAuthorizedList(BSTR* list) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_LocalUserAuthorizedList(BSTR list) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RemoteUserAuthorizedList(BSTR* list) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_RemoteUserAuthorizedList(BSTR list) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RemoteMachineAuthorizedList(BSTR* list) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_RemoteMachineAuthorizedList(BSTR list) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SecureFlags(LONG* flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_SecureFlags(LONG flags) = 0;

 protected:
  ~INetFwRule3() = default;
};

struct INetFwRules : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;
  // Adds a rule made with CLSID_NetFwRule (or read from a collection); it must have a name that
  // no rule of the policy has (0x800700B7 otherwise).
  virtual HRESULT STDMETHODCALLTYPE Add(INetFwRule* rule) = 0;
  virtual HRESULT STDMETHODCALLTYPE Remove(BSTR name) = 0;
  // The rule comes back as a counted reference that the caller releases. It is typed as the oldest
  // interface; the later properties need a QueryInterface.
  virtual HRESULT STDMETHODCALLTYPE Item(BSTR name, INetFwRule** rule) = 0;
  // An IEnumVARIANT (queried from the IUnknown) over the rules in the policy's order, each a
  // VT_DISPATCH element.
  virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** newEnum) = 0;

 protected:
  ~INetFwRules() = default;
};

struct INetFwPolicy2 : IDispatch {
  // Several profiles can be current at once, so this is a mask. With private and public networks
  // connected it is 0x6, and a caller then asks the per-profile methods below twice, with 0x2 and
  // with 0x4.
  virtual HRESULT STDMETHODCALLTYPE get_CurrentProfileTypes(LONG* profileTypesBitmask) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_FirewallEnabled(NET_FW_PROFILE_TYPE2 profileType,
                                                        VARIANT_BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_FirewallEnabled(NET_FW_PROFILE_TYPE2 profileType,
                                                        VARIANT_BOOL enabled) = 0;
  // The VARIANT may own memory, so the caller clears it with VariantClear after use.
  virtual HRESULT STDMETHODCALLTYPE get_ExcludedInterfaces(NET_FW_PROFILE_TYPE2 profileType,
                                                           VARIANT* interfaces) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ExcludedInterfaces(NET_FW_PROFILE_TYPE2 profileType,
                                                           VARIANT interfaces) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2 profileType,
                                                               VARIANT_BOOL* block) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2 profileType,
                                                               VARIANT_BOOL block) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NotificationsDisabled(NET_FW_PROFILE_TYPE2 profileType,
                                                              VARIANT_BOOL* disabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NotificationsDisabled(NET_FW_PROFILE_TYPE2 profileType,
                                                              VARIANT_BOOL disabled) = 0;
  // The sense is negative here, as in get_NotificationsDisabled: VARIANT_TRUE means the responses
  // are off.
  virtual HRESULT STDMETHODCALLTYPE get_UnicastResponsesToMulticastBroadcastDisabled(
      NET_FW_PROFILE_TYPE2 profileType, VARIANT_BOOL* disabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UnicastResponsesToMulticastBroadcastDisabled(
      NET_FW_PROFILE_TYPE2 profileType, VARIANT_BOOL disabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Rules(INetFwRules** rules) = 0;
  // Typed as a bare IUnknown, since this header declares no interface for the service
  // restrictions.
  virtual HRESULT STDMETHODCALLTYPE get_ServiceRestriction(IUnknown** serviceRestriction) = 0;
  // Takes a mask, so one call can cover several profiles. The group is the text rules carry in
  // their Grouping property.
  virtual HRESULT STDMETHODCALLTYPE EnableRuleGroup(LONG profileTypesBitmask, BSTR group,
                                                    VARIANT_BOOL enable) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsRuleGroupEnabled(LONG profileTypesBitmask, BSTR group,
                                                       VARIANT_BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE RestoreLocalFirewallDefaults() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DefaultInboundAction(NET_FW_PROFILE_TYPE2 profileType,
                                                             NET_FW_ACTION* action) = 0;
  // Profile type and action are both aliases of LONG, so the compiler accepts them swapped:
  // (NET_FW_ACTION_ALLOW, NET_FW_PROFILE2_DOMAIN) is the same pair of ones as the right order, but
  // with NET_FW_PROFILE2_PUBLIC the swap passes 4 as the action.
  virtual HRESULT STDMETHODCALLTYPE put_DefaultInboundAction(NET_FW_PROFILE_TYPE2 profileType,
                                                             NET_FW_ACTION action) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DefaultOutboundAction(NET_FW_PROFILE_TYPE2 profileType,
                                                              NET_FW_ACTION* action) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DefaultOutboundAction(NET_FW_PROFILE_TYPE2 profileType,
                                                              NET_FW_ACTION action) = 0;
  // Unlike IsRuleGroupEnabled it takes no mask: the question is about the profiles current at the
  // time of the call.
  virtual HRESULT STDMETHODCALLTYPE get_IsRuleGroupCurrentlyEnabled(BSTR group,
                                                                    VARIANT_BOOL* enabled) = 0;
  // Two results in one call: the HRESULT tells whether the state could be read, and only after
  // success does *state mean anything.
  virtual HRESULT STDMETHODCALLTYPE get_LocalPolicyModifyState(NET_FW_MODIFY_STATE* state) = 0;

 protected:
  ~INetFwPolicy2() = default;
};
