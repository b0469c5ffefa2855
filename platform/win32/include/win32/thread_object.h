// A thread's own object of a shared library, found at every use without a call into the run-time
// linker. Thread-safe (each thread has its own).
#pragma once

namespace win32 {

// An ordinary thread_local of a shared library is found through __tls_get_addr at each use: a
// call into the run-time linker whose code and tables are out of the caches again after every
// switch from another process, so that with many processes taking turns at exchanging messages
// the look-ups of a message cost more than its own work. Here only a pointer to the object sits
// in the block of thread storage laid out at the program's start (the initial-exec model), 8
// bytes, so that a program that loads the library later still finds room for it; the object
// itself stays an ordinary thread_local, made at the thread's first use and destroyed at its
// exit. `T` is the object's own type: each type has one object per thread.
template <typename T>
class ThreadObject {
 public:
  static T& Get() {
    T* object = fast_;
    if (__builtin_expect(object == nullptr, 0)) object = Make();
    return *object;
  }

 private:
  __attribute__((noinline)) static T* Make() {
    thread_local T object;
    fast_ = &object;
    return &object;
  }

  static inline thread_local T* fast_ __attribute__((tls_model("initial-exec"))) = nullptr;
};

}  // namespace win32
