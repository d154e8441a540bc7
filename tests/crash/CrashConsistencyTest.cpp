// Crash consistency of every change to the shared lists: a process killed
// between any two stores of an operation leaves every list walkable and
// every live record reachable, with at most one block lost.
//
// For each operation of the table (opens, locks, unlocks, closes, a
// start-up and a shut-down, the freeing of a dead process's records met
// during a walk, the breaking of a dead holder's mutex), on a file with
// only the free tail and on one with freed blocks below it:
//  1. a victim process runs the operation once with a hook that records
//     every crash point it passes, in order;
//  2. for every crash point of that trace (the k-th time a name is passed
//     counts as its own point), a new victim on a new database runs the
//     operation again and kills itself (SIGKILL) right there;
//  3. the checker finds the file walkable (at most stale prev links) and
//     at most one block more lost than before the victim began;
//  4. a fresh process goes on using the file: it allocates and frees
//     (opens and closes new files), takes and drops locks, meets the
//     keeper's live open and locks (which must still deny it), and the
//     file is walkable afterwards with no further block lost.
// A keeper process holds the library throughout, so that the victim's
// death never makes the file stale (a rebuild would hide the damage).
//
// Every crash point name that the library has must be met by some row
// (the coverage test at the end).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "XantNLM.h"
#include "db/CrashPoint.h"
#include "db/DB.h"
#include "db/DBMutex.h"
#include "diag/Checker.h"
#include "filestore/NLMDB.h"
#include "host/SpinWord.h"
#include "records/NLMDBFileRec.h"
#include "session/NLMData.h"
#include "support/Child.h"
#include "support/NamedOpens.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::Child;
using xant_test::SplitWords;
using xant_test::TestDatabase;

// Every crash point name of the library. A row of the table reaches each.
const char* const kAllCrashPoints[] = {
    "FreeBlock::Link:header",
    "FreeBlock::Link:prev",
    "Allocate:head",
    "Allocate:tail",
    "Allocate:taken",
    "CutTailFront:rest",
    "CutTailFront:linked",
    "AllocateHotBlock:taken",
    "Deallocate:zeroed",
    "Deallocate:linked",
    "ListCursor::Unlink:unlinked",
    "ListCursor::LinkAt:filled",
    "ListCursor::Unlink:zeroed",
    "NLMDBFileRec::TakeSpare:cleared",
    "NLMDBFileRec::FreeSpare:cleared",
    "DBMutex::ForceRelease:enter",
    "DBMutex::ForceRelease:exit",
    "DB::Open:opened",
    "NLMDBFileRec::AddWait:filled",
    "NLMDBFileRec::RemoveWait:unlinked",
};

// The hook of a child: records the names passed, or kills the process at
// the n-th passage of one name.
std::vector<std::string> gTrace;
std::string gKillAt;
int gKillCount = 0;

void TraceHook(const char* name) { gTrace.emplace_back(name); }

void KillHook(const char* name) {
  if (gKillAt == name && --gKillCount == 0) raise(SIGKILL);
}

// The handler of every child of these tests (keeper, dead process, victim,
// fresh process). Files are named by a word and live in the database's
// folder; each child keeps its opens by that word (NamedOpens.h).
//   start | stop                       XantInit / XantClose
//   open NAME PERMS                    XantPosixOpen, creating the file
//   lock|unlock NAME TYPE START LEN    XantByteRangeLock / Unlock
//   close NAME                         XantCloseRef
//   trace                              record crash points from now on
//   traced                             [the names recorded, space-separated]
//   killat NAME N                      die at the N-th passage of NAME
//   wopen NAME                         an open of session 3 for the waits
//   timedwait NAME TYPE START LEN MS   XantByteRangeLockWait through it,
//                                      meant to run out of time [0 when it did]
//   bgwait NAME TYPE START LEN         the same without a limit, in a thread of
//                                      its own; answers once the wait is in the
//                                      file
// Replies are the status numbers.
Child::Handler Script(TestDatabase& db) {
  auto opens = std::make_shared<xant_test::NamedOpens>(db);
  auto waitRefs = std::make_shared<std::map<std::string, NLMData*>>();
  return [&db, opens, waitRefs](const std::string& command) -> std::string {
    std::vector<std::string> w = SplitWords(command);
    const std::string& verb = w.at(0);
    if (verb == "start") return std::to_string(db.Start());
    if (verb == "stop") {
      opens->Forget();
      waitRefs->clear();
      return std::to_string(XantClose());
    }
    std::string reply;
    if (opens->Serve(w, &reply)) return reply;
    if (verb == "wopen") {
      NLMData* ref = nullptr;
      XantStatus status = XantPosixOpen(db.Path(w.at(1)).c_str(), XantDataFork,
                                        XantRead | XantWrite, O_RDWR, 0, &ref, 3, false);
      (*waitRefs)[w.at(1)] = ref;
      return std::to_string(status);
    }
    if (verb == "timedwait" || verb == "bgwait") {
      NLMData* ref = waitRefs->at(w.at(1));
      auto type = static_cast<XantLockType>(std::stoul(w.at(2)));
      uint64_t start = std::stoull(w.at(3)), length = std::stoull(w.at(4));
      if (verb == "timedwait") {
        XantStatus status = XantByteRangeLockWait(ref, type, start, length, std::stoi(w.at(5)));
        return status == XantLockConflict ? "0" : "unexpected " + std::to_string(status);
      }
      std::thread([=] { (void)XantByteRangeLockWait(ref, type, start, length, -1); }).detach();
      auto* record = static_cast<const NLMDBFileRec*>(
          NLMDB::gNLMDB->fDatabase->GetBlock(ref->file.recordOffset, NLMDBFileRec::kLength));
      while (__atomic_load_n(&record->waitList, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
      return "0";
    }
    if (verb == "trace") {
      gTrace.clear();
      gCrashPointHook = &TraceHook;
      return "0";
    }
    if (verb == "traced") {
      gCrashPointHook = nullptr;
      std::string names;
      for (const std::string& name : gTrace) names += name + " ";
      return names;
    }
    if (verb == "killat") {
      gKillAt = w.at(1);
      gKillCount = std::stoi(w.at(2));
      gCrashPointHook = &KillHook;
      return "0";
    }
    return "unknown command: " + command;
  };
}

constexpr int kRW = XantRead | XantWrite;
const std::string kNoErr = "0";

// One row: what the keeper leaves in the file, what a process that then
// dies leaves, what the victim does first, and the operation that is cut
// short.
struct CrashCase {
  const char* name;
  bool holes;                     // the keeper frees blocks below the tail
  std::vector<std::string> dead;  // a process that runs these and dies
  std::vector<std::string> prep;  // the victim, before the operation
  std::string op;
};

std::string Perm(int bits) { return std::to_string(bits); }

std::vector<CrashCase> Cases() {
  const std::vector<std::string> none;
  // Killed after these, with its session and lock in the file.
  const std::vector<std::string> deadSession = {"open shared " + Perm(XantRead),
                                                "lock shared 1 60 10"};
  const std::vector<std::string> deadLock = {"open shared " + Perm(kRW), "lock shared 2 60 10"};
  // Dies inside its open, holding the database mutex and the file record's
  // mutex (its session block, filled and not linked, is lost).
  const std::vector<std::string> deadHolder = {"killat ListCursor::LinkAt:filled 1",
                                               "open shared " + Perm(XantRead)};
  std::vector<CrashCase> cases;
  for (bool holes : {false, true}) {
    auto add = [&](const char* name, std::vector<std::string> dead, std::vector<std::string> prep,
                   std::string op) {
      cases.push_back({name, holes, std::move(dead), std::move(prep), std::move(op)});
    };
    add("OpenNewFile", none, none, "open fresh " + Perm(kRW));
    add("OpenFileInUse", none, none, "open shared " + Perm(XantRead));
    add("Lock", none, {"open shared " + Perm(kRW)}, "lock shared 2 40 10");
    add("Unlock", none, {"open shared " + Perm(kRW), "lock shared 2 40 10"},
        "unlock shared 2 40 10");
    // The first unlock of a file parks the block as the record's spare; the
    // next lock takes it; an unlock with the spare taken frees its block.
    add("LockFromTheSpare", none,
        {"open shared " + Perm(kRW), "lock shared 2 40 10", "unlock shared 2 40 10"},
        "lock shared 2 40 10");
    add("UnlockWithTheSpareTaken", none,
        {"open shared " + Perm(kRW), "lock shared 2 40 10", "lock shared 2 60 10",
         "unlock shared 2 40 10"},
        "unlock shared 2 60 10");
    add("CloseLastOpen", none, {"open fresh " + Perm(kRW), "lock fresh 2 0 10"}, "close fresh");
    add("CloseLastOpenWithASpare", none,
        {"open fresh " + Perm(kRW), "lock fresh 2 0 10", "unlock fresh 2 0 10"}, "close fresh");
    add("CloseSharedOpen", none, {"open shared " + Perm(kRW), "lock shared 1 40 10"},
        "close shared");
    add("ShutDownWithOpens", none,
        {"open fresh " + Perm(kRW), "lock fresh 2 0 10", "open shared " + Perm(XantRead),
         "lock shared 1 20 5"},
        "stop");
    add("FreeDeadSessionInWalk", deadSession, none, "open shared " + Perm(XantRead));
    add("FreeDeadLockInWalk", deadLock, {"open shared " + Perm(kRW)}, "lock shared 2 55 20");
    add("BreakDeadHolder", deadHolder, none, "open shared " + Perm(XantRead));
    // A wait that runs out of time: its record is made, linked, unlinked and
    // freed. One killed in its sleep leaves its record to the next walk.
    add("WaitTimesOut", none, {"wopen shared"}, "timedwait shared 2 0 10 30");
    add("FreeDeadWaitInWalk", {"wopen shared", "bgwait shared 2 0 10"}, {"wopen shared"},
        "timedwait shared 2 5 10 30");
    // The start-up itself (the victim is not started before it).
    add("StartUp", none, none, "start");
  }
  return cases;
}

void PrintTo(const CrashCase& c, std::ostream* out) {
  *out << c.name << (c.holes ? " with holes" : " on the tail");
}

// A passage of the trace: the n-th time the name was passed.
struct Point {
  std::string name;
  int nth;
};

std::vector<Point> Passages(const std::string& traced) {
  std::map<std::string, int> seen;
  std::vector<Point> points;
  for (const std::string& name : SplitWords(traced)) points.push_back({name, ++seen[name]});
  return points;
}

// The file before the victim: the keeper's open of "shared" with a write
// lock on [0, 9] and a read lock on [20, 29] (and, with holes, the blocks
// of a closed open freed below the tail), then the dead process's remains.
void PrepareFile(const CrashCase& c, TestDatabase& db, Child& keeper) {
  ASSERT_EQ(kNoErr, keeper.Call("start"));
  ASSERT_EQ(kNoErr, keeper.Call("open shared " + Perm(kRW)));
  ASSERT_EQ(kNoErr, keeper.Call("lock shared 2 0 10"));
  ASSERT_EQ(kNoErr, keeper.Call("lock shared 1 20 10"));
  if (c.holes) {
    ASSERT_EQ(kNoErr, keeper.Call("open other " + Perm(kRW)));
    ASSERT_EQ(kNoErr, keeper.Call("lock other 2 0 10"));
    ASSERT_EQ(kNoErr, keeper.Call("lock other 2 20 10"));
    ASSERT_EQ(kNoErr, keeper.Call("close other"));
  }
  if (c.dead.empty()) return;
  Child dead(Script(db), "dead");
  ASSERT_EQ(kNoErr, dead.Call("start"));
  if (c.dead.front().rfind("killat", 0) == 0) {
    ASSERT_EQ(kNoErr, dead.Call(c.dead.front()));
    for (size_t i = 1; i < c.dead.size(); ++i) dead.Send(c.dead[i]);
    ASSERT_EQ(128 + SIGKILL, dead.Wait()) << "the dead process did not die at its crash point";
  } else {
    for (const std::string& step : c.dead) ASSERT_EQ(kNoErr, dead.Call(step));
    dead.Kill();
  }
}

CheckReport CheckFile(const TestDatabase& db) {
  const xant_test::DBConfig& c = db.Config();
  std::vector<uint8_t> image = db.ReadFileBytes();
  return CheckDatabaseImage(image.data(), image.size(),
                            {static_cast<uint32_t>(c.size), static_cast<uint32_t>(c.hashSlots),
                             static_cast<uint32_t>(c.procSlots)});
}

std::string Findings(const CheckReport& report) {
  std::ostringstream out;
  for (const CheckFinding& f : report.errors) {
    out << "  " << f.what << " at " << f.offset << " (" << f.related << ")\n";
  }
  return out.str();
}

class CrashConsistencyTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  // A fresh process goes on using the file after the kill: it allocates and
  // frees over whatever the kill left in the list, and finds the keeper's
  // open and locks still there and still in force, the victim's gone.
  static void UseAgain(TestDatabase& db) {
    Child fresh(Script(db), "fresh");
    ASSERT_EQ(kNoErr, fresh.Call("start"));
    for (const char* name : {"n1", "n2", "n3", "n4"}) {
      std::string file = name;
      ASSERT_EQ(kNoErr,
                fresh.Call("open " + file + " " + Perm(kRW | XantDenyRead | XantDenyWrite)));
      ASSERT_EQ(kNoErr, fresh.Call("lock " + file + " 2 0 18446744073709551615"));
    }
    ASSERT_EQ(kNoErr, fresh.Call("close n2"));
    ASSERT_EQ(kNoErr, fresh.Call("unlock n3 2 0 18446744073709551615"));
    ASSERT_EQ(kNoErr, fresh.Call("close n3"));
    ASSERT_EQ(kNoErr, fresh.Call("open fresh " + Perm(kRW)));
    ASSERT_EQ(kNoErr, fresh.Call("lock fresh 2 0 100"));
    EXPECT_EQ(std::to_string(XantOpenDenied),
              fresh.Call("open shared " + Perm(XantRead | XantDenyWrite)));
    ASSERT_EQ(kNoErr, fresh.Call("open shared " + Perm(XantRead)));
    EXPECT_EQ(std::to_string(XantLockConflict), fresh.Call("lock shared 2 0 10"));
    EXPECT_EQ(std::to_string(XantLockConflict), fresh.Call("lock shared 2 25 1"));
    EXPECT_EQ(kNoErr, fresh.Call("lock shared 1 20 10"));
    EXPECT_EQ(kNoErr, fresh.Call("lock shared 2 40 40"));
    EXPECT_EQ(kNoErr, fresh.Call("stop"));
  }

  // One scenario on a database of its own. With killAt empty the victim
  // runs the operation to its end with the tracing hook and the trace is
  // returned; otherwise the victim dies at the given passage and the file
  // is checked and used again.
  std::string Scenario(const Point* killAt) {
    const CrashCase& c = GetParam();
    TestDatabase db(TestDatabase::Small());
    Child keeper(Script(db), "keeper");
    PrepareFile(c, db, keeper);
    if (testing::Test::HasFailure()) return "";
    uint32_t lostBefore = CheckFile(db).lostBlocks;

    Child victim(Script(db), "victim");
    if (c.op != "start") {
      EXPECT_EQ(kNoErr, victim.Call("start"));
    }
    for (const std::string& step : c.prep) EXPECT_EQ(kNoErr, victim.Call(step));
    if (killAt == nullptr) {
      EXPECT_EQ(kNoErr, victim.Call("trace"));
      EXPECT_EQ(kNoErr, victim.Call(c.op));
      std::string traced = victim.Call("traced");
      if (c.op != "stop") {
        EXPECT_EQ(kNoErr, victim.Call("stop"));
      }
      return traced;
    }
    EXPECT_EQ(kNoErr, victim.Call("killat " + killAt->name + " " + std::to_string(killAt->nth)));
    victim.Send(c.op);
    EXPECT_EQ(128 + SIGKILL, victim.Wait()) << "the victim did not die at its crash point";

    CheckReport after = CheckFile(db);
    EXPECT_TRUE(Walkable(after)) << "after the kill:\n" << Findings(after);
    EXPECT_LE(after.lostBlocks, lostBefore + 1) << "after the kill";

    UseAgain(db);
    CheckReport end = CheckFile(db);
    EXPECT_TRUE(Walkable(end)) << "after the fresh process:\n" << Findings(end);
    EXPECT_EQ(after.lostBlocks, end.lostBlocks) << "the fresh process lost blocks";
    EXPECT_EQ(kNoErr, keeper.Call("stop"));
    return "";
  }
};

TEST_P(CrashConsistencyTest, KillAtEveryCrashPoint) {
  std::string traced = Scenario(nullptr);
  ASSERT_FALSE(HasFailure());
  std::vector<Point> points = Passages(traced);
  ASSERT_FALSE(points.empty()) << "the operation passed no crash point";
  for (const Point& point : points) {
    SCOPED_TRACE("killed at " + point.name + " #" + std::to_string(point.nth));
    Scenario(&point);
    if (HasFailure()) break;  // the first broken point tells enough
  }
}

std::string RowName(const testing::TestParamInfo<CrashCase>& info) {
  return std::string(info.param.name) + (info.param.holes ? "WithHoles" : "OnTail");
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashConsistencyTest, testing::ValuesIn(Cases()), RowName);

// Every crash point of the library lies on the way of some row above.
TEST(CrashPointCoverageTest, EveryPointIsReached) {
  std::set<std::string> reached;
  for (const CrashCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    TestDatabase db(TestDatabase::Small());
    Child keeper(Script(db), "keeper");
    PrepareFile(c, db, keeper);
    Child victim(Script(db), "victim");
    if (c.op != "start") {
      ASSERT_EQ(kNoErr, victim.Call("start"));
    }
    for (const std::string& step : c.prep) ASSERT_EQ(kNoErr, victim.Call(step));
    ASSERT_EQ(kNoErr, victim.Call("trace"));
    ASSERT_EQ(kNoErr, victim.Call(c.op));
    for (const std::string& name : SplitWords(victim.Call("traced"))) reached.insert(name);
  }
  for (const char* name : kAllCrashPoints) EXPECT_EQ(1u, reached.count(name)) << name;
}

// The sleeping wait of a mutex in the file, cut short by a kill. A waiter
// that has waited long enough marks the held word (kSpinSleepers) and
// sleeps on it; the releaser clears the word and wakes one sleeper when it
// was marked. Two kills fall between those steps:
//  - "DBMutex::Grab:marked": a waiter dies after it marked the word, before
//    it sleeps. The mark stays on the held word; the holder's release wakes
//    whoever sleeps by then, or nobody, and the next contender takes the
//    mutex. A waiter that held another mutex leaves that one to a dead
//    holder, which the next contender breaks.
//  - "DBMutex::Unlock:wake": a releaser dies after it cleared the word,
//    before it woke the sleeper. The sleeper is never woken; it looks again
//    by itself after its timed sleep and takes the free word.
// After each: every waiter gets its mutex (a reply within the children's
// time limit: nothing waits for ever), no mark is left on a free word, the
// file is walkable with at most one block lost, and a fresh process goes on
// using it (UseAgain).
namespace sleeping {

// The crash points of the sleeping wait; every one is the point of a row
// below.
const char* const kSleepingWaitCrashPoints[] = {
    "DBMutex::Grab:marked",
    "DBMutex::Unlock:wake",
};

DBMutex& MutexNamed(const std::string& name) {
  DB* db = NLMDB::gNLMDB != nullptr ? NLMDB::gNLMDB->fDatabase : nullptr;
  if (db == nullptr || db->fHeader == nullptr) throw std::runtime_error("not started");
  if (name == "db") return db->fHeader->dbMutex;
  if (name == "table") return db->fPIDTable->mutex;
  throw std::runtime_error("no mutex named " + name);
}

// Script's commands, and these on the database mutex ("db") or the process
// table's mutex ("table") of the started library:
//   grab M                  DBMutex::Grab [ok]
//   release M               DBMutex::Release [1 or 0]
//   word M                  the whole lock word, sleepers mark included
Child::Handler MutexScript(TestDatabase& db) {
  Child::Handler script = Script(db);
  return [script](const std::string& command) -> std::string {
    std::vector<std::string> w = SplitWords(command);
    if (w.at(0) == "grab") {
      MutexNamed(w.at(1)).Grab();
      return "ok";
    }
    if (w.at(0) == "release") return MutexNamed(w.at(1)).Release() ? "1" : "0";
    if (w.at(0) == "word") return std::to_string(host::LoadWord(&MutexNamed(w.at(1)).spinLock));
    return script(command);
  };
}

// The scheduler state of a process, the field after the name in
// /proc/<pid>/stat: 'S' asleep, 'R' running; '?' unreadable.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Whether condition comes true within a limit far beyond what any machine
// needs; it waits for a state and measures no time.
bool Eventually(const std::function<bool()>& condition) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One row. The mutex is waited for with op: "open shared 1" goes through
// the database mutex (the index), "start" through the process table's
// mutex (the start-up, under the init lock).
struct SleepCase {
  const char* name;
  const char* point;              // where the victim dies
  const char* mutex;              // "db" or "table"
  std::vector<std::string> prep;  // the victim's steps before the cut one
  std::string victimOp;           // the cut step
  std::string sleeperOp;          // the waiter that must get through afterwards
};

void PrintTo(const SleepCase& c, std::ostream* out) { *out << c.name; }

const std::string kOpenShared = "open shared " + Perm(XantRead);

std::vector<SleepCase> SleepCases() {
  return {
      // A waiter of an open dies marked; a second open waits on the mark.
      {"WaiterOfAnOpenDiesMarked",
       "DBMutex::Grab:marked",
       "db",
       {"start"},
       kOpenShared,
       kOpenShared},
      // A start-up dies marked, holding the init lock (the kernel drops it);
      // a second start-up gets through.
      {"StartUpDiesMarked", "DBMutex::Grab:marked", "table", {}, "start", "start"},
      // A waiter that holds the database mutex dies marked on the table's
      // mutex: an open breaks its dead hold of the database mutex.
      {"WaiterHoldingTheDatabaseMutexDiesMarked",
       "DBMutex::Grab:marked",
       "table",
       {"start", "grab db"},
       "grab table",
       kOpenShared},
      // The holder of the database mutex dies between its release and the
      // wake of an open asleep on it.
      {"ReleaserDiesBeforeWakingAnOpen",
       "DBMutex::Unlock:wake",
       "db",
       {"start", "grab db"},
       "release db",
       kOpenShared},
      // The same with a start-up asleep on the process table's mutex.
      {"ReleaserDiesBeforeWakingAStartUp",
       "DBMutex::Unlock:wake",
       "table",
       {"start", "grab table"},
       "release table",
       "start"},
  };
}

std::string SleepRowName(const testing::TestParamInfo<SleepCase>& info) { return info.param.name; }

// UseAgain of the table above, for these rows.
struct Reuse : CrashConsistencyTest {
  using CrashConsistencyTest::UseAgain;
};

class SleepingWaitCrashTest : public ::testing::TestWithParam<SleepCase> {};

TEST_P(SleepingWaitCrashTest, KilledInTheSleepingWait) {
  const SleepCase& c = GetParam();
  const std::string mutex = c.mutex;
  const bool killedMarked = std::string(c.point) == "DBMutex::Grab:marked";
  TestDatabase db(TestDatabase::Small());
  Child keeper(MutexScript(db), "keeper");
  PrepareFile(CrashCase{c.name, false, {}, {}, ""}, db, keeper);
  ASSERT_FALSE(HasFailure());
  uint32_t lostBefore = CheckFile(db).lostBlocks;

  // The holder while the victim waits (marked rows); the onlooker otherwise.
  Child holder(MutexScript(db), "holder");
  ASSERT_EQ(kNoErr, holder.Call("start"));
  // Every start-up that is not the cut step or the waiting one comes before
  // the mutexes are held, since a start-up takes the process table's.
  Child sleeper(MutexScript(db), "sleeper");
  if (c.sleeperOp != "start") {
    ASSERT_EQ(kNoErr, sleeper.Call("start"));
  }
  Child victim(MutexScript(db), "victim");
  for (const std::string& step : c.prep) {
    ASSERT_EQ(step.rfind("grab", 0) == 0 ? "ok" : kNoErr, victim.Call(step)) << step;
  }
  if (killedMarked) {
    ASSERT_EQ("ok", holder.Call("grab " + mutex));
  }
  ASSERT_EQ(kNoErr, victim.Call(std::string("killat ") + c.point + " 1"));

  if (killedMarked) {
    // The victim waits long enough to mark the held word, and dies there.
    ASSERT_TRUE(victim.Send(c.victimOp));
    ASSERT_EQ(128 + SIGKILL, victim.Wait()) << "the victim did not die marked";
    uint32_t word = static_cast<uint32_t>(std::stoul("0" + holder.Call("word " + mutex)));
    EXPECT_NE(0u, word & kSpinSleepers) << "the dead waiter's mark is gone";
    EXPECT_EQ(static_cast<uint32_t>(holder.Pid()), SpinHolder(word));
    ASSERT_TRUE(sleeper.Send(c.sleeperOp));
    EXPECT_EQ("1", holder.Call("release " + mutex));
  } else {
    // The sleeper marks the victim's word and sleeps; the victim's release
    // clears the word and dies before the wake.
    ASSERT_TRUE(sleeper.Send(c.sleeperOp));
    ASSERT_TRUE(Eventually([&] {
      return (std::stoul("0" + victim.Call("word " + mutex)) & kSpinSleepers) != 0;
    })) << "the sleeper never marked the word";
    ASSERT_TRUE(Eventually([&] { return ProcessState(sleeper.Pid()) == 'S'; }))
        << "the sleeper never slept; state " << ProcessState(sleeper.Pid());
    ASSERT_TRUE(victim.Send(c.victimOp));
    ASSERT_EQ(128 + SIGKILL, victim.Wait()) << "the victim did not die before its wake";
  }
  EXPECT_EQ(kNoErr, sleeper.WaitReply()) << "the waiter did not get through";
  // Every hold given back: no dead hold and no mark on a free word.
  EXPECT_EQ("0", holder.Call("word db"));
  EXPECT_EQ("0", holder.Call("word table"));

  CheckReport after = CheckFile(db);
  EXPECT_TRUE(Walkable(after)) << "after the kill:\n" << Findings(after);
  EXPECT_LE(after.lostBlocks, lostBefore + 1) << "after the kill";
  Reuse::UseAgain(db);
  CheckReport end = CheckFile(db);
  EXPECT_TRUE(Walkable(end)) << "after the fresh process:\n" << Findings(end);
  EXPECT_EQ(after.lostBlocks, end.lostBlocks) << "the fresh process lost blocks";
  EXPECT_EQ(kNoErr, keeper.Call("stop"));
}

INSTANTIATE_TEST_SUITE_P(Waits, SleepingWaitCrashTest, testing::ValuesIn(SleepCases()),
                         SleepRowName);

// Every crash point of the sleeping wait is where some row's victim dies
// (a row passes only when its victim died there).
TEST(SleepingWaitCrashPointCoverageTest, EveryPointHasARow) {
  std::set<std::string> rows;
  for (const SleepCase& c : SleepCases()) rows.insert(c.point);
  for (const char* name : kSleepingWaitCrashPoints) EXPECT_EQ(1u, rows.count(name)) << name;
}

}  // namespace sleeping

}  // namespace
