// Test support: the exports of one flavour of the events client library, loaded at run time so
// that one test process can call both Hollin_32 and Hollin_64. Not thread-safe to load; the loaded
// functions may be called from any thread.
#pragma once

#include <string>

#include "hollin/norv_event_api.h"

namespace events_test {

struct HollinApi {
  // Loads the library at the path; `ok` says whether every export was found.
  explicit HollinApi(const std::string& path);
  ~HollinApi();
  HollinApi(const HollinApi&) = delete;
  HollinApi& operator=(const HollinApi&) = delete;

  bool ok = false;
  void* module = nullptr;
  decltype(&NorvEvent_ErrorAsString) ErrorAsString = nullptr;
  decltype(&NorvEvent_Create) Create = nullptr;
  decltype(&NorvEvent_Free) Free = nullptr;
  decltype(&NorvEvent_SetProperty) SetProperty = nullptr;
  decltype(&NorvEvent_SetTimestamps) SetTimestamps = nullptr;
  decltype(&NorvEvent_SetExpiration) SetExpiration = nullptr;
  decltype(&NorvEvent_SetAction) SetAction = nullptr;
  decltype(&NorvEvent_CreateRecord) CreateRecord = nullptr;
  decltype(&NorvEventRecord_SetProperty) RecordSetProperty = nullptr;
  decltype(&NorvEvent_AddRecord) AddRecord = nullptr;
  decltype(&NorvEvent_FreeRecord) FreeRecord = nullptr;
  decltype(&NorvEvent_AddEvent) AddEvent = nullptr;
  decltype(&NorvEvent_AddEventAll) AddEventAll = nullptr;
  decltype(&NorvEvent_UpdateEvent) UpdateEvent = nullptr;
  decltype(&NorvEvent_LoadEvent) LoadEvent = nullptr;
  decltype(&NorvEvent_DeleteAllEvents) DeleteAllEvents = nullptr;
  decltype(&NorvEvent_OpenList) OpenList = nullptr;
  decltype(&NorvEvent_GetEvents) GetEvents = nullptr;
  decltype(&NorvEvent_CloseList) CloseList = nullptr;
  decltype(&NorvEvent_FreeString) FreeString = nullptr;
};

}  // namespace events_test
