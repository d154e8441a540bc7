// NLMDBBRLRec: a byte-range lock record, one per lock, in the lock list of a
// file record (sorted by start, then end). The same layout serves in process
// memory as the search pattern that the lock operations build.
//
// Concurrency: changed under the file record's mutex; its block comes from
// the allocator (under the database lock) or the record's spare block.
// The fast access test compares a record that this process added with a
// pattern without any lock; only this process removes such a record while
// it lives.
#ifndef XANT_RECORDS_NLMDBBRLREC_H_
#define XANT_RECORDS_NLMDBBRLREC_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "db/RecordType.h"
#include "session/ConflictRules.h"
#include "session/NLMKeys.h"

class DB;

// Off Size Field
//   0    8 sessionKey  owner of the lock
//   8   20 brl         lock type and inclusive range
//  28   16 fileRef     the open through which it was taken
//  44    4 nextBRL     offset of the next lock record of the file; 0 at end
struct NLMDBBRLRec {
  static constexpr RecordType kType = BRLRec;
  static constexpr uint32_t kLength = 48;

  NLMSessionKey sessionKey;
  NLMBRL brl;
  NLMFileRef fileRef;
  uint32_t nextBRL;

  static NLMDBBRLRec Make(const NLMSessionKey& key, const NLMBRL& range,
                          const NLMFileRef& ref) noexcept {
    NLMDBBRLRec r{};
    r.sessionKey = key;
    r.brl = range;
    r.fileRef = ref;
    return r;
  }

  // The predicates of the walks are defined below, in the header: each step
  // of a walk over the lock list makes one or two of them, and a call each
  // cost more than the test.
  //
  // Same owner, same range with a matching type, same open.
  bool operator==(const NLMDBBRLRec& other) const noexcept;
  bool operator!=(const NLMDBBRLRec& other) const noexcept { return !(*this == other); }
  // Same range, and the same type or b's type 0.
  bool operator==(const NLMBRL& b) const noexcept;
  // This range ends before b begins.
  bool operator<(const NLMBRL& b) const noexcept { return brl.End() < b.Start(); }
  // This range begins after b ends.
  bool operator>(const NLMBRL& b) const noexcept { return brl.Start() > b.End(); }
  bool Intersects(const NLMBRL& b) const noexcept;
  // This record sorts before or with b.
  bool Precedes(const NLMBRL& b) const noexcept;
  // A new lock b of owner k against this lock (session/ConflictRules.h).
  bool HasConflict(const NLMSessionKey& k, const NLMBRL& b) const noexcept;
  // An access pattern r against this lock.
  bool HasConflict(const NLMDBBRLRec& r) const noexcept;
  // False when the owner's process is gone, asked of the system now.
  bool IsValid() const noexcept;
  int32_t OwnerPID() const noexcept { return sessionKey.pid; }
  NLMDBBRLRec* GetNextRecord(const DB& db, uint32_t* outOffset) const noexcept;
  uint32_t& NextLink() noexcept { return nextBRL; }
};

static_assert(offsetof(NLMDBBRLRec, sessionKey) == 0);
static_assert(offsetof(NLMDBBRLRec, brl) == 8);
static_assert(offsetof(NLMDBBRLRec, fileRef) == 28);
static_assert(offsetof(NLMDBBRLRec, nextBRL) == 44);
static_assert(sizeof(NLMDBBRLRec) == 48 && alignof(NLMDBBRLRec) == 4);
static_assert(std::is_trivially_copyable_v<NLMDBBRLRec> && std::is_standard_layout_v<NLMDBBRLRec>);

inline bool NLMDBBRLRec::operator==(const NLMBRL& b) const noexcept {
  return (brl.lockType == b.lockType || b.lockType == 0) && brl.Start() == b.Start() &&
         brl.End() == b.End();
}

inline bool NLMDBBRLRec::operator==(const NLMDBBRLRec& other) const noexcept {
  return *this == other.brl && SessionKeyMatch(sessionKey, other.sessionKey) &&
         FileRefMatch(fileRef, other.fileRef);
}

inline bool NLMDBBRLRec::Intersects(const NLMBRL& b) const noexcept {
  return RangesIntersect(brl, b);
}

inline bool NLMDBBRLRec::Precedes(const NLMBRL& b) const noexcept {
  uint64_t s = brl.Start();
  uint64_t bs = b.Start();
  return s < bs || (s == bs && brl.End() <= b.End());
}

inline bool NLMDBBRLRec::HasConflict(const NLMSessionKey& k, const NLMBRL& b) const noexcept {
  return LockConflict(sessionKey, brl, k, b);
}

inline bool NLMDBBRLRec::HasConflict(const NLMDBBRLRec& r) const noexcept {
  return AccessConflict(sessionKey, fileRef, brl, r.sessionKey, r.fileRef, r.brl);
}

#endif  // XANT_RECORDS_NLMDBBRLREC_H_
