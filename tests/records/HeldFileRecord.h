// HeldFileRecordTest (HeldFileRecord.h): the fixture of the tests of a file record's lists
// (sessions, locks). The library is started in the test process with a small
// database; before that, one user of the database was started in a child
// and killed, so that its pid (fDeadPID) names a gone process whose records a
// walk must free. With a live user asked for, another child (fLive) started
// the library and stays alive. The record of the given file is found or made
// and held (fRec, the database lock taken) for the whole test; TearDown gives
// it back unless the test did so (fHeld.Release()).
//
// Concurrency: the test's thread holds the database lock from SetUp to
// TearDown; a child that needs the lock can only get it after the test
// releases fRec.
#ifndef XANT_TESTS_RECORDS_HELDFILERECORD_H_
#define XANT_TESTS_RECORDS_HELDFILERECORD_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <memory>

#include "db/Liveness.h"
#include "filestore/LockedFileRecord.h"
#include "filestore/NLMDB.h"
#include "records/DBWalk.h"
#include "records/NLMDBFileRec.h"
#include "support/Child.h"
#include "support/LibraryUser.h"
#include "support/TestDatabase.h"

namespace dbwalk {

class HeldFileRecordTest : public ::testing::Test {
 protected:
  explicit HeldFileRecordTest(NLMFileKey file, bool withLiveUser = false)
      : fFile(file), fWithLiveUser(withLiveUser) {}

  void SetUp() override {
    // Children first, so that they start from a plain copy of this process.
    if (fWithLiveUser) fLive = xant_test::StartedUser(fDatabase, "live user");
    auto doomed = xant_test::StartedUser(fDatabase, "doomed user");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(XantNoErr, fDatabase.Start());
    fDeadPID = doomed->Pid();
    ASSERT_EQ(128 + SIGKILL, doomed->Kill());
    liveness::ForgetCachedAnswers();
    fHeld = TheManager().FindElseCreateFileRecord(fFile);
    fRec = fHeld.Get();
    ASSERT_NE(nullptr, fRec);
  }

  void TearDown() override {
    fHeld.Release();
    fRec = nullptr;
  }

  const NLMFileKey fFile;
  const bool fWithLiveUser;
  xant_test::TestDatabase fDatabase{xant_test::TestDatabase::Small()};
  std::unique_ptr<xant_test::Child> fLive;  // a live user, when asked for
  int32_t fDeadPID = 0;                     // a user that was killed
  LockedFileRecord fHeld;                   // the record of fFile and its holds
  NLMDBFileRec* fRec = nullptr;             // fHeld's record
};

}  // namespace dbwalk

#endif  // XANT_TESTS_RECORDS_HELDFILERECORD_H_
