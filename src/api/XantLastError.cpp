// The reason for the last failure in this thread.
#include "XantNLM.h"
#include "db/LastError.h"

extern "C" const char* XantLastError(void) noexcept { return LastErrorText(); }
