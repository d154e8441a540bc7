// Threads of one process sharing the library: the database and record
// mutexes are held by one thread, so two threads of a process exclude each
// other on one file as two processes do, and no lock of the process keeps
// threads on different files apart; the lock manager's fMutex guards only
// the reference list. The suite is named ThreadsTest so that a
// ThreadSanitizer run can pick it out (--gtest_filter='ThreadsTest.*').
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "XantNLM.h"
#include "api/ApiProbe.h"
#include "db/CrashPoint.h"
#include "support/Child.h"
#include "support/TestDatabase.h"

namespace {

using api_test::CountReferences;
using api_test::Snapshot;
using xant_test::Child;
using xant_test::TestDatabase;

constexpr int kThreads = 4;

// Raises *holders for one holder and keeps the largest count seen.
void EnterHolder(std::atomic<int>* holders, std::atomic<int>* most) {
  int now = ++*holders;
  int seen = most->load();
  while (now > seen && !most->compare_exchange_weak(seen, now)) {
  }
}

class ThreadsTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = db_.Path("file");
    ASSERT_TRUE(xant_test::WriteFileText(path_, "contents"));
    ASSERT_EQ(XantNoErr, db_.Start());
  }

  TestDatabase db_{TestDatabase::Small()};
  std::string path_;
};

// Four threads, each with its own reference and session value (so each is
// its own owner), take and drop a write lock on one range. A counter raised
// after a successful lock and lowered before the unlock never exceeds 1.
TEST_F(ThreadsTest, WriteLockHasOneHolderAtATime) {
  constexpr int kRounds = 20000;
  constexpr uint64_t kOffset = 4096;
  constexpr uint64_t kLength = 100;
  std::vector<NLMData*> refs(kThreads, nullptr);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(XantNoErr, XantPosixOpen(path_.c_str(), XantDataFork, XantRead | XantWrite, 0, 0,
                                       &refs[i], static_cast<uint32_t>(i + 1), false));
  }
  std::atomic<int> holders{0};
  std::atomic<int> mostHolders{0};
  std::atomic<int> unexpected{0};  // a status other than success or conflict
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, ref = refs[i]] {
      for (int taken = 0; taken < kRounds;) {
        XantStatus status = XantByteRangeLock(ref, XantWriteLock, kOffset, kLength);
        if (status == XantLockConflict) {
          std::this_thread::yield();
          continue;
        }
        if (status != XantNoErr) {
          ++unexpected;
          return;
        }
        int now = ++holders;
        int most = mostHolders.load();
        while (now > most && !mostHolders.compare_exchange_weak(most, now)) {
        }
        // The holder's own check takes the fast path; another's would conflict.
        if (XantCanWrite(ref, kOffset, kLength) != XantNoErr) ++unexpected;
        --holders;
        if (XantByteRangeUnlock(ref, XantWriteLock, kOffset, kLength) != XantNoErr) {
          ++unexpected;
          return;
        }
        ++taken;
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(0, unexpected.load());
  EXPECT_EQ(1, mostHolders.load()) << "two threads held the write lock at once";
  api_test::RecordSnapshot snap = Snapshot(path_);
  EXPECT_TRUE(snap.locks.empty()) << snap.locks.size() << " locks left";
  EXPECT_EQ(static_cast<size_t>(kThreads), snap.sessions.size());
  for (NLMData* ref : refs) {
    EXPECT_TRUE(api_test::HeldLocks(ref).empty());
    EXPECT_EQ(XantNoErr, XantCloseRef(ref));
  }
  EXPECT_FALSE(Snapshot(path_).exists);
}

// Threads opening and closing references of one file at once: the reference
// list stays whole, every close finds its reference, and nothing is left.
TEST_F(ThreadsTest, OpensAndClosesKeepTheReferenceList) {
  constexpr int kRounds = 2000;
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, session = static_cast<uint32_t>(i + 1)] {
      for (int round = 0; round < kRounds; ++round) {
        NLMData* ref = nullptr;
        // Alternate the kinds, so both the path and the host's fork table run.
        XantStatus status;
        if (round % 2 == 0) {
          status = XantPosixOpen(path_.c_str(), XantDataFork, XantRead, 0, 0, &ref, session, false);
        } else {
          HostFileRef hostRef;
          if (HostMakeFileRefFromPath(path_.c_str(), &hostRef) != 0) {
            ++unexpected;
            return;
          }
          status = XantVerdaOpen(&hostRef, XantDataFork, XantRead, &ref, session);
        }
        if (status != XantNoErr || ref == nullptr) {
          ++unexpected;
          return;
        }
        if (XantByteRangeLock(ref, XantReadLock, session * 10, 5) != XantNoErr) ++unexpected;
        bool kindAnswers =
            round % 2 == 0 ? XantGetDescriptor(ref) >= 0 : XantGetForkRefNum(ref) > 0;
        if (!kindAnswers) ++unexpected;
        if (XantCloseRef(ref) != XantNoErr) ++unexpected;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, unexpected.load());
  EXPECT_EQ(0, CountReferences());
  EXPECT_EQ(0, api_test::CountOpenForks());
  EXPECT_FALSE(Snapshot(path_).exists);
}

// A call stopped inside, on one thread, at the crash point after a lock's
// record is linked into its file's list (the record mutex held, the
// database mutex not): the thread that armed the hook stops there once.
std::mutex gStopMutex;
std::condition_variable gStopChange;
bool gStopped = false;  // under gStopMutex
bool gGoOn = false;     // under gStopMutex
thread_local bool tStopHere = false;

void StopAfterLink(const char* name) {
  if (!tStopHere || std::strcmp(name, "ListCursor::LinkAt:filled") != 0) return;
  tStopHere = false;
  std::unique_lock<std::mutex> lock(gStopMutex);
  gStopped = true;
  gStopChange.notify_all();
  gStopChange.wait(lock, [] { return gGoOn; });
}

// While a thread is stopped inside a lock on one file, holding that
// record's mutex, another thread opens, locks, checks, unlocks and closes
// on other files: nothing of the process is held that it needs. A third
// thread, on the stopped thread's file through its own reference, waits
// for the record and then meets the lock (it cannot slip in between the
// link and the end of the call); another process sees the lock too.
TEST_F(ThreadsTest, ACallStoppedOnOneFileHoldsUpNoOtherFile) {
  const std::string other = db_.Path("other");
  const std::string fresh = db_.Path("fresh");
  ASSERT_TRUE(xant_test::WriteFileText(other, "other"));
  ASSERT_TRUE(xant_test::WriteFileText(fresh, "fresh"));
  NLMData* childRef = nullptr;  // the child's own
  Child child([&](const std::string& command) -> std::string {
    if (command == "start") return std::to_string(db_.Start());
    if (command == "open") {
      return std::to_string(XantPosixOpen(path_.c_str(), XantDataFork, XantRead | XantWrite, 0, 0,
                                          &childRef, 9, false));
    }
    if (command == "canwrite") return std::to_string(XantCanWrite(childRef, 0, 100));
    return "unknown command: " + command;
  });
  ASSERT_EQ("0", child.Call("start"));
  ASSERT_EQ("0", child.Call("open"));

  NLMData* stopped = nullptr;
  NLMData* waiting = nullptr;
  NLMData* elsewhere = nullptr;
  ASSERT_EQ(XantNoErr, XantPosixOpen(path_.c_str(), XantDataFork, XantRead | XantWrite, 0, 0,
                                     &stopped, 1, false));
  ASSERT_EQ(XantNoErr, XantPosixOpen(path_.c_str(), XantDataFork, XantRead | XantWrite, 0, 0,
                                     &waiting, 2, false));
  ASSERT_EQ(XantNoErr, XantPosixOpen(other.c_str(), XantDataFork, XantRead | XantWrite, 0, 0,
                                     &elsewhere, 3, false));
  gStopped = false;
  gGoOn = false;
  gCrashPointHook = StopAfterLink;
  std::atomic<XantStatus> stoppedStatus{-1};
  std::thread first([&] {
    tStopHere = true;
    stoppedStatus = XantByteRangeLock(stopped, XantWriteLock, 0, 100);
  });
  auto goOn = [] {
    {
      std::lock_guard<std::mutex> lock(gStopMutex);
      gGoOn = true;
    }
    gStopChange.notify_all();
  };
  bool reached = false;
  {
    std::unique_lock<std::mutex> lock(gStopMutex);
    reached = gStopChange.wait_for(lock, std::chrono::seconds(60), [] { return gStopped; });
  }
  if (!reached) {
    goOn();
    first.join();
    gCrashPointHook = nullptr;
    FAIL() << "the lock never reached its crash point";
  }
  std::atomic<XantStatus> waitingStatus{-1};
  std::thread second([&] { waitingStatus = XantByteRangeLock(waiting, XantWriteLock, 50, 10); });

  // Every call here would wait for the stopped one if a lock of the process
  // were held across it.
  std::packaged_task<int()> work([&] {
    int failures = 0;
    for (int round = 0; round < 200; ++round) {
      failures += XantByteRangeLock(elsewhere, XantWriteLock, 0, 100) != XantNoErr;
      failures += XantCanWrite(elsewhere, 0, 100) != XantNoErr;
      failures += XantCanRead(elsewhere, 200, 100) != XantNoErr;
      failures += XantByteRangeUnlock(elsewhere, XantWriteLock, 0, 100) != XantNoErr;
    }
    NLMData* ref = nullptr;
    failures += XantPosixOpen(fresh.c_str(), XantDataFork, XantRead | XantDenyWrite, 0, 0, &ref, 4,
                              false) != XantNoErr;
    failures += XantGetDescriptor(ref) < 0;
    failures += XantCloseRef(ref) != XantNoErr;
    return failures;
  });
  std::future<int> done = work.get_future();
  std::thread third(std::move(work));
  // A limit for a hang only: the work takes milliseconds.
  bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  goOn();
  third.join();
  first.join();
  second.join();
  gCrashPointHook = nullptr;
  ASSERT_TRUE(finished) << "calls on other files waited for a call stopped on one file";
  EXPECT_EQ(0, done.get());
  EXPECT_EQ(XantNoErr, stoppedStatus.load());
  EXPECT_EQ(XantLockConflict, waitingStatus.load());
  EXPECT_EQ(std::to_string(XantLockConflict), child.Call("canwrite"));
  EXPECT_EQ(1u, Snapshot(path_).locks.size());
  EXPECT_TRUE(Snapshot(other).locks.empty());
  EXPECT_FALSE(Snapshot(fresh).exists);
  for (NLMData* ref : {stopped, waiting, elsewhere}) EXPECT_EQ(XantNoErr, XantCloseRef(ref));
}

// Several threads calling through one reference at once, each on a range
// of its own: the reference's held-lock list and the file's lock list stay
// in step (every lock the file has through the reference is on the list,
// and nothing else), every access check of a thread's own lock passes, and
// another process meets each lock that stands.
TEST_F(ThreadsTest, ThreadsOnOneReferenceKeepItsListsInStep) {
  constexpr int kRounds = 5000;
  constexpr uint64_t kLength = 100;
  auto offsetOf = [](int thread) { return static_cast<uint64_t>(thread) * 1000; };
  NLMData* childRef = nullptr;
  Child child([&](const std::string& command) -> std::string {
    std::vector<std::string> words = xant_test::SplitWords(command);
    if (words.at(0) == "start") return std::to_string(db_.Start());
    if (words.at(0) == "open") {
      return std::to_string(
          XantPosixOpen(path_.c_str(), XantDataFork, XantRead, 0, 0, &childRef, 9, false));
    }
    if (words.at(0) == "canread") {
      return std::to_string(XantCanRead(childRef, std::stoull(words.at(1)), kLength));
    }
    return "unknown command: " + command;
  });
  ASSERT_EQ("0", child.Call("start"));
  ASSERT_EQ("0", child.Call("open"));

  NLMData* ref = nullptr;
  ASSERT_EQ(XantNoErr,
            XantPosixOpen(path_.c_str(), XantDataFork, XantRead | XantWrite, 0, 0, &ref, 1, false));
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, offset = offsetOf(i)] {
      for (int round = 0; round < kRounds; ++round) {
        if (XantByteRangeLock(ref, XantWriteLock, offset, kLength) != XantNoErr) ++unexpected;
        if (XantCanWrite(ref, offset, kLength) != XantNoErr) ++unexpected;
        if (XantCanRead(ref, offset + 10, 10) != XantNoErr) ++unexpected;
        if (XantByteRangeUnlock(ref, XantWriteLock, offset, kLength) != XantNoErr) ++unexpected;
      }
      // Each thread leaves one lock standing.
      if (XantByteRangeLock(ref, XantWriteLock, offset, kLength) != XantNoErr) ++unexpected;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, unexpected.load());

  std::vector<uint32_t> held = api_test::HeldLocks(ref);
  api_test::RecordSnapshot snap = Snapshot(path_);
  std::vector<uint32_t> stored = snap.lockOffsets;
  std::sort(held.begin(), held.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(static_cast<size_t>(kThreads), stored.size());
  EXPECT_EQ(stored, held) << "the held-lock list and the file's lock list differ";
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("range of thread " + std::to_string(i));
    EXPECT_EQ(std::to_string(XantLockConflict),
              child.Call("canread " + std::to_string(offsetOf(i))));
    EXPECT_EQ(XantNoErr, XantByteRangeUnlock(ref, XantWriteLock, offsetOf(i), kLength));
  }
  EXPECT_EQ("0", child.Call("canread 0"));
  EXPECT_TRUE(api_test::HeldLocks(ref).empty());
  EXPECT_EQ(XantNoErr, XantCloseRef(ref));
}

// The access check from a held lock reads the reference's held-lock list
// without a lock while another thread locks and unlocks through the same
// reference. The thread takes [0, 9] and [20, 29] by turns: the unlock of
// one parks its block as the file's spare and the next lock refills that
// same block, so a check that copied the block in between could read the
// start of one lock and the end of the other, [0, 29], which the reference
// never holds. Another process holds [10, 19], so every check of [0, 29]
// must be refused.
TEST_F(ThreadsTest, ACheckNeverTrustsALockChangedUnderIt) {
  constexpr int kRounds = 20000;
  NLMData* childRef = nullptr;
  Child child([&](const std::string& command) -> std::string {
    if (command == "start") return std::to_string(db_.Start());
    if (command == "lock") {
      XantStatus status = XantPosixOpen(path_.c_str(), XantDataFork, XantRead | XantWrite, 0, 0,
                                        &childRef, 9, false);
      if (status != XantNoErr) return std::to_string(status);
      return std::to_string(XantByteRangeLock(childRef, XantWriteLock, 10, 10));
    }
    return "unknown command: " + command;
  });
  ASSERT_EQ("0", child.Call("start"));
  ASSERT_EQ("0", child.Call("lock"));
  NLMData* ref = nullptr;
  ASSERT_EQ(XantNoErr,
            XantPosixOpen(path_.c_str(), XantDataFork, XantRead | XantWrite, 0, 0, &ref, 1, false));
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::atomic<int> wrongAnswers{0};
  std::atomic<int> checks{0};
  std::thread changer([&] {
    for (int round = 0; round < kRounds; ++round) {
      uint64_t offset = (round % 2 == 0) ? 0 : 20;
      if (XantByteRangeLock(ref, XantWriteLock, offset, 10) != XantNoErr) ++unexpected;
      if (XantByteRangeUnlock(ref, XantWriteLock, offset, 10) != XantNoErr) ++unexpected;
    }
    done = true;
  });
  std::thread checker([&] {
    while (!done.load()) {
      XantStatus status = XantCanWrite(ref, 0, 30);
      if (status == XantNoErr) ++wrongAnswers;
      if (status != XantNoErr && status != XantLockConflict) ++unexpected;
      ++checks;
    }
  });
  changer.join();
  checker.join();
  EXPECT_EQ(0, unexpected.load());
  EXPECT_EQ(0, wrongAnswers.load()) << "of " << checks.load() << " checks";
  EXPECT_EQ(XantLockConflict, XantCanWrite(ref, 0, 30));
  EXPECT_TRUE(api_test::HeldLocks(ref).empty());
  EXPECT_EQ(XantNoErr, XantCloseRef(ref));
}

// What the holders of one write lock count, in memory that the threads of
// this process and a child process share.
struct SharedHolders {
  std::atomic<int> holders;
  std::atomic<int> most;
  std::atomic<int> unexpected;
};
static_assert(std::atomic<int>::is_always_lock_free);

// One round of taking the write lock on [0, 99] through ref, holding it
// (counted) and giving it back; a conflict is tried again.
bool HoldOnce(NLMData* ref, SharedHolders* shared) {
  XantStatus status;
  while ((status = XantByteRangeLock(ref, XantWriteLock, 0, 100)) == XantLockConflict) {
    std::this_thread::yield();
  }
  if (status != XantNoErr) return false;
  EnterHolder(&shared->holders, &shared->most);
  bool checked = XantCanWrite(ref, 0, 100) == XantNoErr;
  --shared->holders;
  return XantByteRangeUnlock(ref, XantWriteLock, 0, 100) == XantNoErr && checked;
}

// Threads of this process and another process contend for one write lock
// at once: never two holders, whichever process they are in.
TEST_F(ThreadsTest, ThreadsAndAnotherProcessShareOneWriteLock) {
  constexpr int kRounds = 3000;
  void* memory = mmap(nullptr, sizeof(SharedHolders), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, memory);
  auto* shared = new (memory) SharedHolders{};
  NLMData* childRef = nullptr;
  Child child([&](const std::string& command) -> std::string {
    if (command == "start") return std::to_string(db_.Start());
    if (command == "open") {
      return std::to_string(XantPosixOpen(path_.c_str(), XantDataFork, XantRead | XantWrite, 0, 0,
                                          &childRef, 9, false));
    }
    if (command == "contend") {
      for (int round = 0; round < kRounds; ++round) {
        if (!HoldOnce(childRef, shared)) ++shared->unexpected;
      }
      return "0";
    }
    return "unknown command: " + command;
  });
  ASSERT_EQ("0", child.Call("start"));
  ASSERT_EQ("0", child.Call("open"));
  std::vector<NLMData*> refs(kThreads, nullptr);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(XantNoErr, XantPosixOpen(path_.c_str(), XantDataFork, XantRead | XantWrite, 0, 0,
                                       &refs[i], static_cast<uint32_t>(i + 1), false));
  }
  child.Send("contend");
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, ref = refs[i]] {
      for (int round = 0; round < kRounds; ++round) {
        if (!HoldOnce(ref, shared)) ++shared->unexpected;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ("0", child.WaitReply());
  EXPECT_EQ(0, shared->unexpected.load());
  EXPECT_EQ(1, shared->most.load()) << "two holders of the write lock at once";
  EXPECT_TRUE(Snapshot(path_).locks.empty());
  for (NLMData* ref : refs) EXPECT_EQ(XantNoErr, XantCloseRef(ref));
  munmap(memory, sizeof(SharedHolders));
}

}  // namespace
