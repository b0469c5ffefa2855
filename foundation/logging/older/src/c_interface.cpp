// The C interface over the older generation's loggers.
// clang-format off
// The generation's logger header comes first: the shared definition is compiled against it.
#include "norv/logging/older/logger_win.h"
#include "c_interface.inc"
// clang-format on
