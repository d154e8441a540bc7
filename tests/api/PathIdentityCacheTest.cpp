// The numbers that a path open remembers for its path (src/api/
// PathIdentityCache.h) are a hint: the second open of a path that changed
// since the first must reach what the path names now, answer as an open
// without the hint would, and leave nothing behind. Each case opens the path
// once (its numbers remembered), optionally lets another process hold the
// old file with both deny modes, changes the path, and opens it again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "XantNLM.h"
#include "api/ApiProbe.h"
#include "support/Child.h"
#include "support/Descriptors.h"
#include "support/TestDatabase.h"

namespace {

using api_test::CountReferences;
using api_test::KeyOf;
using api_test::Snapshot;
using api_test::Unset;
using xant_test::CountOpenDescriptors;
using xant_test::TestDatabase;

enum class Change {
  kNone,         // the path still names the first file
  kRenamedOver,  // another file renamed over the path
  kRemoved,      // the path removed
  kFifo,         // a FIFO renamed over the path
};

struct ChangedPathCase {
  const char* name;
  Change change;
  // Another process holds the first file open with XantDenyRead and
  // XantDenyWrite: the record of the remembered numbers refuses.
  bool oldFileDenied;
  XantStatus expected;
};

const ChangedPathCase kChangedPathCases[] = {
    {"Unchanged", Change::kNone, false, XantNoErr},
    {"UnchangedAndDenied", Change::kNone, true, XantOpenDenied},
    {"RenamedOver", Change::kRenamedOver, false, XantNoErr},
    {"RenamedOverTheDeniedFile", Change::kRenamedOver, true, XantNoErr},
    {"Removed", Change::kRemoved, false, XantSysErr},
    {"RemovedWhileDenied", Change::kRemoved, true, XantSysErr},
    {"FifoRenamedOver", Change::kFifo, false, ENXIO},
    {"FifoRenamedOverTheDeniedFile", Change::kFifo, true, ENXIO},
};

class PathIdentityCacheTest : public testing::TestWithParam<ChangedPathCase> {
 protected:
  void SetUp() override {
    path_ = db_.Path("file");
    ASSERT_TRUE(xant_test::WriteFileText(path_, "first"));
    ASSERT_EQ(XantNoErr, db_.Start());
  }

  TestDatabase db_{TestDatabase::Small()};
  std::string path_;
};

TEST_P(PathIdentityCacheTest, SecondOpenOfAChangedPathAnswersForWhatItNamesNow) {
  const ChangedPathCase& c = GetParam();
  NLMData* first = Unset();
  ASSERT_EQ(XantNoErr,
            XantPosixOpen(path_.c_str(), XantDataFork, XantRead, 0, 0, &first, 1, false));
  ASSERT_EQ(XantNoErr, XantCloseRef(first));
  const NLMFileKey oldKey = KeyOf(path_);

  NLMData* childRef = nullptr;
  xant_test::Child holder([&](const std::string& command) -> std::string {
    if (command == "start") return std::to_string(db_.Start());
    if (command == "deny") {
      return std::to_string(XantPosixOpen(path_.c_str(), XantDataFork,
                                          XantRead | XantDenyRead | XantDenyWrite, 0, 0, &childRef,
                                          7, false));
    }
    return "unknown command: " + command;
  });
  ASSERT_EQ("0", holder.Call("start"));
  if (c.oldFileDenied) {
    ASSERT_EQ("0", holder.Call("deny"));
  }

  const std::string other = db_.Path("other");
  switch (c.change) {
    case Change::kNone:
      break;
    case Change::kRenamedOver:
      ASSERT_TRUE(xant_test::WriteFileText(other, "second"));
      ASSERT_EQ(0, std::rename(other.c_str(), path_.c_str()));
      break;
    case Change::kRemoved:
      ASSERT_EQ(0, unlink(path_.c_str()));
      break;
    case Change::kFifo:
      ASSERT_EQ(0, mkfifo(other.c_str(), 0600));
      ASSERT_EQ(0, std::rename(other.c_str(), path_.c_str()));
      break;
  }

  int descriptors = CountOpenDescriptors();
  NLMData* ref = Unset();
  XantStatus status = XantPosixOpen(path_.c_str(), XantDataFork, XantRead, 0, 0, &ref, 1, false);
  EXPECT_EQ(c.expected, status);
  if (status == XantNoErr) {
    // The descriptor is the file at the path now, and so is the record.
    struct stat atPath, opened;
    ASSERT_EQ(0, stat(path_.c_str(), &atPath));
    ASSERT_EQ(0, fstat(XantGetDescriptor(ref), &opened));
    EXPECT_EQ(atPath.st_ino, opened.st_ino);
    EXPECT_EQ(1u, Snapshot(path_).sessions.size());
    EXPECT_EQ(XantNoErr, XantCloseRef(ref));
  } else {
    EXPECT_EQ(nullptr, ref);
    EXPECT_EQ(descriptors, CountOpenDescriptors()) << "a descriptor was left open";
    EXPECT_EQ(0, CountReferences());
  }
  // The first file's record keeps the other process's session alone, or is
  // gone: a refused or redirected open leaves nothing in it.
  api_test::RecordSnapshot old = Snapshot(oldKey);
  EXPECT_EQ(c.oldFileDenied, old.exists);
  if (old.exists) {
    EXPECT_EQ(1u, old.sessions.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PathIdentityCacheTest, testing::ValuesIn(kChangedPathCases),
                         [](const testing::TestParamInfo<ChangedPathCase>& info) {
                           return std::string(info.param.name);
                         });

// A relative path means another file once the working folder changes: the
// second open reaches the file of the new folder. In a child, since the
// working folder belongs to the whole process.
TEST(PathIdentityCacheRelativeTest, RelativePathFollowsTheWorkingFolder) {
  TestDatabase db{TestDatabase::Small()};
  const std::string one = db.Path("one");
  const std::string two = db.Path("two");
  ASSERT_EQ(0, mkdir(one.c_str(), 0700));
  ASSERT_EQ(0, mkdir(two.c_str(), 0700));
  ASSERT_TRUE(xant_test::WriteFileText(one + "/file", "one"));
  ASSERT_TRUE(xant_test::WriteFileText(two + "/file", "two"));
  EXPECT_EQ(
      0, xant_test::RunInChild([&] {
        if (db.Start() != XantNoErr) return 1;
        NLMData* ref = nullptr;
        if (chdir(one.c_str()) != 0) return 2;
        if (XantPosixOpen("file", XantDataFork, XantRead, 0, 0, &ref, 1, false) != XantNoErr) {
          return 3;
        }
        if (XantCloseRef(ref) != XantNoErr) return 4;
        if (chdir(two.c_str()) != 0) return 5;
        if (XantPosixOpen("file", XantDataFork, XantRead, 0, 0, &ref, 1, false) != XantNoErr) {
          return 6;
        }
        struct stat expected, opened;
        if (stat((two + "/file").c_str(), &expected) != 0) return 7;
        if (fstat(XantGetDescriptor(ref), &opened) != 0) return 8;
        if (expected.st_ino != opened.st_ino) return 9;
        if (Snapshot(KeyOf(two + "/file")).sessions.size() != 1) return 10;
        if (Snapshot(KeyOf(one + "/file")).exists) return 11;
        return XantCloseRef(ref) == XantNoErr ? 0 : 12;
      }));
}

}  // namespace
