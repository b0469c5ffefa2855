// Opens a file with the shell as the user's desktop would (default verb, no parameters, shown).
// Kept apart from the dialogs: the shell's window types would clash with the toolkit's.
#pragma once

#include <string>

bool OpenWithShell(const std::u16string& path);
