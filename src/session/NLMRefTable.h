// NLMRefTable: the memory of the process's references (NLMData), and the
// test that tells a handle the library handed out from any other address
// without a lock and without reading through the address first.
//
// A reference lives in a slot of one of a few chunks, each twice the size
// of the one before. A chunk stays until the table goes (with the lock
// manager, at XantClose), so an address that once was a reference is
// always readable while the library runs: a handle that was closed is
// refused by its slot's live word, an address outside every chunk (or
// between two slots) by the range test, and neither is followed. A closed
// slot is handed out again only once every fresh slot of the newest chunk
// is used, so a stale handle is refused for as long as is cheap; after the
// slot is reused, the stale handle names the new reference (a caller's
// error, as with any freed memory).
//
// Concurrency: Contains and IsLive may run on any thread at any time,
// without a lock: a chunk is published with a releasing store of the
// count, and the live word is set (releasing) by the open after it filled
// the reference and cleared by the close before it frees anything the
// reference owns. Take and Give change the table's free slots and must be
// called under the lock manager's list mutex (NLMDB::fMutex), which their
// argument names for the analysis.
//
// Invariants:
//  1. chunks[0 .. chunkCount) are allocated, chunk k holding
//     kFirstChunkSlots << k slots; chunks are freed only by the destructor.
//  2. A slot is in exactly one state: fresh (beyond the newest chunk's
//     fresh mark), taken (handed out by Take, live word set once the open
//     publishes it), or free (on the free queue, live word 0).
#ifndef XANT_SESSION_NLMREFTABLE_H_
#define XANT_SESSION_NLMREFTABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "db/ThreadAnnotations.h"
#include "db/ThreadMutex.h"
#include "session/NLMData.h"

static_assert(sizeof(NLMData) % 64 == 0 && alignof(NLMData) == 64,
              "a reference fills whole cache lines");

class NLMRefTable {
 public:
  // Chosen somewhat arbitrarily: the first chunk (64 slots, a few KiB)
  // covers a small client, and 26 doublings are more references than the
  // largest database file can give sessions to.
  static constexpr uint32_t kFirstChunkSlots = 64;
  static constexpr uint32_t kMaxChunks = 26;

  NLMRefTable() noexcept;
  ~NLMRefTable();
  NLMRefTable(const NLMRefTable&) = delete;
  NLMRefTable& operator=(const NLMRefTable&) = delete;

  // Whether ref is the address of a slot of this table; reads nothing
  // through it.
  bool Contains(const NLMData* ref) const noexcept;
  // Whether a slot of this table holds a live reference (Contains first).
  static bool IsLive(const NLMData* ref) noexcept {
    return __atomic_load_n(&ref->liveWord, __ATOMIC_ACQUIRE) == kLiveRefWord;
  }
  // Makes a taken slot live, once the open has filled it.
  static void Publish(NLMData* ref) noexcept {
    __atomic_store_n(&ref->liveWord, kLiveRefWord, __ATOMIC_RELEASE);
  }

  // A zero-filled slot, not yet live; null when no memory is left.
  NLMData* Take(const ThreadMutex& listMutex) noexcept XANT_REQUIRES(listMutex);
  // Ends the reference in the slot (its live word first) and puts the slot
  // on the free queue. The caller has freed what the reference owned.
  void Give(const ThreadMutex& listMutex, NLMData* ref) noexcept XANT_REQUIRES(listMutex);

 private:
  static constexpr uint32_t SlotsOf(uint32_t chunk) noexcept { return kFirstChunkSlots << chunk; }

  std::atomic<NLMData*> fChunks[kMaxChunks];
  std::atomic<uint32_t> fChunkCount;
  // Under the list mutex: the next fresh slot of the newest chunk, and the
  // free queue (oldest first, linked through nextRef).
  uint32_t fFreshSlots;
  NLMData* fFreeHead;
  NLMData* fFreeTail;
};

#endif  // XANT_SESSION_NLMREFTABLE_H_
