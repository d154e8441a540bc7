// Tests of the file record index: chains of the hash table in order of
// creation, lookups by both words of the identity, removal anywhere in a
// chain, the creation race between two processes, the breaking of a record
// mutex whose holder was killed, TryClean, and walks over damaged chains.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/CrashPoint.h"
#include "db/Liveness.h"
#include "filestore/LockedFileRecord.h"
#include "filestore/NLMDB.h"
#include "records/DBWalk.h"
#include "support/Child.h"
#include "support/TestDatabase.h"

namespace {

using dbwalk::MutexState;
using dbwalk::RecordAt;

constexpr uint32_t kSlots = 4096;

// The default slot count of 4096 in a small file.
xant_test::DBConfig Config() {
  xant_test::DBConfig config = xant_test::TestDatabase::Small();
  config.hashSlots = kSlots;
  config.size = 128 * 1024;
  return config;
}

uint32_t SlotOf(const NLMFileKey& id) { return id.fileID.nodeID & (kSlots - 1); }

// Lets go of a record mutex that a detached handle held.
void ReleaseRecordMutex(NLMDBFileRec* rec) { (void)rec->recordMutex.Release(); }

MutexState HeldByMe(uint32_t depth) { return {static_cast<uint32_t>(gPID), gPID, depth}; }
const MutexState kFree = {0, 0, 0};

uint64_t Micros(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// A child process that starts the library and works on file records through
// its own manager, on command:
//   start               XantInit; replies its status
//   create <node>       finds or creates the record of {node, data fork} and
//                       releases it; replies its offset
//   hold <node> record  finds or creates it and keeps the record mutex only
//   hold <node> both    ... and takes the database lock under it too
//   release             releases what "hold" kept
//   ownpgrp             moves to a process group of its own before the test
//                       stops it: a stopped process in a group that becomes
//                       orphaned gets SIGHUP and SIGCONT (the test runner may
//                       give the test a session of its own); replies 0
//   find <node>         finds the record of {node, data fork} (waiting for
//                       its mutex) and releases it; replies "offset cpu
//                       wall": the process's processor time and the time
//                       the lookup took, in microseconds
std::unique_ptr<xant_test::Child> IndexChild(xant_test::TestDatabase& db) {
  auto held = std::make_shared<NLMDBFileRec*>(nullptr);
  auto keptDB = std::make_shared<bool>(false);
  return std::make_unique<xant_test::Child>([&db, held, keptDB](const std::string& command) {
    std::vector<std::string> words = xant_test::SplitWords(command);
    if (words.at(0) == "start") return std::to_string(db.Start());
    NLMDB& manager = dbwalk::TheManager();
    if (words.at(0) == "create" || words.at(0) == "hold") {
      NLMFileKey id = {static_cast<uint32_t>(std::stoul(words.at(1))), XantDataFork};
      uint32_t offset = 0;
      NLMDBFileRec* rec = manager.FindElseCreateFileRecord(id, &offset).Detach();
      if (rec == nullptr) return std::string("none");
      if (words.at(0) == "create") {
        ReleaseRecordMutex(rec);
      } else {
        *held = rec;
        *keptDB = words.at(2) == "both";
        if (*keptDB) manager.LockDB();
      }
      return std::to_string(offset);
    }
    if (words.at(0) == "ownpgrp") return std::to_string(setpgid(0, 0));
    if (words.at(0) == "find") {
      NLMFileKey id = {static_cast<uint32_t>(std::stoul(words.at(1))), XantDataFork};
      uint64_t cpu = Micros(CLOCK_PROCESS_CPUTIME_ID);
      uint64_t wall = Micros(CLOCK_MONOTONIC);
      uint32_t offset = 0;
      NLMDBFileRec* rec = manager.FindFileRecord(id, &offset).Detach();
      cpu = Micros(CLOCK_PROCESS_CPUTIME_ID) - cpu;
      wall = Micros(CLOCK_MONOTONIC) - wall;
      if (rec == nullptr) return std::string("none");
      ReleaseRecordMutex(rec);
      return std::to_string(offset) + " " + std::to_string(cpu) + " " + std::to_string(wall);
    }
    if (words.at(0) == "release") {
      if (*keptDB) manager.UnlockDB();
      ReleaseRecordMutex(*held);
      return std::string("released");
    }
    return "unknown: " + command;
  });
}

class FileRecordIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(XantNoErr, fDatabase.Start());
    fDB = &dbwalk::TheDB();
    ASSERT_EQ(kSlots, fDB->fHashTableMax);
  }

  NLMDB& Manager() { return dbwalk::TheManager(); }

  // Creates the record of id (or finds it), gives its mutex back and
  // returns its offset.
  uint32_t Create(const NLMFileKey& id) {
    uint32_t offset = 0;
    NLMDBFileRec* rec = Manager().FindElseCreateFileRecord(id, &offset).Detach();
    EXPECT_NE(nullptr, rec);
    if (rec == nullptr) return 0;
    ReleaseRecordMutex(rec);
    return offset;
  }

  // The offset FindFileRecord gives for id (0 for none), with the record
  // mutex given back.
  uint32_t Find(const NLMFileKey& id) {
    uint32_t offset = 0;
    NLMDBFileRec* rec = Manager().FindFileRecord(id, &offset).Detach();
    if (rec == nullptr) return 0;
    EXPECT_EQ(RecordAt<NLMDBFileRec>(offset), rec);
    ReleaseRecordMutex(rec);
    return offset;
  }

  std::vector<uint32_t> Chain(uint32_t slot) const { return dbwalk::ChainOffsets(*fDB, slot); }

  xant_test::TestDatabase fDatabase{Config()};
  DB* fDB = nullptr;
};

TEST_F(FileRecordIndexTest, FirstCreationLinksAFilledRecordAndHandsItOverLocked) {
  const NLMFileKey id = {0x123, XantResourceFork};
  uint32_t offset = 0;
  NLMDBFileRec* rec = Manager().FindElseCreateFileRecord(id, &offset).Detach();
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(RecordAt<NLMDBFileRec>(offset), rec);
  EXPECT_EQ(offset, *fDB->HashSlot(0x123));
  EXPECT_EQ(id, rec->Key());
  EXPECT_EQ(0u, rec->sessionList);
  EXPECT_EQ(0u, rec->brlList);
  EXPECT_EQ(0u, rec->nextFileRec);
  EXPECT_EQ(HeldByMe(1), dbwalk::StateOf(rec->recordMutex));
  EXPECT_EQ(kFree, dbwalk::DBMutexState()) << "the handle holds the record mutex only";
  ReleaseRecordMutex(rec);
  EXPECT_EQ(kFree, dbwalk::StateOf(rec->recordMutex));
  EXPECT_EQ(kFree, dbwalk::DBMutexState());

  // A second call finds the same record.
  EXPECT_EQ(offset, Create(id));
  EXPECT_EQ(std::vector<uint32_t>({offset}), Chain(0x123));
}

TEST_F(FileRecordIndexTest, RecordsSharingASlotAreChainedInOrderOfCreation) {
  const NLMFileKey ids[] = {
      {0x0ABC, XantDataFork}, {0x1ABC, XantDataFork}, {0xFFFFFABC, XantDataFork}};
  std::vector<uint32_t> offsets;
  for (const NLMFileKey& id : ids) offsets.push_back(Create(id));
  EXPECT_EQ(offsets, Chain(0xABC));
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(ids[i].fileID.nodeID);
    EXPECT_EQ(offsets[i], Find(ids[i]));
  }
  EXPECT_EQ(0u, Find({0x2ABC, XantDataFork}));
  EXPECT_EQ(0u, Find({0x0ABC, XantResourceFork}));
}

TEST_F(FileRecordIndexTest, SameNodeWithTwoForkTypesGivesTwoRecordsInOneChain) {
  uint32_t data = Create({7, XantDataFork});
  uint32_t resource = Create({7, XantResourceFork});
  EXPECT_NE(data, resource);
  EXPECT_EQ(std::vector<uint32_t>({data, resource}), Chain(7));
  EXPECT_EQ(data, Find({7, XantDataFork}));
  EXPECT_EQ(resource, Find({7, XantResourceFork}));
  EXPECT_EQ(data, Create({7, XantDataFork}));
  EXPECT_EQ(std::vector<uint32_t>({data, resource}), Chain(7));
}

// Two files that share a node ID differ in the identity check: two records
// side by side in one chain, each found by its own key and written with it,
// and the removal of one leaves the other where it was.
TEST_F(FileRecordIndexTest, SameNodeWithTwoIdentityChecksGivesTwoRecordsInOneChain) {
  const NLMFileKey a = {{9, XantDataFork}, 0x1111};
  const NLMFileKey b = {{9, XantDataFork}, 0x2222};
  uint32_t first = Create(a);
  uint32_t second = Create(b);
  EXPECT_NE(first, second);
  EXPECT_EQ(std::vector<uint32_t>({first, second}), Chain(9));
  EXPECT_EQ(0x1111u, RecordAt<NLMDBFileRec>(first)->identityCheck);
  EXPECT_EQ(0x2222u, RecordAt<NLMDBFileRec>(second)->identityCheck);
  EXPECT_EQ(first, Find(a));
  EXPECT_EQ(second, Find(b));
  EXPECT_EQ(0u, Find({{9, XantDataFork}, 0x3333}));
  EXPECT_EQ(second, Create(b));

  Manager().LockDB();
  EXPECT_EQ(XantNoErr, Manager().RemoveFileRecFromDB(RecordAt<NLMDBFileRec>(first)));
  Manager().UnlockDB();
  EXPECT_EQ(std::vector<uint32_t>({second}), Chain(9));
  EXPECT_EQ(0u, Find(a));
  EXPECT_EQ(second, Find(b));
}

TEST_F(FileRecordIndexTest, RemovalAtTheHeadMiddleAndEndOfAChainOfThree) {
  const char* kPlaces[] = {"Head", "Middle", "End"};
  for (uint32_t removed = 0; removed < 3; ++removed) {
    SCOPED_TRACE(kPlaces[removed]);
    const uint32_t slot = 100 + removed;
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < 3; ++i) offsets.push_back(Create({slot + i * kSlots, XantDataFork}));
    ASSERT_EQ(offsets, Chain(slot));

    Manager().LockDB();
    EXPECT_EQ(XantNoErr, Manager().RemoveFileRecFromDB(RecordAt<NLMDBFileRec>(offsets[removed])));
    Manager().UnlockDB();

    uint32_t gone = offsets[removed];
    offsets.erase(offsets.begin() + removed);
    EXPECT_EQ(offsets, Chain(slot));
    // The slot, or the record before, now holds the offset of the one after.
    EXPECT_EQ(offsets[0], *fDB->HashSlot(slot));
    EXPECT_EQ(offsets[1], RecordAt<NLMDBFileRec>(offsets[0])->nextFileRec);
    EXPECT_EQ(0u, RecordAt<NLMDBFileRec>(offsets[1])->nextFileRec);
    EXPECT_TRUE(dbwalk::OnFreeList(*fDB, gone));
    EXPECT_EQ(0u, Find({slot + removed * kSlots, XantDataFork}));
    EXPECT_EQ(kFree, dbwalk::DBMutexState());
  }
}

TEST_F(FileRecordIndexTest, RemovingARecordThatIsNotInItsChainChangesNothing) {
  uint32_t offset = Create({55, XantDataFork});
  NLMDBFileRec copy = *RecordAt<NLMDBFileRec>(offset);  // same identity, other address
  std::vector<dbwalk::FreeEntry> list = dbwalk::FreeList(*fDB);
  Manager().LockDB();
  EXPECT_EQ(XantDBInvalidErr, Manager().RemoveFileRecFromDB(&copy));
  Manager().UnlockDB();
  EXPECT_EQ(std::vector<uint32_t>({offset}), Chain(55));
  EXPECT_EQ(list, dbwalk::FreeList(*fDB));
}

TEST_F(FileRecordIndexTest, LookupThatFindsNothingLeavesTheDatabaseMutexAsItWas) {
  Create({0x0ABC, XantDataFork});
  const NLMFileKey kMissing[] = {{0x1ABC, XantDataFork},  // a chain without it
                                 {0x0ABC, XantResourceFork},
                                 {0x0ABD, XantDataFork}};  // an empty chain
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "database lock held" : "database lock not held");
    if (held) Manager().LockDB();
    MutexState before = dbwalk::DBMutexState();
    for (const NLMFileKey& id : kMissing) {
      SCOPED_TRACE(id.fileID.nodeID);
      uint32_t offset = 4444;
      EXPECT_FALSE(Manager().FindFileRecord(id, &offset));
      EXPECT_EQ(4444u, offset);
      EXPECT_EQ(before, dbwalk::DBMutexState());
    }
    if (held) Manager().UnlockDB();
  }
  EXPECT_EQ(kFree, dbwalk::DBMutexState());
}

TEST_F(FileRecordIndexTest, GetOffsetFromTableBounds) {
  *fDB->HashSlot(kSlots - 1) = 0x5151;
  *fDB->HashSlot(0) = 0x4040;
  struct Case {
    const char* name;
    int32_t index;
    XantStatus status;
    uint32_t value;
  };
  const Case kCases[] = {
      {"First", 0, XantNoErr, 0x4040},
      {"Last", static_cast<int32_t>(kSlots - 1), XantNoErr, 0x5151},
      {"MinusOne", -1, XantDBHashIndexErr, 0xABCD},
      {"SlotCount", static_cast<int32_t>(kSlots), XantDBHashIndexErr, 0xABCD},
      {"Lowest", INT32_MIN, XantDBHashIndexErr, 0xABCD},
      {"Highest", INT32_MAX, XantDBHashIndexErr, 0xABCD},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    uint32_t offset = 0xABCD;
    EXPECT_EQ(c.status, fDB->GetOffsetFromTable(c.index, &offset));
    EXPECT_EQ(c.value, offset);
  }
  *fDB->HashSlot(kSlots - 1) = 0;
  *fDB->HashSlot(0) = 0;
}

TEST_F(FileRecordIndexTest, TryCleanRemovesOnlyARecordWithoutSessions) {
  const NLMFileKey id = {900, XantDataFork};
  uint32_t offset = 0;
  NLMDBFileRec* rec = Manager().FindElseCreateFileRecord(id, &offset).Detach();
  ASSERT_NE(nullptr, rec);
  ASSERT_EQ(XantNoErr, rec->AddSessionReference(dbwalk::TheDB(), {gPID, 1}, XantRead));
  // Locks alone do not keep a record: only sessions are looked at.
  uint32_t lock = 0;
  ASSERT_EQ(XantNoErr, rec->AddBRL(dbwalk::TheDB(), {gPID, 1}, NLMBRL::Make(XantReadLock, 0, 9),
                                   {kRefKindPosix, XantDataFork, 3, 0, 0}, &lock));
  ReleaseRecordMutex(rec);

  Manager().LockDB();
  EXPECT_FALSE(Manager().TryClean(rec));
  EXPECT_EQ(std::vector<uint32_t>({offset}), Chain(900));
  EXPECT_EQ(kFree, dbwalk::StateOf(rec->recordMutex));
  EXPECT_EQ(HeldByMe(1), dbwalk::DBMutexState());
  Manager().UnlockDB();

  rec = Manager().FindFileRecord(id).Detach();
  ASSERT_NE(nullptr, rec);
  ASSERT_EQ(XantNoErr, rec->RemoveSessionReference(dbwalk::TheDB(), {gPID, 1}, XantRead));
  ReleaseRecordMutex(rec);
  Manager().LockDB();
  EXPECT_TRUE(Manager().TryClean(rec));
  EXPECT_EQ(HeldByMe(1), dbwalk::DBMutexState());
  Manager().UnlockDB();
  EXPECT_TRUE(Chain(900).empty());
  EXPECT_TRUE(dbwalk::OnFreeList(*fDB, offset));
  EXPECT_EQ(kFree, dbwalk::DBMutexState());
  EXPECT_EQ(0u, Find(id));
}

// The node number 0x45455246 is stored as the bytes "FREE", the mark of a
// free block: its record is still removed and its block reused.
TEST_F(FileRecordIndexTest, RecordOfANodeNumberThatSpellsFreeIsRemoved) {
  const NLMFileKey id = {0x45455246, XantDataFork};
  uint32_t offset = Create(id);
  uint32_t inUse = dbwalk::BlocksInUse(*fDB);
  Manager().LockDB();
  EXPECT_TRUE(Manager().TryClean(RecordAt<NLMDBFileRec>(offset)));
  Manager().UnlockDB();
  EXPECT_TRUE(Chain(SlotOf(id)).empty());
  EXPECT_EQ(inUse - 2, dbwalk::BlocksInUse(*fDB)) << "the record and its spare";
  // Freed spare first, record last, the two are found together again.
  EXPECT_EQ(offset, Create(id));
}

TEST_F(FileRecordIndexTest, TryCleanLeavesARecordWhoseMutexAnotherProcessHolds) {
  auto child = IndexChild(fDatabase);
  ASSERT_EQ("0", child->Call("start"));
  uint32_t offset = static_cast<uint32_t>(std::stoul(child->Call("hold 901 record")));
  NLMDBFileRec* rec = RecordAt<NLMDBFileRec>(offset);
  Manager().LockDB();
  EXPECT_FALSE(Manager().TryClean(rec));
  Manager().UnlockDB();
  EXPECT_EQ(std::vector<uint32_t>({offset}), Chain(901));
  EXPECT_EQ(child->Pid(), rec->recordMutex.ownerPID);
  EXPECT_EQ("released", child->Call("release"));
}

// A file record whose mutex stays with a holder that was killed: the next
// lookup breaks the mutex and returns the record, held by the caller.
TEST_F(FileRecordIndexTest, RecordMutexOfAKilledHolderIsBrokenByTheLookup) {
  const char* kModes[] = {"record", "both"};
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(std::string("child kept ") + kModes[i]);
    const NLMFileKey id = {1000 + i, XantDataFork};
    auto child = IndexChild(fDatabase);
    ASSERT_EQ("0", child->Call("start"));
    std::string reply = child->Call("hold " + std::to_string(id.fileID.nodeID) + " " + kModes[i]);
    ASSERT_NE("none", reply);
    uint32_t offset = static_cast<uint32_t>(std::stoul(reply));
    ASSERT_EQ(child->Pid(), RecordAt<NLMDBFileRec>(offset)->recordMutex.ownerPID);
    EXPECT_EQ(128 + SIGKILL, child->Kill());
    liveness::ForgetCachedAnswers();

    uint32_t found = 0;
    NLMDBFileRec* rec = Manager().FindFileRecord(id, &found).Detach();
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(offset, found);
    EXPECT_EQ(HeldByMe(1), dbwalk::StateOf(rec->recordMutex));
    EXPECT_EQ(kFree, dbwalk::DBMutexState());
    ReleaseRecordMutex(rec);
  }
}

// A live holder is waited for: the lookup returns once it lets go.
TEST_F(FileRecordIndexTest, LookupWaitsForALiveHolderOfTheRecordMutex) {
  auto child = IndexChild(fDatabase);
  ASSERT_EQ("0", child->Call("start"));
  uint32_t offset = static_cast<uint32_t>(std::stoul(child->Call("hold 1100 record")));
  std::atomic<bool> returned{false};
  NLMDBFileRec* rec = nullptr;
  std::thread finder([&] {
    rec = Manager().FindFileRecord({1100, XantDataFork}).Detach();
    returned = true;
  });
  // The lookup cannot have returned while the child holds the record; when
  // the machine is slow this check sees nothing, never a wrong failure.
  EXPECT_FALSE(returned.load());
  EXPECT_EQ("released", child->Call("release"));
  finder.join();
  ASSERT_EQ(RecordAt<NLMDBFileRec>(offset), rec);
  EXPECT_EQ(HeldByMe(1), dbwalk::StateOf(rec->recordMutex));
  ReleaseRecordMutex(rec);
}

// A holder of a record mutex that is stopped (SIGSTOP) with it held, as a
// debugger or an open(2) on a hung mount would keep it: the lookups of that
// record wait asleep after a short spin, each using a small share of a
// processor, and leave the database mutex to the calls on other files,
// which go on meanwhile. The holder's death lets them through, one after
// the other. (Lookups that retried under the database mutex without
// sleeping used a whole processor each.)
TEST_F(FileRecordIndexTest, LookupsBehindAStoppedHolderSleepAndLeaveOtherFilesAlone) {
  constexpr int kFinders = 4;
  constexpr uint64_t kOtherWorkMs = 600;
  auto holder = IndexChild(fDatabase);
  std::vector<std::unique_ptr<xant_test::Child>> finders;
  for (int i = 0; i < kFinders; ++i) finders.push_back(IndexChild(fDatabase));
  ASSERT_EQ("0", holder->Call("start"));
  for (auto& finder : finders) ASSERT_EQ("0", finder->Call("start"));
  ASSERT_EQ("0", holder->Call("ownpgrp"));
  const std::string offset = holder->Call("hold 1200 record");
  ASSERT_NE("none", offset);
  ASSERT_EQ(0, kill(holder->Pid(), SIGSTOP));
  for (auto& finder : finders) ASSERT_TRUE(finder->Send("find 1200"));
  // Other files' records are made and found, again and again, for a while.
  uint32_t rounds = 0;
  for (uint64_t until = GetElapsedMilliSeconds() + kOtherWorkMs; GetElapsedMilliSeconds() < until;
       ++rounds) {
    ASSERT_NE(0u, Create({2200 + rounds % 8, XantDataFork})) << "round " << rounds;
  }
  EXPECT_LT(0u, rounds);
  for (auto& finder : finders) {
    EXPECT_FALSE(finder->PollReply(0).has_value()) << "a lookup passed a held record mutex";
  }
  ASSERT_EQ(128 + SIGKILL, holder->Kill());
  for (auto& finder : finders) {
    std::vector<std::string> reply = xant_test::SplitWords(finder->WaitReply());
    ASSERT_EQ(3u, reply.size());
    EXPECT_EQ(offset, reply[0]);
    const uint64_t cpu = std::stoull(reply[1]);
    const uint64_t wall = std::stoull(reply[2]);
    EXPECT_GE(wall, kOtherWorkMs * 1000 / 2) << "the lookup did not wait";
    // Generous: a spinning lookup uses about all of it.
    EXPECT_LT(cpu, wall / 5) << "processor time " << cpu << " us of " << wall << " us";
  }
}

// The creation race: another process creates the record of the same new file
// between this process's failed lookup and its link of the record it
// allocated. The crash point after the allocation (where this process is
// between the two) opens the window: it lets the database lock go for as
// long as the other process takes to create the record, as the scheduler
// could have done between the miss and the re-locking that follows it.
struct RaceWindow {
  xant_test::Child* other = nullptr;
  std::string command;
  std::string reply;
  bool opened = false;
  MutexState atWindow = {};
};
RaceWindow* gWindow = nullptr;

void OpenRaceWindow(const char* name) {
  if (gWindow == nullptr || gWindow->opened || std::strcmp(name, "AllocateHotBlock:taken") != 0)
    return;
  gWindow->opened = true;
  gWindow->atWindow = dbwalk::DBMutexState();
  dbwalk::TheManager().UnlockDB();
  gWindow->reply = gWindow->other->Call(gWindow->command);
  dbwalk::TheManager().LockDB();
}

TEST_F(FileRecordIndexTest, CreationRaceEndsWithOneRecordAndTheLosersBlockFreed) {
  auto child = IndexChild(fDatabase);
  ASSERT_EQ("0", child->Call("start"));
  const NLMFileKey id = {0x777, XantDataFork};
  ASSERT_EQ(0u, dbwalk::BlocksInUse(*fDB));

  RaceWindow window;
  window.other = child.get();
  window.command = "create " + std::to_string(id.fileID.nodeID);
  gWindow = &window;
  gCrashPointHook = OpenRaceWindow;
  uint32_t offset = 0;
  NLMDBFileRec* rec = Manager().FindElseCreateFileRecord(id, &offset).Detach();
  gCrashPointHook = nullptr;
  gWindow = nullptr;

  ASSERT_TRUE(window.opened);
  EXPECT_EQ(HeldByMe(1), window.atWindow) << "only the lock of the creation was held";
  // The other process placed the one record (with its spare after it) past
  // the block this process had taken, which went back to the list.
  EXPECT_EQ(std::to_string(offset), window.reply);
  ASSERT_NE(nullptr, rec);
  EXPECT_TRUE(fDB->HotPlace(offset));
  EXPECT_EQ(offset + 48, rec->spareBlock);
  EXPECT_EQ(HeldByMe(1), dbwalk::StateOf(rec->recordMutex));
  EXPECT_EQ(kFree, dbwalk::DBMutexState());
  ReleaseRecordMutex(rec);
  EXPECT_EQ(std::vector<uint32_t>({offset}), Chain(0x777));
  EXPECT_EQ(2u, dbwalk::BlocksInUse(*fDB)) << "the record and its spare, nothing lost";
}

// The same race left to the scheduler: two children create the records of
// the same new files at once, round after round. Whoever wins, each file has
// one record, both children are handed it, and no block is lost.
TEST_F(FileRecordIndexTest, TwoProcessesCreatingOneNewFileEndWithOneRecord) {
  auto a = IndexChild(fDatabase);
  auto b = IndexChild(fDatabase);
  ASSERT_EQ("0", a->Call("start"));
  ASSERT_EQ("0", b->Call("start"));
  const uint32_t kRounds = 200;
  for (uint32_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Two rounds in every slot used, so that chains are walked too.
    const std::string command = "create " + std::to_string(5000 + round * 2048);
    ASSERT_TRUE(a->Send(command));
    ASSERT_TRUE(b->Send(command));
    std::string replyA = a->WaitReply();
    std::string replyB = b->WaitReply();
    ASSERT_NE("none", replyA);
    EXPECT_EQ(replyA, replyB);
  }
  for (uint32_t round = 0; round < kRounds; ++round) {
    const NLMFileKey id = {5000 + round * 2048, XantDataFork};
    uint32_t found = 0;
    for (uint32_t offset : Chain(SlotOf(id))) {
      found += RecordAt<NLMDBFileRec>(offset)->Key() == id;
    }
    EXPECT_EQ(1u, found) << "node " << id.fileID.nodeID;
  }
  // Each file's record and its spare.
  EXPECT_EQ(2 * kRounds, dbwalk::BlocksInUse(*fDB));
}

TEST_F(FileRecordIndexTest, CreationWithoutAFreeBlockGivesNoneAndHoldsNothing) {
  while (fDB->Allocate(BRLRec, 48, nullptr) != nullptr) {
  }
  uint32_t offset = 31;
  XantStatus status = XantNoErr;
  EXPECT_FALSE(Manager().FindElseCreateFileRecord({3, XantDataFork}, &offset, &status));
  EXPECT_EQ(XantMemErr, status) << "the allocator's answer, as for a lock";
  EXPECT_EQ(31u, offset);
  EXPECT_EQ(kFree, dbwalk::DBMutexState());
  EXPECT_TRUE(Chain(3).empty());
}

// A chain that runs round in a cycle, or links to an offset that is not a
// block: walks end and answer none instead of hanging, the database mutex
// as it was, and no block is lost by a creation that fails.
TEST_F(FileRecordIndexTest, DamagedChainEndsTheWalk) {
  struct Case {
    const char* name;
    uint32_t (*damage)(DB& db, const std::vector<uint32_t>& chain);
  };
  const Case kCases[] = {
      {"CycleToItself",
       [](DB&, const std::vector<uint32_t>& chain) {
         return RecordAt<NLMDBFileRec>(chain[1])->nextFileRec = chain[1];
       }},
      {"CycleToTheHead",
       [](DB&, const std::vector<uint32_t>& chain) {
         return RecordAt<NLMDBFileRec>(chain[1])->nextFileRec = chain[0];
       }},
      {"OffTheBlockGrid",
       [](DB&, const std::vector<uint32_t>& chain) {
         return RecordAt<NLMDBFileRec>(chain[1])->nextFileRec = chain[0] + 4;
       }},
      {"IntoTheHeader",
       [](DB&, const std::vector<uint32_t>& chain) {
         return RecordAt<NLMDBFileRec>(chain[1])->nextFileRec = 8;
       }},
      {"PastTheEnd",
       [](DB& db, const std::vector<uint32_t>& chain) {
         return RecordAt<NLMDBFileRec>(chain[1])->nextFileRec = db.fDBSize + 48;
       }},
  };
  uint32_t slot = 200;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> chain = {Create({slot, XantDataFork}),
                                   Create({slot + kSlots, XantDataFork})};
    c.damage(*fDB, chain);
    uint32_t inUse = dbwalk::BlocksInUse(*fDB);

    EXPECT_FALSE(Manager().FindFileRecord({slot + 2 * kSlots, XantDataFork}));
    EXPECT_EQ(kFree, dbwalk::DBMutexState());
    XantStatus status = XantNoErr;
    EXPECT_FALSE(
        Manager().FindElseCreateFileRecord({slot + 3 * kSlots, XantDataFork}, nullptr, &status));
    EXPECT_EQ(XantDBBoundsError, status) << "a damaged chain keeps its own code";
    EXPECT_EQ(kFree, dbwalk::DBMutexState());
    EXPECT_EQ(inUse, dbwalk::BlocksInUse(*fDB)) << "the block of the failed creation is back";
    // The records before the damage are still found.
    EXPECT_EQ(chain[0], Find({slot, XantDataFork}));
    EXPECT_EQ(chain[1], Find({slot + kSlots, XantDataFork}));

    Manager().LockDB();
    uint32_t offset = 0;
    auto* fresh =
        static_cast<NLMDBFileRec*>(fDB->Allocate(FileRec, NLMDBFileRec::kLength, &offset));
    ASSERT_NE(nullptr, fresh);
    fresh->fileID = {slot + 4 * kSlots, XantDataFork};
    EXPECT_NE(XantNoErr, Manager().AddFileRecToDB(fresh, offset));
    EXPECT_TRUE(fDB->Deallocate(FileRec, offset, NLMDBFileRec::kLength));
    Manager().UnlockDB();
    RecordAt<NLMDBFileRec>(chain[1])->nextFileRec = 0;
    ++slot;
  }
}

TEST_F(FileRecordIndexTest, MatchNLMDBBRLRec) {
  const NLMFileKey id = {1200, XantDataFork};
  NLMDBFileRec* rec = Manager().FindElseCreateFileRecord(id).Detach();
  ASSERT_NE(nullptr, rec);
  const NLMFileRef ref = {kRefKindPosix, XantDataFork, 3, 0, 0};
  const NLMBRL range = NLMBRL::Make(XantWriteLock, 10, 19);
  uint32_t offset = 0;
  ASSERT_EQ(XantNoErr, rec->AddBRL(dbwalk::TheDB(), {gPID, 1}, range, ref, &offset));
  ReleaseRecordMutex(rec);

  const NLMDBBRLRec same = NLMDBBRLRec::Make({gPID, 1}, range, ref);
  const NLMDBBRLRec other = NLMDBBRLRec::Make({gPID, 2}, range, ref);
  EXPECT_TRUE(Manager().MatchNLMDBBRLRec(offset, same));
  EXPECT_FALSE(Manager().MatchNLMDBBRLRec(offset, other));
  for (uint32_t nowhere : {0u, 39u, fDB->fDBSize - 48, fDB->fDBSize + 100}) {
    SCOPED_TRACE(nowhere);
    EXPECT_FALSE(Manager().MatchNLMDBBRLRec(nowhere, same));
  }
}

}  // namespace
