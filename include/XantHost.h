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
 * Every call returns 0 on success, otherwise an errno value. Every call may
 * be made from any thread, and none needs XantInit.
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

/* Makes a reference to the file that path names now (realpath: symbolic
 * links followed, relative to the working folder), of any kind of file.
 * outRef is cleared on failure.
 *   0
 *   EINVAL        path or outRef NULL
 *   errno value   of realpath(3) or stat(2): ENOENT, EACCES, ELOOP,
 *                 ENAMETOOLONG, ...
 *   ENOMEM        no memory for the reference's path */
XANT_EXPORT int32_t HostMakeFileRefFromPath(const char *path, HostFileRef *outRef) XANT_NOEXCEPT;
/* The node ID of the referenced file, once its path is checked to name it
 * still; *outNodeID is 0 on failure.
 *   0
 *   EINVAL        outNodeID NULL, or ref not made by HostMakeFileRefFromPath
 *   ESTALE        the path names another file now
 *   errno value   of stat(2): ENOENT when the file is gone, ... */
XANT_EXPORT int32_t HostGetNodeInfo(const HostFileRef *ref, uint32_t *outNodeID) XANT_NOEXCEPT;
/* The names to pass HostOpenForkByRef: "data" and "rsrc", 4 units each.
 * 0, or EINVAL when outName is NULL. */
XANT_EXPORT int32_t HostGetDataForkName(HostForkName *outName) XANT_NOEXCEPT;
XANT_EXPORT int32_t HostGetResourceForkName(HostForkName *outName) XANT_NOEXCEPT;
/* Opens the named fork of the referenced file, once its path is checked to
 * name it still, and gives its number in *outForkRefNum (0 on failure).
 *   nameLength, name  a fork name from the two calls above
 *   permission        0 and 1 read-only, 5 write-only, 3 and 4 read-write
 * The descriptor is close-on-exec. A write open of the resource fork
 * creates dir/.rsrc and the sidecar; a read-only open of a missing one
 * reads as empty.
 *   0
 *   EINVAL        a NULL argument, an unknown name or permission code, ref
 *                 not made by HostMakeFileRefFromPath, or a sidecar that is
 *                 not a regular file
 *   ESTALE        the path names another file now
 *   EISDIR        the file is a folder
 *   EMFILE        every fork number is in use
 *   EPERM         the fork is the lock manager's own database file (or a
 *                 link to it), which is never opened for a caller
 *   errno value   of stat(2) or open(2): ENOENT, EACCES, ... */
XANT_EXPORT int32_t HostOpenForkByRef(const HostFileRef *ref, uint16_t nameLength,
                                      const uint16_t *name, int8_t permission,
                                      int16_t *outForkRefNum) XANT_NOEXCEPT;
/* Closes an open fork; its number is free again whatever close(2) said.
 *   0
 *   EBADF         the number is not an open fork
 *   errno value   of close(2), EIO for one */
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
