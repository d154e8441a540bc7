// Threads of one process sharing the library: the database mutex and the
// record mutexes belong to the process, so only the lock manager's fMutex
// keeps two threads from changing the shared file, or the reference list,
// at the same time. The suite is named ThreadsTest so that a ThreadSanitizer
// run can pick it out (--gtest_filter='ThreadsTest.*').
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "XantNLM.h"
#include "api/ApiProbe.h"
#include "support/TestDatabase.h"

namespace {

using api_test::CountReferences;
using api_test::Snapshot;
using xant_test::TestDatabase;

constexpr int kThreads = 4;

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

}  // namespace
