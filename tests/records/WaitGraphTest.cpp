// The deadlock walk (src/records/WaitGraph.*) over wait records laid into a
// real database: chains and cycles of sessions across files, long chains
// that must be followed once, cycles that do not pass through the asker,
// and a session with several waits.
//
// The records are made by NLMDBFileRec::AddWait with session keys of pids
// that no process has: the walk reads the records and judges no pid (the
// caller confirms a cycle's pids afterwards), so they stand for any
// sessions.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "filestore/LockedFileRecord.h"
#include "filestore/NLMDB.h"
#include "records/NLMDBFileRec.h"
#include "records/WaitGraph.h"
#include "support/TestDatabase.h"

namespace {

// Session n of a case; session 0 is the one that asks.
NLMSessionKey Session(int n) {
  return NLMSessionKey{static_cast<int32_t>(4000000 + n), static_cast<uint32_t>(n)};
}

// A wait of session `owner` on file `file`, held up by session `blocker`.
struct Wait {
  int owner;
  int blocker;
  int file;
};

struct GraphCase {
  const char* name;
  std::vector<Wait> waits;
  int firstBlocker;  // the session in the asker's way
  bool cycle;
  // The sessions whose pids come back with a cycle, from the last one of
  // the cycle to the first (the list is cut at WaitCycle::kMaxPIDs).
  std::vector<int> pidsOf;
};

void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }

// A chain 1 -> 2 -> ... -> n over three files, ending at `last` (0 closes
// it on the asker; -1 ends it at a session that waits for nothing).
std::vector<Wait> Chain(int n, int last) {
  std::vector<Wait> waits;
  for (int i = 1; i < n; ++i) waits.push_back({i, i + 1, i % 3});
  if (last >= 0) waits.push_back({n, last, n % 3});
  return waits;
}

std::vector<GraphCase> Cases() {
  std::vector<int> longCycle;
  for (int i = 1000; longCycle.size() < WaitCycle::kMaxPIDs; --i) longCycle.push_back(i);
  std::vector<GraphCase> cases = {
      {"NobodyWaits", {}, 1, false, {}},
      {"TwoSessions", {{1, 0, 0}}, 1, true, {1}},
      {"ThreeSessionsAcrossFiles", {{1, 2, 1}, {2, 0, 2}}, 1, true, {2, 1}},
      {"CycleElsewhereIsNotMine", {{1, 2, 0}, {2, 3, 1}, {3, 1, 2}}, 1, false, {}},
      // Session 2 waits twice (two threads); only its second wait leads back.
      {"SecondWaitOfASessionCloses", {{1, 2, 0}, {2, 3, 1}, {2, 0, 2}}, 1, true, {2, 1}},
      {"ChainOf1000EndsAtAHolder", Chain(1000, -1), 1, false, {}},
      {"ChainOf1000ClosesOnTheAsker", Chain(1000, 0), 1, true, longCycle},
      {"ChainOf1000RunsIntoALoop", Chain(1000, 500), 1, false, {}},
  };
  return cases;
}

class WaitGraphTest : public testing::TestWithParam<GraphCase> {
 protected:
  void SetUp() override { ASSERT_EQ(XantNoErr, db_.Start()); }

  // Lays the case's waits into the files' records.
  void LayWaits(const std::vector<Wait>& waits) {
    NLMDB* manager = NLMDB::gNLMDB;
    for (const Wait& w : waits) {
      NLMFileKey key{{static_cast<uint32_t>(77 + w.file), XantDataFork}, 5};
      LockedFileRecord record = manager->FindElseCreateFileRecord(key);
      ASSERT_TRUE(record);
      uint32_t offset = 0;
      ASSERT_EQ(XantNoErr,
                record->AddWait(record.Database(), record.Offset(), Session(w.owner),
                                NLMBRL::Make(XantWriteLock, 0, 9), Session(w.blocker), &offset));
    }
  }

  xant_test::TestDatabase db_;  // the default size: room for a thousand waits
};

TEST_P(WaitGraphTest, FindsExactlyTheCyclesBackToTheAsker) {
  const GraphCase& c = GetParam();
  LayWaits(c.waits);
  ASSERT_FALSE(HasFailure());
  DB& db = *NLMDB::gNLMDB->fDatabase;
  NLMDB::gNLMDB->LockDB();
  NLMSessionKey inTheWay[] = {Session(c.firstBlocker)};
  WaitCycle cycle = FindWaitCycle(db, Session(0), 0, inTheWay, 1);
  NLMDB::gNLMDB->UnlockDB();
  EXPECT_EQ(c.cycle, cycle.found);
  std::vector<int32_t> expected;
  for (int n : c.pidsOf) expected.push_back(Session(n).pid);
  EXPECT_EQ(expected, std::vector<int32_t>(cycle.pids, cycle.pids + cycle.pidCount));
}

INSTANTIATE_TEST_SUITE_P(Graphs, WaitGraphTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<GraphCase>& info) {
                           return info.param.name;
                         });

}  // namespace
