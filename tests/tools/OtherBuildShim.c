/* Preloaded into xantctl by XantctlTest: answers the private entry point's
 * stamp as a library of another build would, so that the tool's refusal can
 * be seen without building a second library. */
#include <stdint.h>

__attribute__((visibility("default"))) uint32_t xant_private_abi(void) { return 0x0badbu; }
