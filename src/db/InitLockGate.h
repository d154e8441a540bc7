// InitLockGate: the init lock of the database whose mapping holds a mutex,
// as the repair of a dead holder's mutex (DBMutex::ForceRelease) needs it.
//
// A mutex of the file knows nothing but its own address. Every database
// object registers its mapping with the gate of its init lock when it maps
// the file, and takes it back before it unmaps; the repair of a mutex asks
// for the gate of the mapping that the mutex lies in. So the repair always
// takes the init lock of the very file it repairs, through the descriptor
// of the object that mapped it, whichever other databases the process has
// open (a tool's reader beside the library's own, two start-ups), and a
// mutex that lies in no registered mapping (process memory) is repaired
// without an init lock: there is no file to serialise on.
//
// Concurrency: the registry is shared by the threads of the process, under
// a mutex of its own. The repair runs with that mutex held, so a mapping
// cannot go away while its gate is in use (a database is unmapped only by
// its owner, never while one of its mutexes is being repaired); a
// registration meanwhile waits at most the init lock's bound. The repairs
// themselves are one at a time per process (DBMutex.cpp).
#ifndef XANT_DB_INITLOCKGATE_H_
#define XANT_DB_INITLOCKGATE_H_

#include <cstdint>

#include "db/MutexBackoff.h"

class InitLockGate {
 public:
  // Waits for the init lock with the database's bound: false when it could
  // not be had. Nests within the process.
  [[nodiscard]] virtual bool TakeInitLock() noexcept = 0;
  // Gives back one level taken by TakeInitLock.
  virtual void GiveInitLock() noexcept = 0;

 protected:
  InitLockGate() = default;
  ~InitLockGate() = default;
  InitLockGate(const InitLockGate&) = default;
  InitLockGate& operator=(const InitLockGate&) = default;
};

namespace initlock {

// Names gate as the init lock of the mapping [begin, end). False when the
// registry is full (the repairs in that mapping then run without the init
// lock, as for process memory).
bool RegisterMapping(const void* begin, const void* end, InitLockGate* gate) noexcept;
// Forgets every mapping registered with gate.
void ForgetMappings(const InitLockGate* gate) noexcept;

// The gate of the mapping that holds address; none when no registered
// mapping holds it. It stays valid while the mutex at address is being
// repaired (its mapping cannot go away meanwhile).
InitLockGate* GateOf(const void* address) noexcept;

}  // namespace initlock

// The pause between two looks of a wait that the init lock holds up, the
// same for every such wait: the phases of every wait for a mutex
// (MutexBackoff.h), whose sleeps here are plain sleeps, since the release of
// a record lock wakes nobody; none longer than leftMilliseconds.
struct InitLockBackOff {
  MutexBackoff phases;
  void Pause(uint64_t leftMilliseconds = UINT64_MAX) noexcept;
};

#endif  // XANT_DB_INITLOCKGATE_H_
