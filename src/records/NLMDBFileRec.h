// NLMDBFileRec: the record of one open file fork. It heads the fork's
// session list, lock list and wait list, carries the record mutex, and links the next
// record of its hash chain.
//
// Concurrency: the session and lock operations, and every read or change of
// sessionList, brlList and spareBlock, run while the caller holds this
// record's mutex (NLMDB::FindFileRecord and NLMDB::HoldRecordOf hand the
// record over so, in a LockedFileRecord); the database lock is taken inside
// the allocator only, briefly. They get the database they work on from the
// caller and know nothing of the lock manager above them. fileID and
// identityCheck never change while the record is linked; nextFileRec
// changes under the database lock. Every walk frees, on its way,
// the records of processes that are gone, unlinking each before its block is freed; a conflict is
// reported only after its owner, asked of the system then, was found alive
// (a dead owner's records are freed there instead). A walk that meets
// a damaged list (an offset off the block grid, or more steps than the
// region has blocks) stops and reports XantDBBoundsError.
#ifndef XANT_RECORDS_NLMDBFILEREC_H_
#define XANT_RECORDS_NLMDBFILEREC_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "XantNLM.h"
#include "db/DB.h"
#include "db/DBMutex.h"
#include "db/RecordType.h"
#include "db/ThreadAnnotations.h"
#include "records/NLMDBBRLRec.h"
#include "records/NLMDBProcRec.h"
#include "records/NLMDBWaitRec.h"
#include "session/NLMKeys.h"

class WakeList;

// Off Size Field
//   0    8 fileID         the fork's identity (node ID, fork type); written at
//                         creation, never changed; the hash key is its node ID
//   8    4 sessionList    offset of the first session record; 0 when none
//  12    4 brlList        offset of the first lock record; 0 when none
//  16   16 recordMutex    the record mutex
//  32    4 nextFileRec    offset of the next file record of the chain; 0 at end
//  36    4 identityCheck  the rest of the file's identity (the high half of its
//                         64-bit mix, host::FileIdentity::check); written at
//                         creation, never changed. Two files with one node ID
//                         have two records on one chain, told apart by it.
//  40    4 spareBlock     offset of a zeroed lock block kept for this file's
//                         next lock (in use by this record: not free, on no
//                         list); 0 when none. Written under the record mutex:
//                         cleared before the block is used, stored only after
//                         the block is zeroed. Given back to the allocator
//                         with the record.
//  44    4 waitList       offset of the first (earliest) wait record
//                         (NLMDBWaitRec.h) of the file; 0 when nobody waits.
//                         Changed under the record mutex and the database
//                         mutex together. An unlock or a close reads it
//                         once, under the record mutex, and wakes nobody
//                         (no system call) while it is 0.
//
// The record fills its 48-byte block.
struct NLMDBFileRec {
  static constexpr RecordType kType = FileRec;
  static constexpr uint32_t kLength = 48;

  NLMDBID fileID;
  uint32_t sessionList XANT_GUARDED_BY(recordMutex);
  uint32_t brlList XANT_GUARDED_BY(recordMutex);
  DBMutex recordMutex;
  uint32_t nextFileRec;
  uint32_t identityCheck;
  uint32_t spareBlock XANT_GUARDED_BY(recordMutex);
  // Not GUARDED_BY: read under either of its two mutexes (the deadlock walk
  // reads every file's under the database mutex alone), which the analysis
  // cannot say; its changes REQUIRE both (AddWait, RemoveWait, ...).
  uint32_t waitList;

  // Records of one fork: the whole identity matches.
  bool operator==(const NLMDBFileRec& other) const noexcept { return Key() == other.Key(); }
  NLMFileKey Key() const noexcept { return NLMFileKey{fileID, identityCheck}; }

  // The records these links name in db's mapping; none for 0 or a link off
  // the block grid.
  NLMDBFileRec* GetNextRecord(const DB& db, uint32_t* outOffset) const noexcept;
  NLMDBProcRec* GetSessionListHead(const DB& db, uint32_t* outOffset) const noexcept
      XANT_REQUIRES(recordMutex);
  NLMDBBRLRec* GetBRLListHead(const DB& db, uint32_t* outOffset) const noexcept
      XANT_REQUIRES(recordMutex);
  uint32_t& NextLink() noexcept { return nextFileRec; }

  // Sessions and deny modes. Each works on the lists in db, the database
  // whose mapping holds this record.
  [[nodiscard]] XantStatus CheckPermissions(DB& db, int32_t permissions) noexcept
      XANT_REQUIRES(recordMutex);
  [[nodiscard]] XantStatus AddSessionReference(DB& db, const NLMSessionKey& key,
                                               int32_t permissions) noexcept
      XANT_REQUIRES(recordMutex);
  // Removes the session record of key with exactly these permissions (as
  // AddSessionReference stored them): two opens under one key differ in
  // nothing else, and a close must not take the other open's deny modes
  // with it. XantProcRecNotFound when there is none.
  XantStatus RemoveSessionReference(DB& db, const NLMSessionKey& key, int32_t permissions) noexcept
      XANT_REQUIRES(recordMutex);

  // Byte-range locks. Given an UnconfirmedRefusal, AddBRL and HasBRLConflict
  // do not ask the system whether the owner of a conflicting lock is alive
  // while the caller holds the record's mutex: they answer XantLockConflict
  // with that owner's pid in it, and the caller asks once it has let the
  // mutex go (a probe is a system call, and every other call on the file
  // would wait for it), then calls again if the owner has gone. Without one
  // they ask in place. RemoveBRL refuses nothing and ignores it.
  struct UnconfirmedRefusal {
    int32_t ownerPID = 0;  // 0: the answer needs no further question
  };
  [[nodiscard]] XantStatus AddBRL(DB& db, const NLMSessionKey& key, const NLMBRL& lock,
                                  const NLMFileRef& ref, uint32_t* outOffset,
                                  UnconfirmedRefusal* unconfirmed = nullptr) noexcept
      XANT_REQUIRES(recordMutex);
  [[nodiscard]] XantStatus RemoveBRL(DB& db, const NLMSessionKey& key, const NLMBRL& lock,
                                     const NLMFileRef& ref, uint32_t* outOffset,
                                     UnconfirmedRefusal* unconfirmed = nullptr) noexcept
      XANT_REQUIRES(recordMutex);
  [[nodiscard]] XantStatus HasBRLConflict(DB& db, const NLMDBBRLRec& pattern,
                                          UnconfirmedRefusal* unconfirmed = nullptr) noexcept
      XANT_REQUIRES(recordMutex);
  // The spare lock block, zeroed, its word cleared; none when there is none.
  NLMDBBRLRec* TakeSpare(DB& db, uint32_t* outOffset) noexcept XANT_REQUIRES(recordMutex);
  // Gives the spare lock block back to the allocator (the record's removal).
  void FreeSpare(DB& db) noexcept XANT_REQUIRES(recordMutex);
  XantStatus RemoveAllBRLsForSession(DB& db, const NLMSessionKey& key) noexcept
      XANT_REQUIRES(recordMutex);

  // Waits (WaitList.cpp), with the record mutex held. Each change of the
  // list takes the database mutex inside, for its stores.
  //
  // The first kSpinningWaits waits in line for a range (those with fewer
  // conflicting waits ahead of them) spin on their word for a while before
  // they sleep (filestore/FileLockStoreWait.cpp), so that the hand-over to the next in line is
  // a step of a word that a running thread reads, not a wake-up: a line of
  // short holds then moves at the pace of the holds. The rest sleep, and
  // are woken to spin as they move up (WakeGrantable). Chosen by the queue
  // benchmark: with 8 a line of 8 processes never sleeps and keeps pace
  // with the kernel's F_SETLKW; with 4 or 6 the back of the zone was still
  // waking when its turn came, and the line ran at the pace of wake-ups.
  // A deeper zone costs a processor per spinner while the line moves.
  static constexpr uint32_t kSpinningWaits = 8;

  // The owner of the first live wait ahead of the wait at `mine` (ahead of
  // every wait when mine is 0) that conflicts with lock asked for by key:
  // the wait a request queues behind. False when there is none. Dead
  // waiters' records met on the way are removed. Given outAhead, it counts
  // the conflicting waits ahead, up to kSpinningWaits (0 when false); it
  // stores kSpinningWaits, too, when the conflicting waits ahead and behind
  // are kSpinningWaits or more: a line longer than the zone spins nobody
  // (its hand-overs are wake-ups whatever its head does, and spinners would
  // take processors from the holders).
  //
  // The waits at the offsets in passed (count of them) are not counted as
  // ahead: waits that could have had their lock for a while and did not
  // take it (their thread is stopped, say), which the request passes; they
  // keep their place. outOffset, when given, gets the offset of the wait
  // whose owner goes to *outOwner.
  struct PassedWaits {
    const uint32_t* offsets = nullptr;
    uint32_t count = 0;
    bool Has(uint32_t offset) const noexcept {
      for (uint32_t i = 0; i < count; ++i) {
        if (offsets[i] == offset) return true;
      }
      return false;
    }
  };
  bool WaitAhead(DB& db, const NLMSessionKey& key, const NLMBRL& lock, uint32_t mine,
                 NLMSessionKey* outOwner, uint32_t* outAhead, const PassedWaits& passed,
                 uint32_t* outOffset) noexcept XANT_REQUIRES(recordMutex);
  // Whether the wait at offset in this record's list could have its lock
  // now: no lock of another session and no earlier wait conflicts with it,
  // but the waits in passed (which it passes too).
  bool WaitFree(const DB& db, uint32_t offset, const PassedWaits& passed) const noexcept
      XANT_REQUIRES(recordMutex);
  // The owner of the first lock of another session that conflicts with
  // lock, dead or alive; false when there is none.
  bool LockInTheWay(const DB& db, const NLMSessionKey& key, const NLMBRL& lock,
                    NLMSessionKey* outOwner) const noexcept XANT_REQUIRES(recordMutex);
  // Every session in the way of a request of key for lock, up to max of
  // them, into out: the owners of the waits ahead of the wait at `mine`
  // (all when mine is 0) that conflict with it, then the owners of the
  // conflicting locks; dead or alive, and one session perhaps more than
  // once. Returns how many were stored.
  uint32_t SessionsInTheWay(const DB& db, const NLMSessionKey& key, const NLMBRL& lock,
                            uint32_t mine, NLMSessionKey* out, uint32_t max) const noexcept
      XANT_REQUIRES(recordMutex);
  // Appends a wait of key for lock, held up by blocker, to the list of this
  // record (at selfOffset). XantMemErr when no block is left. Called with
  // the database mutex held, so that the wait and the deadlock walk that
  // follows it are one step for every other waiter.
  [[nodiscard]] XantStatus AddWait(DB& db, uint32_t selfOffset, const NLMSessionKey& key,
                                   const NLMBRL& lock, const NLMSessionKey& blocker,
                                   uint32_t* outOffset) noexcept
      XANT_REQUIRES(recordMutex, db.fHeader->dbMutex);
  // Takes the wait at waitOffset out of the list and frees it, then marks
  // the waits that it may have held up (WakeGrantable, over its range).
  // False when the list has no such wait.
  bool RemoveWait(DB& db, uint32_t waitOffset, WakeList* wakes) noexcept XANT_REQUIRES(recordMutex);
  // Steps the word of every wait that could be granted now: no lock of
  // another session and no earlier wait conflicts with it. The words go to
  // wakes, which wakes them once the caller has let the record mutex go. A
  // wait that still conflicts is not woken. Every wait's blockedBy is set
  // to what holds it up now (nobody for one woken). Given the range that
  // the change touched (`changed`: an unlocked range, the range of a wait
  // that left), only the waits that overlap it are judged: no other one can
  // have changed, and a list of many waits on other ranges then costs one
  // pass rather than a pass over the locks for each. The earliest wait still
  // held up that is among the first kSpinningWaits in line and sleeps is
  // woken too (one a call, and none when more than kSpinningWaits waits
  // overlap the change), to spin for its coming turn.
  void WakeGrantable(DB& db, WakeList* wakes, const NLMBRL* changed = nullptr) noexcept
      XANT_REQUIRES(recordMutex);
  // Frees every wait left in the list (the record's removal: the waits of
  // processes that are gone).
  void FreeWaits(DB& db) noexcept XANT_REQUIRES(recordMutex);
};

static_assert(offsetof(NLMDBFileRec, fileID) == 0);
static_assert(offsetof(NLMDBFileRec, sessionList) == 8);
static_assert(offsetof(NLMDBFileRec, brlList) == 12);
static_assert(offsetof(NLMDBFileRec, recordMutex) == 16);
static_assert(offsetof(NLMDBFileRec, nextFileRec) == 32);
static_assert(offsetof(NLMDBFileRec, identityCheck) == 36);
static_assert(offsetof(NLMDBFileRec, spareBlock) == 40);
static_assert(offsetof(NLMDBFileRec, waitList) == 44);
static_assert(sizeof(NLMDBFileRec) == 48 && alignof(NLMDBFileRec) == 4);
static_assert(std::is_trivially_copyable_v<NLMDBFileRec>);

#endif  // XANT_RECORDS_NLMDBFILEREC_H_
