// The placement of file records and their spares (src/db/HotPlacement.cpp):
// the two blocks that a file's locks and unlocks write share no cache line
// with those of another file, wherever the region begins in a line and
// wherever the tail stands in the free list; nothing is lost on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "db/DB.h"
#include "diag/Checker.h"
#include "filestore/LockedFileRecord.h"
#include "filestore/NLMDB.h"
#include "records/DBWalk.h"
#include "support/TestDatabase.h"

namespace {

constexpr uint32_t kBlock = 48;
constexpr uint32_t kLine = 64;
constexpr uint32_t kFiles = 12;

struct PlacementCase {
  const char* name;
  // The process table's size sets where the region begins in a line: 8, 9,
  // 10 and 11 entries put it 12, 8, 4 and 0 bytes past a multiple of 16.
  int64_t procSlots;
  // Blocks taken and freed again before the files are made, so that the
  // tail stands below them in the list.
  bool holes;
};

void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.name; }

class HotPlacementTest : public ::testing::TestWithParam<PlacementCase> {
 protected:
  static xant_test::DBConfig Config() {
    xant_test::DBConfig config = xant_test::TestDatabase::Small();
    config.procSlots = GetParam().procSlots;
    return config;
  }

  void SetUp() override {
    ASSERT_EQ(XantNoErr, fDatabase.Start());
    fDB = &dbwalk::TheDB();
    if (GetParam().holes) {
      uint32_t taken[3] = {};
      for (uint32_t& offset : taken) ASSERT_NE(nullptr, fDB->Allocate(BRLRec, kBlock, &offset));
      for (uint32_t offset : {taken[1], taken[0], taken[2]}) {
        ASSERT_TRUE(fDB->Deallocate(BRLRec, offset, kBlock));
      }
    }
  }

  // Makes the record of file `node` and gives it a session, as an open
  // does; returns the record's offset.
  uint32_t Open(uint32_t node) {
    uint32_t offset = 0;
    LockedFileRecord rec =
        dbwalk::TheManager().FindElseCreateFileRecord(NLMFileKey{{node, XantDataFork}, 0}, &offset);
    EXPECT_TRUE(rec);
    if (!rec) return 0;
    EXPECT_EQ(XantNoErr, rec->AddSessionReference(*fDB, {gPID, node}, XantRead));
    return offset;
  }

  void Close(uint32_t node) {
    LockedFileRecord rec = dbwalk::TheManager().FindFileRecord(NLMFileKey{{node, XantDataFork}, 0});
    ASSERT_TRUE(rec);
    ASSERT_EQ(XantNoErr, rec->RemoveSessionReference(*fDB, {gPID, node}, XantRead));
    ASSERT_TRUE(dbwalk::TheManager().ReleaseAndClean(&rec));
  }

  const NLMDBFileRec& RecordAt(uint32_t offset) const {
    return *static_cast<const NLMDBFileRec*>(fDB->GetBlock(offset, kBlock));
  }

  // The cache lines that a file's record and spare cover.
  std::set<uint32_t> HotLines(uint32_t record) const {
    std::set<uint32_t> lines;
    for (uint32_t block : {record, RecordAt(record).spareBlock}) {
      for (uint32_t line = block / kLine; line <= (block + kBlock - 1) / kLine; ++line) {
        lines.insert(line);
      }
    }
    return lines;
  }

  CheckReport Check() const {
    const xant_test::DBConfig& c = fDatabase.Config();
    return CheckDatabaseImage(fDB->fBase, c.size,
                              {static_cast<uint32_t>(c.size), static_cast<uint32_t>(c.hashSlots),
                               static_cast<uint32_t>(c.procSlots)});
  }

  xant_test::TestDatabase fDatabase{Config()};
  DB* fDB = nullptr;
};

TEST_P(HotPlacementTest, RecordsAndSparesOfDifferentFilesShareNoLine) {
  std::vector<uint32_t> records;
  for (uint32_t node = 1; node <= kFiles; ++node) records.push_back(Open(node));
  std::set<uint32_t> taken;
  for (uint32_t record : records) {
    SCOPED_TRACE("record at " + std::to_string(record));
    EXPECT_TRUE(fDB->HotPlace(record));
    EXPECT_EQ(record + kBlock, RecordAt(record).spareBlock) << "the spare lies right after it";
    std::set<uint32_t> lines = HotLines(record);
    EXPECT_EQ(2u, lines.size());
    for (uint32_t line : lines) EXPECT_TRUE(taken.insert(line).second) << "line " << line;
  }
  CheckReport report = Check();
  EXPECT_TRUE(report.sound);
  EXPECT_EQ(0u, report.lostBlocks);
  EXPECT_EQ(kFiles, report.spares);
  EXPECT_EQ(kFiles, report.sessions);
}

// A closed file's record and spare go back to the list as a pair, which the
// next new file takes again, still apart from the others.
TEST_P(HotPlacementTest, ARemovedPairIsTakenAgainByTheNextFile) {
  std::vector<uint32_t> records;
  for (uint32_t node = 1; node <= 4; ++node) records.push_back(Open(node));
  uint32_t inUse = dbwalk::BlocksInUse(*fDB);
  Close(2);
  EXPECT_EQ(inUse - 3, dbwalk::BlocksInUse(*fDB)) << "record, spare and session freed";
  EXPECT_EQ(records[1], Open(9));
  EXPECT_EQ(records[1] + kBlock, RecordAt(records[1]).spareBlock);
  EXPECT_EQ(inUse, dbwalk::BlocksInUse(*fDB));
  CheckReport report = Check();
  EXPECT_TRUE(report.sound);
  EXPECT_EQ(0u, report.lostBlocks);
}

// Without a tail to cut, a record takes what the list has: with two blocks
// left it still gets a spare, with one it goes without, and the open works.
TEST_P(HotPlacementTest, AFullRegionStillGivesRecords) {
  std::vector<uint32_t> blocks;
  uint32_t offset = 0;
  while (fDB->Allocate(BRLRec, kBlock, &offset) != nullptr) blocks.push_back(offset);
  ASSERT_GE(blocks.size(), 3u);
  ASSERT_TRUE(fDB->Deallocate(BRLRec, blocks[0], kBlock));
  ASSERT_TRUE(fDB->Deallocate(BRLRec, blocks[2], kBlock));
  uint32_t both = 0;
  {
    LockedFileRecord rec =
        dbwalk::TheManager().FindElseCreateFileRecord(NLMFileKey{{1, XantDataFork}, 0}, &both);
    ASSERT_TRUE(rec);
    EXPECT_NE(0u, rec->spareBlock);
  }
  ASSERT_TRUE(fDB->Deallocate(BRLRec, blocks[1], kBlock));
  uint32_t alone = 0;
  LockedFileRecord rec =
      dbwalk::TheManager().FindElseCreateFileRecord(NLMFileKey{{2, XantDataFork}, 0}, &alone);
  ASSERT_TRUE(rec);
  EXPECT_EQ(blocks[1], alone);
  EXPECT_EQ(0u, rec->spareBlock);
  EXPECT_TRUE(dbwalk::FreeList(*fDB).empty()) << "every freed block was handed out";
}

const PlacementCase kCases[] = {
    {"RegionAt12", 8, false}, {"RegionAt8", 9, false},          {"RegionAt4", 10, false},
    {"RegionAt0", 11, false}, {"RegionAt12WithHoles", 8, true}, {"RegionAt0WithHoles", 11, true},
};
INSTANTIATE_TEST_SUITE_P(Regions, HotPlacementTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
