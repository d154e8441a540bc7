// Closing references (XantCloseRef) and shutting the library down in a
// process (XantClose): what each close ends (descriptor or fork, session,
// locks, file record), what a closed or never-made reference is answered,
// and what every call answers once the library is shut down.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "XantHost.h"
#include "XantNLM.h"
#include "api/ApiProbe.h"
#include "filestore/NLMDB.h"
#include "support/Child.h"
#include "support/TestDatabase.h"

namespace {

using api_test::CountOpenForks;
using api_test::CountReferences;
using api_test::RecordSnapshot;
using api_test::Snapshot;
using api_test::Unset;
using xant_test::CountOpenDescriptors;
using xant_test::TestDatabase;

bool DescriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

class CloseTest : public testing::Test {
 protected:
  void SetUp() override {
    first_ = db_.Path("first");
    second_ = db_.Path("second");
    ASSERT_TRUE(xant_test::WriteFileText(first_, "one"));
    ASSERT_TRUE(xant_test::WriteFileText(second_, "two"));
    descriptorsBeforeStart_ = CountOpenDescriptors();
    ASSERT_EQ(XantNoErr, db_.Start());
  }

  NLMData* OpenPath(const std::string& path, int32_t permissions, uint32_t sessionID) {
    NLMData* ref = nullptr;
    EXPECT_EQ(XantNoErr,
              XantPosixOpen(path.c_str(), XantDataFork, permissions, 0, 0, &ref, sessionID, false));
    return ref;
  }

  NLMData* OpenByRef(const std::string& path, int32_t permissions, uint32_t sessionID) {
    HostFileRef hostRef;
    EXPECT_EQ(0, HostMakeFileRefFromPath(path.c_str(), &hostRef));
    NLMData* ref = nullptr;
    EXPECT_EQ(XantNoErr, XantVerdaOpen(&hostRef, XantDataFork, permissions, &ref, sessionID));
    return ref;
  }

  TestDatabase db_{TestDatabase::Small()};
  std::string first_;
  std::string second_;
  int descriptorsBeforeStart_ = -1;
};

// XantClose ends every reference still open, then the library; afterwards
// every call answers XantNotInitializedErr and changes nothing.
TEST_F(CloseTest, CloseEndsEveryReferenceAndThenTheLibrary) {
  NLMData* a = OpenPath(first_, XantRead | XantWrite, 1);
  NLMData* b = OpenPath(second_, XantRead | XantDenyWrite, 2);
  NLMData* c = OpenByRef(first_, XantRead, 3);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(XantNoErr, XantByteRangeLock(a, XantWriteLock, 0, 10));
  int fdA = XantGetDescriptor(a);
  int fdB = XantGetDescriptor(b);
  int16_t forkC = XantGetForkRefNum(c);
  ASSERT_GE(fdA, 0);
  ASSERT_GE(fdB, 0);
  ASSERT_GT(forkC, 0);
  ASSERT_EQ(3, CountReferences());

  EXPECT_EQ(XantNoErr, db_.Stop());
  EXPECT_EQ(nullptr, NLMDB::gNLMDB);
  EXPECT_FALSE(DescriptorOpen(fdA));
  EXPECT_FALSE(DescriptorOpen(fdB));
  EXPECT_EQ(-1, HostGetForkDescriptor(forkC));
  EXPECT_EQ(0, CountOpenForks());
  // The database file went too: the process holds what it held before.
  EXPECT_EQ(descriptorsBeforeStart_, CountOpenDescriptors());

  // Every call now answers XantNotInitializedErr; the opens leave *outRef.
  NLMData* out = Unset();
  EXPECT_EQ(XantNotInitializedErr,
            XantPosixOpen(first_.c_str(), XantDataFork, XantRead, 0, 0, &out, 1, false));
  EXPECT_EQ(Unset(), out);
  HostFileRef hostRef;
  ASSERT_EQ(0, HostMakeFileRefFromPath(first_.c_str(), &hostRef));
  EXPECT_EQ(XantNotInitializedErr, XantVerdaOpen(&hostRef, XantDataFork, XantRead, &out, 1));
  EXPECT_EQ(Unset(), out);
  // The old handles are dangling; the calls must answer before reading them.
  EXPECT_EQ(XantNotInitializedErr, XantCloseRef(a));
  EXPECT_EQ(XantNotInitializedErr, XantByteRangeLock(a, XantWriteLock, 0, 10));
  EXPECT_EQ(XantNotInitializedErr, XantByteRangeUnlock(a, XantWriteLock, 0, 10));
  EXPECT_EQ(XantNotInitializedErr, XantCanRead(a, 0, 10));
  EXPECT_EQ(XantNotInitializedErr, XantCanWrite(a, 0, 10));
  EXPECT_EQ(-1, XantGetDescriptor(a));
  EXPECT_EQ(0, XantGetForkRefNum(c));
  EXPECT_EQ(XantNotInitializedErr, XantClose());
  EXPECT_EQ(descriptorsBeforeStart_, CountOpenDescriptors());

  // The next start finds no file record, session or lock of the old opens.
  ASSERT_EQ(XantNoErr, db_.Start());
  EXPECT_FALSE(Snapshot(first_).exists);
  EXPECT_FALSE(Snapshot(second_).exists);
  NLMData* again = OpenPath(second_, XantRead | XantWrite | XantDenyRead | XantDenyWrite, 9);
  EXPECT_NE(nullptr, again);
  EXPECT_EQ(XantNoErr, XantCloseRef(again));
}

// Another process sees the shut-down process's sessions and locks gone.
TEST_F(CloseTest, CloseReleasesWhatOtherProcessesSaw) {
  NLMData* a = OpenPath(first_, XantRead | XantWrite | XantDenyWrite, 1);
  ASSERT_EQ(XantNoErr, XantByteRangeLock(a, XantWriteLock, 0, 10));
  auto openInChild = [&] {
    return xant_test::RunInChild([&] {
      if (XantInit() != XantNoErr) return 1;
      NLMData* ref = nullptr;
      XantStatus status =
          XantPosixOpen(first_.c_str(), XantDataFork, XantRead | XantWrite, 0, 0, &ref, 1, false);
      if (status == XantOpenDenied) return 2;
      if (status != XantNoErr) return 3;
      if (XantCanRead(ref, 0, 10) != XantNoErr) return 4;
      return XantClose() == XantNoErr ? 0 : 5;
    });
  };
  EXPECT_EQ(2, openInChild());
  EXPECT_EQ(XantNoErr, db_.Stop());
  EXPECT_EQ(0, openInChild());
}

// Closing the last reference of a file removes its file record; the next
// open makes a new one.
TEST_F(CloseTest, LastCloseRemovesTheFileRecord) {
  NLMData* a = OpenPath(first_, XantRead, 1);
  NLMData* b = OpenByRef(first_, XantRead, 2);
  ASSERT_EQ(2u, Snapshot(first_).sessions.size());
  ASSERT_EQ(XantNoErr, XantCloseRef(a));
  RecordSnapshot snap = Snapshot(first_);
  ASSERT_TRUE(snap.exists);
  ASSERT_EQ(1u, snap.sessions.size());
  EXPECT_EQ(2u, snap.sessions[0].sessionKey.sessionID);
  ASSERT_EQ(XantNoErr, XantCloseRef(b));
  EXPECT_FALSE(Snapshot(first_).exists);

  NLMData* c = OpenPath(first_, XantRead, 3);
  snap = Snapshot(first_);
  ASSERT_TRUE(snap.exists);
  ASSERT_EQ(1u, snap.sessions.size());
  EXPECT_EQ(3u, snap.sessions[0].sessionKey.sessionID);
  EXPECT_EQ(XantNoErr, XantCloseRef(c));
}

// A close ends the reference's session and every lock of its key, but a
// session of another key on the same file stays with its locks.
TEST_F(CloseTest, CloseEndsOnlyItsOwnSession) {
  NLMData* a = OpenPath(first_, XantRead | XantWrite, 1);
  NLMData* b = OpenPath(first_, XantRead | XantWrite, 2);
  ASSERT_EQ(XantNoErr, XantByteRangeLock(a, XantWriteLock, 0, 10));
  ASSERT_EQ(XantNoErr, XantByteRangeLock(b, XantWriteLock, 20, 10));
  int fdA = XantGetDescriptor(a);
  ASSERT_EQ(XantNoErr, XantCloseRef(a));
  EXPECT_FALSE(DescriptorOpen(fdA));
  RecordSnapshot snap = Snapshot(first_);
  ASSERT_EQ(1u, snap.sessions.size());
  EXPECT_EQ(2u, snap.sessions[0].sessionKey.sessionID);
  ASSERT_EQ(1u, snap.locks.size());
  EXPECT_EQ(2u, snap.locks[0].sessionKey.sessionID);
  EXPECT_EQ(1, CountReferences());
  EXPECT_EQ(XantNoErr, XantCloseRef(b));
}

// Two opens of one fork under one session key, one with a deny mode and one
// without: closing the plain one leaves the deny mode standing, whichever
// of the two was opened first (the session records of one key differ only
// in their permissions, and the close must remove its own).
TEST_F(CloseTest, CloseOfOneOpenKeepsTheDenyModeOfAnotherOfTheSameSession) {
  for (bool denyingFirst : {true, false}) {
    SCOPED_TRACE(denyingFirst ? "the deny-write open first" : "the plain open first");
    NLMData* denying = nullptr;
    NLMData* plain = nullptr;
    if (denyingFirst) denying = OpenPath(first_, XantRead | XantDenyWrite, 1);
    plain = OpenPath(first_, XantRead, 1);
    if (!denyingFirst) denying = OpenPath(first_, XantRead | XantDenyWrite, 1);
    ASSERT_NE(nullptr, denying);
    ASSERT_NE(nullptr, plain);
    ASSERT_EQ(XantNoErr, XantCloseRef(plain));
    RecordSnapshot snap = Snapshot(first_);
    ASSERT_EQ(1u, snap.sessions.size());
    EXPECT_NE(0, snap.sessions[0].permissions & XantDenyWrite);
    NLMData* writer = Unset();
    XantStatus status =
        XantPosixOpen(first_.c_str(), XantDataFork, XantRead | XantWrite, 0, 0, &writer, 2, false);
    EXPECT_EQ(XantOpenDenied, status);
    if (status == XantNoErr) {
      EXPECT_EQ(XantNoErr, XantCloseRef(writer));
    }
    ASSERT_EQ(XantNoErr, XantCloseRef(denying));
    EXPECT_EQ(0, CountReferences());
  }
}

// A closed reference, null, or an address that was never a reference: the
// reference list is searched before anything is read through the address.
TEST_F(CloseTest, InvalidReferencesAreRefused) {
  EXPECT_EQ(XantDBInvalidRefErr, XantCloseRef(nullptr));
  NLMData never{};
  EXPECT_EQ(XantDBInvalidRefErr, XantCloseRef(&never));

  NLMData* keep = OpenPath(second_, XantRead, 1);
  NLMData* closed = OpenPath(first_, XantRead | XantWrite, 1);
  ASSERT_EQ(XantNoErr, XantByteRangeLock(closed, XantWriteLock, 0, 10));
  ASSERT_EQ(XantNoErr, XantCloseRef(closed));
  // No open in between, so the freed memory cannot be a reference again.
  EXPECT_EQ(XantDBInvalidRefErr, XantCloseRef(closed));
  EXPECT_EQ(XantDBInvalidRefErr, XantByteRangeLock(closed, XantWriteLock, 0, 10));
  EXPECT_EQ(XantDBInvalidRefErr, XantByteRangeUnlock(closed, XantWriteLock, 0, 10));
  EXPECT_EQ(XantDBInvalidRefErr, XantCanRead(closed, 0, 10));
  EXPECT_EQ(XantDBInvalidRefErr, XantCanWrite(closed, 0, 10));
  EXPECT_EQ(-1, XantGetDescriptor(closed));
  EXPECT_EQ(0, XantGetForkRefNum(closed));
  EXPECT_EQ(1, CountReferences());
  EXPECT_FALSE(Snapshot(first_).exists);
  EXPECT_EQ(XantNoErr, XantCloseRef(keep));
}

// A reference whose kind is neither a path nor a host open: the close still
// ends its session and locks and deletes it, but reports XantParamErr and
// closes nothing, since it cannot tell what to close.
TEST_F(CloseTest, UnknownKindIsParamErrAfterTheSessionIsGone) {
  NLMData* ref = OpenPath(first_, XantRead | XantWrite, 1);
  ASSERT_EQ(XantNoErr, XantByteRangeLock(ref, XantWriteLock, 0, 10));
  int fd = XantGetDescriptor(ref);
  ref->fileRef.refKind = 3;
  EXPECT_EQ(XantParamErr, XantCloseRef(ref));
  EXPECT_EQ(0, CountReferences());
  EXPECT_FALSE(Snapshot(first_).exists);
  EXPECT_TRUE(DescriptorOpen(fd));
  close(fd);
}

// A start-up that could not open the database file leaves the library not
// started: every call answers XantNotInitializedErr, XantClose included.
TEST(CloseAfterFailedStart, CallsAnswerNotInitializedUntilClose) {
  xant_test::DBConfig config = TestDatabase::Small();
  xant_test::TempDir dir;
  config.location = dir.Path("no-such-folder/nlm.db");
  TestDatabase db(config);
  std::string path = db.Path("file");
  ASSERT_TRUE(xant_test::WriteFileText(path, "x"));
  ASSERT_EQ(XantDBOpenErr, db.Start());
  NLMData* out = Unset();
  EXPECT_EQ(XantNotInitializedErr,
            XantPosixOpen(path.c_str(), XantDataFork, XantRead, 0, 0, &out, 1, false));
  EXPECT_EQ(Unset(), out);
  HostFileRef hostRef;
  ASSERT_EQ(0, HostMakeFileRefFromPath(path.c_str(), &hostRef));
  EXPECT_EQ(XantNotInitializedErr, XantVerdaOpen(&hostRef, XantDataFork, XantRead, &out, 1));
  EXPECT_EQ(Unset(), out);
  EXPECT_EQ(XantNotInitializedErr, XantCloseRef(Unset()));
  EXPECT_EQ(XantNotInitializedErr, XantByteRangeLock(Unset(), XantWriteLock, 0, 1));
  EXPECT_EQ(XantNotInitializedErr, XantCanRead(Unset(), 0, 1));
  EXPECT_EQ(-1, XantGetDescriptor(Unset()));
  EXPECT_EQ(nullptr, NLMDB::gNLMDB);
  EXPECT_EQ(XantNotInitializedErr, XantClose());
  EXPECT_FALSE(xant_test::FileExists(config.location));
}

TEST(CloseNotStarted, AnswersNotInitialized) {
  EXPECT_EQ(XantNotInitializedErr, XantClose());
  EXPECT_EQ(XantNotInitializedErr, XantCloseRef(nullptr));
  EXPECT_EQ(XantNotInitializedErr, XantCloseRef(Unset()));
}

}  // namespace
