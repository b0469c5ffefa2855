// Built into every program and test program of a g++ sanitizer build. There the undefined-
// behaviour sanitizer's runtime is a library apart from the address sanitizer's, and its own call
// that applies UBSAN_OPTIONS' log_path reaches the address sanitizer's copy of the function
// instead (the first definition of the name wins), so its reports would go to standard error
// whatever the option says. At start-up this applies the option to the runtime's own copy, so that
// its reports land beside the address sanitizer's (the test main collects them from there).
//
// It also names the leaks of system libraries that are no fault of the program: fontconfig keeps
// its configuration and font caches, allocated at the first text a Qt program lays out, until the
// process ends; and the C library keeps the last failed dlopen's error of each thread until that
// thread ends. The leak check at exit stops scanning an ending thread before the library frees
// that record, so a thread that failed a dlopen and ends while the process exits had its record
// reported as a leak (about 1 in 60 exits of a small program built to show it). Qt's per-thread
// data of a QThread is the same case: the thread's own reference to it is dropped by its
// thread-local destructor, after the QThread's wait has returned, so a test that ends at once after
// its last thread had that data reported (seen once in some 17,000 test processes). A QThread
// object that is really leaked is still reported, as the object that was allocated; only what its
// constructor allocated goes unreported beside it. It also sets one option of the address
// sanitizer's own (below).
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

__attribute__((constructor)) void ApplyUbsanLogPath() {
  const char* options = std::getenv("UBSAN_OPTIONS");
  if (options == nullptr) return;
  // The last log_path wins, as it does for the runtime's own options.
  const char* found = nullptr;
  for (const char* at = std::strstr(options, "log_path="); at != nullptr;
       at = std::strstr(at + 1, "log_path="))
    if (at == options || at[-1] == ':' || at[-1] == ' ') found = at + std::strlen("log_path=");
  if (found == nullptr) return;
  const std::string path(found, std::strcspn(found, ": "));
  if (path.empty()) return;
  void* runtime = ::dlopen("libubsan.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (runtime == nullptr) return;
  using SetReportPath = void (*)(const char*);
  if (auto set = reinterpret_cast<SetReportPath>(::dlsym(runtime, "__sanitizer_set_report_path")))
    set(path.c_str());
  ::dlclose(runtime);
}

}  // namespace

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:_dlerror_run\nleak:QThread::QThread\n";
}

// A leak that the suppressions above took is no report: without this the leak checker still
// writes the suppressions it used to the report file, which the tests take for a report.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

// The runtime of this compiler takes a dynamic TLS block (a loaded library's thread-local data,
// as the messaging library keeps per thread) that happens to start at a certain offset in its
// page for one of the old glibc layout and reads the words before it as the block's bounds. The
// leak check at exit then scans a range that is not there, and its tracer dies ("Tracer caught
// signal 11") after tests that passed. Without the interception such a block is found the way
// every other heap block is, through the thread's pointers to it.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
