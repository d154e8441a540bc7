// BlockReclaimer: what the record allocator asks, when the region has no
// free block left, before it answers that there is none. The records that
// fill the file are the layer above's to judge (db/ knows blocks, not whose
// they are), so that layer hands the allocator one of these: the lock
// manager's sweep of the records of processes that are gone
// (filestore/DeadRecordSweep.cpp).
//
// Concurrency: Reclaim runs in the thread whose allocation failed, which
// may hold the database mutex (at any depth) and the record mutex of one
// file record, whose lists it may be in the middle of changing. Reclaim
// takes the database mutex itself, must leave alone every record the
// calling thread holds, and must not allocate.
#ifndef XANT_DB_BLOCKRECLAIMER_H_
#define XANT_DB_BLOCKRECLAIMER_H_

class BlockReclaimer {
 public:
  // Frees the blocks it may; true when it freed at least one, so that the
  // allocation is worth trying again.
  virtual bool Reclaim() noexcept = 0;

 protected:
  ~BlockReclaimer() = default;
};

#endif  // XANT_DB_BLOCKRECLAIMER_H_
