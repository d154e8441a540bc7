#include "host/ModuleLoader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace host {
namespace {

// The folder of the shared object (or program) that holds this function,
// with its trailing '/', or "" when dladdr cannot say.
std::string FolderOfThisObject() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&FolderOfThisObject), &info) == 0 ||
      info.dli_fname == nullptr) {
    return std::string();
  }
  const char* slash = std::strrchr(info.dli_fname, '/');
  if (slash == nullptr) return std::string();
  return std::string(info.dli_fname, static_cast<size_t>(slash - info.dli_fname) + 1);
}

void* TryOpen(const std::string& path, char* error, size_t errorSize) {
  // dlerror's text is per thread; it is read right after the call that set it.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* message = dlerror();
    std::snprintf(error, errorSize, "%s", message != nullptr ? message : path.c_str());
  }
  return module;
}

}  // namespace

void* LoadModule(const char* fileName, const char* subfolder, const char* installedFolder,
                 char* error, size_t errorSize) noexcept {
  if (errorSize > 0) error[0] = '\0';
  try {
    std::string beside = FolderOfThisObject();
    if (!beside.empty()) {
      if (void* module = TryOpen(beside + fileName, error, errorSize)) return module;
      std::string below = beside + subfolder;
      if (!below.empty() && below.back() != '/') below += '/';
      if (void* module = TryOpen(below + fileName, error, errorSize)) return module;
    }
    std::string installed = installedFolder;
    if (!installed.empty() && installed.back() != '/') installed += '/';
    // A relative folder would be searched from the working directory: only
    // an absolute one is tried.
    if (installed.empty() || installed.front() != '/') return nullptr;
    return TryOpen(installed + fileName, error, errorSize);
  } catch (...) {
    std::snprintf(error, errorSize, "no memory to load %s", fileName);
    return nullptr;
  }
}

void* ModuleSymbol(void* module, const char* name) noexcept {
  return module != nullptr ? dlsym(module, name) : nullptr;
}

}  // namespace host
