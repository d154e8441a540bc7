// DBWalk: read-only views of the record store for the tests of the allocator,
// the records and the file record index. Each view reads the mapping of the
// started library (gNLMDB's database) and gives plain values that a test can
// compare as a whole: the common free list, a hash chain, a session or lock
// list, the state of a mutex, the bytes of a block.
//
// Every walk is bounded by the number of blocks of the region, so a damaged
// list ends the walk (with kDamaged as its last entry) instead of hanging the
// test.
//
// Concurrency: none of its own. The views read the file without taking any
// lock; a test uses them while no other process changes what they read.
#ifndef XANT_TESTS_RECORDS_DBWALK_H_
#define XANT_TESTS_RECORDS_DBWALK_H_

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "db/DB.h"
#include "db/DBMutex.h"
#include "filestore/NLMDB.h"
#include "records/NLMDBFileRec.h"

namespace dbwalk {

// The entry that ends a walk which met a damaged list.
constexpr uint32_t kDamaged = 0xFFFFFFFFu;

inline DB& TheDB() { return *NLMDB::gNLMDB->fDatabase; }
inline NLMDB& TheManager() { return *NLMDB::gNLMDB; }

// One free block as its header gives it.
struct FreeEntry {
  uint32_t pos;
  uint32_t length;
  uint32_t prev;
  uint32_t next;
  bool operator==(const FreeEntry& o) const {
    return pos == o.pos && length == o.length && prev == o.prev && next == o.next;
  }
};

inline std::ostream& operator<<(std::ostream& out, const FreeEntry& e) {
  return out << "{pos " << e.pos << " len " << e.length << " prev " << e.prev << " next " << e.next
             << "}";
}

// The common free list from its head. A link to something that is not a free
// block header ends it with {kDamaged, offset, 0, 0}.
inline std::vector<FreeEntry> FreeList(const DB& db) {
  std::vector<FreeEntry> list;
  uint32_t offset = db.fHeader->freeListOffset[CommonRec];
  uint32_t bound = db.BlockCount();
  while (offset != 0) {
    auto* block = static_cast<const FreeBlock*>(db.GetDataAtIndex(offset, 20));
    if (block == nullptr || !block->IsFree() || list.size() > bound) {
      list.push_back({kDamaged, offset, 0, 0});
      break;
    }
    list.push_back({block->pos, block->length, block->prev, block->next});
    offset = block->next;
  }
  return list;
}

inline bool OnFreeList(const DB& db, uint32_t offset) {
  for (const FreeEntry& e : FreeList(db)) {
    if (e.pos == offset && e.length == db.fBlockSize) return true;
  }
  return false;
}

// The number of blocks handed out and not freed: those below the tail that
// are not on the list (all of the region's whole blocks when there is no
// tail). The tail, the one entry longer than a block, may stand anywhere in
// the list. On a sound list only.
inline uint32_t BlocksInUse(const DB& db) {
  std::vector<FreeEntry> list = FreeList(db);
  uint32_t below = db.fDataLength / db.fBlockSize;
  uint32_t freed = static_cast<uint32_t>(list.size());
  for (const FreeEntry& e : list) {
    if (e.length == db.fBlockSize) continue;
    below = (e.pos - db.fDataStart) / db.fBlockSize;
    --freed;
  }
  return below - freed;
}

// The offsets of a list whose records keep their next offset at byte nextAt,
// from the given first offset.
inline std::vector<uint32_t> ListFrom(const DB& db, uint32_t first, uint32_t nextAt) {
  std::vector<uint32_t> offsets;
  uint32_t offset = first;
  uint32_t bound = db.BlockCount();
  while (offset != 0) {
    const void* rec = db.GetBlock(offset, db.fBlockSize);
    if (rec == nullptr || offsets.size() > bound) {
      offsets.push_back(kDamaged);
      break;
    }
    offsets.push_back(offset);
    std::memcpy(&offset, static_cast<const unsigned char*>(rec) + nextAt, sizeof offset);
  }
  return offsets;
}

inline std::vector<uint32_t> SessionOffsets(const NLMDBFileRec& rec) {
  return ListFrom(TheDB(), rec.sessionList, offsetof(NLMDBProcRec, nextSession));
}

inline std::vector<uint32_t> LockOffsets(const NLMDBFileRec& rec) {
  return ListFrom(TheDB(), rec.brlList, offsetof(NLMDBBRLRec, nextBRL));
}

// The offsets of the file records of one hash chain.
inline std::vector<uint32_t> ChainOffsets(const DB& db, uint32_t slot) {
  const uint32_t* head = db.HashSlot(slot);
  if (head == nullptr) return {kDamaged};
  return ListFrom(db, *head, offsetof(NLMDBFileRec, nextFileRec));
}

template <typename Record>
Record* RecordAt(uint32_t offset) {
  return static_cast<Record*>(TheDB().GetDataAtIndex(offset, Record::kLength));
}

// The words of a mutex that say who holds it and how deep.
struct MutexState {
  uint32_t spinLock;
  int32_t ownerPID;
  uint32_t lockCount;
  bool operator==(const MutexState& o) const {
    return spinLock == o.spinLock && ownerPID == o.ownerPID && lockCount == o.lockCount;
  }
};

inline std::ostream& operator<<(std::ostream& out, const MutexState& m) {
  return out << "{spin " << m.spinLock << " owner " << m.ownerPID << " count " << m.lockCount
             << "}";
}

// The sleepers mark of spinLock is left out: who holds is the question.
inline MutexState StateOf(const DBMutex& m) {
  return {SpinHolder(m.spinLock), m.ownerPID, m.lockCount};
}
inline MutexState DBMutexState() { return StateOf(TheDB().fHeader->dbMutex); }

// A copy of bytes of the mapping.
inline std::vector<uint8_t> Bytes(const DB& db, uint32_t offset, uint32_t length) {
  const auto* at = static_cast<const uint8_t*>(db.GetDataAtIndex(offset, length));
  if (at == nullptr) return {};
  return std::vector<uint8_t>(at, at + length);
}

}  // namespace dbwalk

#endif  // XANT_TESTS_RECORDS_DBWALK_H_
