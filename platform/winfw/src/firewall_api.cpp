// FirewallAPI.so: the in-process server of the firewall's classes. The policy object and the
// rules its collection hands out act on the service through the process's shared connection;
// each keeps the service instance it was made against, so that an object that outlived a restart
// of the service is told so. A rule made with CLSID_NetFwRule keeps its properties itself,
// checked by the same rules as the service's, until a collection adds a copy of it. A rule of the
// policy is read whole and its reads are answered from that copy for as long as the policy's
// generation shows no change since it was read (by anyone); after a change it is read again.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client.h"
#include "faults.h"
#include "rule_model.h"
#include "win32/utf.h"
#include "winfw/netfw.h"
#include "winfw/pass.h"

namespace {

using nlohmann::json;
using winfw::client::Binding;
using winfw::wire::Op;
using winfw::wire::Request;

// Asks a rule object for its implementation, so that a collection can add it.
const IID kIID_RuleImplementation = {
    0x5E0C1A77, 0x9B42, 0x4C1D, {0x8F, 0x3A, 0x61, 0x2B, 0x7D, 0x90, 0x11, 0xC4}};

std::atomic<long> g_objects{0};

// A scripted fault of the call, given in place of its result.
#define WINFW_FAULT(call)                                               \
  if (HRESULT scripted = winfw::faults::Take(call); FAILED(scripted)) { \
    return scripted;                                                    \
  }

// Reference counting shared by every object; Derived answers QueryInterface.
template <typename Derived, typename Interface>
class Counted : public Interface {
 public:
  Counted() { ++g_objects; }
  virtual ~Counted() { --g_objects; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 private:
  std::atomic<ULONG> references_{1};
};

#define WINFW_NO_AUTOMATION                                                                  \
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {                         \
    if (count != nullptr) *count = 0;                                                        \
    return E_NOTIMPL;                                                                        \
  }                                                                                          \
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }   \
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { \
    return E_NOTIMPL;                                                                        \
  }                                                                                          \
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, void*, void*, void*, UINT*)   \
      override {                                                                             \
    return E_NOTIMPL;                                                                        \
  }

BSTR ToBstr(const std::string& text) {
  std::u16string wide = win32::Utf8ToUtf16(text);
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

json FromBstr(BSTR text) {
  if (text == nullptr) return json();
  return json(win32::Utf16ToUtf8(std::u16string_view(text, SysStringLen(text))));
}

HRESULT Ask(Binding& binding, const Request& request, json* value,
            winfw::client::Mark* mark = nullptr) {
  json answer;
  HRESULT hr = binding.Call(request, &answer, mark);
  if (SUCCEEDED(hr) && value != nullptr) {
    auto found = answer.find("value");
    *value = found != answer.end() ? std::move(*found) : json();
  }
  return hr;
}

// A rule: its own properties, or a rule of the policy named `name_`.
class RuleObject final : public Counted<RuleObject, INetFwRule3> {
 public:
  RuleObject() : local_(winfw::NewRule()) {}
  RuleObject(std::shared_ptr<Binding> binding, std::string name, json copy = json(),
             winfw::client::Mark mark = {})
      : binding_(std::move(binding)), name_(std::move(name)) {
    if (copy.is_object() && mark.valid) {
      copy_ = std::move(copy);
      mark_ = mark;
    }
    wholeReads_ = mark.valid;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == kIID_RuleImplementation) {
      *object = this;  // no reference counted: the caller holds the rule
      return S_OK;
    }
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_INetFwRule ||
        riid == IID_INetFwRule2 || riid == IID_INetFwRule3) {
      AddRef();
      *object = static_cast<INetFwRule3*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  WINFW_NO_AUTOMATION

  // Every property: the rule of the policy as it is now, or this object's own.
  HRESULT Snapshot(json* rule) {
    if (!binding_) {
      std::lock_guard<std::mutex> lock(mutex_);
      *rule = local_;
      return S_OK;
    }
    Request request;
    request.op = Op::kRuleGet;
    request.name = Name();
    return Ask(*binding_, request, rule);
  }

#define WINFW_TEXT_PROPERTY(Method, Property)                   \
  HRESULT STDMETHODCALLTYPE get_##Method(BSTR* out) override {  \
    WINFW_FAULT("get_" #Method);                                \
    return GetText(Property, out);                              \
  }                                                             \
  HRESULT STDMETHODCALLTYPE put_##Method(BSTR value) override { \
    return Set(Property, FromBstr(value));                      \
  }
#define WINFW_NUMBER_PROPERTY(Method, Property)                 \
  HRESULT STDMETHODCALLTYPE get_##Method(LONG* out) override {  \
    WINFW_FAULT("get_" #Method);                                \
    return GetNumber(Property, out);                            \
  }                                                             \
  HRESULT STDMETHODCALLTYPE put_##Method(LONG value) override { \
    WINFW_FAULT("put_" #Method);                                \
    return Set(Property, json(value));                          \
  }
#define WINFW_BOOL_PROPERTY(Method, Property)                           \
  HRESULT STDMETHODCALLTYPE get_##Method(VARIANT_BOOL* out) override {  \
    WINFW_FAULT("get_" #Method);                                        \
    return GetBool(Property, out);                                      \
  }                                                                     \
  HRESULT STDMETHODCALLTYPE put_##Method(VARIANT_BOOL value) override { \
    WINFW_FAULT("put_" #Method);                                        \
    return Set(Property, json(value != VARIANT_FALSE));                 \
  }

  WINFW_TEXT_PROPERTY(Name, "Name")
  WINFW_TEXT_PROPERTY(Description, "Description")
  WINFW_TEXT_PROPERTY(ApplicationName, "ApplicationName")
  WINFW_TEXT_PROPERTY(serviceName, "ServiceName")
  WINFW_NUMBER_PROPERTY(Protocol, "Protocol")
  WINFW_TEXT_PROPERTY(LocalPorts, "LocalPorts")
  WINFW_TEXT_PROPERTY(RemotePorts, "RemotePorts")
  WINFW_TEXT_PROPERTY(LocalAddresses, "LocalAddresses")
  WINFW_TEXT_PROPERTY(RemoteAddresses, "RemoteAddresses")
  WINFW_TEXT_PROPERTY(IcmpTypesAndCodes, "IcmpTypesAndCodes")
  WINFW_NUMBER_PROPERTY(Direction, "Direction")
  WINFW_TEXT_PROPERTY(InterfaceTypes, "InterfaceTypes")
  WINFW_BOOL_PROPERTY(Enabled, "Enabled")
  WINFW_TEXT_PROPERTY(Grouping, "Grouping")
  WINFW_NUMBER_PROPERTY(Profiles, "Profiles")
  WINFW_BOOL_PROPERTY(EdgeTraversal, "EdgeTraversal")
  WINFW_NUMBER_PROPERTY(Action, "Action")
  WINFW_NUMBER_PROPERTY(EdgeTraversalOptions, "EdgeTraversalOptions")
  WINFW_TEXT_PROPERTY(LocalAppPackageId, "LocalAppPackageId")
  WINFW_TEXT_PROPERTY(LocalUserOwner, "LocalUserOwner")
  WINFW_TEXT_PROPERTY(LocalUserAuthorizedList, "LocalUserAuthorizedList")
  WINFW_TEXT_PROPERTY(RemoteUserAuthorizedList, "RemoteUserAuthorizedList")
  WINFW_TEXT_PROPERTY(RemoteMachineAuthorizedList, "RemoteMachineAuthorizedList")
  WINFW_NUMBER_PROPERTY(SecureFlags, "SecureFlags")

#undef WINFW_TEXT_PROPERTY
#undef WINFW_NUMBER_PROPERTY
#undef WINFW_BOOL_PROPERTY

  HRESULT STDMETHODCALLTYPE get_Interfaces(VARIANT* out) override {
    if (out == nullptr) return E_POINTER;
    VariantInit(out);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Interfaces(VARIANT value) override {
    return value.vt == VT_EMPTY ? S_OK : E_NOTIMPL;
  }

 private:
  std::string Name() {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
  }

  HRESULT Get(const char* property, json* value) {
    if (!binding_) {
      std::lock_guard<std::mutex> lock(mutex_);
      *value = local_[property];
      return S_OK;
    }
    bool whole = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (copy_.is_object() && winfw::client::Unchanged(mark_)) return Read(copy_, property, value);
      whole = wholeReads_;
    }
    Request request;
    request.name = Name();
    winfw::client::Mark mark;
    if (!whole) {
      // No copy could be kept last time (no generation to check it by): the property alone, and
      // whole reads again once the generation can be seen.
      request.op = Op::kRuleGetProperty;
      request.property = property;
      HRESULT hr = Ask(*binding_, request, value, &mark);
      std::lock_guard<std::mutex> lock(mutex_);
      if (SUCCEEDED(hr)) wholeReads_ = mark.valid;
      return hr;
    }
    // Read whole again: the next reads of this rule are likely to follow.
    request.op = Op::kRuleGet;
    json rule;
    HRESULT hr = Ask(*binding_, request, &rule, &mark);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(mutex_);
    wholeReads_ = mark.valid;
    if (rule.is_object() && mark.valid && request.name == name_) {
      copy_ = rule;
      mark_ = mark;
    } else {
      copy_ = json();
    }
    return Read(rule, property, value);
  }

  static HRESULT Read(const json& rule, const char* property, json* value) {
    auto found = rule.is_object() ? rule.find(property) : rule.end();
    *value = found != rule.end() ? *found : json();
    return S_OK;
  }

  HRESULT Set(const char* property, const json& value) {
    if (!binding_) {
      std::lock_guard<std::mutex> lock(mutex_);
      return winfw::SetRuleProperty(local_, property, value);
    }
    Request request;
    request.op = Op::kRuleSetProperty;
    request.name = Name();
    request.property = property;
    request.value = value;
    HRESULT hr = Ask(*binding_, request, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    // The generation has moved already when the write changed the rule; the copy goes all the
    // same, as the write may have been refused after another process's change.
    copy_ = json();
    // A renamed rule of the policy is found under its new name from now on.
    if (SUCCEEDED(hr) && std::string_view(property) == "Name" && value.is_string())
      name_ = value.get<std::string>();
    return hr;
  }

  HRESULT GetText(const char* property, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    json value;
    HRESULT hr = Get(property, &value);
    if (FAILED(hr)) return hr;
    if (value.is_string()) {
      *out = ToBstr(value.get<std::string>());
      if (*out == nullptr) return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  HRESULT GetNumber(const char* property, LONG* out) {
    if (out == nullptr) return E_POINTER;
    json value;
    HRESULT hr = Get(property, &value);
    if (FAILED(hr)) return hr;
    *out = value.is_number_integer() ? value.get<LONG>() : 0;
    return S_OK;
  }

  HRESULT GetBool(const char* property, VARIANT_BOOL* out) {
    if (out == nullptr) return E_POINTER;
    json value;
    HRESULT hr = Get(property, &value);
    if (FAILED(hr)) return hr;
    *out = value.is_boolean() && value.get<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  std::shared_ptr<Binding> binding_;  // null for a rule of the caller's own
  std::mutex mutex_;
  std::string name_;  // guarded by mutex_
  json local_;        // guarded by mutex_
  // The policy's rule as last read whole, and where the policy stood before that read.
  json copy_;                 // guarded by mutex_
  winfw::client::Mark mark_;  // guarded by mutex_
  bool wholeReads_ = false;   // whether a read takes the whole rule; guarded by mutex_
};

// The rules of the policy, in order, as they were when the enumerator was made.
class RuleEnumerator final : public Counted<RuleEnumerator, IEnumVARIANT> {
 public:
  RuleEnumerator(std::shared_ptr<Binding> binding, std::shared_ptr<const json> rules,
                 winfw::client::Mark mark, size_t at = 0)
      : binding_(std::move(binding)), rules_(std::move(rules)), mark_(mark), at_(at) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IEnumVARIANT) {
      AddRef();
      *object = static_cast<IEnumVARIANT*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }

  HRESULT STDMETHODCALLTYPE Next(ULONG count, VARIANT* elements, ULONG* fetched) override {
    if (elements == nullptr) return E_POINTER;
    WINFW_FAULT("Next");
    ULONG done = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    while (done < count && at_ < rules_->size()) {
      VariantInit(&elements[done]);
      // Each rule starts from the list's copy, which holds while the policy is unchanged.
      const json& listed = (*rules_)[at_++];
      auto* rule = new RuleObject(binding_, listed["Name"].get<std::string>(), listed, mark_);
      elements[done].vt = VT_DISPATCH;
      elements[done].pdispVal = static_cast<INetFwRule3*>(rule);
      ++done;
    }
    if (fetched != nullptr) *fetched = done;
    return done == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t left = rules_->size() - at_;
    at_ += std::min<size_t>(left, count);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    at_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** copy) override {
    if (copy == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *copy = new RuleEnumerator(binding_, rules_, mark_, at_);
    return S_OK;
  }

 private:
  std::shared_ptr<Binding> binding_;
  std::shared_ptr<const json> rules_;  // each with a text "Name"
  winfw::client::Mark mark_;           // where the policy stood before the list was read
  std::mutex mutex_;
  size_t at_;  // guarded by mutex_
};

class RulesObject final : public Counted<RulesObject, INetFwRules> {
 public:
  explicit RulesObject(std::shared_ptr<Binding> binding) : binding_(std::move(binding)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_INetFwRules) {
      AddRef();
      *object = static_cast<INetFwRules*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  WINFW_NO_AUTOMATION

  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    WINFW_FAULT("get_Count");
    Request request;
    request.op = Op::kRulesCount;
    json value;
    HRESULT hr = Ask(*binding_, request, &value);
    if (FAILED(hr)) return hr;
    *count = value.is_number_integer() ? value.get<LONG>() : 0;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Add(INetFwRule* rule) override {
    if (rule == nullptr) return E_POINTER;
    WINFW_FAULT("Add");
    void* implementation = nullptr;
    if (FAILED(rule->QueryInterface(kIID_RuleImplementation, &implementation))) return E_INVALIDARG;
    Request request;
    request.op = Op::kRuleAdd;
    if (HRESULT hr = static_cast<RuleObject*>(implementation)->Snapshot(&request.rule); FAILED(hr))
      return hr;
    return Ask(*binding_, request, nullptr);
  }

  HRESULT STDMETHODCALLTYPE Remove(BSTR name) override {
    WINFW_FAULT("Remove");
    if (name == nullptr || SysStringLen(name) == 0) return winfw::kNotFound;
    Request request;
    request.op = Op::kRuleRemove;
    request.name = FromBstr(name).get<std::string>();
    return Ask(*binding_, request, nullptr);
  }

  HRESULT STDMETHODCALLTYPE Item(BSTR name, INetFwRule** rule) override {
    if (rule == nullptr) return E_POINTER;
    *rule = nullptr;
    WINFW_FAULT("Item");
    if (name == nullptr || SysStringLen(name) == 0) return winfw::kNotFound;
    Request request;
    request.op = Op::kRuleGet;
    request.name = FromBstr(name).get<std::string>();
    json found;
    winfw::client::Mark mark;
    if (HRESULT hr = Ask(*binding_, request, &found, &mark); FAILED(hr)) return hr;
    *rule = new RuleObject(binding_, request.name, std::move(found), mark);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** newEnum) override {
    if (newEnum == nullptr) return E_POINTER;
    *newEnum = nullptr;
    WINFW_FAULT("get__NewEnum");
    Request request;
    request.op = Op::kRulesList;
    json rules;
    winfw::client::Mark mark;
    if (HRESULT hr = Ask(*binding_, request, &rules, &mark); FAILED(hr)) return hr;
    auto named = std::make_shared<json>(json::array());
    if (rules.is_array())
      for (auto& rule : rules)
        if (rule.is_object() && rule.contains("Name") && rule["Name"].is_string())
          named->push_back(std::move(rule));
    *newEnum = static_cast<IEnumVARIANT*>(new RuleEnumerator(binding_, std::move(named), mark));
    return S_OK;
  }

 private:
  std::shared_ptr<Binding> binding_;
};

// The policy's passes, handed out by its QueryInterface: holds the policy, which answers every
// other interface.
class PassObject final : public Counted<PassObject, IWinFwPass> {
 public:
  explicit PassObject(INetFwPolicy2* policy) : policy_(policy) { policy_->AddRef(); }
  ~PassObject() override { policy_->Release(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid != IID_IWinFwPass) return policy_->QueryInterface(riid, object);
    AddRef();
    *object = static_cast<IWinFwPass*>(this);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE BeginPass() override {
    winfw::client::BeginPass();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EndPass() override { return winfw::client::EndPass(); }

 private:
  INetFwPolicy2* policy_;
};

class PolicyObject final : public Counted<PolicyObject, INetFwPolicy2> {
 public:
  PolicyObject() : binding_(std::make_shared<Binding>(Binding::Current())) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_INetFwPolicy2) {
      AddRef();
      *object = static_cast<INetFwPolicy2*>(this);
      return S_OK;
    }
    if (riid == IID_IWinFwPass) {
      *object = static_cast<IWinFwPass*>(new PassObject(this));
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  WINFW_NO_AUTOMATION

  // This machine has no network location awareness: every network counts as public.
  HRESULT STDMETHODCALLTYPE get_CurrentProfileTypes(LONG* types) override {
    if (types == nullptr) return E_POINTER;
    *types = NET_FW_PROFILE2_PUBLIC;
    return S_OK;
  }

#define WINFW_POLICY_BOOL(Method, Name)                                                            \
  HRESULT STDMETHODCALLTYPE get_##Method(NET_FW_PROFILE_TYPE2 type, VARIANT_BOOL* out) override {  \
    if (out == nullptr) return E_POINTER;                                                          \
    WINFW_FAULT("get_" #Method);                                                                   \
    json value;                                                                                    \
    HRESULT hr = GetValue(type, Name, &value);                                                     \
    if (SUCCEEDED(hr))                                                                             \
      *out = value.is_boolean() && value.get<bool>() ? VARIANT_TRUE : VARIANT_FALSE;               \
    return hr;                                                                                     \
  }                                                                                                \
  HRESULT STDMETHODCALLTYPE put_##Method(NET_FW_PROFILE_TYPE2 type, VARIANT_BOOL value) override { \
    WINFW_FAULT("put_" #Method);                                                                   \
    return SetValue(type, Name, json(value != VARIANT_FALSE));                                     \
  }
#define WINFW_POLICY_ACTION(Method, Name)                                                          \
  HRESULT STDMETHODCALLTYPE get_##Method(NET_FW_PROFILE_TYPE2 type, NET_FW_ACTION* out) override { \
    if (out == nullptr) return E_POINTER;                                                          \
    WINFW_FAULT("get_" #Method);                                                                   \
    json value;                                                                                    \
    HRESULT hr = GetValue(type, Name, &value);                                                     \
    if (SUCCEEDED(hr)) *out = value.is_number_integer() ? value.get<LONG>() : 0;                   \
    return hr;                                                                                     \
  }                                                                                                \
  HRESULT STDMETHODCALLTYPE put_##Method(NET_FW_PROFILE_TYPE2 type, NET_FW_ACTION value)           \
      override {                                                                                   \
    WINFW_FAULT("put_" #Method);                                                                   \
    return SetValue(type, Name, json(value));                                                      \
  }

  WINFW_POLICY_BOOL(FirewallEnabled, "FirewallEnabled")
  WINFW_POLICY_BOOL(BlockAllInboundTraffic, "BlockAllInboundTraffic")
  WINFW_POLICY_BOOL(NotificationsDisabled, "NotificationsDisabled")
  WINFW_POLICY_BOOL(UnicastResponsesToMulticastBroadcastDisabled,
                    "UnicastResponsesToMulticastBroadcastDisabled")
  WINFW_POLICY_ACTION(DefaultInboundAction, "DefaultInboundAction")
  WINFW_POLICY_ACTION(DefaultOutboundAction, "DefaultOutboundAction")

#undef WINFW_POLICY_BOOL
#undef WINFW_POLICY_ACTION

  // No interface is excluded here: the list reads empty and only an empty list is taken.
  HRESULT STDMETHODCALLTYPE get_ExcludedInterfaces(NET_FW_PROFILE_TYPE2, VARIANT* out) override {
    if (out == nullptr) return E_POINTER;
    VariantInit(out);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ExcludedInterfaces(NET_FW_PROFILE_TYPE2, VARIANT value) override {
    return value.vt == VT_EMPTY ? S_OK : E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE get_Rules(INetFwRules** rules) override {
    if (rules == nullptr) return E_POINTER;
    WINFW_FAULT("get_Rules");
    *rules = new RulesObject(binding_);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_ServiceRestriction(IUnknown** restriction) override {
    if (restriction != nullptr) *restriction = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EnableRuleGroup(LONG, BSTR, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsRuleGroupEnabled(LONG, BSTR, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RestoreLocalFirewallDefaults() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsRuleGroupCurrentlyEnabled(BSTR, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_LocalPolicyModifyState(NET_FW_MODIFY_STATE* state) override {
    if (state == nullptr) return E_POINTER;
    *state = NET_FW_MODIFY_STATE_OK;
    return S_OK;
  }

 private:
  HRESULT GetValue(NET_FW_PROFILE_TYPE2 type, const char* name, json* value) {
    if (!winfw::IsProfileType(type)) return E_INVALIDARG;
    Request request;
    request.op = Op::kPolicyGet;
    request.profile = type;
    request.name = name;
    return Ask(*binding_, request, value);
  }
  HRESULT SetValue(NET_FW_PROFILE_TYPE2 type, const char* name, const json& value) {
    if (!winfw::IsProfileType(type)) return E_INVALIDARG;
    Request request;
    request.op = Op::kPolicySet;
    request.profile = type;
    request.name = name;
    request.value = value;
    return Ask(*binding_, request, nullptr);
  }

  std::shared_ptr<Binding> binding_;
};

#undef WINFW_NO_AUTOMATION

class ClassFactory final : public Counted<ClassFactory, IClassFactory> {
 public:
  explicit ClassFactory(const CLSID& clsid) : clsid_(clsid) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      AddRef();
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    WINFW_FAULT(clsid_ == CLSID_NetFwPolicy2 ? "CoCreateInstance.NetFwPolicy2"
                                             : "CoCreateInstance.NetFwRule");
    IUnknown* made = nullptr;
    if (clsid_ == CLSID_NetFwPolicy2)
      made = static_cast<INetFwPolicy2*>(new PolicyObject());
    else
      made = static_cast<INetFwRule3*>(new RuleObject());
    HRESULT hr = made->QueryInterface(riid, object);
    made->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  CLSID clsid_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid,
                                                                            REFIID riid,
                                                                            void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_NetFwPolicy2 && clsid != CLSID_NetFwRule) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new ClassFactory(clsid);
  HRESULT hr = factory->QueryInterface(riid, object);
  factory->Release();
  return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return g_objects == 0 ? S_OK : S_FALSE;
}
