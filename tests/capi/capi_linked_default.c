/* The default bindings, for capi_linked_1_1.c to compare its old ones
 * with: this file asks for the names as a program built today does. */
#include "XantNLM.h"

XantStatus DefaultLockWait(NLMData *ref) {
  return XantByteRangeLockWait(ref, XantWriteLock, 0, 1, 0);
}
XantStatus DefaultCancelWait(NLMData *ref) { return XantCancelWait(ref); }
