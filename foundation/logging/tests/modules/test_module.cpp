// A shared library with the logging library built in, as every plug-in has it: it opens its own
// process-wide logger for its component and writes through it.
#include "norv/logging/log.h"
#include "norv/logging/log_message.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void* TestModule_Open() {
  NorvTolmLog_OpenW(u"Modules", TEST_MODULE_COMPONENT, 4, 0);
  return NorvTolmLog_GetLogger();
}

EXPORT void TestModule_Write(const char16_t* text) {
  NORV_LOG_INFO << TEST_MODULE_COMPONENT << u" says " << text;
}

EXPORT void TestModule_Close() { NorvTolmLog_Close(); }
