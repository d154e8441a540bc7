// HostPathIdentity: the device and inode numbers of what a path names right
// now, for the library's own path open. That open needs the identity of the
// file (its node ID, and the numbers its descriptor must show once opened)
// but never the resolved path a HostFileRef keeps, so it asks for the
// numbers alone: one stat(2) of the caller's path, with no realpath walk and
// no second stat to check the reference again.
//
// The path is looked up exactly as the open that follows looks it up (the
// same string, the same working directory, symbolic links followed), so the
// numbers name the file that open reaches unless the path changes in
// between; the caller compares them with the descriptor's to refuse that.
//
// Concurrency: safe from any thread.
#ifndef XANT_HOST_HOSTPATHIDENTITY_H_
#define XANT_HOST_HOSTPATHIDENTITY_H_

#include <cstdint>

namespace host {

// The device and inode numbers of the regular file at path (symbolic links
// followed); 0, EINVAL for null arguments, the errno of stat, EISDIR for a
// folder, or ENXIO for anything else that is not a regular file (a FIFO, a
// socket, a device): the library locks files, and opening some of those
// others can wait indefinitely.
[[nodiscard]] int32_t PathIdentity(const char* path, uint64_t* outDevice,
                                   uint64_t* outInode) noexcept;

}  // namespace host

#endif  // XANT_HOST_HOSTPATHIDENTITY_H_
