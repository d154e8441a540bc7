#include "db/LastError.h"

#include <cstdarg>
#include <cstdio>

namespace {

// A plain array, so the thread's first use runs no constructor and its exit
// no destructor (the library may be unloaded while threads live on). The
// default TLS model, since a host may load the library with dlopen.
thread_local char tLastError[kLastErrorSize];

}  // namespace

void SetLastError(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  std::vsnprintf(tLastError, sizeof tLastError, format, args);
  va_end(args);
}

void ClearLastError() noexcept { tLastError[0] = '\0'; }

const char* LastErrorText() noexcept { return tLastError; }
