// Range locks and access checks through references, across two processes:
// the test process (A) and a child (B) commanded over a pipe. Covered: the
// answer from the held-lock list without the database lock, the full check
// through another open of the same key, another process's conflict, length
// 0, unlocks that match nothing, lock type 0, lock types outside the set,
// access checks against the reference's permissions, ranges that wrap past
// 2^64 - 1, the close of one of two references sharing a session value, and
// a killed owner's locks.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "api/ApiProbe.h"
#include "db/Liveness.h"
#include "filestore/NLMDB.h"
#include "support/Child.h"
#include "support/TestDatabase.h"

namespace {

using api_test::HeldLocks;
using api_test::RecordSnapshot;
using api_test::Snapshot;
using xant_test::Child;
using xant_test::SplitWords;
using xant_test::TestDatabase;

constexpr uint64_t kMax = UINT64_MAX;

std::string Status(XantStatus status) { return std::to_string(status); }

// Runs call on another thread and reports whether it returned within the
// time limit while process B holds the database lock: an answer that needs no
// lock comes back at once, one that needs the lock waits for B. The thread is
// always joined: B's lock is given back before the result is read.
class WhileDatabaseHeld {
 public:
  explicit WhileDatabaseHeld(Child* holder) : fHolder(holder) {
    EXPECT_EQ("0", fHolder->Call("lockdb"));
  }
  ~WhileDatabaseHeld() { Release(); }

  // The call's status when it returned within the limit; -1 when it waited.
  XantStatus ReturnsAtOnce(std::function<XantStatus()> call) {
    std::future<XantStatus> result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::milliseconds(xant_test::kReplyTimeoutMs)) ==
        std::future_status::ready) {
      return result.get();
    }
    Release();
    result.wait();
    return -1;
  }

  // The call waits while the lock is held (checked for a short while only: a
  // slow machine can let a wrong answer through here, never fail a right
  // one), and answers once B gives the lock back.
  XantStatus WaitsForTheLock(std::function<XantStatus()> call) {
    std::future<XantStatus> result = std::async(std::launch::async, call);
    bool waited = result.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
    EXPECT_TRUE(waited) << "the call did not wait for the database lock";
    Release();
    return result.get();
  }

  void Release() {
    if (!fHeld) return;
    fHeld = false;
    EXPECT_EQ("0", fHolder->Call("unlockdb"));
  }

 private:
  Child* fHolder;
  bool fHeld = true;
};

class RangeLockTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = db_.Path("file");
    ASSERT_TRUE(xant_test::WriteFileText(path_, "contents"));
    // B: one reference of its own, opened read-write with session value 1.
    b_ = std::make_unique<Child>(
        [this](const std::string& command) -> std::string {
          std::vector<std::string> w = SplitWords(command);
          const std::string& verb = w.at(0);
          if (verb == "start") return Status(db_.Start());
          if (verb == "open") {
            return Status(XantPosixOpen(path_.c_str(), XantDataFork, XantRead | XantWrite, 0, 0,
                                        &bRef_, 1, false));
          }
          if (verb == "lock" || verb == "unlock") {
            auto type = static_cast<XantLockType>(std::stoul(w.at(1)));
            uint64_t offset = std::stoull(w.at(2));
            uint64_t length = std::stoull(w.at(3));
            return Status(verb == "lock" ? XantByteRangeLock(bRef_, type, offset, length)
                                         : XantByteRangeUnlock(bRef_, type, offset, length));
          }
          if (verb == "canread")
            return Status(XantCanRead(bRef_, std::stoull(w.at(1)), std::stoull(w.at(2))));
          if (verb == "canwrite")
            return Status(XantCanWrite(bRef_, std::stoull(w.at(1)), std::stoull(w.at(2))));
          if (verb == "lockdb") {
            NLMDB::gNLMDB->LockDB();
            return "0";
          }
          if (verb == "unlockdb") {
            NLMDB::gNLMDB->UnlockDB();
            return "0";
          }
          return "unknown command: " + command;
        },
        "B");
    ASSERT_EQ("0", b_->Call("start"));
    ASSERT_EQ("0", b_->Call("open"));
    ASSERT_EQ(XantNoErr, db_.Start());
  }

  NLMData* Open(int32_t permissions, uint32_t sessionID) {
    NLMData* ref = nullptr;
    EXPECT_EQ(XantNoErr, XantPosixOpen(path_.c_str(), XantDataFork, permissions, 0, 0, &ref,
                                       sessionID, false));
    return ref;
  }

  // B's answer to a command, as a status.
  XantStatus B(const std::string& command) {
    std::string reply = b_->Call(command);
    return reply.empty() ? -1 : static_cast<XantStatus>(std::stol(reply));
  }

  static std::string Range(uint64_t offset, uint64_t length) {
    return std::to_string(offset) + " " + std::to_string(length);
  }

  TestDatabase db_{TestDatabase::Small()};
  std::string path_;
  NLMData* bRef_ = nullptr;  // meaningful only in B
  std::unique_ptr<Child> b_;
};

// A holds a write lock on [0, 99] through R. The check of exactly that lock
// is answered from R's held-lock list; a check of part of it runs the full
// test, under the record's mutex alone: neither waits for the database
// lock. A new lock that needs a block from the allocator does. B's read of
// [50, 59] conflicts.
TEST_F(RangeLockTest, HeldLockIsAnsweredWithoutTheDatabase) {
  NLMData* r = Open(XantRead | XantWrite, 1);
  ASSERT_EQ(XantNoErr, XantByteRangeLock(r, XantWriteLock, 0, 100));
  {
    WhileDatabaseHeld held(b_.get());
    EXPECT_EQ(XantNoErr, held.ReturnsAtOnce([&] { return XantCanWrite(r, 0, 100); }));
    // Length 0 is answered before anything is looked at.
    EXPECT_EQ(XantNoErr, held.ReturnsAtOnce([&] { return XantCanRead(r, 0, 0); }));
    EXPECT_EQ(XantNoErr, held.ReturnsAtOnce([&] { return XantCanWrite(r, 5, 0); }));
    EXPECT_EQ(XantNoErr, held.ReturnsAtOnce([&] { return XantCanWrite(r, 0, 50); }));
    EXPECT_EQ(XantNoErr,
              held.WaitsForTheLock([&] { return XantByteRangeLock(r, XantWriteLock, 200, 10); }));
  }
  EXPECT_EQ(XantLockConflict, B("canread " + Range(50, 10)));
  EXPECT_EQ(XantNoErr, B("canread " + Range(0, 0)));
  EXPECT_EQ(XantNoErr, XantCloseRef(r));
  EXPECT_EQ(XantNoErr, B("canread " + Range(50, 10)));
}

// The fast answer needs the same type: a read lock answers a read check,
// while a write check of the same range runs the full test (which needs no
// database lock either).
TEST_F(RangeLockTest, HeldReadLockAnswersReadChecksOnly) {
  NLMData* r = Open(XantRead | XantWrite, 1);
  ASSERT_EQ(XantNoErr, XantByteRangeLock(r, XantReadLock, 0, 10));
  {
    WhileDatabaseHeld held(b_.get());
    EXPECT_EQ(XantNoErr, held.ReturnsAtOnce([&] { return XantCanRead(r, 0, 10); }));
    EXPECT_EQ(XantNoErr, held.ReturnsAtOnce([&] { return XantCanWrite(r, 0, 10); }));
  }
  // B's read lock over A's read lock: no conflict; now A's write check fails.
  EXPECT_EQ(XantNoErr, B("lock 1 " + Range(0, 10)));
  EXPECT_EQ(XantLockConflict, XantCanWrite(r, 0, 10));
  EXPECT_EQ(XantNoErr, XantCanRead(r, 0, 10));
  EXPECT_EQ(XantNoErr, XantCloseRef(r));
}

// Two opens of one process with one session value are one owner, but an
// access check counts locks taken through the other open.
TEST_F(RangeLockTest, AnotherOpenOfTheSameKeyIsCheckedInFull) {
  NLMData* r1 = Open(XantRead | XantWrite, 5);
  NLMData* r2 = Open(XantRead | XantWrite, 5);
  ASSERT_EQ(XantNoErr, XantByteRangeLock(r1, XantWriteLock, 0, 100));
  EXPECT_EQ(XantLockConflict, XantCanWrite(r2, 0, 100));
  EXPECT_EQ(XantLockConflict, XantCanRead(r2, 90, 20));
  EXPECT_EQ(XantNoErr, XantCanRead(r2, 100, 20));
  EXPECT_EQ(XantNoErr, XantCanWrite(r1, 10, 20));
  // Locks of one owner never conflict, whichever open takes them.
  EXPECT_EQ(XantNoErr, XantByteRangeLock(r2, XantWriteLock, 50, 100));
  // And the other process is shut out of both.
  EXPECT_EQ(XantLockConflict, B("lock 1 " + Range(120, 1)));
  EXPECT_EQ(XantNoErr, XantCloseRef(r1));
  EXPECT_EQ(XantNoErr, XantCloseRef(r2));
  EXPECT_EQ(XantNoErr, B("lock 2 " + Range(0, 200)));
}

TEST_F(RangeLockTest, AnotherProcessConflicts) {
  NLMData* r = Open(XantRead | XantWrite, 1);
  ASSERT_EQ(XantNoErr, XantByteRangeLock(r, XantWriteLock, 0, 100));
  EXPECT_EQ(XantLockConflict, B("canread " + Range(50, 10)));
  EXPECT_EQ(XantLockConflict, B("canwrite " + Range(99, 1)));
  EXPECT_EQ(XantLockConflict, B("lock 1 " + Range(50, 10)));
  EXPECT_EQ(XantNoErr, B("lock 1 " + Range(100, 100)));
  EXPECT_EQ(XantNoErr, B("canread " + Range(100, 10)));
  // B's read lock: A may read it and lock it for reading, not write it.
  EXPECT_EQ(XantNoErr, XantCanRead(r, 150, 10));
  EXPECT_EQ(XantLockConflict, XantCanWrite(r, 150, 10));
  EXPECT_EQ(XantLockConflict, XantByteRangeLock(r, XantWriteLock, 199, 1));
  EXPECT_EQ(XantNoErr, XantByteRangeLock(r, XantReadLock, 150, 10));
  RecordSnapshot snap = Snapshot(path_);
  ASSERT_EQ(3u, snap.locks.size());
  EXPECT_EQ(gPID, snap.locks[0].sessionKey.pid);       // [0, 99]
  EXPECT_EQ(b_->Pid(), snap.locks[1].sessionKey.pid);  // [100, 199]
  EXPECT_EQ(gPID, snap.locks[2].sessionKey.pid);       // [150, 159]
  EXPECT_EQ(XantNoErr, XantCloseRef(r));
}

TEST_F(RangeLockTest, LengthZeroLocksAreParamErr) {
  NLMData* r = Open(XantRead | XantWrite, 1);
  EXPECT_EQ(XantParamErr, XantByteRangeLock(r, XantWriteLock, 0, 0));
  EXPECT_EQ(XantParamErr, XantByteRangeUnlock(r, XantWriteLock, 0, 0));
  EXPECT_TRUE(Snapshot(path_).locks.empty());
  EXPECT_TRUE(HeldLocks(r).empty());
  // A one-byte lock at offset 0 is taken and dropped with the same arguments.
  ASSERT_EQ(XantNoErr, XantByteRangeLock(r, XantWriteLock, 0, 1));
  EXPECT_EQ(XantLockConflict, B("canread " + Range(0, 1)));
  EXPECT_EQ(XantNoErr, B("canread " + Range(1, 1)));
  EXPECT_EQ(XantNoErr, XantByteRangeUnlock(r, XantWriteLock, 0, 1));
  EXPECT_EQ(XantNoErr, B("canread " + Range(0, 1)));
  EXPECT_EQ(XantNoErr, XantCloseRef(r));
}

// Locks are never split or merged: an unlock matches one lock exactly.
TEST_F(RangeLockTest, UnlockMatchesOneLockExactly) {
  NLMData* r = Open(XantRead | XantWrite, 1);
  ASSERT_EQ(XantNoErr, XantByteRangeLock(r, XantWriteLock, 0, 100));
  const std::vector<uint32_t> held = HeldLocks(r);
  ASSERT_EQ(1u, held.size());
  struct {
    const char* name;
    XantLockType type;
    uint64_t offset;
    uint64_t length;
  } const kMisses[] = {
      {"first half", XantWriteLock, 0, 50},     {"second half", XantWriteLock, 50, 50},
      {"longer", XantWriteLock, 0, 101},        {"other type", XantReadLock, 0, 100},
      {"never locked", XantWriteLock, 500, 10},
  };
  for (const auto& miss : kMisses) {
    SCOPED_TRACE(miss.name);
    EXPECT_EQ(XantBRLRecNotFound, XantByteRangeUnlock(r, miss.type, miss.offset, miss.length));
    EXPECT_EQ(held, HeldLocks(r));
    EXPECT_EQ(1u, Snapshot(path_).locks.size());
  }
  EXPECT_EQ(XantLockConflict, B("canread " + Range(10, 1)));
  // Another owner's unlock of the same range finds nothing either.
  EXPECT_EQ(XantBRLRecNotFound, B("unlock 2 " + Range(0, 100)));
  EXPECT_EQ(XantNoErr, XantCloseRef(r));
}

// Type 0 unlocks a lock of either type with the range.
TEST_F(RangeLockTest, UnlockTypeZeroDropsEitherType) {
  NLMData* r = Open(XantRead | XantWrite, 1);
  ASSERT_EQ(XantNoErr, XantByteRangeLock(r, XantWriteLock, 0, 100));
  ASSERT_EQ(XantNoErr, XantByteRangeLock(r, XantReadLock, 200, 10));
  EXPECT_EQ(XantNoErr, XantByteRangeUnlock(r, 0, 0, 100));
  EXPECT_EQ(XantNoErr, B("canwrite " + Range(0, 100)));
  EXPECT_EQ(XantNoErr, XantByteRangeUnlock(r, 0, 200, 10));
  EXPECT_EQ(XantNoErr, B("canwrite " + Range(200, 10)));
  EXPECT_TRUE(HeldLocks(r).empty());
  EXPECT_TRUE(Snapshot(path_).locks.empty());
  EXPECT_EQ(XantBRLRecNotFound, XantByteRangeUnlock(r, 0, 0, 100));
  EXPECT_EQ(XantNoErr, XantCloseRef(r));
}

// A lock is stored as read or write; an unlock also takes the wildcard 0.
// Any other type is refused before the lock list is touched: stored, a
// type the conflict rule does not know let other sessions' locks in.
TEST_F(RangeLockTest, LockTypesOutsideReadAndWriteAreParamErr) {
  NLMData* r = Open(XantRead | XantWrite, 1);
  struct {
    const char* name;
    XantLockType type;
  } const kBadTypes[] = {{"three", 3}, {"four", 4}, {"three bits", 0x7}, {"top", UINT32_MAX}};
  for (const auto& bad : kBadTypes) {
    SCOPED_TRACE(bad.name);
    EXPECT_EQ(XantParamErr, XantByteRangeLock(r, bad.type, 0, 100));
    EXPECT_TRUE(Snapshot(path_).locks.empty());
    EXPECT_TRUE(HeldLocks(r).empty());
    // Nothing stands in the range: B may read-lock and write-lock it.
    EXPECT_EQ(XantNoErr, B("lock 2 " + Range(0, 100)));
    EXPECT_EQ(XantNoErr, B("unlock 2 " + Range(0, 100)));
  }
  // The wildcard only unlocks.
  EXPECT_EQ(XantParamErr, XantByteRangeLock(r, 0, 0, 100));
  EXPECT_TRUE(Snapshot(path_).locks.empty());

  ASSERT_EQ(XantNoErr, XantByteRangeLock(r, XantWriteLock, 0, 100));
  const std::vector<uint32_t> held = HeldLocks(r);
  for (const auto& bad : kBadTypes) {
    SCOPED_TRACE(std::string("unlock ") + bad.name);
    EXPECT_EQ(XantParamErr, XantByteRangeUnlock(r, bad.type, 0, 100));
    EXPECT_EQ(held, HeldLocks(r));
    EXPECT_EQ(1u, Snapshot(path_).locks.size());
    EXPECT_EQ(XantLockConflict, B("canread " + Range(0, 1)));
  }
  EXPECT_EQ(XantNoErr, XantByteRangeUnlock(r, 0, 0, 100));
  EXPECT_EQ(XantNoErr, XantCloseRef(r));
}

// The access checks need the access right; the lock calls do not look.
TEST_F(RangeLockTest, AccessChecksNeedTheRight) {
  NLMData* readOnly = Open(XantRead, 1);
  NLMData* writeOnly = Open(XantWrite, 2);
  ASSERT_EQ(XantNoErr, B("lock 2 " + Range(0, 100)));
  EXPECT_EQ(XantParamErr, XantCanWrite(readOnly, 200, 10));
  EXPECT_EQ(XantParamErr, XantCanWrite(readOnly, 200, 0));
  EXPECT_EQ(XantLockConflict, XantCanRead(readOnly, 0, 10));  // the check runs
  EXPECT_EQ(XantNoErr, XantCanRead(readOnly, 100, 10));
  EXPECT_EQ(XantParamErr, XantCanRead(writeOnly, 200, 10));
  EXPECT_EQ(XantLockConflict, XantCanWrite(writeOnly, 0, 10));
  EXPECT_EQ(XantNoErr, XantByteRangeLock(readOnly, XantWriteLock, 200, 10));
  EXPECT_EQ(XantLockConflict, B("canread " + Range(205, 1)));
  EXPECT_EQ(XantNoErr, XantCloseRef(readOnly));
  EXPECT_EQ(XantNoErr, XantCloseRef(writeOnly));
}

// A range whose last byte would lie past 2^64 - 1 is refused by every call;
// one that ends exactly there is a range like any other.
TEST_F(RangeLockTest, WrappedRangeIsRefused) {
  NLMData* r = Open(XantRead | XantWrite, 1);
  struct {
    const char* name;
    uint64_t offset;
    uint64_t length;
  } const kWrapped[] = {
      {"ten past the end", kMax - 9, 20},
      {"one past the end", kMax, 2},
      {"whole length from 2", 2, kMax},
  };
  for (const auto& w : kWrapped) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(XantParamErr, XantByteRangeLock(r, XantWriteLock, w.offset, w.length));
    EXPECT_EQ(XantParamErr, XantByteRangeUnlock(r, XantWriteLock, w.offset, w.length));
    EXPECT_EQ(XantParamErr, XantCanRead(r, w.offset, w.length));
    EXPECT_EQ(XantParamErr, XantCanWrite(r, w.offset, w.length));
  }
  EXPECT_TRUE(Snapshot(path_).locks.empty());
  EXPECT_TRUE(HeldLocks(r).empty());
  // Length 0 is answered first, whatever the offset.
  EXPECT_EQ(XantNoErr, XantCanRead(r, kMax, 0));

  ASSERT_EQ(XantNoErr, XantByteRangeLock(r, XantWriteLock, kMax - 9, 10));
  EXPECT_EQ(XantNoErr, XantByteRangeLock(r, XantReadLock, 1, kMax));  // [1, 2^64 - 1]
  EXPECT_EQ(XantNoErr, XantCanWrite(r, kMax - 9, 10));
  EXPECT_EQ(XantLockConflict, B("canread " + Range(kMax, 1)));
  EXPECT_EQ(XantLockConflict, B("lock 1 " + Range(kMax - 20, 12)));
  EXPECT_EQ(XantNoErr, XantByteRangeUnlock(r, XantWriteLock, kMax - 9, 10));
  EXPECT_EQ(XantNoErr, XantByteRangeUnlock(r, XantReadLock, 1, kMax));
  EXPECT_EQ(XantNoErr, B("lock 2 " + Range(kMax, 1)));
  EXPECT_EQ(XantNoErr, XantCloseRef(r));
}

// Closing one reference ends its session value's locks on the file, also
// those taken through another reference with the same value. That other
// reference's held-lock node then names a freed block; a check through it
// must not trust the node, whatever the block holds next.
TEST_F(RangeLockTest, CloseDropsTheLocksOfTheWholeSession) {
  NLMData* r1 = Open(XantRead | XantWrite, 7);
  NLMData* r2 = Open(XantRead | XantWrite, 7);
  NLMData* r3 = Open(XantRead | XantWrite, 8);
  ASSERT_EQ(XantNoErr, XantByteRangeLock(r1, XantWriteLock, 0, 10));
  ASSERT_EQ(XantNoErr, XantByteRangeLock(r2, XantWriteLock, 20, 10));
  ASSERT_EQ(XantNoErr, XantByteRangeLock(r3, XantWriteLock, 40, 10));
  const std::vector<uint32_t> staleNode = HeldLocks(r2);
  ASSERT_EQ(1u, staleNode.size());

  ASSERT_EQ(XantNoErr, XantCloseRef(r1));
  RecordSnapshot snap = Snapshot(path_);
  ASSERT_EQ(1u, snap.locks.size());
  EXPECT_EQ(8u, snap.locks[0].sessionKey.sessionID);
  EXPECT_EQ(3u, snap.sessions.size());  // B, r2, r3
  EXPECT_EQ(XantNoErr, B("canread " + Range(0, 10)));
  EXPECT_EQ(XantNoErr, B("canread " + Range(20, 10)));
  EXPECT_EQ(XantLockConflict, B("canread " + Range(40, 10)));

  // B now locks r2's old range; a check through r2 must see B's lock.
  ASSERT_EQ(XantNoErr, B("lock 2 " + Range(20, 10)));
  EXPECT_EQ(XantLockConflict, XantCanRead(r2, 20, 10));
  EXPECT_EQ(XantLockConflict, XantCanWrite(r2, 20, 10));
  EXPECT_EQ(XantBRLRecNotFound, XantByteRangeUnlock(r2, XantWriteLock, 20, 10));
  EXPECT_EQ(XantNoErr, XantCloseRef(r2));
  EXPECT_EQ(XantNoErr, XantCloseRef(r3));
}

// A process killed while it holds a lock: its lock conflicts with nothing,
// and the next walk over it frees it.
TEST_F(RangeLockTest, KilledOwnersLocksConflictWithNothing) {
  NLMData* r = Open(XantRead | XantWrite, 1);
  ASSERT_EQ(XantNoErr, B("lock 2 " + Range(0, 100)));
  EXPECT_EQ(XantLockConflict, XantCanRead(r, 10, 10));
  EXPECT_EQ(XantLockConflict, XantByteRangeLock(r, XantReadLock, 10, 10));
  EXPECT_EQ(128 + SIGKILL, b_->Kill());
  liveness::ForgetCachedAnswers();

  EXPECT_EQ(XantNoErr, XantCanRead(r, 10, 10));
  EXPECT_EQ(XantNoErr, XantCanWrite(r, 0, 100));
  ASSERT_EQ(XantNoErr, XantByteRangeLock(r, XantWriteLock, 0, 100));
  RecordSnapshot snap = Snapshot(path_);
  ASSERT_EQ(1u, snap.locks.size());
  EXPECT_EQ(gPID, snap.locks[0].sessionKey.pid);
  EXPECT_EQ(XantNoErr, XantCloseRef(r));
}

// The held-lock list follows the locks: one node per lock, for its record.
TEST_F(RangeLockTest, HeldLockListFollowsTheLocks) {
  NLMData* r = Open(XantRead | XantWrite, 1);
  ASSERT_EQ(XantNoErr, XantByteRangeLock(r, XantWriteLock, 0, 10));
  ASSERT_EQ(XantNoErr, XantByteRangeUnlock(r, XantWriteLock, 0, 10));
  EXPECT_TRUE(HeldLocks(r).empty());
  ASSERT_EQ(XantNoErr, XantByteRangeLock(r, XantWriteLock, 0, 10));
  RecordSnapshot snap = Snapshot(path_);
  ASSERT_EQ(1u, snap.lockOffsets.size());
  EXPECT_EQ(std::vector<uint32_t>{snap.lockOffsets[0]}, HeldLocks(r));

  // The same lock twice through one open: two records, two nodes, and two
  // unlocks before it is gone.
  ASSERT_EQ(XantNoErr, XantByteRangeLock(r, XantWriteLock, 0, 10));
  EXPECT_EQ(2u, HeldLocks(r).size());
  EXPECT_EQ(2u, Snapshot(path_).locks.size());
  EXPECT_EQ(XantNoErr, XantByteRangeUnlock(r, XantWriteLock, 0, 10));
  EXPECT_EQ(XantLockConflict, B("canread " + Range(0, 10)));
  EXPECT_EQ(XantNoErr, XantByteRangeUnlock(r, XantWriteLock, 0, 10));
  EXPECT_EQ(XantBRLRecNotFound, XantByteRangeUnlock(r, XantWriteLock, 0, 10));
  EXPECT_TRUE(HeldLocks(r).empty());
  EXPECT_TRUE(Snapshot(path_).locks.empty());
  EXPECT_EQ(XantNoErr, XantCloseRef(r));
}

TEST_F(RangeLockTest, InvalidReferencesAreRefused) {
  NLMData never{};  // an address that was never handed out
  for (NLMData* ref : {static_cast<NLMData*>(nullptr), &never}) {
    SCOPED_TRACE(ref == nullptr ? "null" : "never opened");
    EXPECT_EQ(XantDBInvalidRefErr, XantByteRangeLock(ref, XantWriteLock, 0, 10));
    EXPECT_EQ(XantDBInvalidRefErr, XantByteRangeUnlock(ref, XantWriteLock, 0, 10));
    EXPECT_EQ(XantDBInvalidRefErr, XantCanRead(ref, 0, 10));
    EXPECT_EQ(XantDBInvalidRefErr, XantCanWrite(ref, 0, 10));
  }
}

TEST(RangeLockNotStarted, AnswersNotInitialized) {
  NLMData never{};
  EXPECT_EQ(XantNotInitializedErr, XantByteRangeLock(&never, XantWriteLock, 0, 10));
  EXPECT_EQ(XantNotInitializedErr, XantByteRangeUnlock(&never, XantWriteLock, 0, 10));
  EXPECT_EQ(XantNotInitializedErr, XantCanRead(&never, 0, 10));
  EXPECT_EQ(XantNotInitializedErr, XantCanWrite(&never, 0, 10));
}

}  // namespace
