// Sessions with the filtering engine (fwpuclnt.so): FwpmEngineOpen0 opens one on the local
// engine and fills the session record's sessionKey, FwpmEngineClose0 ends it, FwpmFreeMemory0
// hands back memory the engine's calls returned. The engine is part of the machine, not of the
// firewall service: a session opens whether "MpsSvc" runs or not. A session keeps its engine
// options; its subscriptions to network events and filter changes call back on threads of this
// library (several at once, none once the unsubscribe returned) and come back by themselves when
// the firewall service restarts. The filters are the service's enforced rules and the defaults.
// Thread-safe.
#pragma once

#include <cstdint>

#include "win32/base.h"
#include "win32/guid.h"

using UINT32 = uint32_t;

constexpr UINT32 RPC_C_AUTHN_NONE = 0;
constexpr UINT32 RPC_C_AUTHN_WINNT = 10;
constexpr UINT32 RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;

constexpr UINT32 FWPM_SESSION_FLAG_DYNAMIC = 0x00000001;

struct FWPM_DISPLAY_DATA0 {
  char16_t* name;
  char16_t* description;
};

struct SEC_WINNT_AUTH_IDENTITY_W;

struct FWPM_SESSION0 {
  GUID sessionKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  UINT32 txnWaitTimeoutInMSec;
  DWORD processId;
  void* sid;
  char16_t* username;
  BOOL kernelMode;
};

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT64 = uint64_t;

// Engine options (FwpmEngineSetOption0), each a FWP_UINT32 value.
enum FWPM_ENGINE_OPTION {
  FWPM_ENGINE_COLLECT_NET_EVENTS = 0,
  FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS = 1,
  FWPM_ENGINE_NAME_CACHE = 2,
  FWPM_ENGINE_MONITOR_IPSEC_CONNECTIONS = 3,
  FWPM_ENGINE_PACKET_QUEUING = 4,
  FWPM_ENGINE_TXN_WATCHDOG_TIMEOUT_IN_MSEC = 5,
  FWPM_ENGINE_OPTION_MAX = 6
};

enum FWP_DATA_TYPE { FWP_EMPTY = 0, FWP_UINT8 = 1, FWP_UINT16 = 2, FWP_UINT32 = 3, FWP_UINT64 = 4 };

struct FWP_VALUE0 {
  FWP_DATA_TYPE type;
  union {
    UINT8 uint8;
    UINT16 uint16;
    UINT32 uint32;
    UINT64* uint64;
  };
};

struct FWP_BYTE_BLOB {
  UINT32 size;
  UINT8* data;
};

// 32 bits as on the wire: a type this header does not name (a newer service's) is still a value.
enum FWPM_NET_EVENT_TYPE : UINT32 {
  FWPM_NET_EVENT_TYPE_IKEEXT_MM_FAILURE = 0,
  FWPM_NET_EVENT_TYPE_IKEEXT_QM_FAILURE = 1,
  FWPM_NET_EVENT_TYPE_IKEEXT_EM_FAILURE = 2,
  FWPM_NET_EVENT_TYPE_CLASSIFY_DROP = 3,
  FWPM_NET_EVENT_TYPE_IPSEC_KERNEL_DROP = 4,
  FWPM_NET_EVENT_TYPE_IPSEC_DOSP_DROP = 5,
  FWPM_NET_EVENT_TYPE_CLASSIFY_ALLOW = 6,
  FWPM_NET_EVENT_TYPE_CAPABILITY_DROP = 7,
  FWPM_NET_EVENT_TYPE_CAPABILITY_ALLOW = 8,
  FWPM_NET_EVENT_TYPE_CLASSIFY_DROP_MAC = 9,
  FWPM_NET_EVENT_TYPE_MAX = 10
};

enum FWP_IP_VERSION : UINT32 {
  FWP_IP_VERSION_V4 = 0,
  FWP_IP_VERSION_V6 = 1,
  FWP_IP_VERSION_NONE = 2
};

// Which fields of a net event's header are set.
constexpr UINT32 FWPM_NET_EVENT_FLAG_IP_PROTOCOL_SET = 0x00000001;
constexpr UINT32 FWPM_NET_EVENT_FLAG_LOCAL_ADDR_SET = 0x00000002;
constexpr UINT32 FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET = 0x00000004;
constexpr UINT32 FWPM_NET_EVENT_FLAG_LOCAL_PORT_SET = 0x00000008;
constexpr UINT32 FWPM_NET_EVENT_FLAG_REMOTE_PORT_SET = 0x00000010;
constexpr UINT32 FWPM_NET_EVENT_FLAG_APP_ID_SET = 0x00000020;
constexpr UINT32 FWPM_NET_EVENT_FLAG_USER_ID_SET = 0x00000040;
constexpr UINT32 FWPM_NET_EVENT_FLAG_SCOPE_ID_SET = 0x00000080;
constexpr UINT32 FWPM_NET_EVENT_FLAG_IP_VERSION_SET = 0x00000100;
constexpr UINT32 FWPM_NET_EVENT_FLAG_REAUTH_REASON_SET = 0x00000200;

// The keywords of FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS.
constexpr UINT32 FWPM_NET_EVENT_KEYWORD_INBOUND_MCAST = 0x00000001;
constexpr UINT32 FWPM_NET_EVENT_KEYWORD_INBOUND_BCAST = 0x00000002;
constexpr UINT32 FWPM_NET_EVENT_KEYWORD_CAPABILITY_DROP = 0x00000004;
constexpr UINT32 FWPM_NET_EVENT_KEYWORD_CAPABILITY_ALLOW = 0x00000008;
constexpr UINT32 FWPM_NET_EVENT_KEYWORD_CLASSIFY_ALLOW = 0x00000010;

// The direction values of a classify drop (FWP_DIRECTION and the ones of the network layers).
constexpr UINT32 FWP_DIRECTION_OUTBOUND = 0;
constexpr UINT32 FWP_DIRECTION_INBOUND = 1;
constexpr UINT32 FWP_DIRECTION_IN = 0x00003900;
constexpr UINT32 FWP_DIRECTION_OUT = 0x00003901;
constexpr UINT32 FWP_DIRECTION_FORWARD = 0x00003902;

struct FWP_BYTE_ARRAY16 {
  UINT8 byteArray16[16];
};

struct FWPM_NET_EVENT_HEADER1 {
  UINT64 timeStamp;  // FILETIME ticks
  UINT32 flags;
  FWP_IP_VERSION ipVersion;
  UINT8 ipProtocol;
  union {
    UINT32 localAddrV4;  // host order
    FWP_BYTE_ARRAY16 localAddrV6;
  };
  union {
    UINT32 remoteAddrV4;  // host order
    FWP_BYTE_ARRAY16 remoteAddrV6;
  };
  UINT16 localPort;
  UINT16 remotePort;
  UINT32 scopeId;
  FWP_BYTE_BLOB appId;  // UTF-16 text of the program's path
  void* userId;         // a SID
};

struct FWPM_NET_EVENT_CLASSIFY_DROP1 {
  UINT64 filterId;
  UINT16 layerId;
  UINT32 reauthReason;
  UINT32 originalProfile;
  UINT32 currentProfile;
  UINT32 msFwpDirection;
  BOOL isLoopback;
};

struct FWPM_NET_EVENT_CLASSIFY_ALLOW0 {
  UINT64 filterId;
  UINT16 layerId;
  UINT32 reauthReason;
  UINT32 originalProfile;
  UINT32 currentProfile;
  UINT32 msFwpDirection;
  BOOL isLoopback;
};

// The other kinds of event are delivered with their header and this one field filled.
struct FWPM_NET_EVENT_OTHER0 {
  UINT32 failureErrorCode;
};

struct FWPM_NET_EVENT1 {
  FWPM_NET_EVENT_HEADER1 header;
  FWPM_NET_EVENT_TYPE type;
  union {
    FWPM_NET_EVENT_CLASSIFY_DROP1* classifyDrop;
    FWPM_NET_EVENT_CLASSIFY_ALLOW0* classifyAllow;
    FWPM_NET_EVENT_OTHER0* other;
  };
};

struct FWPM_NET_EVENT_ENUM_TEMPLATE0 {
  UINT64 startTime;
  UINT64 endTime;
  UINT32 numFilterConditions;
  void* filterCondition;
};

struct FWPM_NET_EVENT_SUBSCRIPTION0 {
  FWPM_NET_EVENT_ENUM_TEMPLATE0* enumTemplate;
  UINT32 flags;
  GUID sessionKey;
};

enum FWPM_CHANGE_TYPE { FWPM_CHANGE_ADD = 1, FWPM_CHANGE_DELETE = 2, FWPM_CHANGE_TYPE_MAX = 3 };

constexpr UINT32 FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_ADD = 0x00000001;
constexpr UINT32 FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_DELETE = 0x00000002;

struct FWPM_FILTER_CHANGE0 {
  FWPM_CHANGE_TYPE changeType;
  GUID filterKey;
  UINT64 filterId;
};

struct FWPM_FILTER_ENUM_TEMPLATE0;

struct FWPM_FILTER_SUBSCRIPTION0 {
  FWPM_FILTER_ENUM_TEMPLATE0* enumTemplate;
  UINT32 flags;
  GUID sessionKey;
};

enum FWP_ACTION_TYPE : UINT32 { FWP_ACTION_BLOCK = 0x00001001, FWP_ACTION_PERMIT = 0x00001002 };

struct FWPM_ACTION0 {
  FWP_ACTION_TYPE type;
  GUID filterType;
};

// A filter as the engine hands it out: the fields the stand-in knows, the rest zero.
struct FWPM_FILTER0 {
  GUID filterKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  GUID* providerKey;
  FWP_BYTE_BLOB providerData;
  GUID layerKey;
  GUID subLayerKey;
  FWP_VALUE0 weight;
  UINT32 numFilterConditions;
  void* filterCondition;
  FWPM_ACTION0 action;
  UINT64 rawContext;
  GUID* reserved;
  UINT64 filterId;
  FWP_VALUE0 effectiveWeight;
};

struct FWPM_LAYER0 {
  GUID layerKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  UINT32 numFields;
  void* field;
  GUID defaultSubLayerKey;
  UINT16 layerId;
};

// The layers whose ids the stand-in's events carry.
constexpr UINT16 FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4 = 44;
constexpr UINT16 FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6 = 46;
constexpr UINT16 FWPS_LAYER_ALE_AUTH_CONNECT_V4 = 48;
constexpr UINT16 FWPS_LAYER_ALE_AUTH_CONNECT_V6 = 50;

using FWPM_NET_EVENT_CALLBACK0 = void (*)(void* context, const FWPM_NET_EVENT1* event);
using FWPM_FILTER_CHANGE_CALLBACK0 = void (*)(void* context, const FWPM_FILTER_CHANGE0* change);

extern "C" {

// serverName must be null (the local engine); authnService RPC_C_AUTHN_WINNT or
// RPC_C_AUTHN_DEFAULT; authIdentity null. ERROR_SUCCESS with *engineHandle set and, when a
// session record is given, its sessionKey drawn anew; ERROR_INVALID_PARAMETER otherwise
// (ERROR_NOT_SUPPORTED for a remote engine).
DWORD FwpmEngineOpen0(const char16_t* serverName, UINT32 authnService,
                      SEC_WINNT_AUTH_IDENTITY_W* authIdentity, const FWPM_SESSION0* session,
                      HANDLE* engineHandle);
// ERROR_INVALID_HANDLE for a handle that names no open session of this process.
DWORD FwpmEngineClose0(HANDLE engineHandle);
// Frees *p and sets it to null; null pointers are accepted.
void FwpmFreeMemory0(void** p);

// Keeps an engine option of the session (a FWP_UINT32 value; FWPM_ENGINE_COLLECT_NET_EVENTS 0
// or 1). ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER (unknown option, another type).
DWORD FwpmEngineSetOption0(HANDLE engineHandle, FWPM_ENGINE_OPTION option,
                           const FWP_VALUE0* newValue);

// Network events while the session collects them (FWPM_ENGINE_COLLECT_NET_EVENTS 1 at the
// time of the subscription or set later): drops of the packet filter and what the service was
// told to report. Events beyond a bounded queue are counted, not kept. The callback runs on a
// thread of this library; *eventsHandle ends it with FwpmNetEventUnsubscribe0.
DWORD FwpmNetEventSubscribe0(HANDLE engineHandle, const FWPM_NET_EVENT_SUBSCRIPTION0* subscription,
                             FWPM_NET_EVENT_CALLBACK0 callback, void* context,
                             HANDLE* eventsHandle);
// Once it returns no callback of the subscription runs (called from the subscription's own
// callback, it returns at once and the callback in progress is the last).
DWORD FwpmNetEventUnsubscribe0(HANDLE engineHandle, HANDLE eventsHandle);

// One record per filter added or deleted, as the flags ask.
DWORD FwpmFilterSubscribeChanges0(HANDLE engineHandle,
                                  const FWPM_FILTER_SUBSCRIPTION0* subscription,
                                  FWPM_FILTER_CHANGE_CALLBACK0 callback, void* context,
                                  HANDLE* changeHandle);
DWORD FwpmFilterUnsubscribeChanges0(HANDLE engineHandle, HANDLE changeHandle);

// The filter or layer; the record is one block for FwpmFreeMemory0. FWP_E_FILTER_NOT_FOUND,
// FWP_E_LAYER_NOT_FOUND, or the service's failure.
DWORD FwpmFilterGetById0(HANDLE engineHandle, UINT64 id, FWPM_FILTER0** filter);
DWORD FwpmFilterGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_FILTER0** filter);
DWORD FwpmLayerGetById0(HANDLE engineHandle, UINT16 id, FWPM_LAYER0** layer);

}  // extern "C"

constexpr DWORD FWP_E_FILTER_NOT_FOUND = 0x80320003;
constexpr DWORD FWP_E_LAYER_NOT_FOUND = 0x80320004;
constexpr DWORD FWP_E_NOT_FOUND = 0x80320008;
