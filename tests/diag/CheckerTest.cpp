// The database checker: sound files are sound, every damage it looks for is
// found and named, lost blocks are counted, and the damage a killed process
// may leave is told from real damage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "db/CrashPoint.h"
#include "db/DB.h"
#include "diag/Checker.h"
#include "diag/StatusReader.h"
#include "filestore/FileStoreInspector.h"
#include "filestore/LockedFileRecord.h"
#include "filestore/NLMDB.h"
#include "records/NLMDBFileRec.h"
#include "support/Child.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::Child;
using xant_test::TestDatabase;

DBGeometry GeometryOf(const xant_test::DBConfig& config) {
  return DBGeometry{static_cast<uint32_t>(config.size), static_cast<uint32_t>(config.hashSlots),
                    static_cast<uint32_t>(config.procSlots)};
}

std::set<CheckKind> KindsOf(const CheckReport& report) {
  std::set<CheckKind> kinds;
  for (const CheckFinding& f : report.errors) kinds.insert(f.kind);
  return kinds;
}

std::string Describe(const CheckReport& report) {
  std::string text;
  for (const CheckFinding& f : report.errors) {
    text += std::string(f.what) + " at " + std::to_string(f.offset) + " (" +
            std::to_string(f.related) + "); ";
  }
  return text.empty() ? "no findings" : text;
}

uint32_t Get32(const std::vector<uint8_t>& image, uint32_t offset) {
  uint32_t value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

void Put32(std::vector<uint8_t>* image, uint32_t offset, uint32_t value) {
  std::memcpy(image->data() + offset, &value, sizeof value);
}

void Put64(std::vector<uint8_t>* image, uint32_t offset, uint64_t value) {
  std::memcpy(image->data() + offset, &value, sizeof value);
}

// Writes the header of a 48-byte free block at offset.
void PutFree(std::vector<uint8_t>* image, uint32_t offset, uint32_t prev, uint32_t next) {
  std::memcpy(image->data() + offset, "FREE", 4);
  Put32(image, offset + 4, 48);
  Put32(image, offset + 8, offset);
  Put32(image, offset + 12, prev);
  Put32(image, offset + 16, next);
}

TEST(CheckerNames, EveryKindHasItsOwnName) {
  std::set<std::string> names;
  for (uint32_t k = 0; k <= static_cast<uint32_t>(CheckKind::kLayoutWords); ++k) {
    std::string name = CheckKindName(static_cast<CheckKind>(k));
    EXPECT_NE("unknown finding", name) << "kind " << k;
    EXPECT_TRUE(names.insert(name).second) << "name used twice: " << name;
  }
}

TEST(CheckerImage, NewDatabaseIsSoundWithOneTail) {
  TestDatabase db(TestDatabase::Small());
  ASSERT_EQ(XantNoErr, db.Start());
  DBGeometry running{};
  ASSERT_TRUE(RunningGeometry(&running));
  EXPECT_EQ(GeometryOf(db.Config()).dbSize, running.dbSize);
  EXPECT_EQ(GeometryOf(db.Config()).hashTableMax, running.hashTableMax);
  EXPECT_EQ(GeometryOf(db.Config()).procTableMax, running.procTableMax);

  CheckReport report = CheckDatabaseFile(db.DBPath().c_str(), running);
  ASSERT_TRUE(report.readable);
  EXPECT_TRUE(report.sound) << Describe(report);
  EXPECT_TRUE(Walkable(report));
  EXPECT_EQ(fDB->fDataLength / 48, report.blocks);
  EXPECT_EQ(report.blocks, report.freeBlocks);
  EXPECT_EQ(1u, report.freeListLength);
  EXPECT_EQ(0u, report.lostBlocks);
  EXPECT_EQ(1u, report.processes);
  EXPECT_EQ(0u, report.fileRecords);
}

// A file is checked in the layout its header records, whatever geometry
// the caller gives; the given one serves a header that records none (another
// format) or one whose words no usable layout has.
TEST(CheckerImage, FileCheckedInTheLayoutItRecords) {
  TestDatabase db(TestDatabase::Small());
  ASSERT_EQ(XantNoErr, db.Start());
  DBGeometry made = GeometryOf(db.Config());
  const DBGeometry preferences{2097152, 4096, 1000};
  CheckReport report = CheckDatabaseFile(db.DBPath().c_str(), preferences);
  EXPECT_TRUE(report.sound) << Describe(report);
  EXPECT_EQ(made.dbSize, report.geometry.dbSize);
  EXPECT_EQ(made.hashTableMax, report.geometry.hashTableMax);
  EXPECT_EQ(made.procTableMax, report.geometry.procTableMax);

  std::vector<uint8_t> image = db.ReadFileBytes();
  struct Row {
    const char* name;
    uint32_t offset, value;
    CheckKind kind;
  } rows[] = {
      {"no hash slot recorded", 32, 0, CheckKind::kLayoutWords},
      {"hash slots not a power of two", 32, 48, CheckKind::kLayoutWords},
      {"size beyond the largest", 28, 0x80000000u, CheckKind::kLayoutWords},
      {"format of the build before", 20, 3, CheckKind::kFormatWord},
  };
  std::string copy = db.Path("copy.db");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> damaged = image;
    std::memcpy(&damaged[row.offset], &row.value, 4);
    ASSERT_TRUE(xant_test::WriteFileBytes(copy, damaged));
    CheckReport fallen = CheckDatabaseFile(copy.c_str(), made);
    ASSERT_TRUE(fallen.readable);
    EXPECT_EQ(std::set<CheckKind>{row.kind}, KindsOf(fallen)) << Describe(fallen);
    EXPECT_EQ(made.hashTableMax, fallen.geometry.hashTableMax);
    DBGeometry recorded{};
    EXPECT_FALSE(RecordedGeometry(damaged.data(), damaged.size(), &recorded));
  }
  DBGeometry recorded{};
  EXPECT_TRUE(RecordedGeometry(image.data(), image.size(), &recorded));
  EXPECT_EQ(made.procTableMax, recorded.procTableMax);
  EXPECT_FALSE(RecordedGeometry(image.data(), 39, &recorded)) << "a header cut short";
}

TEST(CheckerImage, UnreadableImages) {
  TestDatabase db(TestDatabase::Small());
  ASSERT_EQ(XantNoErr, db.Start());
  DBGeometry g = GeometryOf(db.Config());
  std::vector<uint8_t> image = db.ReadFileBytes();
  ASSERT_EQ(g.dbSize, image.size());

  struct Row {
    const char* name;
    uint64_t length;
    DBGeometry geometry;
    CheckKind kind;
  } rows[] = {
      {"one byte short", g.dbSize - 1u, g, CheckKind::kImageTooShort},
      {"empty", 0, g, CheckKind::kImageTooShort},
      {"no hash slot", g.dbSize, {g.dbSize, 0, g.procTableMax}, CheckKind::kGeometryUnusable},
      {"region without a block", g.dbSize, {412 + 47 + 4, 64, 8}, CheckKind::kGeometryUnusable},
      {"sizes past 32 bits", g.dbSize, {g.dbSize, 0x40000000, 8}, CheckKind::kGeometryUnusable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckReport report = CheckDatabaseImage(image.data(), row.length, row.geometry);
    EXPECT_FALSE(report.readable);
    EXPECT_FALSE(report.sound);
    EXPECT_FALSE(Walkable(report));
    EXPECT_EQ(std::set<CheckKind>{row.kind}, KindsOf(report)) << Describe(report);
  }
  CheckReport missing = CheckDatabaseFile(db.Path("missing.db").c_str(), g);
  EXPECT_FALSE(missing.readable);
  ASSERT_EQ(1u, missing.errors.size());
  EXPECT_EQ(CheckKind::kCannotRead, missing.errors[0].kind);
  EXPECT_EQ(static_cast<uint32_t>(ENOENT), missing.errors[0].related);
}

// A random workload of opens, locks, unlocks and closes through the client
// interface, run by one process on command.
class Workload {
 public:
  Workload(const TestDatabase& db, uint32_t seed) : fDatabase(db), fRandom(seed) {}

  // Runs steps operations; returns how many succeeded (a refusal is fine).
  int Run(int steps) {
    int done = 0;
    for (int i = 0; i < steps; ++i) done += Step() ? 1 : 0;
    return done;
  }

  void CloseAll() {
    for (NLMData* ref : fRefs) (void)XantCloseRef(ref);
    fRefs.clear();
  }

 private:
  bool Step() {
    uint32_t action = Pick(10);
    if (action < 3 || fRefs.empty()) return Open();
    NLMData* ref = fRefs[Pick(static_cast<uint32_t>(fRefs.size()))];
    uint64_t offset = Pick(8) * 16;
    uint64_t length = 1 + Pick(40);
    XantLockType type = Pick(2) == 0 ? XantReadLock : XantWriteLock;
    if (action < 6) return XantByteRangeLock(ref, type, offset, length) == XantNoErr;
    if (action < 8) return XantByteRangeUnlock(ref, type, offset, length) == XantNoErr;
    size_t at = Pick(static_cast<uint32_t>(fRefs.size()));
    XantStatus status = XantCloseRef(fRefs[at]);
    fRefs.erase(fRefs.begin() + static_cast<long>(at));
    return status == XantNoErr;
  }

  bool Open() {
    static const int32_t kPermissions[] = {XantRead, XantRead | XantWrite, XantWrite,
                                           XantRead | XantDenyWrite, XantRead | XantDenyRead};
    std::string path = fDatabase.Path("file" + std::to_string(Pick(12)));
    NLMData* ref = nullptr;
    XantStatus status = XantPosixOpen(path.c_str(), XantDataFork, kPermissions[Pick(5)],
                                      O_RDWR | O_CREAT, 0644, &ref, Pick(4), true);
    if (status != XantNoErr) return false;
    fRefs.push_back(ref);
    return true;
  }

  uint32_t Pick(uint32_t bound) {
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(fRandom);
  }

  const TestDatabase& fDatabase;
  std::mt19937 fRandom;
  std::vector<NLMData*> fRefs;
};

Child::Handler WorkerHandler(TestDatabase& db, Workload& work) {
  return [&db, &work](const std::string& command) -> std::string {
    std::vector<std::string> words = xant_test::SplitWords(command);
    if (words.at(0) == "start") return std::to_string(db.Start());
    if (words.at(0) == "run") return std::to_string(work.Run(std::stoi(words.at(1))));
    if (words.at(0) == "closeall") {
      work.CloseAll();
      return "ok";
    }
    if (words.at(0) == "stop") return std::to_string(db.Stop());
    return "unknown command: " + command;
  };
}

// Checks a snapshot taken under the database mutex, from this process,
// which has not started the library.
CheckReport Snapshot(const TestDatabase& db) {
  std::vector<uint8_t> image;
  int error = 0;
  DBGeometry g = GeometryOf(db.Config());
  EXPECT_EQ(XantNoErr, CopyDatabaseImage(db.DBPath().c_str(), g, 5000, &image, &error))
      << "errno " << error;
  return CheckDatabaseImage(image.data(), image.size(), g);
}

// Lock and unlock pairs on files of one process's own, on command: the
// steady state that takes only each file record's mutex and its spare block.
Child::Handler PairsHandler(TestDatabase& db, const std::string& name,
                            std::vector<NLMData*>& refs) {
  return [&db, name, &refs](const std::string& command) -> std::string {
    std::vector<std::string> words = xant_test::SplitWords(command);
    if (words.at(0) == "start") {
      XantStatus status = db.Start();
      for (int i = 0; status == XantNoErr && i < 6; ++i) {
        NLMData* ref = nullptr;
        std::string path = db.Path(name + std::to_string(i));
        status = XantPosixOpen(path.c_str(), XantDataFork, XantRead | XantWrite, O_RDWR | O_CREAT,
                               0644, &ref, 1, false);
        refs.push_back(ref);
      }
      return std::to_string(status);
    }
    if (words.at(0) == "pairs") {
      int rounds = std::stoi(words.at(1));
      for (int i = 0; i < rounds; ++i) {
        NLMData* ref = refs[static_cast<size_t>(i) % refs.size()];
        uint64_t at = static_cast<uint64_t>(i % 7) * 100;
        if (XantByteRangeLock(ref, XantWriteLock, at, 100) != XantNoErr) return "lock failed";
        // A second lock on some rounds, so that the spare is sometimes
        // taken and an unlock then frees its block.
        bool second = i % 3 == 0;
        if (second && XantByteRangeLock(ref, XantReadLock, at + 1000, 10) != XantNoErr) {
          return "second lock failed";
        }
        if (XantByteRangeUnlock(ref, XantWriteLock, at, 100) != XantNoErr) return "unlock failed";
        if (second && XantByteRangeUnlock(ref, XantReadLock, at + 1000, 10) != XantNoErr) {
          return "second unlock failed";
        }
      }
      return "done";
    }
    return "unknown command: " + command;
  };
}

// Processes lock and unlock on many files of their own while others open
// and close shared files; the checker, run at random moments from a process
// that is no user, finds the file sound every time, with no block lost: each
// record is copied under its own mutex, and the database mutex, held for the
// whole copy, keeps every block where it is.
TEST(CheckerWorkload, CheckedAtRandomMomentsWhileManyFilesAreInUse) {
  TestDatabase db;
  std::vector<NLMData*> refs;  // each child's own copy is used
  std::vector<std::unique_ptr<Child>> pairs;
  for (const char* name : {"p", "q", "r"}) {
    pairs.push_back(std::make_unique<Child>(PairsHandler(db, name, refs), name));
    ASSERT_EQ("0", pairs.back()->Call("start"));
  }
  Workload first(db, 4242), second(db, 777);
  Child a(WorkerHandler(db, first), "opener a");
  Child b(WorkerHandler(db, second), "opener b");
  ASSERT_EQ("0", a.Call("start"));
  ASSERT_EQ("0", b.Call("start"));

  std::vector<Child*> all = {pairs[0].get(), pairs[1].get(), pairs[2].get(), &a, &b};
  // Each worker's round of work; a worker that ends its round before the
  // checker has looked often enough is given another, so that the checks
  // meet the work however fast it runs.
  auto round = [&](size_t i) { return i < pairs.size() ? "pairs 50000" : "run 1500"; };
  constexpr int kMinChecks = 20;
  for (size_t i = 0; i < all.size(); ++i) ASSERT_TRUE(all[i]->Send(round(i)));
  std::mt19937 random(2024);
  size_t answered = 0;
  std::vector<bool> done(all.size(), false);
  int checks = 0;
  while (answered < all.size()) {
    CheckReport report = Snapshot(db);
    ++checks;
    ASSERT_TRUE(report.sound) << "check " << checks << ": " << Describe(report);
    EXPECT_EQ(0u, report.lostBlocks) << "check " << checks;
    // A random pause (not a wait for anything), so that the checks meet the
    // workers at different points of their calls.
    for (uint32_t i = std::uniform_int_distribution<uint32_t>(0, 200)(random); i > 0; --i) {
      nlm_yield();
    }
    for (size_t i = 0; i < all.size(); ++i) {
      if (done[i]) continue;
      std::optional<std::string> reply = all[i]->PollReply(0);
      if (!reply) continue;
      if (i < pairs.size()) {
        EXPECT_EQ("done", *reply);
      }
      if (checks < kMinChecks) {
        ASSERT_TRUE(all[i]->Send(round(i)));
        continue;
      }
      done[i] = true;
      ++answered;
    }
  }
  EXPECT_GE(checks, kMinChecks);
  CheckReport after = Snapshot(db);
  EXPECT_TRUE(after.sound) << Describe(after);
  EXPECT_GE(after.spares, 1u) << "the pairs left their records a spare lock block each";
}

TEST(CheckerWorkload, RandomWorkloadOfTwoProcessesStaysSound) {
  TestDatabase db(TestDatabase::Small());
  Workload first(db, 1234), second(db, 98765);
  Child a(WorkerHandler(db, first), "worker a");
  Child b(WorkerHandler(db, second), "worker b");
  ASSERT_EQ("0", a.Call("start"));
  ASSERT_EQ("0", b.Call("start"));
  int successes = 0;
  uint32_t longestFreeList = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    successes += std::stoi(a.Call("run 15"));
    successes += std::stoi(b.Call("run 15"));
    CheckReport report = Snapshot(db);
    ASSERT_TRUE(report.sound) << Describe(report);
    EXPECT_EQ(0u, report.lostBlocks);
    EXPECT_EQ(2u, report.processes);
    longestFreeList = std::max(longestFreeList, report.freeListLength);
  }
  EXPECT_GT(successes, 100) << "the workload did too little to show anything";
  CheckReport busy = Snapshot(db);
  EXPECT_GT(busy.fileRecords, 0u);
  EXPECT_GT(busy.sessions, 0u);
  EXPECT_GT(busy.locks, 0u);
  EXPECT_GT(longestFreeList, 1u) << "no block was ever freed below the tail";

  // A worker killed while idle leaves records of a dead owner, not damage;
  // the survivor sweeps them on its way.
  EXPECT_EQ(128 + SIGKILL, b.Kill());
  EXPECT_TRUE(Snapshot(db).sound);
  a.Call("run 40");
  a.Call("closeall");
  CheckReport after = Snapshot(db);
  EXPECT_TRUE(after.sound) << Describe(after);
  EXPECT_EQ(0u, after.lostBlocks);
  EXPECT_EQ("0", a.Call("stop"));
}

// A small state built through the internals, with known offsets:
//   slot 5: X {5, data} -> Y {69, data};  slot 7: Z {7, data}
//   X: sessions s2 -> s1, locks L1 [0, 9] read -> L2 [20, 29] write
//   Z: session s3, lock L3 [100, 199] write
//   free list: F1 -> F2 -> tail (F1, F2 the blocks of a removed file W)
class CheckerDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(XantNoErr, fDatabase.Start());
    NLMDB& m = *NLMDB::gNLMDB;
    DB& db = *m.fDatabase;
    NLMFileRef ref{kRefKindPosix, XantDataFork, 3, 0, 0};
    NLMDBFileRec* w = Create(9, &fW);
    ASSERT_NE(nullptr, w);
    ASSERT_EQ(XantNoErr, w->AddSessionReference(db, {gPID, 9}, XantRead));
    NLMDBFileRec* x = Create(5, &fX);
    ASSERT_NE(nullptr, x);
    ASSERT_EQ(XantNoErr, x->AddSessionReference(db, {gPID, 1}, XantRead));
    fS1 = x->sessionList;
    ASSERT_EQ(XantNoErr, x->AddSessionReference(db, {gPID, 2}, XantRead));
    fS2 = x->sessionList;
    ASSERT_EQ(XantNoErr, x->AddBRL(db, {gPID, 1}, NLMBRL::Make(XantReadLock, 0, 9), ref, &fL1));
    ASSERT_EQ(XantNoErr, x->AddBRL(db, {gPID, 2}, NLMBRL::Make(XantWriteLock, 20, 29), ref, &fL2));
    ASSERT_NE(nullptr, Create(69, &fY));
    NLMDBFileRec* z = Create(7, &fZ);
    ASSERT_NE(nullptr, z);
    ASSERT_EQ(XantNoErr, z->AddSessionReference(db, {gPID, 3}, XantRead));
    fS3 = z->sessionList;
    ASSERT_EQ(XantNoErr,
              z->AddBRL(db, {gPID, 3}, NLMBRL::Make(XantWriteLock, 100, 199), ref, &fL3));
    fF2 = w->sessionList;
    ASSERT_EQ(XantNoErr, w->RemoveSessionReference(db, {gPID, 9}, XantRead));
    m.LockDB();
    bool cleaned = m.TryClean(w);
    m.UnlockDB();
    ASSERT_TRUE(cleaned);
    fF1 = fW;

    fGeometry = GeometryOf(fDatabase.Config());
    fImage.assign(fDB->fBase, fDB->fBase + fGeometry.dbSize);
    fHashOffset = 60 + 12 * fGeometry.procTableMax;
    fTail = Get32(fImage, fF2 + 16);
    fRegionEnd = fGeometry.dbSize - 4;
  }

  // A record made with the allocator's plain order, not through
  // FindElseCreateFileRecord, which places a record and its spare on cache
  // lines of their own: the offsets above are those of a stack of blocks.
  // One process, one thread: nobody needs the record's mutex.
  NLMDBFileRec* Create(uint32_t node, uint32_t* offset) {
    NLMDB& m = *NLMDB::gNLMDB;
    m.LockDB();
    auto* rec =
        static_cast<NLMDBFileRec*>(m.fDatabase->Allocate(FileRec, NLMDBFileRec::kLength, offset));
    XantStatus status = XantMemErr;
    if (rec != nullptr) {
      rec->fileID = {node, XantDataFork};
      status = m.AddFileRecToDB(rec, *offset);
    }
    m.UnlockDB();
    EXPECT_EQ(XantNoErr, status);
    return status == XantNoErr ? rec : nullptr;
  }

  TestDatabase fDatabase{TestDatabase::Small()};
  DBGeometry fGeometry{};
  std::vector<uint8_t> fImage;
  uint32_t fHashOffset = 0, fRegionEnd = 0;
  uint32_t fW = 0, fX = 0, fY = 0, fZ = 0;
  uint32_t fS1 = 0, fS2 = 0, fS3 = 0, fL1 = 0, fL2 = 0, fL3 = 0;
  uint32_t fF1 = 0, fF2 = 0, fTail = 0;
};

TEST_F(CheckerDamage, BaseStateIsSound) {
  CheckReport report = CheckDatabaseImage(fImage.data(), fImage.size(), fGeometry);
  ASSERT_TRUE(report.sound) << Describe(report);
  EXPECT_EQ(3u, report.fileRecords);
  EXPECT_EQ(3u, report.sessions);
  EXPECT_EQ(3u, report.locks);
  EXPECT_EQ(3u, report.freeListLength);
  EXPECT_EQ(0u, report.lostBlocks);
  EXPECT_EQ(report.blocks, report.freeBlocks + 9);
  EXPECT_EQ(fF1, Get32(fImage, 24)) << "F1 heads the free list";
  EXPECT_LT(fF2, fTail);
}

TEST_F(CheckerDamage, EachDamageIsFoundAndNamed) {
  using Edit = std::function<void(std::vector<uint8_t>*)>;
  struct Row {
    const char* name;
    Edit edit;
    std::set<CheckKind> kinds;
  } rows[] = {
      {"trailer overwritten",
       [&](auto* im) { (*im)[fGeometry.dbSize - 1] = 'X'; },
       {CheckKind::kTrailer}},
      {"format word of the build before",
       [&](auto* im) { Put32(im, 20, 0); },
       {CheckKind::kFormatWord}},
      {"format word of another build",
       [&](auto* im) { Put32(im, 20, layout::kFormat + 1); },
       {CheckKind::kFormatWord}},
      // The layout words that every user computes offsets from.
      {"size word not the geometry's",
       [&](auto* im) { Put32(im, 28, fGeometry.dbSize / 2); },
       {CheckKind::kLayoutWords}},
      {"hash slots word not the geometry's",
       [&](auto* im) { Put32(im, 32, fGeometry.hashTableMax * 2); },
       {CheckKind::kLayoutWords}},
      {"process entries word not the geometry's",
       [&](auto* im) { Put32(im, 36, 0); },
       {CheckKind::kLayoutWords}},
      {"process table larger than configured",
       [&](auto* im) { Put32(im, 56, fGeometry.procTableMax + 1); },
       {CheckKind::kProcTableCapacity}},
      {"free next off the grid",
       [&](auto* im) { Put32(im, fF1 + 16, fF2 + 4); },
       {CheckKind::kFreeOffGrid}},
      {"free head outside the region",
       [&](auto* im) { Put32(im, 24, 100); },
       {CheckKind::kFreeOffGrid}},
      {"free block not marked", [&](auto* im) { (*im)[fF2] = 'X'; }, {CheckKind::kFreeNotMarked}},
      {"free pos wrong", [&](auto* im) { Put32(im, fF1 + 8, fF2); }, {CheckKind::kFreePosWrong}},
      {"free list runs round",
       [&](auto* im) { Put32(im, fF2 + 16, fF1); },
       {CheckKind::kFreeCycle}},
      {"free list runs into itself",
       [&](auto* im) { Put32(im, fTail + 16, fF2); },
       {CheckKind::kFreeCycle}},
      {"freed block of 96 bytes",
       [&](auto* im) { Put32(im, fF1 + 4, 96); },
       {CheckKind::kFreeLength}},
      {"free block past the region",
       [&](auto* im) { Put32(im, fTail + 4, fRegionEnd); },
       {CheckKind::kFreeLength}},
      {"a lower block reaching the end as well",
       [&](auto* im) { Put32(im, fF1 + 4, fRegionEnd - fF1); },
       {CheckKind::kFreeLength}},
      {"tail starting below blocks handed out",
       [&](auto* im) {
         Put32(im, fF1 + 4, fRegionEnd - fF1);
         Put32(im, fTail + 4, 48);
       },
       {CheckKind::kFreeInsideTail, CheckKind::kFreeAndInUse}},
      {"freed block inside the tail",
       [&](auto* im) {
         uint32_t inside = fTail + 96;
         PutFree(im, inside, 0, fF1);
         Put32(im, fF1 + 12, inside);
         Put32(im, 24, inside);
       },
       {CheckKind::kFreeInsideTail}},
      {"tail short of the end",
       [&](auto* im) { Put32(im, fTail + 4, Get32(*im, fTail + 4) - 48); },
       {CheckKind::kFreeTailShort}},
      {"prev names a later block",
       [&](auto* im) { Put32(im, fF2 + 12, fTail); },
       {CheckKind::kFreePrevWrong}},
      {"prev of the head off the grid",
       [&](auto* im) { Put32(im, fF1 + 12, fF1 + 7); },
       {CheckKind::kFreePrevWrong}},
      {"prev names the block before the one before",
       [&](auto* im) { Put32(im, fTail + 12, fF1); },
       {CheckKind::kFreePrevWrong}},
      // What a kill between the stores of a pop or a push leaves: a lost
      // block, marked free, whose next is the block whose prev names it.
      {"prev names a lost free block whose next is it",
       [&](auto* im) {
         Put32(im, fZ + 12, 0);  // L3 lost
         PutFree(im, fL3, 0, fF2);
         Put32(im, fF2 + 12, fL3);
       },
       {CheckKind::kFreePrevStale}},
      {"prev of the head names a lost free block whose next is it",
       [&](auto* im) {
         Put32(im, fZ + 12, 0);
         PutFree(im, fL3, 0, fF1);
         Put32(im, fF1 + 12, fL3);
       },
       {CheckKind::kFreePrevStale}},
      {"prev names a lost free block whose next is another",
       [&](auto* im) {
         Put32(im, fZ + 12, 0);
         PutFree(im, fL3, 0, fTail);
         Put32(im, fF2 + 12, fL3);
       },
       {CheckKind::kFreePrevWrong}},
      {"prev names a record that reads as a free block",
       [&](auto* im) {
         PutFree(im, fL3, 0, fF2);
         Put32(im, fF2 + 12, fL3);
       },
       {CheckKind::kFreePrevWrong}},
      {"chain head off the grid",
       [&](auto* im) { Put32(im, fHashOffset + 4 * 7, fZ + 4); },
       {CheckKind::kHashOffGrid}},
      {"chain runs round", [&](auto* im) { Put32(im, fY + 32, fX); }, {CheckKind::kHashCycle}},
      {"record in the wrong slot", [&](auto* im) { Put32(im, fY, 70); }, {CheckKind::kWrongSlot}},
      {"identity twice", [&](auto* im) { Put32(im, fY, 5); }, {CheckKind::kDuplicateIdentity}},
      {"identity twice, identity checks set",
       [&](auto* im) {
         Put32(im, fY, 5);
         Put32(im, fY + 36, 0x9e37);
         Put32(im, fX + 36, 0x9e37);
       },
       {CheckKind::kDuplicateIdentity}},
      {"spare block off the grid",
       [&](auto* im) { Put32(im, fX + 40, fX + 4); },
       {CheckKind::kSpareOffGrid}},
      {"spare block past the region",
       [&](auto* im) { Put32(im, fX + 40, fRegionEnd); },
       {CheckKind::kSpareOffGrid}},
      {"spare block also free",
       [&](auto* im) { Put32(im, fX + 40, fF1); },
       {CheckKind::kFreeAndInUse}},
      {"spare block also on a lock list",
       [&](auto* im) { Put32(im, fY + 40, fL1); },
       {CheckKind::kReachableTwice}},
      {"spare block of two records",
       [&](auto* im) {
         Put32(im, fZ + 12, 0);  // L3 lost
         Put32(im, fX + 40, fL3);
         Put32(im, fY + 40, fL3);
       },
       {CheckKind::kReachableTwice}},
      {"wait head off the grid",
       [&](auto* im) { Put32(im, fZ + 44, 1); },
       {CheckKind::kWaitOffGrid}},
      {"session head off the grid",
       [&](auto* im) { Put32(im, fX + 8, fS2 + 1); },
       {CheckKind::kSessionOffGrid}},
      {"session list runs round",
       [&](auto* im) { Put32(im, fS1 + 20, fS2); },
       {CheckKind::kSessionCycle}},
      {"session of another file", [&](auto* im) { Put32(im, fS1, 7); }, {CheckKind::kSessionFile}},
      {"lock next off the grid",
       [&](auto* im) { Put32(im, fL1 + 44, fL1 + 8); },
       {CheckKind::kLockOffGrid}},
      {"lock next past the region",
       [&](auto* im) { Put32(im, fL1 + 44, fRegionEnd); },
       {CheckKind::kLockOffGrid}},
      {"lock list runs round",
       [&](auto* im) { Put32(im, fL2 + 44, fL1); },
       {CheckKind::kLockCycle}},
      {"lock list out of order",
       [&](auto* im) { Put64(im, fL1 + 12, 25); },
       {CheckKind::kLockOrder}},
      {"same start, longer first",
       [&](auto* im) {
         Put64(im, fL1 + 12, 20);
         Put64(im, fL1 + 20, 40);
       },
       {CheckKind::kLockOrder}},
      {"lock list reaches a free block",
       [&](auto* im) { Put32(im, fZ + 12, fF2); },
       {CheckKind::kFreeAndInUse}},
      {"chain reaches the tail",
       [&](auto* im) { Put32(im, fZ + 32, fTail + 48 * 3); },
       {CheckKind::kFreeAndInUse}},
      {"session list reaches another file's session",
       [&](auto* im) { Put32(im, fZ + 8, fS1); },
       {CheckKind::kReachableTwice}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> image = fImage;
    row.edit(&image);
    CheckReport report = CheckDatabaseImage(image.data(), image.size(), fGeometry);
    ASSERT_TRUE(report.readable);
    EXPECT_FALSE(report.sound);
    EXPECT_EQ(row.kinds, KindsOf(report)) << Describe(report);
    for (const CheckFinding& f : report.errors) EXPECT_STREQ(CheckKindName(f.kind), f.what);
    bool staleOnly = row.kinds == std::set<CheckKind>{CheckKind::kFreePrevStale};
    EXPECT_EQ(staleOnly, Walkable(report));
  }
}

// Wait lists: two waits on Z are sound and counted; each damage of the
// list is reported as what it is, and a block that is also on another list
// is reachable twice.
TEST_F(CheckerDamage, WaitListsAreCheckedLikeTheOtherLists) {
  DB& db = *NLMDB::gNLMDB->fDatabase;
  auto* z = static_cast<NLMDBFileRec*>(db.GetBlock(fZ, NLMDBFileRec::kLength));
  ASSERT_NE(nullptr, z);
  uint32_t w1 = 0, w2 = 0;
  ASSERT_EQ(XantNoErr,
            z->AddWait(db, fZ, {gPID, 4}, NLMBRL::Make(XantWriteLock, 100, 109), {gPID, 3}, &w1));
  ASSERT_EQ(XantNoErr,
            z->AddWait(db, fZ, {gPID, 5}, NLMBRL::Make(XantReadLock, 150, 159), {gPID, 4}, &w2));
  std::vector<uint8_t> base(fDB->fBase, fDB->fBase + fGeometry.dbSize);
  CheckReport sound = CheckDatabaseImage(base.data(), base.size(), fGeometry);
  ASSERT_TRUE(sound.sound) << Describe(sound);
  EXPECT_EQ(2u, sound.waits);
  EXPECT_EQ(0u, sound.lostBlocks);

  struct Row {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> damage;
    std::set<CheckKind> kinds;
  };
  const Row rows[] = {
      {"wait list runs round", [&](auto* im) { Put32(im, w2 + 44, w1); }, {CheckKind::kWaitCycle}},
      {"wait next off the grid",
       [&](auto* im) { Put32(im, w1 + 44, w2 + 4); },
       {CheckKind::kWaitOffGrid}},
      {"wait names another file",
       [&](auto* im) { Put32(im, w2 + 28, fX); },
       {CheckKind::kWaitRecord}},
      {"wait of no lock type", [&](auto* im) { Put32(im, w1 + 8, 0); }, {CheckKind::kWaitRecord}},
      {"wait also free",
       [&](auto* im) {
         Put32(im, w1 + 44, 0);  // w2 lost
         Put32(im, fY + 44, fF1);
       },
       {CheckKind::kReachableTwice, CheckKind::kWaitRecord}},
      {"wait also a lock",
       [&](auto* im) { Put32(im, w2 + 44, fL3); },
       {CheckKind::kReachableTwice}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> image = base;
    row.damage(&image);
    CheckReport report = CheckDatabaseImage(image.data(), image.size(), fGeometry);
    EXPECT_FALSE(report.sound);
    EXPECT_EQ(row.kinds, KindsOf(report)) << Describe(report);
  }
}

// The lock calls store whatever lock type they are given (the conflict rule
// applies to the value), so no stored type is damage.
TEST_F(CheckerDamage, AnyStoredLockTypeIsSound) {
  for (uint32_t type : {0u, 3u, 0xffffffffu}) {
    SCOPED_TRACE(type);
    std::vector<uint8_t> image = fImage;
    Put32(&image, fL1 + 8, type);
    CheckReport report = CheckDatabaseImage(image.data(), image.size(), fGeometry);
    EXPECT_TRUE(report.sound) << Describe(report);
  }
}

// Two files may share a node ID: records that differ in the identity check
// alone are two files, side by side in one chain, and sound.
TEST_F(CheckerDamage, SharedNodeIDWithAnotherIdentityCheckIsSound) {
  std::vector<uint8_t> image = fImage;
  Put32(&image, fY, 5);  // X's node ID, and X's fork type already
  Put32(&image, fY + 36, 1);
  CheckReport report = CheckDatabaseImage(image.data(), image.size(), fGeometry);
  EXPECT_TRUE(report.sound) << Describe(report);
  EXPECT_EQ(3u, report.fileRecords);
}

// A spare lock block is in use by its file record: neither lost nor free.
TEST_F(CheckerDamage, SpareBlockIsInUseByItsRecord) {
  Put32(&fImage, fZ + 12, 0);  // L3 off its list: lost
  CheckReport lost = CheckDatabaseImage(fImage.data(), fImage.size(), fGeometry);
  EXPECT_EQ(std::vector<uint32_t>{fL3}, lost.lost);
  Put32(&fImage, fX + 40, fL3);
  CheckReport report = CheckDatabaseImage(fImage.data(), fImage.size(), fGeometry);
  ASSERT_TRUE(report.sound) << Describe(report);
  EXPECT_EQ(1u, report.spares);
  EXPECT_EQ(0u, report.lostBlocks);
  EXPECT_EQ(report.blocks, report.freeBlocks + 9);
}

TEST_F(CheckerDamage, LostBlockIsCountedNotFailed) {
  std::vector<uint8_t> image = fImage;
  Put32(&image, fZ + 12, 0);  // L3 unlinked, its block never freed
  CheckReport report = CheckDatabaseImage(image.data(), image.size(), fGeometry);
  EXPECT_TRUE(report.sound) << Describe(report);
  EXPECT_EQ(1u, report.lostBlocks);
  EXPECT_EQ(std::vector<uint32_t>{fL3}, report.lost);
  EXPECT_EQ(2u, report.locks);

  // A whole file record dropped from its chain loses it with its lists.
  Put32(&image, fHashOffset + 4 * 7, 0);
  report = CheckDatabaseImage(image.data(), image.size(), fGeometry);
  EXPECT_TRUE(report.sound) << Describe(report);
  EXPECT_EQ((std::vector<uint32_t>{fZ, fS3, fL3}), report.lost);
}

TEST_F(CheckerDamage, GarbageNeverReadsOutsideTheImage) {
  // Random bytes over the header, the tables and the first blocks: the
  // checker ends, and whatever it says, it reads only the image (the
  // sanitizer builds see an overrun).
  std::mt19937 random(77);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> image = fImage;
    for (int i = 0; i < 40; ++i) {
      uint32_t at = std::uniform_int_distribution<uint32_t>(0, fTail + 96)(random);
      image[at] = static_cast<uint8_t>(random());
    }
    CheckReport report = CheckDatabaseImage(image.data(), image.size(), fGeometry);
    EXPECT_TRUE(report.readable);
    EXPECT_LE(report.errors.size(), kMaxFindings);
    EXPECT_LE(report.freeBlocks + report.lostBlocks, report.blocks);
  }
}

// The damage a process killed between two stores of a list change leaves:
// the file stays walkable, with at most a stale prev link and a lost block.
struct CrashRow {
  const char* name;
  const char* point;
  // Before arming the crash point: lock L1 [0,0], L2 [10,10], L3 [20,20];
  // then unlock these ranges; then, armed, the action.
  std::vector<uint64_t> unlockFirst;
  enum Action { kUnlock10, kUnlock20, kLockNew } action;
  std::set<CheckKind> kinds;
  uint32_t lost;
};

class CheckerCrash : public ::testing::TestWithParam<CrashRow> {};

const char* gArmedPoint = nullptr;

void KillAtArmedPoint(const char* name) {
  if (gArmedPoint != nullptr && std::strcmp(name, gArmedPoint) == 0) raise(SIGKILL);
}

TEST_P(CheckerCrash, KilledProcessLeavesAWalkableFile) {
#ifndef XANT_TEST_HOOKS
  GTEST_SKIP() << "built without crash points";
#else
  const CrashRow& row = GetParam();
  TestDatabase db(TestDatabase::Small());
  std::string file = db.Path("data");
  int code = xant_test::RunInChild([&] {
    if (db.Start() != XantNoErr) return 1;
    NLMData* ref = nullptr;
    if (XantPosixOpen(file.c_str(), XantDataFork, XantRead | XantWrite, O_RDWR | O_CREAT, 0644,
                      &ref, 1, false) != XantNoErr) {
      return 2;
    }
    // The file record keeps one freed lock block as its spare, and a lock
    // takes it before the allocator: a block parked there first makes
    // every unlock below free its block, and a lock that takes it back
    // before the last one makes that one allocate.
    for (uint64_t at : {0, 10, 20}) {
      if (XantByteRangeLock(ref, XantWriteLock, at, 1) != XantNoErr) return 3;
    }
    if (XantByteRangeLock(ref, XantWriteLock, 100, 1) != XantNoErr ||
        XantByteRangeUnlock(ref, XantWriteLock, 100, 1) != XantNoErr) {
      return 6;
    }
    for (uint64_t at : row.unlockFirst) {
      if (XantByteRangeUnlock(ref, XantWriteLock, at, 1) != XantNoErr) return 4;
    }
    if (row.action == CrashRow::kLockNew &&
        XantByteRangeLock(ref, XantWriteLock, 200, 1) != XantNoErr) {
      return 7;
    }
    gCrashPointHook = KillAtArmedPoint;
    gArmedPoint = row.point;
    switch (row.action) {
      case CrashRow::kUnlock10:
        (void)XantByteRangeUnlock(ref, XantWriteLock, 10, 1);
        break;
      case CrashRow::kUnlock20:
        (void)XantByteRangeUnlock(ref, XantWriteLock, 20, 1);
        break;
      case CrashRow::kLockNew:
        (void)XantByteRangeLock(ref, XantWriteLock, 30, 1);
        break;
    }
    return 5;  // the crash point was never reached
  });
  ASSERT_EQ(128 + SIGKILL, code) << xant_test::DescribeExit(code);
  std::vector<uint8_t> image = db.ReadFileBytes();
  CheckReport report = CheckDatabaseImage(image.data(), image.size(), GeometryOf(db.Config()));
  EXPECT_TRUE(Walkable(report)) << Describe(report);
  EXPECT_EQ(row.kinds, KindsOf(report)) << Describe(report);
  EXPECT_EQ(row.lost, report.lostBlocks);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    CrashPoints, CheckerCrash,
    ::testing::Values(
        CrashRow{"FreedBeforeTheOldHeadNamesIt",
                 "FreeBlock::Link:prev",
                 {0},
                 CrashRow::kUnlock10,
                 {},
                 1},
        CrashRow{"TailCutBeforeTheHeadMoved", "Allocate:tail", {}, CrashRow::kLockNew, {}, 0},
        CrashRow{"HeadMovedToTheCutTail", "Allocate:head", {}, CrashRow::kLockNew, {}, 1},
        CrashRow{
            "AfterHeaderOfAFreedBlock", "FreeBlock::Link:header", {0}, CrashRow::kUnlock10, {}, 1},
        CrashRow{"FreedAtTheHeadBeforeTheHeadMoved",
                 "Deallocate:linked",
                 {},
                 CrashRow::kUnlock20,
                 {CheckKind::kFreePrevStale},
                 1},
        CrashRow{
            "UnlinkedBeforeFreed", "ListCursor::Unlink:unlinked", {}, CrashRow::kUnlock10, {}, 1},
        CrashRow{"HeadMovedBeforeItsPrevWasCleared",
                 "Allocate:head",
                 {0},
                 CrashRow::kLockNew,
                 {CheckKind::kFreePrevStale},
                 1},
        CrashRow{"TakenBeforeUse", "Allocate:taken", {}, CrashRow::kLockNew, {}, 1}),
    [](const ::testing::TestParamInfo<CrashRow>& info) { return std::string(info.param.name); });

}  // namespace
