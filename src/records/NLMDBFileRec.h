// NLMDBFileRec: the record of one open file fork. It heads the fork's
// session list and lock list, carries the record mutex, and links the next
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
#include "db/DBMutex.h"
#include "db/RecordType.h"
#include "records/NLMDBBRLRec.h"
#include "records/NLMDBProcRec.h"
#include "records/NLMKeys.h"

class DB;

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
//  44    4 waitWord       reserved: a word for waiters; 0 today
//
// The record fills its 48-byte block. The reserved word is 0 in every
// record the library makes; the checker reports any other value.
struct NLMDBFileRec {
  static constexpr RecordType kType = FileRec;
  static constexpr uint32_t kLength = 48;

  NLMDBID fileID;
  uint32_t sessionList;
  uint32_t brlList;
  DBMutex recordMutex;
  uint32_t nextFileRec;
  uint32_t identityCheck;
  uint32_t spareBlock;
  uint32_t waitWord;

  // Records of one fork: the whole identity matches.
  bool operator==(const NLMDBFileRec& other) const noexcept { return Key() == other.Key(); }
  NLMFileKey Key() const noexcept { return NLMFileKey{fileID, identityCheck}; }

  // The records these links name in db's mapping; none for 0 or a link off
  // the block grid.
  NLMDBFileRec* GetNextRecord(const DB& db, uint32_t* outOffset) const noexcept;
  NLMDBProcRec* GetSessionListHead(const DB& db, uint32_t* outOffset) const noexcept;
  NLMDBBRLRec* GetBRLListHead(const DB& db, uint32_t* outOffset) const noexcept;
  uint32_t& NextLink() noexcept { return nextFileRec; }

  // Sessions and deny modes. Each works on the lists in db, the database
  // whose mapping holds this record.
  [[nodiscard]] XantStatus CheckPermissions(DB& db, int32_t permissions) noexcept;
  [[nodiscard]] XantStatus AddSessionReference(DB& db, const NLMSessionKey& key,
                                               int32_t permissions) noexcept;
  XantStatus RemoveSessionReference(DB& db, const NLMSessionKey& key) noexcept;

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
                                  UnconfirmedRefusal* unconfirmed = nullptr) noexcept;
  [[nodiscard]] XantStatus RemoveBRL(DB& db, const NLMSessionKey& key, const NLMBRL& lock,
                                     const NLMFileRef& ref, uint32_t* outOffset,
                                     UnconfirmedRefusal* unconfirmed = nullptr) noexcept;
  [[nodiscard]] XantStatus HasBRLConflict(DB& db, const NLMDBBRLRec& pattern,
                                          UnconfirmedRefusal* unconfirmed = nullptr) noexcept;
  // The spare lock block, zeroed, its word cleared; none when there is none.
  NLMDBBRLRec* TakeSpare(DB& db, uint32_t* outOffset) noexcept;
  // Gives the spare lock block back to the allocator (the record's removal).
  void FreeSpare(DB& db) noexcept;
  XantStatus RemoveAllBRLsForSession(DB& db, const NLMSessionKey& key) noexcept;

  void PrintAllDetails(const DB& db) const noexcept;
};

static_assert(offsetof(NLMDBFileRec, fileID) == 0);
static_assert(offsetof(NLMDBFileRec, sessionList) == 8);
static_assert(offsetof(NLMDBFileRec, brlList) == 12);
static_assert(offsetof(NLMDBFileRec, recordMutex) == 16);
static_assert(offsetof(NLMDBFileRec, nextFileRec) == 32);
static_assert(offsetof(NLMDBFileRec, identityCheck) == 36);
static_assert(offsetof(NLMDBFileRec, spareBlock) == 40);
static_assert(offsetof(NLMDBFileRec, waitWord) == 44);
static_assert(sizeof(NLMDBFileRec) == 48 && alignof(NLMDBFileRec) == 4);
static_assert(std::is_trivially_copyable_v<NLMDBFileRec>);

// The deny rule: an open with permission bits `requested` conflicts with an
// existing open with bits `existing`.
bool DenyConflict(int32_t existing, int32_t requested) noexcept;

#endif  // XANT_RECORDS_NLMDBFILEREC_H_
