/*
 * Maps the address of a handed-out object to the shared pointer that owns it, under one mutex.
 * AddLive enters an object, FindLive lends out a further owner, and TakeLive removes the entry and
 * passes its ownership on. The pointer serves as a key and is not followed, so an unknown one
 * gives null.
 */
#include "live_objects.h"

#include <mutex>
#include <unordered_map>

namespace keltra {
namespace {

struct LiveTable {
  std::mutex mutex;  // guards objects
  std::unordered_map<const void*, std::shared_ptr<ZendraOwned>> objects;
};

LiveTable& Table() {
  // Never destroyed: a process may still call an export while static objects are torn down.
  static auto* table = new LiveTable;
  return *table;
}

}  // namespace

void* AddLive(std::shared_ptr<ZendraOwned> object) {
  void* pointer = object.get();
  LiveTable& table = Table();
  std::lock_guard lock(table.mutex);
  table.objects[pointer] = std::move(object);
  return pointer;
}

std::shared_ptr<ZendraOwned> FindLive(const void* pointer) {
  if (pointer == nullptr) return nullptr;
  LiveTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.objects.find(pointer);
  return it == table.objects.end() ? nullptr : it->second;
}

std::shared_ptr<ZendraOwned> TakeLive(const void* pointer) {
  if (pointer == nullptr) return nullptr;
  std::shared_ptr<ZendraOwned> taken;
  LiveTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.objects.find(pointer);
  if (it == table.objects.end()) return nullptr;
  // Moved out before the erase, so that the object's destructor does not run under the mutex.
  taken = std::move(it->second);
  table.objects.erase(it);
  return taken;
}

}  // namespace keltra
