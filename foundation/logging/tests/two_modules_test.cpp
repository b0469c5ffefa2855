// Two shared libraries in one process, each with the logging library built in, keep two
// process-wide loggers beside the program's own, each writing its own component's file.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "log_test_support.h"
#include "norv/logging/log.h"

namespace logging_test {
namespace {

struct Module {
  void* handle = nullptr;
  void* (*open)() = nullptr;
  void (*write)(const char16_t*) = nullptr;
  void (*close)() = nullptr;

  explicit Module(const char* path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    open = reinterpret_cast<void* (*)()>(dlsym(handle, "TestModule_Open"));
    write = reinterpret_cast<void (*)(const char16_t*)>(dlsym(handle, "TestModule_Write"));
    close = reinterpret_cast<void (*)()>(dlsym(handle, "TestModule_Close"));
  }
  ~Module() {
    if (handle != nullptr) dlclose(handle);
  }
};

class TwoModulesTest : public LogTest {};

// Loads both modules and leaves the second one's logger open: its banner comes at exit.
TOLM_TEST_CHILD(TwoModulesHost) {
  NorvTolmLog_OpenW(u"Modules", u"Host", 4, 0);
  Module a(TEST_MODULE_A_PATH);
  Module b(TEST_MODULE_B_PATH);
  if (!a.open || !a.write || !a.close || !b.open || !b.write || !b.close) return 10;
  void* loggerA = a.open();
  void* loggerB = b.open();
  if (loggerA == loggerB) return 11;
  if (loggerA == static_cast<void*>(NorvTolmLog_GetLogger())) return 12;
  a.write(u"hello");
  b.write(u"hi");
  NorvTolmLog_PrintW(4, u"host line");
  a.close();
  NorvTolmLog_Close();
  return 0;
}

TEST_F(TwoModulesTest, EachModuleKeepsItsOwnLoggerAndFile) {
  ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("TwoModulesHost")), 0);
  auto a = ReadMessages(LogPath(u"Modules", u"ModuleA"));
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1], u"TestModule_Write: ModuleA says hello");
  EXPECT_EQ(a[2], u"***  LOGGING ENDED  ***");
  auto b = ReadMessages(LogPath(u"Modules", u"ModuleB"));
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1], u"TestModule_Write: ModuleB says hi");
  EXPECT_EQ(b[2], u"***  LOG AUTO-CLOSED ***");
  auto host = ReadMessages(LogPath(u"Modules", u"Host"));
  ASSERT_EQ(host.size(), 3u);
  EXPECT_EQ(host[1], u"host line");
}

}  // namespace
}  // namespace logging_test
