// Ravost's three dialogs on the window toolkit: the confirmation (template 101), the password
// request (102) and the refusal when a local uninstallation is disabled (104). Called on the
// program's main thread only.
#pragma once

#include <string>

#include "brenlow/customization_reader.h"

namespace ravost {

inline constexpr int kConfirmTemplate = 101;
inline constexpr int kAskPasswordTemplate = 102;
inline constexpr int kDisabledTemplate = 104;

// Makes the toolkit's application once, before the first dialog.
void EnsureApplication();
// Ends it (when it was made), before the program ends.
void EndApplication();
// Runs the dialog of the template modally: 1 (button 1), 2 (button 2, Escape, the close box).
int RunMessageDialog(TOLMCustomizationReaderHandle reader, int templateId);
// The password dialog: 1 with the accepted password (UTF-8) in `password`, or when none is
// needed; 2 when the user cancelled.
int RunAskPassword(TOLMCustomizationReaderHandle reader, std::string& password);

}  // namespace ravost
