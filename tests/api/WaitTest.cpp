// XantByteRangeLockWait and XantCancelWait among real processes and
// threads: the time limit, the wakes (unlock, close, a holder's death), the
// deadlock test across processes and files, arrival order, cancellation, the
// close of a reference with a waiter, exclusion among many waiters, and what
// a waiter killed while it waits leaves behind.
//
// Every process is a Child forked before anything starts the library; the
// test process itself never starts it, and looks at the file only through
// the status reader and the checker (as xantctl does), which is how it
// learns that a wait has begun: a wait shows in the file before its waiter
// sleeps.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "XantNLM.h"
#include "diag/Checker.h"
#include "diag/StatusReader.h"
#include "support/Child.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::Child;
using xant_test::SplitWords;
using xant_test::TestDatabase;

constexpr int kFiles = 3;

std::string Status(XantStatus status) { return std::to_string(status); }
const std::string kNoErr = Status(XantNoErr);
const std::string kConflict = Status(XantLockConflict);
const std::string kDeadlock = Status(XantDeadlockErr);
const std::string kCanceled = Status(XantWaitCanceled);

xant_test::DBConfig Config() {
  xant_test::DBConfig config = TestDatabase::Small();
  config.procSlots = 16;  // eight waiters and their holder, with room
  return config;
}

// The signal handler of "poke": cancels the waits of a reference when one
// is named, and counts its runs.
NLMData* gSignalCancelRef = nullptr;
uint32_t gPokes = 0;

void OnPoke(int) {
  if (gSignalCancelRef != nullptr) (void)XantCancelWait(gSignalCancelRef);
  __atomic_add_fetch(&gPokes, 1u, __ATOMIC_SEQ_CST);
}

// Moves the calling process to a process group of its own, before the test
// stops it with SIGSTOP: a stopped process in a process group that becomes
// orphaned (the test runner may start the test in a session of its own,
// and any process of that group ending then orphans it) is sent SIGHUP and
// SIGCONT by the kernel. A group whose member's parent is in another group
// of the same session is not orphaned. Returns setpgid's result.
int StoppableAlone() { return setpgid(0, 0); }

// A word shared by every process of a test, made before the forks.
struct SharedCounter {
  uint32_t inside;    // holders inside the range now
  uint32_t overlaps;  // times a holder found another inside
  uint32_t grants;    // holds taken
};

// One process of a test: a user of the library with one open per file, and
// at most one waiting thread beside the command loop. Commands:
//   start                      start the library
//   open F S                   open file F with session value S
//   lock|unlock F r|w OFF LEN  XantByteRangeLock / XantByteRangeUnlock
//   wait F r|w OFF LEN MS      XantByteRangeLockWait; replies "status elapsedMs"
//   bgwait F r|w OFF LEN MS    the same in a thread of its own; "join" gives
//                              its reply
//   cancel F                   XantCancelWait
//   close F                    XantCloseRef
//   stop                       XantClose
//   turns N                    N turns of: wait for a write lock on [0, 1) of
//                              file 0, count itself inside, unlock
//   ref K F S                  open file F with session value S as the
//                              extra reference K (0 to 3)
//   xwait K r|w OFF LEN MS     XantByteRangeLockWait through extra reference
//                              K in a thread of its own; "xjoin K" gives its
//                              reply
//   timed N MS F r|w OFF LEN   N waits of MS milliseconds each, expected to
//                              run out; replies "shortest others": the
//                              shortest in microseconds of the monotonic
//                              clock, and how many answered otherwise
//   ownpgrp                    moves to a process group of its own, to be
//                              stopped (StoppableAlone); replies 0
//   refuse F r|w OFF LEN MS    for MS milliseconds, XantByteRangeLockWait with
//                              a 200 ms limit again and again, each expected to
//                              close a cycle; stops at the first other answer;
//                              replies "calls others"
class User {
 public:
  User(TestDatabase* db, SharedCounter* counter, const std::string& name)
      : fDB(db),
        fCounter(counter),
        fChild(std::make_unique<Child>([this](const std::string& c) { return Serve(c); }, name)) {}

  Child& Process() { return *fChild; }
  std::string Call(const std::string& command) { return fChild->Call(command); }

 private:
  static XantLockType Type(const std::string& word) {
    return word == "r" ? XantReadLock : XantWriteLock;
  }

  std::string Wait(const std::vector<std::string>& w) {
    uint64_t begun = GetElapsedMilliSeconds();
    XantStatus status =
        XantByteRangeLockWait(fRefs[std::stoi(w.at(1))], Type(w.at(2)), std::stoull(w.at(3)),
                              std::stoull(w.at(4)), std::stoi(w.at(5)));
    return Status(status) + " " + std::to_string(GetElapsedMilliSeconds() - begun);
  }

  std::string Serve(const std::string& command) {
    std::vector<std::string> w = SplitWords(command);
    const std::string& verb = w.at(0);
    if (verb == "start") return Status(fDB->Start());
    if (verb == "open") {
      std::string path = fDB->Path("f" + w.at(1));
      return Status(XantPosixOpen(path.c_str(), XantDataFork, XantRead | XantWrite, 0, 0,
                                  &fRefs[std::stoi(w.at(1))],
                                  static_cast<uint32_t>(std::stoul(w.at(2))), false));
    }
    if (verb == "lock" || verb == "unlock") {
      NLMData* ref = fRefs[std::stoi(w.at(1))];
      uint64_t offset = std::stoull(w.at(3));
      uint64_t length = std::stoull(w.at(4));
      return Status(verb == "lock" ? XantByteRangeLock(ref, Type(w.at(2)), offset, length)
                                   : XantByteRangeUnlock(ref, Type(w.at(2)), offset, length));
    }
    if (verb == "wait") return Wait(w);
    if (verb == "bgwait") {
      auto reply = std::make_shared<std::promise<std::string>>();
      fBackground = reply->get_future();
      fThread = std::thread([this, w, reply] { reply->set_value(Wait(w)); });
      return "started";
    }
    if (verb == "join") {
      std::string reply = fBackground.get();
      fThread.join();
      return reply;
    }
    if (verb == "poke") {
      // A signal to the waiting thread; its handler cancels the waits of
      // file 0's reference when asked to. Answers once the handler has run.
      gSignalCancelRef = w.at(1) == "cancel" ? fRefs[0] : nullptr;
      struct sigaction action = {};
      action.sa_handler = &OnPoke;
      sigemptyset(&action.sa_mask);
      if (sigaction(SIGUSR1, &action, nullptr) != 0) return "sigaction failed";
      uint32_t before = __atomic_load_n(&gPokes, __ATOMIC_SEQ_CST);
      if (pthread_kill(fThread.native_handle(), SIGUSR1) != 0) return "pthread_kill failed";
      while (__atomic_load_n(&gPokes, __ATOMIC_SEQ_CST) == before) std::this_thread::yield();
      return "poked";
    }
    if (verb == "ref") {
      std::string path = fDB->Path("f" + w.at(2));
      return Status(XantPosixOpen(path.c_str(), XantDataFork, XantRead | XantWrite, 0, 0,
                                  &fExtra[std::stoi(w.at(1))],
                                  static_cast<uint32_t>(std::stoul(w.at(3))), false));
    }
    if (verb == "xwait") {
      const int k = std::stoi(w.at(1));
      auto reply = std::make_shared<std::promise<std::string>>();
      fExtraReplies[k] = reply->get_future();
      fExtraThreads[k] = std::thread([this, w, k, reply] {
        uint64_t begun = GetElapsedMilliSeconds();
        XantStatus status = XantByteRangeLockWait(fExtra[k], Type(w.at(2)), std::stoull(w.at(3)),
                                                  std::stoull(w.at(4)), std::stoi(w.at(5)));
        reply->set_value(Status(status) + " " + std::to_string(GetElapsedMilliSeconds() - begun));
      });
      return "started";
    }
    if (verb == "xjoin") {
      const int k = std::stoi(w.at(1));
      std::string reply = fExtraReplies[k].get();
      fExtraThreads[k].join();
      return reply;
    }
    if (verb == "timed") {
      const int calls = std::stoi(w.at(1));
      const int ms = std::stoi(w.at(2));
      NLMData* ref = fRefs[std::stoi(w.at(3))];
      uint64_t shortest = UINT64_MAX;
      int others = 0;
      for (int i = 0; i < calls; ++i) {
        timespec before{}, after{};
        clock_gettime(CLOCK_MONOTONIC, &before);
        XantStatus status = XantByteRangeLockWait(ref, Type(w.at(4)), std::stoull(w.at(5)),
                                                  std::stoull(w.at(6)), ms);
        clock_gettime(CLOCK_MONOTONIC, &after);
        if (status != XantLockConflict) ++others;
        uint64_t us = static_cast<uint64_t>(after.tv_sec - before.tv_sec) * 1000000u +
                      static_cast<uint64_t>(after.tv_nsec - before.tv_nsec) / 1000u;
        if (us < shortest) shortest = us;
      }
      return std::to_string(shortest) + " " + std::to_string(others);
    }
    if (verb == "ownpgrp") return std::to_string(StoppableAlone());
    if (verb == "cancel") return Status(XantCancelWait(fRefs[std::stoi(w.at(1))]));
    if (verb == "close") return Status(XantCloseRef(fRefs[std::stoi(w.at(1))]));
    if (verb == "stop") return Status(XantClose());
    if (verb == "refuse") {
      uint64_t end = GetElapsedMilliSeconds() + std::stoull(w.at(5));
      uint64_t calls = 0;
      uint64_t others = 0;
      while (others == 0 && GetElapsedMilliSeconds() < end) {
        XantStatus status = XantByteRangeLockWait(fRefs[std::stoi(w.at(1))], Type(w.at(2)),
                                                  std::stoull(w.at(3)), std::stoull(w.at(4)), 200);
        ++calls;
        if (status != XantDeadlockErr) ++others;
      }
      return std::to_string(calls) + " " + std::to_string(others);
    }
    if (verb == "turns") {
      for (int turn = std::stoi(w.at(1)); turn > 0; --turn) {
        XantStatus status = XantByteRangeLockWait(fRefs[0], XantWriteLock, 0, 1, -1);
        if (status != XantNoErr) return "wait: " + Status(status);
        if (__atomic_fetch_add(&fCounter->inside, 1u, __ATOMIC_SEQ_CST) != 0) {
          __atomic_fetch_add(&fCounter->overlaps, 1u, __ATOMIC_SEQ_CST);
        }
        // A plain read, a pause and a plain write: two holders at once
        // would lose a grant.
        uint32_t grants = __atomic_load_n(&fCounter->grants, __ATOMIC_RELAXED);
        std::this_thread::yield();
        __atomic_store_n(&fCounter->grants, grants + 1, __ATOMIC_RELAXED);
        __atomic_fetch_sub(&fCounter->inside, 1u, __ATOMIC_SEQ_CST);
        status = XantByteRangeUnlock(fRefs[0], XantWriteLock, 0, 1);
        if (status != XantNoErr) return "unlock: " + Status(status);
      }
      return kNoErr;
    }
    return "unknown command: " + command;
  }

  TestDatabase* fDB;
  SharedCounter* fCounter;
  NLMData* fRefs[kFiles] = {};
  std::future<std::string> fBackground;
  std::thread fThread;
  static constexpr int kExtraRefs = 4;
  NLMData* fExtra[kExtraRefs] = {};
  std::future<std::string> fExtraReplies[kExtraRefs];
  std::thread fExtraThreads[kExtraRefs];
  std::unique_ptr<Child> fChild;
};

class WaitTest : public testing::Test {
 protected:
  void SetUp() override {
    void* shared = mmap(nullptr, sizeof(SharedCounter), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, shared);
    counter_ = static_cast<SharedCounter*>(shared);
    for (int f = 0; f < kFiles; ++f) {
      ASSERT_TRUE(xant_test::WriteFileText(db_.Path("f" + std::to_string(f)), "contents"));
    }
  }
  void TearDown() override {
    users_.clear();
    if (counter_ != nullptr) munmap(counter_, sizeof(SharedCounter));
  }

  // Forks n users, each started with every file open under session value
  // (its index + 1).
  void MakeUsers(int n) {
    for (int i = 0; i < n; ++i) {
      users_.push_back(std::make_unique<User>(&db_, counter_, "user " + std::to_string(i)));
    }
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(kNoErr, users_[i]->Call("start"));
      for (int f = 0; f < kFiles; ++f) {
        ASSERT_EQ(kNoErr,
                  users_[i]->Call("open " + std::to_string(f) + " " + std::to_string(i + 1)));
      }
    }
  }
  User& U(int i) { return *users_.at(i); }

  DBGeometry Geometry() const {
    const xant_test::DBConfig& c = db_.Config();
    return DBGeometry{static_cast<uint32_t>(c.size), static_cast<uint32_t>(c.hashSlots),
                      static_cast<uint32_t>(c.procSlots)};
  }

  std::vector<StatusWait> Waits() {
    DBStatus status;
    EXPECT_EQ(XantNoErr, ReadDatabaseStatus(db_.DBPath().c_str(), Geometry(), 5000, &status));
    std::vector<StatusWait> waits;
    for (const StatusFile& file : status.files) {
      waits.insert(waits.end(), file.waits.begin(), file.waits.end());
    }
    return waits;
  }

  // Returns once the file shows n waits (a wait shows before its waiter
  // sleeps); false after the reply time limit.
  bool AwaitWaits(size_t n) {
    uint64_t limit = GetElapsedMilliSeconds() + xant_test::kReplyTimeoutMs;
    while (Waits().size() != n) {
      if (GetElapsedMilliSeconds() > limit) return false;
      nlm_yield();
    }
    return true;
  }

  // The file is sound and keeps no block that nothing names.
  void ExpectSoundAndWhole() {
    std::vector<uint8_t> image;
    int sysError = 0;
    ASSERT_EQ(XantNoErr,
              CopyDatabaseImage(db_.DBPath().c_str(), Geometry(), 5000, &image, &sysError));
    CheckReport report = CheckDatabaseImage(image.data(), image.size(), Geometry());
    EXPECT_TRUE(report.sound);
    for (const CheckFinding& finding : report.errors) ADD_FAILURE() << finding.what;
    EXPECT_EQ(0u, report.lostBlocks);
    EXPECT_EQ(0u, report.waits);
  }

  static std::string StatusOf(const std::string& reply) { return SplitWords(reply).at(0); }
  static uint64_t ElapsedOf(const std::string& reply) {
    return std::stoull(SplitWords(reply).at(1));
  }

  TestDatabase db_{Config()};
  SharedCounter* counter_ = nullptr;
  std::vector<std::unique_ptr<User>> users_;
};

TEST_F(WaitTest, TimeLimitIsALowerBoundAndZeroIsOneAttempt) {
  MakeUsers(2);
  ASSERT_EQ(kNoErr, U(0).Call("lock 0 w 0 100"));
  // 0: exactly XantByteRangeLock, refused at once, nothing left waiting.
  EXPECT_EQ(kConflict, StatusOf(U(1).Call("wait 0 w 50 10 0")));
  std::string reply = U(1).Call("wait 0 r 99 1 200");  // the hang guard: Call's limit
  EXPECT_EQ(kConflict, StatusOf(reply));
  EXPECT_GE(ElapsedOf(reply), 200u);
  // A range beside the held one is had at once, whatever the limit.
  EXPECT_EQ(kNoErr, StatusOf(U(1).Call("wait 0 w 100 10 -1")));
  EXPECT_TRUE(Waits().empty());
}

// A timed-out wait never returns before its limit: the limit is a lower
// bound on every call, checked over many calls (a deadline rounded to the
// millisecond clock's ticks ended one wait in five up to 1 ms early).
TEST_F(WaitTest, TimedOutWaitsNeverEndBeforeTheirLimit) {
  MakeUsers(2);
  ASSERT_EQ(kNoErr, U(0).Call("lock 0 w 0 100"));
  for (int ms : {1, 2, 5}) {
    std::vector<std::string> reply =
        SplitWords(U(1).Process().Call("timed 200 " + std::to_string(ms) + " 0 w 0 10", 60000));
    ASSERT_EQ(2u, reply.size());
    EXPECT_EQ("0", reply[1]) << "a wait of " << ms << " ms ended otherwise than timed out";
    EXPECT_GE(std::stoull(reply[0]), static_cast<uint64_t>(ms) * 1000u)
        << "a wait of " << ms << " ms returned early";
  }
}

TEST_F(WaitTest, ArgumentsAreCheckedAsTheLockChecksThem) {
  MakeUsers(1);
  const std::string param = Status(XantParamErr);
  for (const char* command :
       {"wait 0 w 0 0 -1", "wait 0 w 18446744073709551615 2 -1", "wait 0 w 0 0 0"}) {
    EXPECT_EQ(param, StatusOf(U(0).Call(command))) << command;
  }
}

// What frees the range the waiter is asleep on.
enum class Release { kUnlock, kClose, kKill };

struct WakeCase {
  const char* name;
  Release release;
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

class WaitWakeTest : public WaitTest, public testing::WithParamInterface<WakeCase> {};

TEST_P(WaitWakeTest, WaiterIsGrantedOnceTheHolderLetsGo) {
  MakeUsers(2);
  ASSERT_EQ(kNoErr, U(0).Call("lock 0 w 0 100"));
  ASSERT_TRUE(U(1).Process().Send("wait 0 w 10 10 -1"));
  ASSERT_TRUE(AwaitWaits(1));
  std::vector<StatusWait> waits = Waits();
  ASSERT_EQ(1u, waits.size());
  EXPECT_EQ(U(1).Process().Pid(), waits[0].pid);
  EXPECT_EQ(2u, waits[0].sessionID);
  EXPECT_EQ(static_cast<uint32_t>(XantWriteLock), waits[0].lockType);
  EXPECT_EQ(10u, waits[0].start);
  EXPECT_EQ(19u, waits[0].end);
  EXPECT_EQ(U(0).Process().Pid(), waits[0].blockedByPID);
  EXPECT_EQ(1u, waits[0].blockedBySession);
  EXPECT_FALSE(U(1).Process().PollReply(50).has_value()) << "granted while the lock was held";
  switch (GetParam().release) {
    case Release::kUnlock:
      ASSERT_EQ(kNoErr, U(0).Call("unlock 0 w 0 100"));
      break;
    case Release::kClose:
      ASSERT_EQ(kNoErr, U(0).Call("close 0"));
      break;
    case Release::kKill:
      ASSERT_EQ(128 + SIGKILL, U(0).Process().Kill());
      break;
  }
  EXPECT_EQ(kNoErr, StatusOf(U(1).Process().WaitReply()));
  EXPECT_TRUE(Waits().empty());
  ASSERT_EQ(kNoErr, U(1).Call("unlock 0 w 10 10"));
}

INSTANTIATE_TEST_SUITE_P(Releases, WaitWakeTest,
                         testing::Values(WakeCase{"Unlock", Release::kUnlock},
                                         WakeCase{"Close", Release::kClose},
                                         WakeCase{"HolderKilled", Release::kKill}),
                         [](const testing::TestParamInfo<WakeCase>& info) {
                           return info.param.name;
                         });

// A chain of sessions in processes of their own: session i holds range i
// (on file i % files) and waits for range i + 1; the last one's request
// closes the cycle when it asks for range 0, and is refused at once.
struct CycleCase {
  const char* name;
  int sessions;
  int files;
};

void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

class WaitCycleTest : public WaitTest, public testing::WithParamInterface<CycleCase> {
 protected:
  // The lock command of range i of the chain, without its verb.
  std::string Range(int i) const {
    return std::to_string(i % GetParam().files) + " w " + std::to_string(100 * i) + " 10";
  }
  void HoldAndChain() {
    const int n = GetParam().sessions;
    for (int i = 0; i < n; ++i) ASSERT_EQ(kNoErr, U(i).Call("lock " + Range(i)));
    for (int i = 0; i + 1 < n; ++i) {
      ASSERT_TRUE(U(i).Process().Send("wait " + Range(i + 1) + " -1"));
      ASSERT_TRUE(AwaitWaits(static_cast<size_t>(i + 1)));
    }
  }
};

TEST_P(WaitCycleTest, TheRequestThatClosesACycleIsRefusedAtOnce) {
  const int n = GetParam().sessions;
  MakeUsers(n);
  HoldAndChain();
  // No limit: only the deadlock test can end this wait.
  EXPECT_EQ(kDeadlock, StatusOf(U(n - 1).Call("wait " + Range(0) + " -1")));
  EXPECT_EQ(static_cast<size_t>(n - 1), Waits().size()) << "the refused wait stayed";
  // The chain unwinds from its end once the last one lets go.
  ASSERT_EQ(kNoErr, U(n - 1).Call("unlock " + Range(n - 1)));
  for (int i = n - 2; i >= 0; --i) {
    EXPECT_EQ(kNoErr, StatusOf(U(i).Process().WaitReply()));
    ASSERT_EQ(kNoErr, U(i).Call("unlock " + Range(i)));
    ASSERT_EQ(kNoErr, U(i).Call("unlock " + Range(i + 1)));
  }
  ExpectSoundAndWhole();
}

// The same chain ending at a session that waits for nothing: no cycle, so
// the last request waits, and is granted when that session lets go.
TEST_P(WaitCycleTest, AChainWithoutACycleIsNotReported) {
  const int n = GetParam().sessions;
  MakeUsers(n + 1);
  HoldAndChain();
  ASSERT_EQ(kNoErr, U(n).Call("lock " + Range(n)));
  ASSERT_TRUE(U(n - 1).Process().Send("wait " + Range(n) + " -1"));
  ASSERT_TRUE(AwaitWaits(static_cast<size_t>(n)));
  EXPECT_FALSE(U(n - 1).Process().PollReply(50).has_value());
  ASSERT_EQ(kNoErr, U(n).Call("unlock " + Range(n)));
  for (int i = n - 1; i >= 0; --i) {
    EXPECT_EQ(kNoErr, StatusOf(U(i).Process().WaitReply()));
    ASSERT_EQ(kNoErr, U(i).Call("unlock " + Range(i)));
    ASSERT_EQ(kNoErr, U(i).Call("unlock " + Range(i + 1)));
  }
  ExpectSoundAndWhole();
}

INSTANTIATE_TEST_SUITE_P(Chains, WaitCycleTest,
                         testing::Values(CycleCase{"TwoSessionsOneFile", 2, 1},
                                         CycleCase{"TwoSessionsTwoFiles", 2, 2},
                                         CycleCase{"ThreeSessionsOneFile", 3, 1},
                                         CycleCase{"ThreeSessionsThreeFiles", 3, 3}),
                         [](const testing::TestParamInfo<CycleCase>& info) {
                           return info.param.name;
                         });

// A cycle that leaves a waiter through the second of the sessions in its way
// (its record names the first): the new request does not see it, the waiter
// with two in its way finds it at its next walk, and is refused.
TEST_F(WaitTest, ACycleThroughASecondHolderIsFoundByTheWaiterWithTwoInItsWay) {
  MakeUsers(3);
  ASSERT_EQ(kNoErr, U(0).Call("lock 0 r 0 10"));
  ASSERT_EQ(kNoErr, U(1).Call("lock 0 r 0 10"));
  ASSERT_EQ(kNoErr, U(2).Call("lock 1 w 0 10"));
  ASSERT_TRUE(U(2).Process().Send("wait 0 w 0 10 -1"));
  ASSERT_TRUE(AwaitWaits(1));
  std::vector<StatusWait> waits = Waits();
  ASSERT_EQ(1u, waits.size());
  ASSERT_EQ(U(0).Process().Pid(), waits[0].blockedByPID) << "the record names the first reader";
  ASSERT_TRUE(U(1).Process().Send("wait 1 w 0 10 -1"));
  // Only the deadlock test can end the first wait (no limit).
  EXPECT_EQ(kDeadlock, StatusOf(U(2).Process().WaitReply()));
  ASSERT_EQ(kNoErr, U(2).Call("unlock 1 w 0 10"));
  EXPECT_EQ(kNoErr, StatusOf(U(1).Process().WaitReply()));
}

// A cycle that its closer makes again and again is refused to the closer
// each time and seen by nobody else: every waiter of the chain has two
// sessions in its way (the next one and a reader that waits for nothing), so
// it walks on its own about once a second, while the closer's wait, present
// for a moment in each call, closes the cycle. The closer judges and leaves
// its wait in one hold of the mutexes, so no such walk meets it.
TEST_F(WaitTest, ACycleRefusedToItsCloserIsReportedToNoOtherWaiter) {
  constexpr int kChain = 4;  // sessions 0 .. 2 wait; 3 closes the cycle
  constexpr int kReader = kChain;
  // Each waiter's first walk of its own comes within 1.5 s, the next a
  // second later.
  constexpr int kRefuseMs = 2700;
  MakeUsers(kChain + 1);
  auto range = [](int i) { return "0 r " + std::to_string(100 * i) + " 10"; };
  auto wanted = [](int i) { return "0 w " + std::to_string(100 * i) + " 10"; };
  for (int i = 0; i < kChain; ++i) {
    ASSERT_EQ(kNoErr, U(i).Call("lock " + range(i)));
    ASSERT_EQ(kNoErr, U(kReader).Call("lock " + range(i)));
  }
  for (int i = 0; i + 1 < kChain; ++i) {
    ASSERT_TRUE(U(i).Process().Send("wait " + wanted(i + 1) + " -1"));
    ASSERT_TRUE(AwaitWaits(static_cast<size_t>(i + 1)));
  }
  std::vector<std::string> reply =
      SplitWords(U(kChain - 1)
                     .Process()
                     .Call("refuse " + wanted(0) + " " + std::to_string(kRefuseMs),
                           kRefuseMs + xant_test::kReplyTimeoutMs));
  ASSERT_EQ(2u, reply.size());
  EXPECT_LT(0u, std::stoull(reply[0]));
  EXPECT_EQ("0", reply[1]) << "a call of the closer did not find the cycle";
  for (int i = 0; i + 1 < kChain; ++i) {
    std::optional<std::string> early = U(i).Process().PollReply(0);
    EXPECT_FALSE(early.has_value()) << "waiter " << i << " ended: " << early.value_or("");
  }
  EXPECT_EQ(static_cast<size_t>(kChain - 1), Waits().size());
  // The chain unwinds from its end once the reader and the closer let go.
  ASSERT_EQ(kNoErr, U(kReader).Call("close 0"));
  ASSERT_EQ(kNoErr, U(kChain - 1).Call("unlock " + range(kChain - 1)));
  for (int i = kChain - 2; i >= 0; --i) {
    EXPECT_EQ(kNoErr, StatusOf(U(i).Process().WaitReply()));
    ASSERT_EQ(kNoErr, U(i).Call("unlock " + range(i)));
    ASSERT_EQ(kNoErr, U(i).Call("unlock " + wanted(i + 1)));
  }
  ExpectSoundAndWhole();
}

// Waits of one session queued in one line make no cycle with themselves: a
// holder in another process holds [0, 100) and waits for nothing; threads
// of one process wait for [10, 20) as sessions 2, 3 and 2, in that order.
// Session 3 queues behind session 2's first wait, and session 2's second
// wait behind session 3's, but no session waits for a range session 2
// holds: the third wait waits (here until its limit), and is not refused
// as a deadlock.
TEST_F(WaitTest, ASessionsOwnQueuedWaitsCloseNoCycle) {
  MakeUsers(2);
  ASSERT_EQ(kNoErr, U(0).Call("lock 0 w 0 100"));
  ASSERT_EQ(kNoErr, U(1).Call("ref 0 0 2"));
  ASSERT_EQ(kNoErr, U(1).Call("ref 1 0 3"));
  ASSERT_EQ(kNoErr, U(1).Call("ref 2 0 2"));
  ASSERT_EQ("started", U(1).Call("xwait 0 w 10 10 -1"));
  ASSERT_TRUE(AwaitWaits(1));
  ASSERT_EQ("started", U(1).Call("xwait 1 w 10 10 -1"));
  ASSERT_TRUE(AwaitWaits(2));
  ASSERT_EQ("started", U(1).Call("xwait 2 w 10 10 300"));
  std::string third = U(1).Call("xjoin 2");
  EXPECT_EQ(kConflict, StatusOf(third)) << "the third wait: " << third;
  EXPECT_GE(ElapsedOf(third), 300u);
  EXPECT_EQ(2u, Waits().size()) << "the first two waits ended";
  // The holder lets go: the line is granted in order.
  ASSERT_EQ(kNoErr, U(0).Call("unlock 0 w 0 100"));
  EXPECT_EQ(kNoErr, StatusOf(U(1).Call("xjoin 0")));
}

// The same across two files, where the walk reads the other file's locks
// under that file's record mutex: session 2 waits in file 0 behind the
// holder; session 3 holds file 1's [0, 10) and queues in file 0 behind
// session 2's wait, for [5, 206); then session 2 asks for file 1's [0, 10).
// Without a lock of session 2 in session 3's way there is no cycle (the
// request waits, here until its limit); with one ([200, 210) of file 0,
// which session 3's request covers) there is, and it is refused at once.
struct CrossFileCase {
  const char* name;
  bool secondHoldsInTheWay;
};

void PrintTo(const CrossFileCase& c, std::ostream* os) { *os << c.name; }

class WaitCrossFileTest : public WaitTest, public testing::WithParamInterface<CrossFileCase> {};

TEST_P(WaitCrossFileTest, AQueuedWaitClosesACycleOnlyThroughAHeldRange) {
  MakeUsers(3);
  ASSERT_EQ(kNoErr, U(0).Call("lock 0 w 10 10"));
  if (GetParam().secondHoldsInTheWay) ASSERT_EQ(kNoErr, U(1).Call("lock 0 w 200 10"));
  ASSERT_EQ(kNoErr, U(1).Call("ref 0 0 2"));
  ASSERT_EQ(kNoErr, U(1).Call("ref 1 1 2"));
  ASSERT_EQ("started", U(1).Call("xwait 0 w 10 10 -1"));
  ASSERT_TRUE(AwaitWaits(1));
  ASSERT_EQ(kNoErr, U(2).Call("lock 1 w 0 10"));
  ASSERT_EQ("started", U(2).Call("bgwait 0 w 5 201 -1"));
  ASSERT_TRUE(AwaitWaits(2));
  ASSERT_EQ("started", U(1).Call("xwait 1 w 0 10 300"));
  std::string last = U(1).Call("xjoin 1");
  if (GetParam().secondHoldsInTheWay) {
    EXPECT_EQ(kDeadlock, StatusOf(last)) << last;
  } else {
    EXPECT_EQ(kConflict, StatusOf(last)) << last;
    EXPECT_GE(ElapsedOf(last), 300u);
  }
  EXPECT_EQ(2u, Waits().size()) << "the first two waits ended";
}

INSTANTIATE_TEST_SUITE_P(Holds, WaitCrossFileTest,
                         testing::Values(CrossFileCase{"NoLockInTheWay", false},
                                         CrossFileCase{"ALockInTheWay", true}),
                         [](const testing::TestParamInfo<CrossFileCase>& info) {
                           return info.param.name;
                         });

// The scheduler state of pid ('S' asleep, 'R' running, 'T' stopped); '?'
// when unreadable.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Whether pid reaches state within the reply time limit.
bool ReachesState(pid_t pid, char state) {
  uint64_t limit = GetElapsedMilliSeconds() + xant_test::kReplyTimeoutMs;
  while (ProcessState(pid) != state) {
    if (GetElapsedMilliSeconds() > limit) return false;
    nlm_yield();
  }
  return true;
}

// A waiter at the head of a line that is stopped (SIGSTOP) while it waits
// holds nobody back for long once the range is free: the waiters behind it
// pass it, one after the other, well before their limit, while it keeps its
// place; when it goes on, it is granted once the range is free again.
TEST_F(WaitTest, AStoppedWaiterAtTheHeadIsPassedAndKeepsItsPlace) {
  constexpr int kLimitMs = 5000;
  MakeUsers(4);
  ASSERT_EQ(kNoErr, U(0).Call("lock 0 w 0 100"));
  ASSERT_EQ("0", U(1).Call("ownpgrp"));
  ASSERT_TRUE(U(1).Process().Send("wait 0 w 0 100 -1"));
  ASSERT_TRUE(AwaitWaits(1));
  // Stopped in its sleep, not inside a mutex.
  const pid_t head = U(1).Process().Pid();
  ASSERT_TRUE(ReachesState(head, 'S'));
  ASSERT_EQ(0, kill(head, SIGSTOP));
  ASSERT_TRUE(ReachesState(head, 'T'));
  for (int i : {2, 3}) {
    ASSERT_TRUE(U(i).Process().Send("wait 0 w 0 100 " + std::to_string(kLimitMs)));
    ASSERT_TRUE(AwaitWaits(static_cast<size_t>(i)));
  }
  ASSERT_EQ(kNoErr, U(0).Call("unlock 0 w 0 100"));
  for (int i : {2, 3}) {
    std::string reply = U(i).Process().WaitReply();
    EXPECT_EQ(kNoErr, StatusOf(reply)) << "user " << i << ": " << reply;
    EXPECT_LT(ElapsedOf(reply), static_cast<uint64_t>(kLimitMs)) << "user " << i;
    if (i == 2) {
      EXPECT_FALSE(U(3).Process().PollReply(20).has_value()) << "both granted";
    }
    ASSERT_EQ(kNoErr, U(i).Call("unlock 0 w 0 100"));
  }
  std::vector<StatusWait> waits = Waits();
  ASSERT_EQ(1u, waits.size()) << "the stopped waiter lost its place";
  EXPECT_EQ(head, waits[0].pid);
  ASSERT_EQ(0, kill(head, SIGCONT));
  EXPECT_EQ(kNoErr, StatusOf(U(1).Process().WaitReply()));
  EXPECT_TRUE(Waits().empty());
  ExpectSoundAndWhole();
}

// A waiting write lock is not starved by later read requests: a waiting
// read request queues behind it, though a plain lock is not held back.
TEST_F(WaitTest, ALaterWaitQueuesBehindAnEarlierConflictingOne) {
  MakeUsers(3);
  ASSERT_EQ(kNoErr, U(0).Call("lock 0 r 0 100"));
  ASSERT_TRUE(U(1).Process().Send("wait 0 w 0 100 -1"));
  ASSERT_TRUE(AwaitWaits(1));
  EXPECT_EQ(kConflict, StatusOf(U(2).Call("wait 0 r 50 10 100")));
  EXPECT_EQ(kNoErr, U(2).Call("lock 0 r 50 10"));
  ASSERT_EQ(kNoErr, U(2).Call("unlock 0 r 50 10"));
  // The reader behind the writer gets its turn after it.
  ASSERT_TRUE(U(2).Process().Send("wait 0 r 50 10 -1"));
  ASSERT_TRUE(AwaitWaits(2));
  ASSERT_EQ(kNoErr, U(0).Call("unlock 0 r 0 100"));
  EXPECT_EQ(kNoErr, StatusOf(U(1).Process().WaitReply()));
  EXPECT_FALSE(U(2).Process().PollReply(50).has_value()) << "read granted under the write lock";
  ASSERT_EQ(kNoErr, U(1).Call("unlock 0 w 0 100"));
  EXPECT_EQ(kNoErr, StatusOf(U(2).Process().WaitReply()));
}

TEST_F(WaitTest, CancelFromAnotherThreadEndsTheWait) {
  MakeUsers(2);
  ASSERT_EQ(kNoErr, U(0).Call("lock 0 w 0 100"));
  ASSERT_EQ("started", U(1).Call("bgwait 0 w 0 100 -1"));
  ASSERT_TRUE(AwaitWaits(1));
  // A cancellation of another reference ends nothing.
  ASSERT_EQ(kNoErr, U(1).Call("cancel 1"));
  EXPECT_TRUE(AwaitWaits(1));
  ASSERT_EQ(kNoErr, U(1).Call("cancel 0"));
  EXPECT_EQ(kCanceled, StatusOf(U(1).Call("join")));
  EXPECT_TRUE(Waits().empty());
  // The reference goes on working; a cancellation ends only waits begun
  // before it.
  ASSERT_EQ(kNoErr, U(0).Call("unlock 0 w 0 100"));
  EXPECT_EQ(kNoErr, StatusOf(U(1).Call("wait 0 w 0 100 -1")));
}

// A signal does not end the wait, which goes on (and is granted later),
// unless its handler calls XantCancelWait.
TEST_F(WaitTest, ASignalEndsTheWaitOnlyWhenItsHandlerCancels) {
  MakeUsers(2);
  ASSERT_EQ(kNoErr, U(0).Call("lock 0 w 0 100"));
  ASSERT_EQ("started", U(1).Call("bgwait 0 w 0 100 -1"));
  ASSERT_TRUE(AwaitWaits(1));
  ASSERT_EQ("poked", U(1).Call("poke nothing"));
  EXPECT_EQ(1u, Waits().size());
  ASSERT_EQ(kNoErr, U(0).Call("unlock 0 w 0 100"));
  EXPECT_EQ(kNoErr, StatusOf(U(1).Call("join")));
  ASSERT_EQ(kNoErr, U(1).Call("unlock 0 w 0 100"));

  ASSERT_EQ(kNoErr, U(0).Call("lock 0 w 0 100"));
  ASSERT_EQ("started", U(1).Call("bgwait 0 w 0 100 -1"));
  ASSERT_TRUE(AwaitWaits(1));
  ASSERT_EQ("poked", U(1).Call("poke cancel"));
  EXPECT_EQ(kCanceled, StatusOf(U(1).Call("join")));
  EXPECT_TRUE(Waits().empty());
}

struct CloseCase {
  const char* name;
  const char* command;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class WaitCloseTest : public WaitTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(WaitCloseTest, CloseEndsTheWaitFirst) {
  MakeUsers(2);
  ASSERT_EQ(kNoErr, U(0).Call("lock 0 w 0 100"));
  ASSERT_EQ("started", U(1).Call("bgwait 0 w 0 100 -1"));
  ASSERT_TRUE(AwaitWaits(1));
  EXPECT_EQ(kNoErr, U(1).Call(GetParam().command));
  EXPECT_EQ(kCanceled, StatusOf(U(1).Call("join")));
  EXPECT_TRUE(Waits().empty());
  ASSERT_EQ(kNoErr, U(0).Call("stop"));
  ExpectSoundAndWhole();
}

INSTANTIATE_TEST_SUITE_P(Closes, WaitCloseTest,
                         testing::Values(CloseCase{"CloseRef", "close 0"},
                                         CloseCase{"Close", "stop"}),
                         [](const testing::TestParamInfo<CloseCase>& info) {
                           return info.param.name;
                         });

TEST_F(WaitTest, EightWaitersHoldTheRangeOneAtATime) {
  constexpr int kWaiters = 8;
  constexpr int kTurns = 40;
  MakeUsers(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_TRUE(U(i).Process().Send("turns " + std::to_string(kTurns)));
  }
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(kNoErr, U(i).Process().WaitReply(60000));
  EXPECT_EQ(0u, counter_->overlaps);
  EXPECT_EQ(static_cast<uint32_t>(kWaiters * kTurns), counter_->grants);
  ExpectSoundAndWhole();
}

// The first waits in line spin on their word before they sleep, and are
// woken to spin as the line moves up. One of them that leaves (canceled,
// its reference closed, its process killed) is stepped over: the ones
// behind it keep their order, each is granted once the one before it lets
// go, and nothing is left in the file.
class WaitLineTest : public WaitTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(WaitLineTest, AWaiterNearTheHeadThatLeavesIsSteppedOverInOrder) {
  constexpr int kLine = 4;  // users 1..4 wait, in this order, behind user 0
  MakeUsers(kLine + 1);
  ASSERT_EQ(kNoErr, U(0).Call("lock 0 w 0 100"));
  for (int i = 1; i <= kLine; ++i) {
    if (i == 2) {
      ASSERT_EQ("started", U(i).Call("bgwait 0 w 0 100 -1"));
    } else {
      ASSERT_TRUE(U(i).Process().Send("wait 0 w 0 100 -1"));
    }
    ASSERT_TRUE(AwaitWaits(static_cast<size_t>(i)));
  }
  if (std::string(GetParam().command) == "kill") {
    ASSERT_EQ(128 + SIGKILL, U(2).Process().Kill());
  } else {
    ASSERT_EQ(kNoErr, U(2).Call(GetParam().command));
    EXPECT_EQ(kCanceled, StatusOf(U(2).Call("join")));
  }
  ASSERT_EQ(kNoErr, U(0).Call("unlock 0 w 0 100"));
  for (int i : {1, 3, 4}) {
    EXPECT_EQ(kNoErr, StatusOf(U(i).Process().WaitReply())) << "user " << i;
    if (i != kLine) {
      const int next = i == 1 ? 3 : 4;
      EXPECT_FALSE(U(next).Process().PollReply(20).has_value()) << "granted out of turn";
    }
    ASSERT_EQ(kNoErr, U(i).Call("unlock 0 w 0 100"));
  }
  EXPECT_TRUE(Waits().empty());
  ASSERT_EQ(kNoErr, U(0).Call("stop"));
  ExpectSoundAndWhole();
}

INSTANTIATE_TEST_SUITE_P(Leaves, WaitLineTest,
                         testing::Values(CloseCase{"Cancel", "cancel 0"},
                                         CloseCase{"CloseRef", "close 0"},
                                         CloseCase{"Kill", "kill"}),
                         [](const testing::TestParamInfo<CloseCase>& info) {
                           return info.param.name;
                         });

// A waiter killed in its sleep leaves its wait behind; the next walk of the
// list (the holder's unlock) or the file record's removal (the holder's
// close) takes it away, and the file is whole.
class WaitKilledTest : public WaitTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(WaitKilledTest, AWaiterKilledWhileWaitingLeavesNothingBehind) {
  MakeUsers(2);
  ASSERT_EQ(kNoErr, U(0).Call("lock 0 w 0 100"));
  ASSERT_TRUE(U(1).Process().Send("wait 0 w 0 100 -1"));
  ASSERT_TRUE(AwaitWaits(1));
  ASSERT_EQ(128 + SIGKILL, U(1).Process().Kill());
  EXPECT_EQ(1u, Waits().size()) << "nothing has walked the list yet";
  ASSERT_EQ(kNoErr, U(0).Call(GetParam().command));
  EXPECT_TRUE(Waits().empty());
  ASSERT_EQ(kNoErr, U(0).Call("stop"));
  ExpectSoundAndWhole();
}

INSTANTIATE_TEST_SUITE_P(Walks, WaitKilledTest,
                         testing::Values(CloseCase{"Unlock", "unlock 0 w 0 100"},
                                         CloseCase{"Close", "close 0"}),
                         [](const testing::TestParamInfo<CloseCase>& info) {
                           return info.param.name;
                         });

}  // namespace
