// The program entry of Garrow: the log set-up, the command mode (start, stop or restart one plug-in
// of a running host) and the choice of the host mode. Called on the main thread only.
#pragma once

#include <cstdint>

#include "cmd_line_parser.h"

namespace garrow {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 0;
constexpr int kVersionBuild = 0;
constexpr int kVersionRevision = 0;

// Opens the process's log as "Hoster" (family 100) or "Hoster_<family>" and writes the banners.
void InitializeHosterLogging(int32_t familyId, const char16_t* commandLine);
// Performs the start, restart or stop command; 0 when it succeeded, else 1.
int ExecuteHosterAPICommand(int32_t familyId, CmdLineParser& parser);
// The whole program: lpCmdLine is the command line without the program path.
int wWinMain(void* instance, void* previousInstance, const char16_t* commandLine, int showCommand);

}  // namespace garrow
