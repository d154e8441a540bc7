// ProgramSymbol: the object a program reaches under the name of one of the
// library's exported variables (gPID, gPrefsFile, gNLMDebugFile,
// gNLMDebugFlag, fDB).
//
// The shared library is linked with -Bsymbolic: every reference inside it
// to a name it exports binds to its own definition, so that a program that
// defines a function or a variable of the same name (GetElapsedMilliSeconds,
// nlm_yield, gPID...) changes nothing inside the library. Its own variables
// then hold its own state. A program that uses an exported variable,
// however, usually reaches a copy of it: an executable built without -fPIC
// (and a PIE on x86-64) gets a copy relocation, a variable of its own that
// the dynamic linker fills with the library's value at load time and binds
// every other reference to (an executable that defines the name itself is
// the same to the dynamic linker). What the host sets (gPrefsFile,
// gNLMDebugFile, gNLMDebugFlag) is read from that object, and what the
// library tells the host (gPID, fDB) is written there too.
//
// Concurrency: safe from any thread (dlsym serialises itself); the address
// found stays valid for the process's life.
#ifndef XANT_HOST_PROGRAMSYMBOL_H_
#define XANT_HOST_PROGRAMSYMBOL_H_

namespace host {

// The first object of that name in the main program's search order (the
// executable's copy or definition, else the library's own), or own when
// the name is found nowhere there (a program that linked the library's
// archive, or loaded it with RTLD_LOCAL). A symbol of that name that is no
// data object of size bytes (a function, an array, a variable of another
// type that the program defines for itself) is not the library's variable
// and is neither read nor written: own then too. A copy relocation always
// has the size of the library's object.
void* ProgramObject(const char* name, void* own, unsigned long size) noexcept;

template <typename T>
T& ProgramObjectOf(const char* name, T& own) noexcept {
  return *static_cast<T*>(ProgramObject(name, &own, sizeof own));
}

}  // namespace host

#endif  // XANT_HOST_PROGRAMSYMBOL_H_
