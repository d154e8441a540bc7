// ModuleLoader: loads a part of the library that lives in a shared object of
// its own (the etcd back end, libxantnlm-etcd.so) and finds its entry points,
// so that a program that never asks for that part does not load it, nor the
// libraries it stands on.
//
// Where a module is looked for is fixed when the library is built, never
// taken from the environment or the preferences: a folder named there would
// let whoever sets it make a file server run code of their choosing. Three
// places, in this order:
//   1. the folder of the object that holds this code (libxantnlm.so itself,
//      found with dladdr), so that a build tree uses the module built beside
//      the library;
//   2. the caller's subfolder of that folder (LIBDIR/xantnlm/ as installed),
//      so that an installation moved elsewhere (cmake --install --prefix,
//      dpkg -x into a scratch root) uses its own module;
//   3. the installed folder given by the caller (the configured
//      LIBDIR/xantnlm), for a library reached some other way.
// Each is as trustworthy as the library itself: whoever can write there can
// replace libxantnlm.so too.
// A module is loaded RTLD_NOW | RTLD_LOCAL (every name resolved at once, none
// of its names seen by the program) and never unloaded: the etcd module runs
// threads of its own that must not find their code gone.
//
// Concurrency: both functions are safe to call from any thread (dlopen and
// dlsym serialise themselves); a handle stays valid for the process's life.
#ifndef XANT_HOST_MODULELOADER_H_
#define XANT_HOST_MODULELOADER_H_

#include <cstddef>

namespace host {

// The handle of the module fileName (a bare file name, no '/') from the
// first of the three places where it loads, or nullptr with the loader's
// message for the last place tried in error (cut to errorSize bytes).
[[nodiscard]] void* LoadModule(const char* fileName, const char* subfolder,
                               const char* installedFolder, char* error, size_t errorSize) noexcept;

// The address of the exported name in a loaded module, or nullptr.
[[nodiscard]] void* ModuleSymbol(void* module, const char* name) noexcept;

}  // namespace host

#endif  // XANT_HOST_MODULELOADER_H_
