/*
 * Reports the date and time when this source was compiled.
 */
#include "norv/build_stamp.h"

namespace norv {

const char* BuildDate() { return __DATE__; }
const char* BuildTime() { return __TIME__; }

}  // namespace norv
