// The software updater's status structures, exactly as the updater lays them out in the memory it
// passes to the status handler: little-endian, packed on 2-byte boundaries, so the 64-bit members
// are not 8-byte aligned. The handler never dereferences a pointer of these types (the updater's
// address may not be 2-byte aligned); it copies the bytes out with the readers of
// trabo/status_record.h, which take the offsets from these declarations.
// Plain data; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/guid.h"

namespace STDeployment::DeploymentStatusHandler {

#pragma pack(push, 2)

struct PatchStatus {
  GUID DeploymentId;
  int64_t MachineId;
  int64_t PatchId;
  uint32_t State;  // a PatchStateTarget value
  uint8_t Failure;
  uint8_t Terminal;
  int64_t Timestamp;
};

struct PatchStatusReturnCode {
  PatchStatus Status;
  int32_t ReturnCode;
};

struct MachineStatus {
  GUID DeploymentId;
  int64_t MachineId;
  uint32_t State;  // a MachineStateTarget value
  uint8_t Failure;
  uint8_t Terminal;
  int64_t Timestamp;
};

struct MachineStatusReturnCode {
  MachineStatus Status;
  int32_t ReturnCode;
};

#pragma pack(pop)

static_assert(sizeof(GUID) == 16);
static_assert(sizeof(PatchStatus) == 46);
static_assert(offsetof(PatchStatus, MachineId) == 16);
static_assert(offsetof(PatchStatus, PatchId) == 24);
static_assert(offsetof(PatchStatus, State) == 32);
static_assert(offsetof(PatchStatus, Failure) == 36);
static_assert(offsetof(PatchStatus, Terminal) == 37);
static_assert(offsetof(PatchStatus, Timestamp) == 38);
static_assert(sizeof(PatchStatusReturnCode) == 50);
static_assert(offsetof(PatchStatusReturnCode, ReturnCode) == 46);
static_assert(sizeof(MachineStatus) == 38);
static_assert(offsetof(MachineStatus, MachineId) == 16);
static_assert(offsetof(MachineStatus, State) == 24);
static_assert(offsetof(MachineStatus, Failure) == 28);
static_assert(offsetof(MachineStatus, Terminal) == 29);
static_assert(offsetof(MachineStatus, Timestamp) == 30);
static_assert(sizeof(MachineStatusReturnCode) == 42);
static_assert(offsetof(MachineStatusReturnCode, ReturnCode) == 38);

}  // namespace STDeployment::DeploymentStatusHandler
