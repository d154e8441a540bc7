// WaitGraph: the deadlock test of a wait, across processes and files.
//
// A session that waits is held up by the session named in its wait record
// (blockedBy: the holder of a lock in its way, or the owner of an earlier
// wait it queues behind). Before a waiter sleeps it follows that chain from
// its own blocker: "my range is held by S; S waits for a range held by T;
// ...". When the chain comes back to the waiter's own session (same pid and
// session value), the wait would never end: the caller reports
// XantDeadlockErr instead of sleeping.
//
// The walk reads every wait list once, under the database mutex (which keeps
// all of them whole, see NLMDBWaitRec.h), into a table in process memory,
// and then follows the chain through the table, visiting each waiting
// session at most once: a chain of a thousand waiters costs one walk of the
// lists and one sort. A waiter records its blocker and walks under one hold
// of the database mutex, so of two waits that close a cycle together, the
// second sees the first.
//
// What it cannot see: a session held up by several others names one of
// them in its record (the first it met), so a cycle that leaves such a
// session through another is not followed by this walk. The asker itself
// starts from every session in its way, so such a cycle is found by the
// member that has several in its way when it walks (a waiter walks again
// about once a second, filestore/FileLockStoreWait.cpp). A record of a process
// that has died may still name a blocker; the sessions of a cycle found are
// handed back so that the caller can ask the system whether they live, once
// it has let the mutexes go (a cycle through a dead session is no deadlock).
//
// Concurrency: FindWaitCycle is called with the database mutex held, and
// the record mutex of the asker's file (heldFile). The lock list of another
// file is read only under that file's record mutex, taken with a try (never
// a wait, against the lock order) and given back at once.
#ifndef XANT_RECORDS_WAITGRAPH_H_
#define XANT_RECORDS_WAITGRAPH_H_

#include <cstdint>

#include "session/NLMKeys.h"

class DB;

struct WaitCycle {
  // Chosen somewhat arbitrarily: the pids of a cycle beyond these are not
  // confirmed alive (the first ones are).
  static constexpr uint32_t kMaxPIDs = 32;
  bool found = false;
  uint32_t pidCount = 0;
  int32_t pids[kMaxPIDs] = {};
};

// Whether a chain from one of the count sessions in blockers (those in the
// asker's way: every holder of a conflicting lock and every earlier
// conflicting waiter), through the waits in db, comes back to me, closing on
// a lock I hold: a wait that names me only because it queues behind another
// wait of mine closes nothing (that wait of mine is held up by its own
// chain, not by the asker). heldFile is the offset of the file record whose
// mutex the asker holds (0: none); the lock list of another file is read
// under its record mutex taken with a try, and one that cannot be had
// counts as holding a lock in the way. Without the memory for the table the
// answer is "no cycle".
WaitCycle FindWaitCycle(DB& db, const NLMSessionKey& me, uint32_t heldFile,
                        const NLMSessionKey* blockers, uint32_t count) noexcept;

#endif  // XANT_RECORDS_WAITGRAPH_H_
