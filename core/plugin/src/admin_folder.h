// Whether a folder is one that only administrators may change. The plug-in runs as SYSTEM and
// writes or runs files in such folders only, so that no other account can have put a link or a
// file of its own in the way.
#pragma once

#include <string>

namespace corlith {

// Root's, writable by no other account (nor a group other than root's), and every folder on its
// way trusted as a data folder's are (norv/data_folder.h); false when it cannot be opened or is
// not a folder.
bool AdministratorOnlyFolder(const std::u16string& path);

}  // namespace corlith
