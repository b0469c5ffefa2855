// The start-up header of a module that logs through the stream front end: one line describing
// the module file (path, version, size, times) and one describing the process (program, ids).
// No function throws: failures become the error line of the function. Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace norv::logging::startup_header {

// The module that contains this code (for a static library: the module it is linked into);
// the process's main program when that module cannot be found.
std::u16string getModulePath();
// The module's file version "a.b.c.d"; empty when the file has no version resource or cannot be
// read.
std::string getModuleVersion();
// "Module  file: <path>, Version: <version or <no version>>, File size: <n>, Created: <time>,
// Modified: <time>".
std::string getModuleFileInfo(const std::string& version);
// "Process file: <path>, Process Id: 0x<id>, Parent Process Id: 0x<id>".
std::string getStartProcessInfo();
// The module line, then the process line.
std::vector<std::string> getHeader();

}  // namespace norv::logging::startup_header

namespace norv::logging {

// What a module's start-up code does once: opens the process-wide logger (level 4, flags 0) and
// prints every header line as "* <line>" at level 4.
void openModuleLog(const char16_t* product, const char16_t* component);

}  // namespace norv::logging
