// SweepMemory: what a process remembers of its last sweep of the
// records of processes that are gone (DeadRecordSweep.cpp), so that a file
// full of live records is not walked again at every failed allocation.
//
// Concurrency: read and written under the database lock only.
#ifndef XANT_FILESTORE_SWEEPMEMORY_H_
#define XANT_FILESTORE_SWEEPMEMORY_H_

#include <cstdint>

struct SweepMemory {
  // As many owners as a fruitless sweep remembers by name; chosen somewhat
  // arbitrarily. A sweep that met more remembers only its time.
  static constexpr uint32_t kOwners = 32;

  // When the last sweep that freed nothing ran (CoarseMonotonicNanoseconds);
  // 0 when the last one freed blocks, or none ran.
  uint64_t fruitlessAt = 0;
  // The owners of the records that sweep found alive; complete unless
  // tooMany.
  int32_t owners[kOwners] = {};
  uint32_t ownerCount = 0;
  bool tooMany = false;

  void Note(int32_t pid) noexcept {
    if (pid == 0) return;
    for (uint32_t i = 0; i < ownerCount; ++i) {
      if (owners[i] == pid) return;
    }
    if (ownerCount < kOwners) {
      owners[ownerCount++] = pid;
    } else {
      tooMany = true;
    }
  }
  void Forget() noexcept {
    fruitlessAt = 0;
    ownerCount = 0;
    tooMany = false;
  }
};

#endif  // XANT_FILESTORE_SWEEPMEMORY_H_
