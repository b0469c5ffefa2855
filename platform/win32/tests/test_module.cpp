// A tiny library for the module-loading tests: two exports, one of them giving the address of
// code inside the library.
extern "C" __attribute__((visibility("default"))) int TestModuleAnswer() { return 42; }

static int InternalFunction() { return 7; }

extern "C" __attribute__((visibility("default"))) void* TestModuleInternalAddress() {
  return reinterpret_cast<void*>(&InternalFunction);
}
