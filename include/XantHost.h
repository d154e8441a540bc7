/*
 * XantHost.h: the host file manager.
 *
 * A small file manager that names files by reference and opens named forks
 * of them, the way the lock manager's by-reference opens expect.
 *
 *  - A HostFileRef names one file: the one at the path when it was made. It
 *    keeps naming that file; an open through a reference whose file has been
 *    removed or replaced fails instead of opening whatever now has the path.
 *  - The node ID is a 32-bit number mixed from the file's device and inode
 *    numbers: the same for every path and reference of one file.
 *  - The data fork is the file itself. The resource fork is a byte stream of
 *    its own kept in a sidecar file, dir/.rsrc/name, which an open for writing
 *    creates and a read-only open of a missing one reads as empty.
 *  - Fork permission codes of HostOpenForkByRef: 0 and 1 read-only,
 *    5 write-only, 3 and 4 read-write. The host layer takes no locks.
 *  - Fork reference numbers are process-local, from 1 up, reused after close.
 *    The table is safe for threads.
 *
 * Every call returns 0 on success, otherwise an errno value.
 */
#ifndef XANT_HOST_H_
#define XANT_HOST_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef XANT_EXPORT
#define XANT_EXPORT __attribute__((visibility("default")))
#endif

/* No exception ever leaves the library. */
#ifndef XANT_NOEXCEPT
#ifdef __cplusplus
#define XANT_NOEXCEPT noexcept
#else
#define XANT_NOEXCEPT
#endif
#endif

/* An opaque reference to a file, 80 bytes. */
typedef struct HostFileRef {
  uint8_t opaque[80];
} HostFileRef;

/* A fork name: a count of 16-bit units and the units. */
typedef struct HostForkName {
  uint16_t length;
  uint16_t unicode[255];
} HostForkName;

XANT_EXPORT int32_t HostMakeFileRefFromPath(const char *path, HostFileRef *outRef) XANT_NOEXCEPT;
XANT_EXPORT int32_t HostGetNodeInfo(const HostFileRef *ref, uint32_t *outNodeID) XANT_NOEXCEPT;
XANT_EXPORT int32_t HostGetDataForkName(HostForkName *outName) XANT_NOEXCEPT;
XANT_EXPORT int32_t HostGetResourceForkName(HostForkName *outName) XANT_NOEXCEPT;
XANT_EXPORT int32_t HostOpenForkByRef(const HostFileRef *ref, uint16_t nameLength,
                                      const uint16_t *name, int8_t permission,
                                      int16_t *outForkRefNum) XANT_NOEXCEPT;
XANT_EXPORT int32_t HostCloseFork(int16_t forkRefNum) XANT_NOEXCEPT;
/* The descriptor behind an open fork, or -1 when the number is not open. */
XANT_EXPORT int HostGetForkDescriptor(int16_t forkRefNum) XANT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(HostFileRef) == 80, "HostFileRef is 80 bytes");
#else
_Static_assert(sizeof(HostFileRef) == 80, "HostFileRef is 80 bytes");
#endif

#endif /* XANT_HOST_H_ */
