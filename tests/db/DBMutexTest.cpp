// The mutexes that live in the database file, across real processes: the
// recursion and its bookkeeping, the breaking of a dead holder's or dead
// taker's hold, and the holds that must never be broken.
//
// Every process that takes a mutex is a child (Actor in DBTestKit.h); the
// test process reads the mutex's words from the file through a process
// forked for each look. Most cases run on the database mutex (file offset 4)
// and on the process table's mutex (file offset 40).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "XantNLM.h"
#include "db/DBTestKit.h"
#include "filestore/NLMDB.h"
#include "support/Child.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::ActorChild;
using xant_test::Gate;
using xant_test::Geometry;
using xant_test::HeldWords;
using xant_test::TestDatabase;

struct MutexCase {
  const char* name;
  const char* actorName;  // as the actor's commands name it
  uint32_t offset;        // in the file
};

void PrintTo(const MutexCase& c, std::ostream* os) { *os << c.name; }

class DBMutexTest : public ::testing::TestWithParam<MutexCase> {
 protected:
  DBMutexTest() : db_(TestDatabase::Small()) {}

  // "spinLock ownerPID lastOwnerPID lockCount" of the mutex as the file has
  // it now.
  std::string FileWords() {
    return xant_test::Words(
        xant_test::Snapshot(db_.DBPath(), Geometry::Of(db_.Config())).Mutex(GetParam().offset));
  }
  std::string Cmd(const std::string& verb) { return verb + " " + GetParam().actorName; }
  // The whole lock word as the file has it, sleepers mark included.
  uint32_t FileSpinWord() {
    return xant_test::Snapshot(db_.DBPath(), Geometry::Of(db_.Config()))
        .Mutex(GetParam().offset)
        .spinLock;
  }

  TestDatabase db_;
};

// Depth, lastOwnerPID and the words of each state, in one process and then
// in the next one that takes the mutex.
TEST_P(DBMutexTest, RecursionAndLastOwner) {
  ActorChild p(db_, "P"), q(db_, "Q");
  ASSERT_EQ("0", p.Call("start"));
  ASSERT_EQ("0", q.Call("start"));

  ASSERT_EQ("ok", p.Call(Cmd("grab")));
  ASSERT_EQ("ok", p.Call(Cmd("grab")));
  ASSERT_EQ("1", p.Call(Cmd("trygrab")));
  EXPECT_EQ(HeldWords(p.pid, 3), FileWords());
  ASSERT_EQ("1", p.Call(Cmd("release")));
  ASSERT_EQ("1", p.Call(Cmd("release")));
  EXPECT_EQ(HeldWords(p.pid, 1, p.pid), FileWords());
  ASSERT_EQ("1", p.Call(Cmd("release")));
  EXPECT_EQ("0 0 " + std::to_string(p.pid) + " 0", FileWords());
  // Not the holder any more.
  EXPECT_EQ("0", p.Call(Cmd("release")));
  EXPECT_EQ("0", p.Call(Cmd("releaseall")));
  EXPECT_EQ("0 0 " + std::to_string(p.pid) + " 0", FileWords());

  // The next holder starts with lastOwnerPID 0; ReleaseAll leaves it be.
  ASSERT_EQ("1", q.Call(Cmd("trygrab")));
  ASSERT_EQ("ok", q.Call(Cmd("grab")));
  EXPECT_EQ(HeldWords(q.pid, 2), FileWords());
  ASSERT_EQ("1", q.Call(Cmd("releaseall")));
  EXPECT_EQ("0 0 0 0", FileWords());
}

TEST_P(DBMutexTest, HolderKilledAtDepthThreeBrokenByTheNextGrab) {
  ActorChild holder(db_, "holder"), next(db_, "next");
  ASSERT_EQ("0", holder.Call("start"));
  ASSERT_EQ("0", next.Call("start"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ("ok", holder.Call(Cmd("grab")));
  ASSERT_EQ(HeldWords(holder.pid, 3), FileWords());
  holder.child.Kill();

  ASSERT_EQ("ok", next.Call(Cmd("grab")));
  EXPECT_EQ(HeldWords(next.pid, 1), FileWords());
  EXPECT_EQ(0, xant_test::InitLockHolder(db_.DBPath())) << "the init lock was kept";
  EXPECT_EQ(0, xant_test::Snapshot(db_.DBPath(), Geometry::Of(db_.Config())).Header().initLockPID);
  ASSERT_EQ("1", next.Call(Cmd("release")));
  EXPECT_EQ("0 0 " + std::to_string(next.pid) + " 0", FileWords());
}

TEST_P(DBMutexTest, OrphanedMutexTakenByTryGrab) {
  ActorChild holder(db_, "holder"), next(db_, "next");
  ASSERT_EQ("0", holder.Call("start"));
  ASSERT_EQ("0", next.Call("start"));
  ASSERT_EQ("ok", holder.Call(Cmd("grab")));
  ASSERT_EQ("ok", holder.Call(Cmd("grab")));
  holder.child.Kill();
  // next found the holder alive when it registered.
  ASSERT_EQ("ok", next.Call("forget"));
  EXPECT_EQ("1", next.Call(Cmd("trygrab")));
  EXPECT_EQ(HeldWords(next.pid, 1), FileWords());
}

// A taker that died between its test-and-set and the store of its id leaves
// spinLock naming it and ownerPID 0; either way of taking breaks that.
TEST_P(DBMutexTest, DeadTakerInTheTakingStateBroken) {
  for (const char* verb : {"grab", "trygrab"}) {
    SCOPED_TRACE(verb);
    ActorChild taker(db_, "taker"), next(db_, "next");
    ASSERT_EQ("0", taker.Call("start"));
    ASSERT_EQ("0", next.Call("start"));
    ASSERT_EQ("1", taker.Call(Cmd("take")));
    std::vector<std::string> taking = xant_test::SplitWords(FileWords());
    ASSERT_EQ(std::to_string(taker.pid), taking.at(0));
    ASSERT_EQ("0", taking.at(1));
    ASSERT_EQ("0", taking.at(3));
    taker.child.Kill();
    ASSERT_EQ("ok", next.Call("forget"));
    std::string reply = next.Call(Cmd(verb));
    EXPECT_TRUE(reply == "ok" || reply == "1") << reply;
    EXPECT_EQ(HeldWords(next.pid, 1), FileWords());
    ASSERT_EQ("1", next.Call(Cmd("release")));
    ASSERT_EQ("0", next.Call("stop"));
  }
}

// The first try after a holder's death breaks its hold, even though the
// contender had just been refused by that holder, alive, and its cache of
// live pids still says so. Many trials with one contender and a new holder
// each, so that a refusal that outlives the holder in any one is seen.
TEST_P(DBMutexTest, FirstTryAfterTheHoldersDeathTakesTheMutex) {
  constexpr int kTrials = 1000;
  ActorChild next(db_, "next");
  ASSERT_EQ("0", next.Call("start"));
  int refused = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    ActorChild holder(db_, "holder");
    ASSERT_EQ("0", holder.Call("start")) << "trial " << trial;
    ASSERT_EQ("ok", holder.Call(Cmd("grab"))) << "trial " << trial;
    ASSERT_EQ("0", next.Call(Cmd("trygrab"))) << "trial " << trial;
    holder.child.Kill();
    if (next.Call(Cmd("trygrab")) != "1") {
      ++refused;
      continue;
    }
    ASSERT_EQ("1", next.Call(Cmd("release"))) << "trial " << trial;
  }
  EXPECT_EQ(0, refused) << "the dead holder's mutex was refused in " << refused << " of " << kTrials
                        << " trials";
}

// A contender already waiting in Grab when the holder dies asks about the
// same holder again while it waits, and takes the mutex.
TEST_P(DBMutexTest, WaiterTakesTheMutexWhenItsHolderDiesMeanwhile) {
  ActorChild holder(db_, "holder"), waiter(db_, "waiter");
  ASSERT_EQ("0", holder.Call("start"));
  ASSERT_EQ("0", waiter.Call("start"));
  ASSERT_EQ("ok", holder.Call(Cmd("grab")));
  ASSERT_TRUE(waiter.child.Send(Cmd("grab")));
  EXPECT_EQ(std::nullopt, waiter.child.PollReply(50)) << "Grab did not wait for a live holder";
  holder.child.Kill();
  EXPECT_EQ("ok", waiter.child.WaitReply());
  EXPECT_EQ(HeldWords(waiter.pid, 1), FileWords());
}

// A live taker in the Taking state is a holder like any other.
TEST_P(DBMutexTest, LiveTakerInTheTakingStateKept) {
  ActorChild taker(db_, "taker"), other(db_, "other");
  ASSERT_EQ("0", taker.Call("start"));
  ASSERT_EQ("0", other.Call("start"));
  ASSERT_EQ("1", taker.Call(Cmd("take")));
  std::string taking = FileWords();
  EXPECT_EQ("0", other.Call(Cmd("trygrab")));
  EXPECT_EQ("ok", other.Call(Cmd("force")));
  EXPECT_EQ(taking, FileWords());
}

TEST_P(DBMutexTest, TryGrabAgainstALiveHolderFailsAtOnce) {
  ActorChild holder(db_, "holder"), other(db_, "other");
  ASSERT_EQ("0", holder.Call("start"));
  ASSERT_EQ("0", other.Call("start"));
  ASSERT_EQ("ok", holder.Call(Cmd("grab")));
  ASSERT_EQ("ok", holder.Call(Cmd("grab")));
  std::string held = FileWords();
  // The child answers within the reply time limit: TryGrab did not wait.
  EXPECT_EQ("0", other.Call(Cmd("trygrab")));
  EXPECT_EQ("ok", other.Call(Cmd("force")));
  EXPECT_EQ(held, FileWords());
}

TEST_P(DBMutexTest, ReleaseByANonHolderChangesNothing) {
  ActorChild holder(db_, "holder"), other(db_, "other");
  ASSERT_EQ("0", holder.Call("start"));
  ASSERT_EQ("0", other.Call("start"));
  ASSERT_EQ("ok", holder.Call(Cmd("grab")));
  ASSERT_EQ("ok", holder.Call(Cmd("grab")));
  ASSERT_EQ("1", holder.Call(Cmd("release")));
  std::string held = FileWords();
  ASSERT_EQ(HeldWords(holder.pid, 1, holder.pid), held);
  EXPECT_EQ("0", other.Call(Cmd("release")));
  EXPECT_EQ("0", other.Call(Cmd("releaseall")));
  EXPECT_EQ(held, FileWords());

  // Nor on a free mutex, whose lastOwnerPID stays.
  ASSERT_EQ("1", holder.Call(Cmd("release")));
  std::string free = FileWords();
  EXPECT_EQ("0", other.Call(Cmd("release")));
  EXPECT_EQ(free, FileWords());
}

// The one who gets the mutex first keeps it: a second contender that judged
// the same dead holder before the first took the mutex re-checks under the
// init lock and leaves the new hold alone. The second contender is stopped
// right after its judgement, the first takes the mutex, and then the second
// goes on.
TEST_P(DBMutexTest, TwoContendersMeetingOneDeadHolderClearItOnce) {
  Gate gate;
  ActorChild holder(db_, "holder"), late(db_, "late", &gate), first(db_, "first");
  for (ActorChild* actor : {&holder, &late, &first}) ASSERT_EQ("0", actor->Call("start"));
  ASSERT_EQ("ok", holder.Call(Cmd("grab")));
  holder.child.Kill();

  ASSERT_EQ("ok", late.Call("pause DBMutex::ForceRelease:enter,DBMutex::ForceRelease:exit"));
  ASSERT_TRUE(late.child.Send(Cmd("grab")));
  ASSERT_EQ("DBMutex::ForceRelease:enter", gate.WaitArrival());
  ASSERT_EQ("ok", first.Call(Cmd("grab")));
  ASSERT_EQ(HeldWords(first.pid, 1), FileWords());
  gate.Open();
  ASSERT_EQ("DBMutex::ForceRelease:exit", gate.WaitArrival());
  EXPECT_EQ(HeldWords(first.pid, 1), FileWords()) << "the late contender broke a live hold";
  gate.Open();

  // The late one waits for the live holder.
  EXPECT_EQ(std::nullopt, late.child.PollReply(100));
  EXPECT_EQ("1", first.Call(Cmd("release")));
  EXPECT_EQ("ok", late.child.WaitReply());
  EXPECT_EQ(HeldWords(late.pid, 1), FileWords());
}

// The same meeting, left to the scheduler: exactly one of the two takes the
// mutex, and the other waits until it is released.
TEST_P(DBMutexTest, TwoContendersRaceForADeadHoldersMutex) {
  ActorChild holder(db_, "holder"), a(db_, "A"), b(db_, "B");
  for (ActorChild* actor : {&holder, &a, &b}) ASSERT_EQ("0", actor->Call("start"));
  ASSERT_EQ("ok", holder.Call(Cmd("grab")));
  holder.child.Kill();
  ASSERT_TRUE(a.child.Send(Cmd("grab")));
  ASSERT_TRUE(b.child.Send(Cmd("grab")));

  ActorChild* winner = nullptr;
  ActorChild* loser = nullptr;
  for (int round = 0; round < 1000 && winner == nullptr; ++round) {
    if (a.child.PollReply(10)) {
      winner = &a;
      loser = &b;
    } else if (b.child.PollReply(10)) {
      winner = &b;
      loser = &a;
    }
  }
  ASSERT_NE(nullptr, winner) << "neither contender took the mutex";
  EXPECT_EQ(HeldWords(winner->pid, 1), FileWords());
  EXPECT_EQ(std::nullopt, loser->child.PollReply(100));
  EXPECT_EQ(HeldWords(winner->pid, 1), FileWords());
  EXPECT_EQ("1", winner->Call(Cmd("release")));
  EXPECT_EQ("ok", loser->child.WaitReply());
  EXPECT_EQ(HeldWords(loser->pid, 1), FileWords());
}

// A holder of another user is alive although kill(pid, 0) fails with EPERM
// for the contender: TryGrab fails, a forced release changes nothing, and
// Grab waits until the holder lets go.
TEST_P(DBMutexTest, LiveHolderOfAnotherUserNeverBroken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  // Two users share one file: the configuration must allow a file of
  // another owner.
  xant_test::DBConfig shared = db_.Config();
  shared.extraXml = "<key>DB_AllowOtherOwner</key><true/>";
  ASSERT_TRUE(db_.WritePrefs(shared));
  ActorChild holder(db_, "holder"), user(db_, "unprivileged");
  ASSERT_EQ("0", holder.Call("start"));
  ASSERT_EQ(0, chmod(db_.DBPath().c_str(), 0666));
  ASSERT_EQ(0, chmod(db_.PrefsPath(), 0644));
  ASSERT_TRUE(db_.Dir().AllowAllUsers());
  ASSERT_EQ("1", user.Call("drop"));
  ASSERT_EQ("0", user.Call("start"));
  ASSERT_EQ(std::to_string(EPERM), user.Call("kill0 " + std::to_string(holder.pid)));
  EXPECT_EQ("0", user.Call("invalidpid " + std::to_string(holder.pid)));
  EXPECT_EQ("alive", user.Call("probe " + std::to_string(holder.pid)));

  ASSERT_EQ("ok", holder.Call(Cmd("grab")));
  std::string held = FileWords();
  EXPECT_EQ("0", user.Call(Cmd("trygrab")));
  EXPECT_EQ("ok", user.Call(Cmd("force")));
  EXPECT_EQ(held, FileWords());
  ASSERT_TRUE(user.child.Send(Cmd("grab")));
  EXPECT_EQ(std::nullopt, user.child.PollReply(200));
  EXPECT_EQ(held, FileWords());
  ASSERT_EQ("1", holder.Call(Cmd("release")));
  EXPECT_EQ("ok", user.child.WaitReply());
  EXPECT_EQ(HeldWords(user.pid, 1), FileWords());
}

// The scheduler state of a process, the field after the name in
// /proc/<pid>/stat: 'R' running, 'S' asleep, 'T' stopped; '?' unreadable.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Whether condition comes true within a limit far beyond what any machine
// needs (this waits for a state; it measures no time).
bool Eventually(const std::function<bool()>& condition) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A waiter goes to sleep on the word: it marks the word, and then its
// process sleeps. The mark comes first, so an 'S' seen after it is the
// wait, not the child's read of its next command.
void ExpectAsleep(ActorChild& waiter, const std::function<uint32_t()>& word) {
  EXPECT_TRUE(Eventually([&] { return (word() & kSpinSleepers) != 0; }))
      << "the waiter never marked the word";
  EXPECT_TRUE(Eventually([&] { return ProcessState(waiter.pid) == 'S'; }))
      << "the waiter never slept; state " << ProcessState(waiter.pid);
}

// A holder stopped by SIGSTOP keeps its waiters asleep, not spinning; when
// it is killed, the first waiter to wake breaks its hold, and the mutex goes
// on to the second waiter when the first lets it go.
TEST_P(DBMutexTest, WaitersSleepWhileTheHolderIsStoppedAndGoOnWhenItIsKilled) {
  ActorChild holder(db_, "holder"), first(db_, "first"), second(db_, "second");
  for (ActorChild* c : {&holder, &first, &second}) ASSERT_EQ("0", c->Call("start"));
  ASSERT_EQ("ok", holder.Call(Cmd("grab")));
  ASSERT_EQ(0, kill(holder.pid, SIGSTOP));
  ASSERT_TRUE(Eventually([&] { return ProcessState(holder.pid) == 'T'; }));

  ASSERT_TRUE(first.child.Send(Cmd("grab")));
  ExpectAsleep(first, [&] { return FileSpinWord(); });
  // The word is already marked: the second waiter cannot be seen going to
  // sleep, and the test does not depend on when it does.
  ASSERT_TRUE(second.child.Send(Cmd("grab")));
  EXPECT_EQ(std::nullopt, first.child.PollReply(50)) << "Grab did not wait for a stopped holder";

  holder.child.Kill();
  // Whichever waiter wins, the other gets the mutex when it is let go.
  ActorChild* winner = nullptr;
  ASSERT_TRUE(Eventually([&] {
    for (ActorChild* c : {&first, &second}) {
      if (c->child.PollReply(0) == std::optional<std::string>("ok")) winner = c;
    }
    return winner != nullptr;
  })) << "no waiter took the dead holder's mutex";
  ActorChild* loser = winner == &first ? &second : &first;
  EXPECT_EQ(HeldWords(winner->pid, 1), FileWords());
  ASSERT_EQ("1", winner->Call(Cmd("release")));
  EXPECT_EQ("ok", loser->child.WaitReply());
  EXPECT_EQ(HeldWords(loser->pid, 1), FileWords());
  ASSERT_EQ("1", loser->Call(Cmd("release")));
  EXPECT_EQ(0u, FileSpinWord()) << "a release leaves the whole word clear";
}

// The release of a marked word wakes the sleeper, which takes the word with
// the mark set (other sleepers may remain, and only the mark makes its own
// release wake them); its release clears the whole word again.
TEST_P(DBMutexTest, ReleaseHandsTheMutexToASleeper) {
  ActorChild holder(db_, "holder"), waiter(db_, "waiter");
  ASSERT_EQ("0", holder.Call("start"));
  ASSERT_EQ("0", waiter.Call("start"));
  ASSERT_EQ("ok", holder.Call(Cmd("grab")));
  ASSERT_EQ(static_cast<uint32_t>(holder.pid), FileSpinWord()) << "an uncontended take marks";
  ASSERT_TRUE(waiter.child.Send(Cmd("grab")));
  ExpectAsleep(waiter, [&] { return FileSpinWord(); });
  EXPECT_EQ(HeldWords(holder.pid, 1), FileWords()) << "the mark changed who holds";
  ASSERT_EQ("1", holder.Call(Cmd("release")));
  EXPECT_EQ("ok", waiter.child.WaitReply());
  EXPECT_EQ(static_cast<uint32_t>(waiter.pid) | kSpinSleepers, FileSpinWord());
  EXPECT_EQ(HeldWords(waiter.pid, 1), FileWords());
  ASSERT_EQ("1", waiter.Call(Cmd("release")));
  EXPECT_EQ(0u, FileSpinWord());
}

// A waiter that marks the word after the releaser looked at it and found no
// mark: the release's plain store wipes the mark and wakes nobody. The
// sleeper then looks again by itself after its timed sleep and takes the
// free word; nothing waits for ever, and the word ends clear.
TEST_P(DBMutexTest, SleeperWhoseMarkTheReleaseWipedTakesTheMutexByItself) {
  Gate gate;
  ActorChild holder(db_, "holder", &gate), waiter(db_, "waiter");
  ASSERT_EQ("0", holder.Call("start"));
  ASSERT_EQ("0", waiter.Call("start"));
  ASSERT_EQ("ok", holder.Call(Cmd("grab")));
  ASSERT_EQ("ok", holder.Call("pause DBMutex::Unlock:looked"));
  ASSERT_TRUE(holder.child.Send(Cmd("release")));
  ASSERT_EQ("DBMutex::Unlock:looked", gate.WaitArrival());
  ASSERT_TRUE(waiter.child.Send(Cmd("grab")));
  ExpectAsleep(waiter, [&] { return FileSpinWord(); });
  gate.Open();
  EXPECT_EQ("1", holder.child.WaitReply());
  EXPECT_EQ("ok", waiter.child.WaitReply()) << "the sleeper never took the free word";
  EXPECT_EQ(HeldWords(waiter.pid, 1), FileWords());
  ASSERT_EQ("1", waiter.Call(Cmd("release")));
  EXPECT_EQ(0u, FileSpinWord());
}

INSTANTIATE_TEST_SUITE_P(
    Mutexes, DBMutexTest,
    ::testing::Values(MutexCase{"DatabaseMutex", "db", xant_test::kDBMutexOffset},
                      MutexCase{"ProcessTableMutex", "table", xant_test::kTableMutexOffset}),
    [](const ::testing::TestParamInfo<MutexCase>& info) { return info.param.name; });

// A dead holder of the process table's mutex is met inside the opening of
// the file, which already holds the init lock: the forced release nests in
// that hold and does not end it, and the opening ends it when it is done.
TEST(DBMutexInOpenTest, DeadTableMutexHolderBrokenWhileTheOpenerKeepsTheInitLock) {
  TestDatabase db(TestDatabase::Small());
  Geometry g = Geometry::Of(db.Config());
  Gate gate;
  ActorChild live(db, "live"), holder(db, "holder"), opener(db, "opener", &gate);
  ASSERT_EQ("0", live.Call("start"));
  ASSERT_EQ("0", holder.Call("start"));
  ASSERT_EQ("ok", holder.Call("grab table"));
  holder.child.Kill();

  ASSERT_EQ("ok", opener.Call("pause DBMutex::ForceRelease:exit"));
  ASSERT_TRUE(opener.child.Send("start"));
  ASSERT_EQ("DBMutex::ForceRelease:exit", gate.WaitArrival());
  EXPECT_EQ(opener.pid, xant_test::InitLockHolder(db.DBPath()));
  EXPECT_EQ(opener.pid, xant_test::Snapshot(db.DBPath(), g).Header().initLockPID);
  gate.Open();
  ASSERT_EQ("0", opener.child.WaitReply());

  EXPECT_EQ(0, xant_test::InitLockHolder(db.DBPath()));
  xant_test::FileImage image = xant_test::Snapshot(db.DBPath(), g);
  EXPECT_EQ(0, image.Header().initLockPID);
  EXPECT_EQ("0 0 " + std::to_string(opener.pid) + " 0", xant_test::Words(image.Table().mutex));
  // The dead holder's entry was swept and reused.
  EXPECT_EQ(live.pid, image.Entry(0).pid);
  EXPECT_EQ(opener.pid, image.Entry(1).pid);
}

// The threads of one process on one mutex, directly (not through the
// exported calls, whose own process-wide lock would keep them apart): they
// exclude one another, each its own recursion, and a thread that meets a
// sibling's hold never takes it for an orphan, while a hold that no thread
// of the process took (a raw compare-and-swap under this pid, a thread that
// ended holding) is still broken. Each case runs in a child that starts the
// library and reports what its threads saw; the parent asserts.

// "spinLock ownerPID lastOwnerPID lockCount", read word by word as other
// threads may be changing them.
std::string LiveWords(const DBMutex& m) {
  return std::to_string(SpinHolder(host::LoadWord(&m.spinLock))) + " " +
         std::to_string(host::LoadWord(&m.ownerPID)) + " " +
         std::to_string(host::LoadWord(&m.lastOwnerPID)) + " " +
         std::to_string(host::LoadWord(&m.lockCount));
}

// Threads that each add to a plain counter under the mutex (taken twice, as
// nested calls take it, every third time by TryGrab) lose no step, and never
// find another thread inside. Reply: "counter most-inside wrong-depths".
std::string CountUnderTheMutex(DBMutex& m) {
  constexpr int kThreads = 4;
  constexpr int kSteps = 20000;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::atomic<int> wrongDepths{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSteps; ++i) {
        if (i % 3 == 0) {
          while (!m.TryGrab()) host::SpinPause();
        } else {
          m.Grab();
        }
        m.Grab();
        int now = inside.fetch_add(1) + 1;
        int most = mostInside.load();
        while (now > most && !mostInside.compare_exchange_weak(most, now)) {
        }
        if (host::LoadWord(&m.lockCount) != 2 || host::LoadWord(&m.ownerPID) != gPID) {
          wrongDepths.fetch_add(1);
        }
        long seen = counter;
        if (i % 64 == 0) std::this_thread::yield();  // a wider window for a second thread
        counter = seen + 1;
        inside.fetch_sub(1);
        if (!m.Release() || !m.Release()) wrongDepths.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return std::to_string(counter) + " " + std::to_string(mostInside.load()) + " " +
         std::to_string(wrongDepths.load());
}

// One thread holds at depth two; another tries each way of taking and
// releasing, and the words stay as the holder left them. Reply: the steps'
// results, one word each.
std::string RecursionIsTheThreads(DBMutex& m) {
  std::string steps;
  auto note = [&](const std::string& what) { steps += (steps.empty() ? "" : " ") + what; };
  auto other = [&](const std::function<std::string()>& act) {
    std::string result;
    std::thread([&] { result = act(); }).join();
    note(result);
  };
  auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
  m.Grab();
  m.Grab();
  std::string held = LiveWords(m);
  other([&] { return flag(m.TryGrab()); });
  other([&] { return flag(m.Release()); });
  other([&] { return flag(m.ReleaseAll()); });
  other([&] {
    m.Abandon();
    return flag(m.TryGrab());
  });
  note(flag(LiveWords(m) == held));
  note(flag(m.Release()));
  other([&] { return flag(m.TryGrab()); });
  note(flag(m.Release()));
  // Free now: another thread takes it, and the first is no holder.
  std::string back;
  std::thread([&] {
    back = flag(m.TryGrab());
    back += " " + flag(m.TryGrab());
    back += " " + LiveWords(m);
    m.Abandon();  // the words stay under this pid, listed by no thread
  }).join();
  note(back);
  note(flag(m.Release()));
  // Held under this pid by no thread: the next take breaks it.
  note(flag(m.TryGrab()));
  (void)m.Release();
  return steps;
}

// A thread waits in Grab while a sibling holds the mutex, through the looks,
// the yields and into the sleep (the sleepers mark), asking all the while
// whether the blocker, this very pid, is an orphan; it must leave the hold
// alone, and take the mutex when the sibling lets go. A TryGrab and a forced
// release by a third thread meanwhile change nothing either. Reply: "ok",
// or what went wrong.
std::string SiblingWaits(DBMutex& m) {
  m.Grab();
  std::string held = LiveWords(m);
  std::atomic<bool> took{false};
  std::thread waiter([&] {
    m.Grab();
    took.store(true);
    (void)m.Release();
  });
  if (!Eventually([&] { return (host::LoadWord(&m.spinLock) & kSpinSleepers) != 0; })) {
    return "the waiter never went to sleep";
  }
  bool tried = true;
  std::thread([&] {
    tried = m.TryGrab();
    m.ForceRelease();
  }).join();
  std::string reply = "ok";
  if (tried) reply = "a third thread's TryGrab took a sibling's hold";
  if (took.load()) reply = "the waiter took a sibling's hold";
  if (LiveWords(m) != held) reply = "the hold changed to " + LiveWords(m);
  if (!m.Release()) reply = "the holder lost its hold";
  waiter.join();
  if (!took.load()) reply = "the waiter never took the mutex";
  if (host::LoadWord(&m.spinLock) != 0) reply = "the mutex was left taken: " + LiveWords(m);
  return reply;
}

// How the words come to name this pid while another thread looks.
enum class HoldBy {
  kSibling,      // a live thread of the process took it and holds it
  kRawTake,      // a compare-and-swap under this pid that no thread
                 // listed: what an earlier process with this pid left
  kEndedThread,  // a thread took it and ended without letting go
};

struct ThreadOrphanCase {
  const char* name;
  HoldBy hold;
  bool broken;  // whether another thread's TryGrab breaks it
};

void PrintTo(const ThreadOrphanCase& c, std::ostream* os) { *os << c.name; }

// Reply: "TryGrab-result words-before-the-release".
std::string JudgeFromAnotherThread(DBMutex& m, HoldBy hold) {
  std::atomic<bool> held{false}, done{false};
  std::thread holder;
  if (hold == HoldBy::kSibling) {
    holder = std::thread([&] {
      m.Grab();
      held.store(true);
      while (!done.load()) std::this_thread::yield();
      (void)m.Release();
    });
    while (!held.load()) std::this_thread::yield();
  } else if (hold == HoldBy::kRawTake) {
    if (!host::SpinLockTry(&m.spinLock, static_cast<uint32_t>(gPID))) return "busy";
    host::StoreWord(&m.ownerPID, gPID);
    host::StoreWord(&m.lockCount, 1u);
  } else {
    std::thread([&] { m.Grab(); }).join();
  }
  std::string result;
  std::thread([&] {
    liveness::ForgetCachedAnswers();
    bool took = m.TryGrab();
    result = std::string(took ? "1 " : "0 ") + LiveWords(m);
    if (took) (void)m.Release();
  }).join();
  done.store(true);
  if (holder.joinable()) holder.join();
  return result;
}

class DBMutexThreadTest : public DBMutexTest {
 protected:
  // A child with the library started and a handler for the cases above.
  ActorChild StartedChild() {
    return ActorChild(
        [this](const std::string& command) -> std::string {
          std::vector<std::string> w = xant_test::SplitWords(command);
          if (w.at(0) == "start") return std::to_string(db_.Start());
          if (w.at(0) == "pid") return std::to_string(getpid());
          DBMutex& m = *xant_test::kit_detail::MutexNamed(GetParam().actorName);
          if (w.at(0) == "count") return CountUnderTheMutex(m);
          if (w.at(0) == "recursion") return RecursionIsTheThreads(m);
          if (w.at(0) == "sibling") return SiblingWaits(m);
          if (w.at(0) == "judge") return JudgeFromAnotherThread(m, HoldBy(std::stoi(w.at(1))));
          return "unknown command: " + command;
        },
        "threads");
  }
};

TEST_P(DBMutexThreadTest, ThreadsOfOneProcessExcludeOneAnother) {
  ActorChild child = StartedChild();
  ASSERT_EQ("0", child.Call("start"));
  EXPECT_EQ("80000 1 0", child.child.Call("count", 120000));
  EXPECT_EQ("0 0 " + std::to_string(child.pid) + " 0", FileWords());
}

TEST_P(DBMutexThreadTest, RecursionBelongsToTheHoldingThread) {
  ActorChild child = StartedChild();
  ASSERT_EQ("0", child.Call("start"));
  // Another thread: TryGrab, Release, ReleaseAll, Abandon + TryGrab all
  // refused; the words unchanged; the holder's first release keeps a level
  // that another thread still cannot take; the last frees it; then another
  // thread takes it (twice) and the first thread cannot release it; that
  // thread abandons its hold, and the first thread's TryGrab breaks it.
  std::string pid = std::to_string(child.pid);
  EXPECT_EQ("0 0 0 0 1 1 0 1 1 1 " + pid + " " + pid + " 0 2 0 1", child.Call("recursion"));
}

TEST_P(DBMutexThreadTest, ThreadWaitingForASiblingDoesNotBreakItsHold) {
  ActorChild child = StartedChild();
  ASSERT_EQ("0", child.Call("start"));
  EXPECT_EQ("ok", child.child.Call("sibling", 60000));
}

class DBMutexThreadOrphanTest
    : public ::testing::TestWithParam<std::tuple<MutexCase, ThreadOrphanCase>> {};

TEST_P(DBMutexThreadOrphanTest, ThisPidsHoldBrokenOnlyWhenNoLiveThreadTookIt) {
  const MutexCase& mutex = std::get<0>(GetParam());
  const ThreadOrphanCase& c = std::get<1>(GetParam());
  TestDatabase db(TestDatabase::Small());
  ActorChild child(
      [&](const std::string& command) -> std::string {
        std::vector<std::string> w = xant_test::SplitWords(command);
        if (w.at(0) == "start") return std::to_string(db.Start());
        if (w.at(0) == "pid") return std::to_string(getpid());
        return JudgeFromAnotherThread(*xant_test::kit_detail::MutexNamed(mutex.actorName), c.hold);
      },
      "threads");
  ASSERT_EQ("0", child.Call("start"));
  std::string expected = c.broken ? "1 " + HeldWords(child.pid, 1) : "0 " + HeldWords(child.pid, 1);
  EXPECT_EQ(expected, child.Call("judge"));
}

INSTANTIATE_TEST_SUITE_P(
    Mutexes, DBMutexThreadTest,
    ::testing::Values(MutexCase{"DatabaseMutex", "db", xant_test::kDBMutexOffset},
                      MutexCase{"ProcessTableMutex", "table", xant_test::kTableMutexOffset}),
    [](const ::testing::TestParamInfo<MutexCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Holds, DBMutexThreadOrphanTest,
    ::testing::Combine(
        ::testing::Values(MutexCase{"DatabaseMutex", "db", xant_test::kDBMutexOffset},
                          MutexCase{"ProcessTableMutex", "table", xant_test::kTableMutexOffset}),
        ::testing::Values(ThreadOrphanCase{"LiveSibling", HoldBy::kSibling, false},
                          ThreadOrphanCase{"TakenByNoThread", HoldBy::kRawTake, true},
                          ThreadOrphanCase{"ThreadEndedHolding", HoldBy::kEndedThread, true})),
    [](const ::testing::TestParamInfo<std::tuple<MutexCase, ThreadOrphanCase>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
