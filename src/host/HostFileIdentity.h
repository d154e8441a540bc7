// HostFileIdentity: what the library may learn of a HostFileRef beyond the
// exported operations: the device and inode numbers of the file it names,
// from which its node ID was mixed. The path open compares them with those
// of the descriptor it opened, so that a path renamed over between the
// making of the reference and the open is never recorded under the old
// file's identity.
#ifndef XANT_HOST_HOSTFILEIDENTITY_H_
#define XANT_HOST_HOSTFILEIDENTITY_H_

#include <cstdint>

#include "XantHost.h"

namespace host {

// False when ref is not a reference made by HostMakeFileRefFromPath.
bool RefIdentity(const HostFileRef* ref, uint64_t* outDevice, uint64_t* outInode) noexcept;

}  // namespace host

#endif  // XANT_HOST_HOSTFILEIDENTITY_H_
