// Tests of the session list of a file record: the deny-mode check over every
// pair of permission values, the adding of a session at the front, the
// removal of the newer of two sessions with one key, and the removal, by
// every walk, of the sessions of processes that are gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/Liveness.h"
#include "filestore/NLMDB.h"
#include "records/DBWalk.h"
#include "records/HeldFileRecord.h"
#include "records/NLMDBFileRec.h"
#include "support/Child.h"
#include "support/TestDatabase.h"

namespace {

using dbwalk::RecordAt;

// The 16 permission values: every combination of the four bits.
std::vector<int32_t> AllPermissionValues() {
  const int32_t kBits[] = {XantRead, XantWrite, XantDenyRead, XantDenyWrite};
  std::vector<int32_t> values;
  for (int mask = 0; mask < 16; ++mask) {
    int32_t value = 0;
    for (int bit = 0; bit < 4; ++bit) {
      // Bit n of the mask selects kBits[n], so the values follow from the constants whatever bits
      // these occupy. Mask 5, bits 0 and 2, gives XantRead | XantDenyRead; mask 0 gives the open
      // that asks for nothing.
      if (mask & (1 << bit)) value |= kBits[bit];
    }
    values.push_back(value);
  }
  return values;
}

// Builds the text for failure traces: the names of the set bits joined by "|", and "None" for 0,
// so that an empty permission value still shows.
std::string PermName(int32_t p) {
  std::string name;
  const std::pair<int32_t, const char*> kNames[] = {{XantRead, "Read"},
                                                    {XantWrite, "Write"},
                                                    {XantDenyRead, "DenyRead"},
                                                    {XantDenyWrite, "DenyWrite"}};
  for (const auto& [bit, word] : kNames) {
    if (p & bit) name += name.empty() ? word : std::string("|") + word;
  }
  return name.empty() ? "None" : name;
}

// The deny rule in plain words: each line names what the existing open has
// and what, in a new open, it refuses.
struct DenyRule {
  // For the reader only; Refused() decides from the two bit fields below.
  const char* words;
  int32_t existingHas;
  int32_t requestedHas;
};

// Two rules and their mirror images. A rule sets a bit of the existing open against a bit of the
// new one, never two bits of one open, so an open that both writes and denies writing does not
// conflict with itself.
const DenyRule kDenyRules[] = {
    {"an open that writes refuses a new open that denies writing", XantWrite, XantDenyWrite},
    {"an open that denies writing refuses a new open that writes", XantDenyWrite, XantWrite},
    {"an open that reads refuses a new open that denies reading", XantRead, XantDenyRead},
    {"an open that denies reading refuses a new open that reads", XantDenyRead, XantRead},
};

// The expected answer, worked out apart from the record code. One matching rule is enough:
// existing Read|DenyWrite against requested Write meets the second rule and is refused. A 0 on
// either side matches no rule.
bool Refused(int32_t existing, int32_t requested) {
  for (const DenyRule& rule : kDenyRules) {
    if ((existing & rule.existingHas) != 0 && (requested & rule.requestedHas) != 0) return true;
  }
  return false;
}

const NLMFileKey kFile = {4242, XantDataFork};

class SessionsTest : public dbwalk::HeldFileRecordTest {
 protected:
  // The live child is needed because walks free the sessions of gone processes: a session that
  // stands for another process must carry the pid of one that still runs.
  SessionsTest() : HeldFileRecordTest(kFile, /*withLiveUser=*/true) {}

  // Adds a session and returns its offset (the new list head).
  uint32_t Add(NLMSessionKey key, int32_t permissions) {
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. After a failure the offset returned is just the unchanged head.
    EXPECT_EQ(XantNoErr, fRec->AddSessionReference(dbwalk::TheDB(), key, permissions));
    return fRec->sessionList;
  }

  // The offsets from the head on, so the newest session comes first. Comparing the whole vector
  // checks the order as well as the members.
  std::vector<uint32_t> Sessions() const { return dbwalk::SessionOffsets(*fRec); }
};

TEST_F(SessionsTest, DenyRuleOverEveryPairOfPermissionValues) {
  // Every live session counts, the caller's own included, whatever its key.
  struct Owner {
    const char* name;
    NLMSessionKey key;
  };
  // CheckPermissions is given no key, so it cannot spare the caller's own sessions; the three
  // owners must give the same answers.
  const Owner kOwners[] = {
      {"AnotherProcess", {fLive->Pid(), 1}},
      {"CallerOtherSession", {gPID, 2}},
      {"CallerSameKey", {gPID, 1}},
  };
  const std::vector<int32_t> values = AllPermissionValues();
  ASSERT_EQ(16u, values.size());
  for (const Owner& owner : kOwners) {
    for (int32_t existing : values) {
      for (int32_t requested : values) {
        SCOPED_TRACE(std::string(owner.name) + ": existing " + PermName(existing) + ", requested " +
                     PermName(requested));
        uint32_t session = Add(owner.key, existing);
        bool refused = Refused(existing, requested);
        EXPECT_EQ(refused ? XantOpenDenied : XantNoErr,
                  fRec->CheckPermissions(dbwalk::TheDB(), requested));
        EXPECT_EQ(std::vector<uint32_t>({session}), Sessions()) << "the check changes nothing";
        // Empties the list for the next pair. A session left behind would distort each later
        // answer, hence the fatal assertion. The removal must name the permissions the session was
        // added with.
        ASSERT_EQ(XantNoErr, fRec->RemoveSessionReference(dbwalk::TheDB(), owner.key, existing));
      }
    }
  }
}

// The expected results are written out by hand instead of taken from Refused(), so a mistake in
// the rule table cannot hide here.
TEST_F(SessionsTest, NamedPairs) {
  struct Case {
    const char* name;
    int32_t existing;
    int32_t requested;
    XantStatus expected;
  };
  const Case kCases[] = {
      {"ReaderAllowsReaderDenyingWrite", XantRead, XantRead | XantDenyWrite, XantNoErr},
      {"ReaderRefusesReaderDenyingRead", XantRead, XantRead | XantDenyRead, XantOpenDenied},
      {"WriterDenyingWriteAllowsReader", XantRead | XantWrite | XantDenyWrite, XantRead, XantNoErr},
      {"WriterDenyingWriteRefusesWriter", XantRead | XantWrite | XantDenyWrite, XantWrite,
       XantOpenDenied},
      {"DenyReadOnlyAllowsWriteOnly", XantDenyRead, XantWrite, XantNoErr},
      {"DenyReadOnlyRefusesReadWrite", XantDenyRead, XantRead | XantWrite, XantOpenDenied},
      {"NothingAllowsEverything", 0, XantRead | XantWrite | XantDenyRead | XantDenyWrite,
       XantNoErr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Add({fLive->Pid(), 9}, c.existing);
    EXPECT_EQ(c.expected, fRec->CheckPermissions(dbwalk::TheDB(), c.requested));
    ASSERT_EQ(XantNoErr,
              fRec->RemoveSessionReference(dbwalk::TheDB(), {fLive->Pid(), 9}, c.existing));
  }
}

// The one denying session ends up in the middle of three, so the walk must go past a harmless head
// to find it. Asking for reading alone passes all three, as none denies reading.
TEST_F(SessionsTest, ConflictWithASessionBehindOthersIsFound) {
  Add({fLive->Pid(), 1}, XantRead);
  Add({gPID, 1}, XantRead | XantDenyWrite);
  Add({fLive->Pid(), 2}, XantRead);
  std::vector<uint32_t> before = Sessions();
  EXPECT_EQ(XantOpenDenied, fRec->CheckPermissions(dbwalk::TheDB(), XantRead | XantWrite));
  EXPECT_EQ(XantNoErr, fRec->CheckPermissions(dbwalk::TheDB(), XantRead));
  EXPECT_EQ(before, Sessions());
}

TEST_F(SessionsTest, EmptyList) {
  for (int32_t requested : AllPermissionValues()) {
    SCOPED_TRACE(PermName(requested));
    EXPECT_EQ(XantNoErr, fRec->CheckPermissions(dbwalk::TheDB(), requested));
  }
  EXPECT_EQ(XantProcRecNotFound,
            fRec->RemoveSessionReference(dbwalk::TheDB(), {gPID, 1}, XantRead));
  EXPECT_TRUE(Sessions().empty());
}

TEST_F(SessionsTest, NewSessionIsFirstInTheListAndFilledIn) {
  uint32_t first = Add({gPID, 1}, XantRead);
  uint32_t second = Add({fLive->Pid(), 77}, XantWrite | XantDenyRead);
  EXPECT_EQ(std::vector<uint32_t>({second, first}), Sessions());
  // List links are offsets in the database, not pointers; RecordAt turns one into a record. An
  // offset of 0 ends the list.
  auto* rec = RecordAt<NLMDBProcRec>(second);
  EXPECT_EQ(kFile.fileID, rec->fileID);
  EXPECT_EQ(fLive->Pid(), rec->sessionKey.pid);
  EXPECT_EQ(77u, rec->sessionKey.sessionID);
  EXPECT_EQ(XantWrite | XantDenyRead, rec->permissions);
  EXPECT_EQ(first, rec->nextSession);
  EXPECT_EQ(0u, RecordAt<NLMDBProcRec>(first)->nextSession);
}

// Two opens under one key differ in their permissions alone: each removal
// takes the record of the permissions it names, wherever it stands, and
// leaves the other open's, deny modes and all.
TEST_F(SessionsTest, TwoSessionsWithOneKeyEachRemovalTakesItsOwn) {
  const NLMSessionKey key = {gPID, 5};
  uint32_t older = Add(key, XantRead | XantDenyWrite);
  // Keeps the two sessions of the key apart: the first removal is at the head, the second at the
  // tail behind this one.
  uint32_t other = Add({gPID, 6}, XantRead);
  uint32_t newer = Add(key, XantRead);
  ASSERT_EQ(std::vector<uint32_t>({newer, other, older}), Sessions());

  EXPECT_EQ(XantNoErr, fRec->RemoveSessionReference(dbwalk::TheDB(), key, XantRead));
  EXPECT_EQ(std::vector<uint32_t>({other, older}), Sessions());
  EXPECT_TRUE(dbwalk::OnFreeList(dbwalk::TheDB(), newer));
  // Writing is still refused, by the DenyWrite of the older session, which shows that the right
  // one was left.
  EXPECT_EQ(XantOpenDenied, fRec->CheckPermissions(dbwalk::TheDB(), XantWrite));

  // The older session has the Read bit too, but permissions must be equal as a whole: Read does
  // not match Read|DenyWrite.
  EXPECT_EQ(XantProcRecNotFound, fRec->RemoveSessionReference(dbwalk::TheDB(), key, XantRead));
  EXPECT_EQ(XantNoErr,
            fRec->RemoveSessionReference(dbwalk::TheDB(), key, XantRead | XantDenyWrite));
  EXPECT_EQ(std::vector<uint32_t>({other}), Sessions());
  EXPECT_TRUE(dbwalk::OnFreeList(dbwalk::TheDB(), older));
}

TEST_F(SessionsTest, DeadSessionsAreRemovedByTheCheckAndDenyNothing) {
  // Both dead sessions hold all four bits, so either would refuse the request below if it counted.
  // They stand at the two ends of the list, which covers unlinking at the head and at the tail.
  uint32_t deadOld = Add({fDeadPID, 1}, XantRead | XantWrite | XantDenyRead | XantDenyWrite);
  uint32_t live = Add({gPID, 1}, XantRead);
  uint32_t deadNew = Add({fDeadPID, 2}, XantRead | XantWrite | XantDenyRead | XantDenyWrite);
  ASSERT_EQ(std::vector<uint32_t>({deadNew, live, deadOld}), Sessions());

  EXPECT_EQ(XantNoErr, fRec->CheckPermissions(dbwalk::TheDB(), XantRead | XantWrite));
  EXPECT_EQ(std::vector<uint32_t>({live}), Sessions());
  EXPECT_TRUE(dbwalk::OnFreeList(dbwalk::TheDB(), deadNew));
  EXPECT_TRUE(dbwalk::OnFreeList(dbwalk::TheDB(), deadOld));
}

TEST_F(SessionsTest, DeadSessionsBeforeAConflictAreRemovedAndTheRestIsNotWalked) {
  uint32_t deadAfter = Add({fDeadPID, 1}, XantRead);
  uint32_t denier = Add({fLive->Pid(), 1}, XantDenyWrite);
  uint32_t deadBefore = Add({fDeadPID, 2}, XantRead);
  ASSERT_EQ(std::vector<uint32_t>({deadBefore, denier, deadAfter}), Sessions());

  // The walk frees the dead head, then stops at the denier. The dead session behind it stays
  // listed, so a refused check does not leave the list free of dead sessions.
  EXPECT_EQ(XantOpenDenied, fRec->CheckPermissions(dbwalk::TheDB(), XantWrite));
  EXPECT_EQ(std::vector<uint32_t>({denier, deadAfter}), Sessions());
  EXPECT_TRUE(dbwalk::OnFreeList(dbwalk::TheDB(), deadBefore));
}

TEST_F(SessionsTest, RemovalFreesDeadSessionsOnItsWay) {
  uint32_t mine = Add({gPID, 1}, XantRead);
  uint32_t dead = Add({fDeadPID, 1}, XantRead);
  uint32_t other = Add({fLive->Pid(), 1}, XantRead);
  ASSERT_EQ(std::vector<uint32_t>({other, dead, mine}), Sessions());

  // The session sought is last, so the walk passes the live one, which stays, and the dead one,
  // which it frees, before it reaches its match.
  EXPECT_EQ(XantNoErr, fRec->RemoveSessionReference(dbwalk::TheDB(), {gPID, 1}, XantRead));
  EXPECT_EQ(std::vector<uint32_t>({other}), Sessions());
  EXPECT_TRUE(dbwalk::OnFreeList(dbwalk::TheDB(), dead));
  EXPECT_TRUE(dbwalk::OnFreeList(dbwalk::TheDB(), mine));
}

TEST_F(SessionsTest, TheKeyOfADeadSessionFindsNothingAndFreesIt) {
  uint32_t dead = Add({fDeadPID, 1}, XantRead);
  // The key and permissions match the record exactly, yet the answer is not found: a gone owner
  // outweighs a match.
  EXPECT_EQ(XantProcRecNotFound,
            fRec->RemoveSessionReference(dbwalk::TheDB(), {fDeadPID, 1}, XantRead));
  EXPECT_TRUE(Sessions().empty());
  EXPECT_TRUE(dbwalk::OnFreeList(dbwalk::TheDB(), dead));
}

TEST_F(SessionsTest, NoFreeBlockForASession) {
  uint32_t kept = Add({gPID, 1}, XantRead);
  // Lock records use up the space until allocation fails; the session below then finds no block
  // either, and the failed add must leave the list as it was.
  while (dbwalk::TheDB().Allocate(BRLRec, 48, nullptr) != nullptr) {
  }
  EXPECT_EQ(XantMemErr, fRec->AddSessionReference(dbwalk::TheDB(), {gPID, 2}, XantWrite));
  EXPECT_EQ(std::vector<uint32_t>({kept}), Sessions());
}

TEST_F(SessionsTest, CycleInTheListEndsTheWalk) {
  uint32_t first = Add({gPID, 1}, XantRead);
  uint32_t second = Add({gPID, 2}, XantRead);
  RecordAt<NLMDBProcRec>(first)->nextSession = second;  // second -> first -> second
  EXPECT_EQ(XantDBBoundsError, fRec->CheckPermissions(dbwalk::TheDB(), XantRead));
  // Session 3 is not in the list, so no match can end this walk early; likewise no session denied
  // the read above. Only the walk's own bound stops them.
  EXPECT_EQ(XantDBBoundsError, fRec->RemoveSessionReference(dbwalk::TheDB(), {gPID, 3}, XantRead));
  // Makes the list end again before TearDown gives the record back.
  RecordAt<NLMDBProcRec>(first)->nextSession = 0;
}

}  // namespace
