// Two files that share a node ID are still two files: a deny mode or a lock
// on one never refuses an open or a lock of the other, the close of one
// leaves the other's session and locks, and the database holds two sound
// file records on one chain.
//
// The pair is made two ways: the node ID hook (XANT_TEST_HOOKS) gives the
// second file the first one's node ID, through every mix of path opens and
// by-reference opens; and two real files whose node IDs collide are searched
// for on a tmpfs, with nothing forced at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "XantHost.h"
#include "XantNLM.h"
#include "diag/Checker.h"
#include "diag/StatusReader.h"
#include "host/HostFileRef.h"
#include "support/Child.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::Child;
using xant_test::SplitWords;
using xant_test::TempDir;
using xant_test::TestDatabase;

struct FileNumbers {
  uint64_t device = 0;
  uint64_t inode = 0;
};

std::optional<FileNumbers> NumbersOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileNumbers{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The hook's victim: the file whose node ID is forced to gForcedNodeID.
FileNumbers gForcedFile;
uint32_t gForcedNodeID = 0;

uint32_t ForceOneNodeID(uint64_t device, uint64_t inode, uint32_t mixed) {
  return device == gForcedFile.device && inode == gForcedFile.inode ? gForcedNodeID : mixed;
}

// Two files of one folder whose real node IDs collide: files are made
// until two do (about 2^16 of them for even odds, by the birthday bound;
// 2^19 make a miss vanishingly rare). Nothing when the folder gives none.
std::optional<std::pair<std::string, std::string>> FindCollidingFiles(const TempDir& dir) {
  constexpr uint32_t kMaxFiles = 1u << 19;
  std::unordered_map<uint32_t, uint32_t> seen;  // node ID -> file number
  seen.reserve(kMaxFiles);
  for (uint32_t n = 0; n < kMaxFiles; ++n) {
    std::string path = dir.Path(std::to_string(n));
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    close(fd);
    if (!ok) return std::nullopt;
    uint32_t node = host::NodeIDFrom(static_cast<uint64_t>(st.st_dev), st.st_ino);
    auto [it, added] = seen.emplace(node, n);
    if (!added) return std::make_pair(dir.Path(std::to_string(it->second)), path);
  }
  return std::nullopt;
}

enum class Opener { kPath, kByRef };

XantStatus OpenAs(Opener opener, const std::string& path, int32_t permissions, NLMData** ref,
                  uint32_t session) {
  if (opener == Opener::kPath) {
    return XantPosixOpen(path.c_str(), XantDataFork, permissions, 0, 0, ref, session, false);
  }
  HostFileRef hostRef;
  if (HostMakeFileRefFromPath(path.c_str(), &hostRef) != 0) return XantSysErr;
  return XantVerdaOpen(&hostRef, XantDataFork, permissions, ref, session);
}

// A process that uses one file: "start", "open PERMISSIONS SESSION" (the
// reply is the status), "lock START LENGTH" and "close" on the newest
// reference.
std::unique_ptr<Child> FileUser(TestDatabase& db, const std::string& path, Opener opener) {
  auto ref = std::make_shared<NLMData*>(nullptr);
  return std::make_unique<Child>(
      [&db, path, opener, ref](const std::string& command) -> std::string {
        std::vector<std::string> words = SplitWords(command);
        if (words.at(0) == "start") return std::to_string(db.Start());
        if (words.at(0) == "open") {
          NLMData* opened = nullptr;
          XantStatus status = OpenAs(opener, path, static_cast<int32_t>(std::stol(words.at(1))),
                                     &opened, static_cast<uint32_t>(std::stoul(words.at(2))));
          if (opened != nullptr) *ref = opened;
          return std::to_string(status);
        }
        if (words.at(0) == "lock") {
          return std::to_string(XantByteRangeLock(*ref, XantWriteLock, std::stoull(words.at(1)),
                                                  std::stoull(words.at(2))));
        }
        if (words.at(0) == "close") return std::to_string(XantCloseRef(*ref));
        return "unknown command: " + command;
      },
      path);
}

const std::string kDenyWrite = std::to_string(XantRead | XantWrite | XantDenyWrite);
const std::string kReadWrite = std::to_string(XantRead | XantWrite);
const std::string kWriteOnly = std::to_string(XantWrite);
const std::string kOK = std::to_string(XantNoErr);
const std::string kDenied = std::to_string(XantOpenDenied);

struct PairCase {
  const char* name;
  bool realCollision;  // else the node ID hook makes the pair
  Opener first;
  Opener second;
};

void PrintTo(const PairCase& c, std::ostream* out) { *out << c.name; }

class SharedNodeIDTest : public ::testing::TestWithParam<PairCase> {
 protected:
  void TearDown() override { host::gNodeIDHook = nullptr; }

  DBGeometry Geometry() const {
    const xant_test::DBConfig& c = fDatabase.Config();
    return DBGeometry{static_cast<uint32_t>(c.size), static_cast<uint32_t>(c.hashSlots),
                      static_cast<uint32_t>(c.procSlots)};
  }

  DBStatus Status() const {
    DBStatus status;
    EXPECT_EQ(XantNoErr, ReadDatabaseStatus(fDatabase.DBPath().c_str(), Geometry(), 5000, &status));
    return status;
  }

  CheckReport Check() const { return CheckDatabaseFile(fDatabase.DBPath().c_str(), Geometry()); }

  TestDatabase fDatabase{TestDatabase::Small()};
  std::unique_ptr<TempDir> fSearchDir;
};

TEST_P(SharedNodeIDTest, TwoFilesKeepTheirOwnDenyModesAndLocks) {
  const PairCase& c = GetParam();
  std::string first, second;
  if (c.realCollision) {
    // A tmpfs hands out inode numbers fast and in order; the test's own
    // folder serves when there is none, only more slowly.
    try {
      fSearchDir = std::make_unique<TempDir>("/dev/shm");
    } catch (const std::runtime_error&) {
      fSearchDir = std::make_unique<TempDir>();
    }
    auto pair = FindCollidingFiles(*fSearchDir);
    if (!pair) GTEST_SKIP() << "no two files of " << fSearchDir->Path() << " share a node ID";
    first = pair->first;
    second = pair->second;
  } else {
    first = fDatabase.Path("first");
    second = fDatabase.Path("second");
    ASSERT_TRUE(xant_test::WriteFileText(first, "first"));
    ASSERT_TRUE(xant_test::WriteFileText(second, "second"));
    std::optional<FileNumbers> a = NumbersOf(first), b = NumbersOf(second);
    ASSERT_TRUE(a && b);
    gForcedFile = *b;
    gForcedNodeID = host::NodeIDFrom(a->device, a->inode);
    host::gNodeIDHook = ForceOneNodeID;  // inherited by the children below
  }
  std::optional<FileNumbers> a = NumbersOf(first), b = NumbersOf(second);
  ASSERT_TRUE(a && b);
  host::FileIdentity idA = host::IdentityOf(a->device, a->inode);
  host::FileIdentity idB = host::IdentityOf(b->device, b->inode);
  ASSERT_EQ(idA.nodeID, idB.nodeID);
  ASSERT_NE(idA.check, idB.check);

  auto userA = FileUser(fDatabase, first, c.first);
  auto userB = FileUser(fDatabase, second, c.second);
  ASSERT_EQ(kOK, userA->Call("start"));
  ASSERT_EQ(kOK, userB->Call("start"));
  ASSERT_EQ(kOK, userA->Call("open " + kDenyWrite + " 1"));
  ASSERT_EQ(kOK, userA->Call("lock 0 100"));
  // The first file's deny mode still holds for the first file itself.
  EXPECT_EQ(kDenied, userA->Call("open " + kWriteOnly + " 2"));

  EXPECT_EQ(kOK, userB->Call("open " + kReadWrite + " 1")) << "the other file's deny mode";
  EXPECT_EQ(kOK, userB->Call("lock 0 100")) << "the other file's lock";

  DBStatus status = Status();
  ASSERT_EQ(2u, status.files.size()) << "one record per file, on one chain";
  for (const StatusFile& file : status.files) {
    EXPECT_EQ(idA.nodeID, file.nodeID);
    bool ofA = file.identityCheck == idA.check;
    EXPECT_TRUE(ofA || file.identityCheck == idB.check);
    ASSERT_EQ(1u, file.sessions.size());
    ASSERT_EQ(1u, file.locks.size());
    EXPECT_EQ(ofA ? userA->Pid() : userB->Pid(), file.sessions[0].pid);
    EXPECT_EQ(ofA ? userA->Pid() : userB->Pid(), file.locks[0].pid);
  }
  EXPECT_NE(status.files[0].identityCheck, status.files[1].identityCheck);
  CheckReport report = Check();
  EXPECT_TRUE(report.sound);
  EXPECT_EQ(2u, report.fileRecords);
  EXPECT_EQ(2u, report.sessions);
  EXPECT_EQ(2u, report.locks);

  // The close of the first file takes its record and nothing of the other's.
  ASSERT_EQ(kOK, userA->Call("close"));
  status = Status();
  ASSERT_EQ(1u, status.files.size());
  EXPECT_EQ(idB.check, status.files[0].identityCheck);
  ASSERT_EQ(1u, status.files[0].sessions.size());
  ASSERT_EQ(1u, status.files[0].locks.size());
  EXPECT_EQ(userB->Pid(), status.files[0].locks[0].pid);
  EXPECT_EQ(kOK, userB->Call("lock 200 10"));
  EXPECT_EQ(kOK, userA->Call("open " + kReadWrite + " 3")) << "the first file is free again";
  ASSERT_EQ(kOK, userA->Call("close"));
  ASSERT_EQ(kOK, userB->Call("close"));
  report = Check();
  EXPECT_TRUE(report.sound);
  EXPECT_EQ(0u, report.fileRecords);
  EXPECT_EQ(0u, report.lostBlocks);
}

const PairCase kPairCases[] = {
    {"ForcedPathAndPath", false, Opener::kPath, Opener::kPath},
    {"ForcedPathAndByRef", false, Opener::kPath, Opener::kByRef},
    {"ForcedByRefAndPath", false, Opener::kByRef, Opener::kPath},
    {"RealCollision", true, Opener::kPath, Opener::kByRef},
};

INSTANTIATE_TEST_SUITE_P(Pairs, SharedNodeIDTest, ::testing::ValuesIn(kPairCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
