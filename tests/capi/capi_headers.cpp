// Both public headers in one C++17 translation unit: they must compile
// cleanly as C++ (XantHost.h on its own, then both together) and agree.
#include "XantHost.h"
#include "XantHost.h"  // the include guard holds
#include "XantNLM.h"

static_assert(sizeof(HostFileRef) == 80, "HostFileRef keeps its size in C++");
static_assert(sizeof(XantStatus) == 4 && static_cast<XantStatus>(-1) < 0,
              "XantStatus is a signed 32-bit code");
static_assert(noexcept(XantInit()), "the exported calls throw nothing");
static_assert(noexcept(HostCloseFork(0)), "the host calls throw nothing");
