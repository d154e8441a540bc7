// GroupName: the group of the system that a name stands for, as the
// database file's group (DB_Group) is given in the preferences.
//
// Concurrency: safe from any thread (getgrnam_r with a buffer of the
// caller's stack or heap, no static state).
#ifndef XANT_HOST_GROUPNAME_H_
#define XANT_HOST_GROUPNAME_H_

#include <cstdint>

namespace host {

// The group ID of the group named name in the group database (/etc/group,
// or whatever NSS consults). 0 with the ID in *outGroupID; ENOENT when no
// group has the name; another errno value when the lookup itself failed.
int LookUpGroup(const char* name, uint32_t* outGroupID) noexcept;

}  // namespace host

#endif  // XANT_HOST_GROUPNAME_H_
