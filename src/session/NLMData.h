// NLMData: one open of one fork through the library, in the caller's
// memory; its address is the handle the caller holds. NLMHeldBRL is a node
// of its list of the lock records it added.
//
// Concurrency: a reference belongs to the process that opened it and lives
// in a slot of the manager's reference table (NLMRefTable.h). The common
// fields (the session value, the open's fileRef and permissions) are
// written once, by the open's step, before liveWord publishes the
// reference; each back end's part (the file store's fileID, identityCheck
// and recordOffset; the etcd store's storeToken and storeEpoch) is written
// once by its OpenSession after the step, before the open hands the
// reference out. All are only read after that. prevRef and
// nextRef change under the manager's fMutex (the reference list).
//
// The held-lock list and its spare nodes change only under the mutex of the
// reference's file record, in the same hold as the lock or unlock's change
// to the file's lock list, so two threads locking through one reference
// take turns there. heldVersion brackets each such hold: odd while a lock or
// unlock through the reference changes the two lists, even otherwise, and
// raised by one at either end. The access check from a held lock reads the
// list without any lock (a sequence lock, as the kernel's seqlock_t): it
// trusts what it found only when heldVersion was even and the same before
// and after, and takes the full path under the record mutex otherwise. So
// a lock's change to the file and to the held-lock list is one step for an
// access check through the same reference, and the check writes nothing.
// Nodes are never freed while the reference lives (a reader may still be
// on one): an unlock parks its node among the spares, which the close
// frees.
#ifndef XANT_SESSION_NLMDATA_H_
#define XANT_SESSION_NLMDATA_H_

#include <cstdint>

#include "db/ThreadAnnotations.h"
#include "db/WordMutex.h"
#include "session/NLMKeys.h"

// The live word of a reference that the library handed out and has not
// closed (chosen somewhat arbitrarily: "NLMr").
constexpr uint32_t kLiveRefWord = 0x4e4c4d72u;

// Chosen somewhat arbitrarily: the threads that may wait through one
// reference at once and be woken at once by a cancellation; a thread beyond
// them finds the cancellation at its next look (within 20 ms).
constexpr uint32_t kMaxRefWaitSlots = 8;

struct NLMHeldBRL {
  uint32_t brlOffset;    // file offset of a lock record this reference added
  NLMHeldBRL* nextHeld;  // null at the end
};

// The file store's part of a reference (filestore/): the fork's record and
// what the reference keeps of its locks and waits there. All 0 in a
// reference of another back end.
struct NLMFileRefPart {
  NLMDBID fileID;  // the fork's identity
  // The rest of the file's identity beside fileID (NLMFileKey): two files
  // may share a node ID.
  uint32_t identityCheck;
  // The file offset of the fork's file record. The record lives at least
  // as long as this reference's session (a record with a session is never
  // removed), so the calls through the reference go to it directly, without
  // the index (NLMDB::HoldRecordOf).
  uint32_t recordOffset;
  // Locks taken through this reference; newest first.
  NLMHeldBRL* heldLocks;
  // Nodes of the held-lock list given back by unlocks, kept for the next
  // locks through this reference so that a lock and unlock pair makes no
  // call to the allocator; freed with the reference.
  NLMHeldBRL* spareHeld;
  uint32_t spareHeldCount;
  // The held-lock list's sequence count (above); 0 in a new reference.
  uint32_t heldVersion;
  // The cancellation's wake of the waits through the reference
  // (filestore/FileLockStoreWait.cpp), read and written atomically:
  //   cancelBusy   cancellations that may be touching a wait's word now; a
  //                waiter frees its wait record only once it is 0
  //   waitSlots    the file offsets of the wait records of its waiting
  //                threads, for the cancellation to wake; 0 for a free slot
  uint32_t cancelBusy;
  uint32_t waitSlots[kMaxRefWaitSlots];
};

// The etcd store's part of a reference: the store's name for the open's
// session and the hold on the store it was made under. 0 in a reference of
// the file.
struct NLMStoreRefPart {
  uint64_t token;
  uint64_t epoch;
};

struct alignas(64) NLMData {
  // The common part, every back end's.
  uint32_t sessionID;   // the caller's session value: half of the session key
  NLMFileRef fileRef;   // how the open was made
  int32_t permissions;  // the open's permission bits, as passed
  // The bits its session record holds (those the deny check went by: a path
  // open whose flags can write counts as a writer), by which its close finds
  // its own record among the records of one session key.
  int32_t sessionPermissions;
  // kLiveRefWord from the open's end to the start of its close, else 0;
  // read and written atomically (a call tests it without a lock).
  uint32_t liveWord;

  // The file store's part; beside the common part, as the file's lock and
  // unlock read both.
  NLMFileRefPart file;

  NLMData* prevRef;  // neighbours in fRefList
  NLMData* nextRef;
  // A mutex of the threads calling through this reference, for a call
  // that must run alone on it; 0 (free) in a new one. The file store's
  // lock, unlock and access checks do not take it.
  WordMutex callMutex;

  // The waits through the reference, every back end's (session/RefWaits.h).
  // Every word is read and written atomically, without a lock
  // (XantCancelWait may run in a signal handler); all are 0 in a new
  // reference.
  //   cancelSeq    stepped by every XantCancelWait: a wait that began
  //                before the step ends
  //   waitsInside  threads inside XantByteRangeLockWait on it; the futex
  //                word the close sleeps on until the last has left
  //   closing      1 from the start of the close: no wait begins
  uint32_t cancelSeq;
  uint32_t waitsInside;
  uint32_t closing;

  // The etcd store's part (NLMDB::fStore in place of the database file).
  NLMStoreRefPart store;

  // The key of the fork's file record.
  NLMFileKey FileKey() const noexcept { return NLMFileKey{file.fileID, file.identityCheck}; }
};

#endif  // XANT_SESSION_NLMDATA_H_
