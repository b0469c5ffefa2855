// The library's exports over the credentials' file (store.h). Handles are heap records that the
// library keeps a list of, so that a stale or made-up handle is refused rather than used.
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "store.h"
#include "trellan/trellan.h"

// Holds only the id; no file is touched until provisioning is asked for.
struct trellan_operator {
  uint32_t operatorId;
};

struct trellan_credentials {
  std::string clientId;
  std::string password;
  // Runs before the strings release their memory, so both texts are zeroed first.
  ~trellan_credentials() {
    trellan::Wipe(clientId);
    trellan::Wipe(password);
  }
};

namespace {

std::mutex g_lock;  // guards the two sets
// One set per handle type, so an operator handle passed where a credentials handle is expected is
// not found.
std::set<const void*> g_operators;
std::set<const void*> g_credentials;

// Compares the address without reading through it, so a stale pointer can be asked about. The lock
// is released on return: the caller must not let another thread delete the handle before it is
// used.
bool Live(const std::set<const void*>& handles, const void* handle) {
  std::lock_guard guard(g_lock);
  return handle != nullptr && handles.count(handle) != 0;
}

// The two-call size query of the non-zero convention.
int CopyText(const std::string& text, char* buffer, size_t* size) {
  if (size == nullptr) return 0;
  // A UUID of 36 characters needs 37 bytes; with a buffer of 36 the call answers 0 and sets *size
  // to 37.
  const size_t needed = text.size() + 1;
  if (buffer == nullptr) {
    *size = needed;
    return 1;
  }
  if (*size < needed) {
    *size = needed;
    return 0;
  }
  std::memcpy(buffer, text.c_str(), needed);
  *size = needed;
  return 1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void TRELLAN_DelayLoadInitialize(void) {}

__attribute__((visibility("default"))) int trellan_get_cache_data(uint32_t operatorId,
                                                                  uint32_t index, char* buffer,
                                                                  size_t* size) {
  // No exception may cross the C boundary, so each one becomes an error result.
  try {
    // The index is checked before it selects one of the two items. Results: 2 for bad arguments, 1
    // for an item that is absent or unreadable, 3 for a buffer that is too small.
    if (size == nullptr || index > 1) return 2;
    trellan::Credentials credentials;
    // The file is read anew on each call, so a size query and the copy after it may see different
    // contents if a save comes between them.
    if (trellan::Load(operatorId, credentials) != trellan::Result::Ok || !credentials.cache[index])
      return 1;
    const std::string& item = *credentials.cache[index];
    const size_t needed = item.size() + 1;
    if (buffer == nullptr) {
      *size = needed;
      return 0;
    }
    if (*size < needed) {
      *size = needed;
      return 3;
    }
    std::memcpy(buffer, item.c_str(), needed);
    *size = needed;
    return 0;
  } catch (...) {
    return 1;
  }
}

__attribute__((visibility("default"))) trellan_operator* trellan_get_operator_handle(
    uint32_t operatorId) {
  try {
    if (operatorId == 0) return nullptr;
    auto* handle = new trellan_operator{operatorId};
    std::lock_guard guard(g_lock);
    g_operators.insert(handle);
    return handle;
  } catch (...) {
    return nullptr;
  }
}

__attribute__((visibility("default"))) void trellan_delete_operator_handle(
    trellan_operator* handle) {
  {
    std::lock_guard guard(g_lock);
    // Erasing under the lock decides who frees: a second delete of the same handle finds nothing
    // and returns.
    if (handle == nullptr || g_operators.erase(handle) == 0) return;
  }
  delete handle;
}

__attribute__((visibility("default"))) int trellan_client_credentials_provision(
    trellan_operator* handle, trellan_credentials** credentials) {
  try {
    if (credentials == nullptr) return 0;
    *credentials = nullptr;
    if (!Live(g_operators, handle)) return 0;
    trellan::Credentials stored;
    if (trellan::Provision(handle->operatorId, stored) != trellan::Result::Ok) return 0;
    // The handle gets its own copies, so later changes to the file do not reach it.
    auto* issued = new trellan_credentials{stored.clientId, stored.password};
    std::lock_guard guard(g_lock);
    g_credentials.insert(issued);
    *credentials = issued;
    return 1;
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) int trellan_client_credentials_get_uuid(
    trellan_credentials* credentials, char* buffer, size_t* size) {
  if (!Live(g_credentials, credentials)) return 0;
  return CopyText(credentials->clientId, buffer, size);
}

__attribute__((visibility("default"))) int trellan_client_credentials_get_password(
    trellan_credentials* credentials, char* buffer, size_t* size) {
  if (!Live(g_credentials, credentials)) return 0;
  return CopyText(credentials->password, buffer, size);
}

__attribute__((visibility("default"))) void trellan_client_credentials_delete_handle(
    trellan_credentials* credentials) {
  {
    std::lock_guard guard(g_lock);
    if (credentials == nullptr || g_credentials.erase(credentials) == 0) return;
  }
  // Outside the lock, since the handle is already off the list; the destructor wipes the texts.
  delete credentials;
}

}  // extern "C"
