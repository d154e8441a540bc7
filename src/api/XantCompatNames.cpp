// The bindings of 1.1's names kept for the programs linked against a 1.1
// library. 1.1 exported XantByteRangeLockWait, XantCancelWait,
// XantStatusName, XantLastError and XantVersion under the version node
// XANTNLM_1.0, and every program built against it asks the loader for
// name@XANTNLM_1.0. Since 1.2 they belong to the node of the version that
// added them, XANTNLM_1.1 (cmake/xantnlm.map), which is what programs link
// against now (the default, name@@XANTNLM_1.1); the aliases below answer the
// old requests with the same functions, so that no program built before
// stops loading. They are not declared in any header: nothing links to them
// by their own names, which the version script keeps local.
#include "XantNLM.h"

// GCC names the binding with an attribute, which holds under link-time
// optimisation; clang has no such attribute and takes the assembler's
// directive, written at file scope.
#if defined(__has_attribute)
#if __has_attribute(symver)
#define XANT_HAS_SYMVER_ATTRIBUTE 1
#endif
#endif
#ifdef XANT_HAS_SYMVER_ATTRIBUTE
#define XANT_COMPAT_1_0(name) __attribute__((symver(#name "@XANTNLM_1.0"), visibility("default")))
#else
#define XANT_COMPAT_1_0(name)                                          \
  __asm__(".symver xant_compat_1_0_" #name ", " #name "@XANTNLM_1.0"); \
  __attribute__((visibility("default")))
#endif

extern "C" {

XANT_COMPAT_1_0(XantByteRangeLockWait)
XantStatus xant_compat_1_0_XantByteRangeLockWait(NLMData* ref, XantLockType type, uint64_t offset,
                                                 uint64_t length,
                                                 int32_t timeoutMilliseconds) noexcept {
  return XantByteRangeLockWait(ref, type, offset, length, timeoutMilliseconds);
}

XANT_COMPAT_1_0(XantCancelWait)
XantStatus xant_compat_1_0_XantCancelWait(NLMData* ref) noexcept { return XantCancelWait(ref); }

XANT_COMPAT_1_0(XantStatusName)
const char* xant_compat_1_0_XantStatusName(XantStatus status) noexcept {
  return XantStatusName(status);
}

XANT_COMPAT_1_0(XantLastError)
const char* xant_compat_1_0_XantLastError(void) noexcept { return XantLastError(); }

XANT_COMPAT_1_0(XantVersion)
const char* xant_compat_1_0_XantVersion(void) noexcept { return XantVersion(); }

}  // extern "C"
