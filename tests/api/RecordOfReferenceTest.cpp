// The calls through a reference go to the file record whose offset the open
// remembered, without the index: what they answer when that offset no longer
// names the reference's record (a damaged file, made here by changing the
// remembered offset or the record's key), and that nothing crashes or waits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "XantNLM.h"
#include "filestore/NLMDB.h"
#include "records/NLMDBFileRec.h"
#include "session/NLMData.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::TestDatabase;

enum class Damage { kOffGrid, kOutsideRegion, kAnotherRecord, kKeyChanged };

struct DamageCase {
  const char* name;
  Damage damage;
  XantStatus expected;  // of a lock, an unlock and a full access check
};

class RecordOfReferenceTest : public testing::TestWithParam<DamageCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(XantNoErr, db_.Start());
    path_ = db_.Path("file");
    ASSERT_TRUE(xant_test::WriteFileText(path_, "contents"));
    ASSERT_EQ(XantNoErr, XantPosixOpen(path_.c_str(), XantDataFork, XantRead | XantWrite, 0, 0,
                                       &ref_, 1, false));
    // A lock makes a second block in use: a block that holds no file record.
    ASSERT_EQ(XantNoErr, XantByteRangeLock(ref_, XantWriteLock, 0, 10));
    lockBlock_ = ref_->file.heldLocks->brlOffset;
  }

  DB& Database() { return *NLMDB::gNLMDB->fDatabase; }

  TestDatabase db_;
  std::string path_;
  NLMData* ref_ = nullptr;
  uint32_t lockBlock_ = 0;
};

TEST_P(RecordOfReferenceTest, DamageIsReportedByEveryCallThroughTheReference) {
  const DamageCase& c = GetParam();
  const uint32_t record = ref_->file.recordOffset;
  auto* rec = static_cast<NLMDBFileRec*>(Database().GetBlock(record, NLMDBFileRec::kLength));
  ASSERT_NE(nullptr, rec);
  const NLMDBID savedID = rec->fileID;
  switch (c.damage) {
    case Damage::kOffGrid:
      ref_->file.recordOffset = record + 4;
      break;
    case Damage::kOutsideRegion:
      ref_->file.recordOffset = Database().fDBSize - 8;
      break;
    case Damage::kAnotherRecord:
      ref_->file.recordOffset = lockBlock_;
      break;
    case Damage::kKeyChanged:
      rec->fileID.nodeID ^= 1;
      break;
  }
  EXPECT_EQ(c.expected, XantByteRangeLock(ref_, XantWriteLock, 100, 10));
  EXPECT_EQ(c.expected, XantByteRangeUnlock(ref_, XantWriteLock, 0, 10));
  EXPECT_EQ(c.expected, XantCanWrite(ref_, 5, 10));
  EXPECT_EQ(c.expected, XantCanRead(ref_, 5, 10));
  // The lock block was not mistaken for a record: it is untouched, and no
  // mutex in the file was left held.
  EXPECT_EQ(0u, NLMDB::gNLMDB->fDatabase->fHeader->dbMutex.spinLock);
  EXPECT_EQ(0u, rec->recordMutex.spinLock);

  // Mended, the reference works again and closes its record.
  ref_->file.recordOffset = record;
  rec->fileID = savedID;
  EXPECT_EQ(XantNoErr, XantCanWrite(ref_, 5, 10));
  EXPECT_EQ(XantNoErr, XantCloseRef(ref_));
}

INSTANTIATE_TEST_SUITE_P(
    Damage, RecordOfReferenceTest,
    testing::Values(DamageCase{"OffTheBlockGrid", Damage::kOffGrid, XantDBBoundsError},
                    DamageCase{"OutsideTheRegion", Damage::kOutsideRegion, XantDBBoundsError},
                    DamageCase{"ABlockOfAnotherKind", Damage::kAnotherRecord, XantFileRecNotFound},
                    DamageCase{"TheRecordsKeyChanged", Damage::kKeyChanged, XantFileRecNotFound}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

}  // namespace
