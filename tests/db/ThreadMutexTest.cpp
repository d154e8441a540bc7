// ThreadMutex, the lock manager's recursive in-process mutex, and the guard
// that the exported calls keep over it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "db/ThreadMutex.h"

namespace {

// Whether another thread can take the mutex right now (it lets go again at
// once when it could).
bool OtherThreadCanTake(ThreadMutex& mutex) {
  bool taken = false;
  std::thread other([&] {
    taken = mutex.TryGrab();
    if (taken) mutex.Release();
  });
  other.join();
  return taken;
}

TEST(ThreadMutexTest, RecursionCountsAndUnlocksAtZero) {
  ThreadMutex mutex;
  mutex.Grab();
  mutex.Grab();
  // The owner's TryGrab is a recursion, not an attempt on the mutex below
  // (which is not recursive and would refuse).
  ASSERT_TRUE(mutex.TryGrab());
  EXPECT_EQ(3u, mutex.LockCount());
  EXPECT_FALSE(OtherThreadCanTake(mutex));
  EXPECT_EQ(3u, mutex.LockCount());
  mutex.Release();
  mutex.Release();
  EXPECT_EQ(1u, mutex.LockCount());
  EXPECT_FALSE(OtherThreadCanTake(mutex));
  mutex.Release();
  EXPECT_EQ(0u, mutex.LockCount());
  EXPECT_TRUE(OtherThreadCanTake(mutex));
  // And the owner can come back after another thread had it.
  ASSERT_TRUE(mutex.TryGrab());
  EXPECT_EQ(1u, mutex.LockCount());
  mutex.Release();
}

// A grab by another thread waits until the owner's last release.
TEST(ThreadMutexTest, GrabFromAnotherThreadWaitsForTheLastRelease) {
  ThreadMutex mutex;
  mutex.Grab();
  mutex.Grab();
  std::promise<void> took;
  std::promise<void> letGo;
  std::thread other([&] {
    mutex.Grab();
    took.set_value();
    letGo.get_future().wait();
    mutex.Release();
  });
  std::future<void> tookIt = took.get_future();
  mutex.Release();
  // Not a synchronisation: a slow machine can only let this pass wrongly.
  EXPECT_EQ(std::future_status::timeout, tookIt.wait_for(std::chrono::milliseconds(50)));
  mutex.Release();
  tookIt.wait();
  EXPECT_EQ(1u, mutex.LockCount());
  EXPECT_FALSE(mutex.TryGrab());
  letGo.set_value();
  other.join();
  EXPECT_EQ(0u, mutex.LockCount());
}

// Threads that each add to a plain counter under the mutex lose no step.
TEST(ThreadMutexTest, ExcludesOtherThreads) {
  ThreadMutex mutex;
  long counter = 0;
  constexpr int kThreads = 4;
  constexpr int kSteps = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSteps; ++i) {
        mutex.Grab();
        mutex.Grab();  // a nested call, as the exported calls make
        long seen = counter;
        counter = seen + 1;
        mutex.Release();
        mutex.Release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(long{kThreads} * kSteps, counter);
  EXPECT_EQ(0u, mutex.LockCount());
}

struct GuardCase {
  const char* name;
  bool nested;       // a second guard inside the first
  bool throws;       // the scope ends by an exception
  bool heldOutside;  // the thread held one grab before the guard
};

class ThreadMutexGuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(ThreadMutexGuardTest, HoldsOneLevelFromItsConstructionToItsEnd) {
  const GuardCase& c = GetParam();
  ThreadMutex mutex;
  if (c.heldOutside) mutex.Grab();
  uint32_t outside = mutex.LockCount();
  try {
    ThreadMutexGuard guard(&mutex);
    EXPECT_EQ(outside + 1, mutex.LockCount());
    if (c.nested) {
      ThreadMutexGuard inner(&mutex);
      EXPECT_EQ(outside + 2, mutex.LockCount());
      if (c.throws) throw std::runtime_error("the call failed");
    }
    EXPECT_EQ(outside + 1, mutex.LockCount());
    EXPECT_FALSE(OtherThreadCanTake(mutex));
    if (c.throws) throw std::runtime_error("the call failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(outside, mutex.LockCount());
  EXPECT_EQ(!c.heldOutside, OtherThreadCanTake(mutex));
  if (c.heldOutside) mutex.Release();
  EXPECT_TRUE(OtherThreadCanTake(mutex));
}

INSTANTIATE_TEST_SUITE_P(
    Guards, ThreadMutexGuardTest,
    ::testing::Values(GuardCase{"OneGuard", false, false, false},
                      GuardCase{"OneGuardUnderAnOuterHold", false, false, true},
                      GuardCase{"OneGuardEndedByAnException", false, true, false},
                      GuardCase{"TwoGuards", true, false, false},
                      GuardCase{"TwoGuardsUnderAnOuterHold", true, false, true},
                      GuardCase{"TwoGuardsEndedByAnException", true, true, false},
                      GuardCase{"TwoGuardsUnderAnOuterHoldEndedByAnException", true, true, true}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return info.param.name; });

}  // namespace
