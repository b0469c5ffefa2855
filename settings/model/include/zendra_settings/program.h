// Which program a build of the setting groups serves. The groups are compiled once per program
// from the same sources; the build sets ZENDRA_SETTINGS_PROGRAM to one of the values below, and
// the few differences between the programs' key lists follow from it.
#pragma once

#define ZENDRA_SETTINGS_TAVREL 1   // the on-demand scanner
#define ZENDRA_SETTINGS_CORVASH 2  // the shell extension
#define ZENDRA_SETTINGS_GORVATH 3  // the application-and-file-control program

#ifndef ZENDRA_SETTINGS_PROGRAM
#error "ZENDRA_SETTINGS_PROGRAM names the program the setting groups are built for"
#endif

// The firewall profile list and the profile switches of the firewall group.
#define ZENDRA_SETTINGS_HAS_FIREWALL_PROFILES (ZENDRA_SETTINGS_PROGRAM == ZENDRA_SETTINGS_TAVREL)
// The three sensor members of the internal group.
#define ZENDRA_SETTINGS_HAS_SENSOR (ZENDRA_SETTINGS_PROGRAM != ZENDRA_SETTINGS_GORVATH)
// The product root VarnSettings and the groups only it holds.
#define ZENDRA_SETTINGS_HAS_PRODUCT_ROOT (ZENDRA_SETTINGS_PROGRAM != ZENDRA_SETTINGS_CORVASH)
// The scanner's per-user root VarnUserSettings.
#define ZENDRA_SETTINGS_HAS_USER_ROOT (ZENDRA_SETTINGS_PROGRAM == ZENDRA_SETTINGS_TAVREL)

namespace Settings {

// The program of this build, as its name.
constexpr const char* kProgramName = ZENDRA_SETTINGS_PROGRAM == ZENDRA_SETTINGS_TAVREL ? "Tavrel"
                                     : ZENDRA_SETTINGS_PROGRAM == ZENDRA_SETTINGS_CORVASH
                                         ? "Corvash"
                                         : "Gorvath";

}  // namespace Settings
