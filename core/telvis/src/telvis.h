// The client information tool: prints what the installation knows about itself (registry facts,
// update state, and per account the client-authentication and settings-store state) to standard
// output as UTF-8 lines. It changes nothing. Not thread-safe; run once from the program's main.
#pragma once

namespace telvis {

// Prints the whole report; reports what it cannot read in the report itself.
void Run();

}  // namespace telvis
