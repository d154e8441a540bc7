/* A program as the 1.1 library's users built it: that library exported
 * XantByteRangeLockWait, XantCancelWait, XantStatusName, XantLastError and
 * XantVersion under XANTNLM_1.0, so such a program asks the loader for
 * name@XANTNLM_1.0. The .symver lines make this build ask the same. It must
 * load against this library (no "version XANTNLM_1.0 not found for
 * symbol"), and each old binding must reach the same function as the
 * default one. */
#include <stdio.h>
#include <string.h>

#include "XantNLM.h"

/* capi_linked_default.c: the same calls through the default bindings. */
XantStatus DefaultLockWait(NLMData *ref);
XantStatus DefaultCancelWait(NLMData *ref);

__asm__(".symver XantByteRangeLockWait, XantByteRangeLockWait@XANTNLM_1.0");
__asm__(".symver XantCancelWait, XantCancelWait@XANTNLM_1.0");
__asm__(".symver XantStatusName, XantStatusName@XANTNLM_1.0");
__asm__(".symver XantLastError, XantLastError@XANTNLM_1.0");
__asm__(".symver XantVersion, XantVersion@XANTNLM_1.0");

int main(void) {
  int failures = 0;
  if (strcmp(XantVersion(), XANT_VERSION_STRING) != 0) {
    fprintf(stderr, "XantVersion@XANTNLM_1.0 gives %s\n", XantVersion());
    failures++;
  }
  if (strcmp(XantStatusName(XantLockConflict), "XantLockConflict") != 0) {
    fprintf(stderr, "XantStatusName@XANTNLM_1.0 gives %s\n", XantStatusName(XantLockConflict));
    failures++;
  }
  if (XantLastError() == NULL) {
    fprintf(stderr, "XantLastError@XANTNLM_1.0 gives NULL\n");
    failures++;
  }
  /* Before XantInit, without a reference: the old bindings answer as the
   * default ones do (the same function behind both). */
  XantStatus wait = XantByteRangeLockWait(NULL, XantWriteLock, 0, 1, 0);
  XantStatus cancel = XantCancelWait(NULL);
  if (wait != DefaultLockWait(NULL) || cancel != DefaultCancelWait(NULL) || wait == XantNoErr) {
    fprintf(stderr, "XantByteRangeLockWait, XantCancelWait@XANTNLM_1.0 give %s, %s\n",
            XantStatusName(wait), XantStatusName(cancel));
    failures++;
  }
  if (failures == 0) puts("the bindings of 1.1 programs load and answer");
  return failures == 0 ? 0 : 1;
}
