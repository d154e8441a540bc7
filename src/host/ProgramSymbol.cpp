#include "host/ProgramSymbol.h"

#include <dlfcn.h>
#include <link.h>

namespace host {

// Looked up through the main program's handle rather than RTLD_DEFAULT: a
// library linked with -Bsymbolic (DT_SYMBOLIC) has itself first in the
// scope that RTLD_DEFAULT searches for its own calls, and would find its own
// objects before the executable's copies. The program's handle searches the
// executable first, then the libraries it was linked with, in load order,
// as the dynamic linker does for the executable's references.
void* ProgramObject(const char* name, void* own, unsigned long size) noexcept {
  static void* const program = dlopen(nullptr, RTLD_NOW);
  void* found = program != nullptr ? dlsym(program, name) : nullptr;
  if (found == nullptr || found == own) return own;
  // The symbol table entry behind the address: its kind and size. An entry
  // that cannot be read (a stripped symbol table) leaves the object found
  // as the host's view, as before this check.
  Dl_info info;
  void* entry = nullptr;
  if (dladdr1(found, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) return found;
  const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
  const unsigned kind = ELF64_ST_TYPE(symbol->st_info);  // the low four bits, 32-bit ELF alike
  const bool dataOfTheSize = (kind == STT_OBJECT || kind == STT_COMMON) && symbol->st_size == size;
  return dataOfTheSize ? found : own;
}

}  // namespace host
