// The library's table of what it has handed out: handles, detached objects and enumerations.
// Every export looks its argument up here, so that a null, closed or foreign pointer is answered
// with InvalidParameters instead of being followed, and a handle that one thread closes stays
// alive until the requests that other threads run on it have returned.
// Thread-safe.
#pragma once

#include <memory>

namespace keltra {

// What the library hands out; its destructor is what TolmZendra_CloseHandle and
// TolmZendra_DeleteObject (one function) run.
class ZendraOwned : public std::enable_shared_from_this<ZendraOwned> {
 public:
  virtual ~ZendraOwned() = default;
  // Runs when the caller gives the object back, before the table lets go of it: a handle stops
  // its subscriptions here, so that nothing calls back once the close has returned.
  virtual void Release() {}
};

// Enters the object; returns the pointer the caller gets.
void* AddLive(std::shared_ptr<ZendraOwned> object);
// The live object behind the pointer, or null for a pointer the library did not hand out, has
// taken back or that is of another kind.
std::shared_ptr<ZendraOwned> FindLive(const void* pointer);
template <typename T>
std::shared_ptr<T> FindLiveAs(const void* pointer) {
  return std::dynamic_pointer_cast<T>(FindLive(pointer));
}
// Takes the object out of the table; null when it was not there.
std::shared_ptr<ZendraOwned> TakeLive(const void* pointer);

}  // namespace keltra
