// When the program was built, as the compiler gives it ("Mmm dd yyyy" and "hh:mm:ss"), for the
// banners the services write to their logs.
//
// The stamp lives in one small unit of its own: a unit that expands the compiler's date is
// compiled again for every commit (the build date is the commit's), so the services' large units
// stay the same text from one commit to the next and are found in the compiler cache. For the
// same reason neither this header nor any other names the compiler's date macros.
#pragma once

namespace norv {

const char* BuildDate();
const char* BuildTime();

}  // namespace norv
