// GuardedFile: the files this process keeps open for the library itself
// (its database), which no open made for a caller may reach.
//
// A caller's open of the database file would be harmful twice over: with
// O_TRUNC it cuts the file that every user has mapped (they die of SIGBUS
// when they touch it), and the close of any descriptor of the file drops
// every POSIX record lock the process holds on it, its liveness byte
// included, so that other processes take it for dead and may be granted
// locks over its live ones. The open calls therefore compare what a path or
// a reference names with the guarded files before they open anything that
// could harm it (CheckedOpen.h).
//
// Concurrency: the table is a few slots of atomics, written only while the
// library opens or closes its database and read by every open from any
// thread. A file is known by its device and inode numbers; a slot is
// claimed by its inode word (0 names no file on Linux's file systems).
#ifndef XANT_HOST_GUARDEDFILE_H_
#define XANT_HOST_GUARDEDFILE_H_

#include <cstdint>

namespace host {

// Guards the file behind the descriptor until UnguardFile is called for it
// (once for each GuardFile: a process may open the same file twice). False
// when fstat fails or every slot is taken (more databases than any process
// opens at once).
bool GuardFile(int fd) noexcept;
// Ends one guard of the file behind the descriptor, before it is closed;
// the last guard of a file closes the descriptors parked for it.
void UnguardFile(int fd) noexcept;
// Whether the file of these numbers is guarded now.
bool IsGuardedFile(uint64_t device, uint64_t inode) noexcept;
// Keeps a descriptor of a guarded file open that an open for a caller
// reached (a path swapped for the file after its check): closing it would
// drop the process's record locks on the file. It is closed when the last
// guard of the file ends, with the library's own descriptor; one that finds
// every parking place taken stays open for the life of the process.
void ParkGuardedDescriptor(int fd, uint64_t device, uint64_t inode) noexcept;

}  // namespace host

#endif  // XANT_HOST_GUARDEDFILE_H_
