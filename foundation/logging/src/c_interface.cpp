// The C interface over the current generation's loggers.
// clang-format off
// The generation's logger header comes first: the shared definition is compiled against it.
#include "norv/logging/logger.h"
#include "c_interface.inc"
// clang-format on
