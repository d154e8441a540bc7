#include "host/ProgramSymbol.h"

#include <dlfcn.h>

namespace host {

// Looked up through the main program's handle rather than RTLD_DEFAULT: a
// library linked with -Bsymbolic (DT_SYMBOLIC) has itself first in the
// scope that RTLD_DEFAULT searches for its own calls, and would find its own
// objects before the executable's copies. The program's handle searches the
// executable first, then the libraries it was linked with, in load order,
// as the dynamic linker does for the executable's references.
void* ProgramObject(const char* name, void* own) noexcept {
  static void* const program = dlopen(nullptr, RTLD_NOW);
  void* found = program != nullptr ? dlsym(program, name) : nullptr;
  return found != nullptr ? found : own;
}

}  // namespace host
