// The reason for the last failure in this thread.
#include "XantNLM.h"

extern "C" const char* XantLastError(void) noexcept { return ""; }
