// The dumps and the debugger stop: the exact text of NLMDebug(1), the
// refusal of the other modes, and what NLMDebugger does in each mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "db/DBTestKit.h"
#include "db/RecordType.h"
#include "support/Child.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::TestDatabase;

struct Captured {
  int code;         // the child's exit code (see Child.h)
  std::string out;  // what it wrote on standard output
};

// Runs body in a child whose standard output goes to a file, and returns
// what it wrote. body returns the child's exit code.
Captured CaptureStdout(const xant_test::TempDir& dir, const std::function<int()>& body) {
  std::string path = dir.Path("stdout.txt");
  int code = xant_test::RunInChild([&] {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return 100;
    close(fd);
    int result = body();
    std::fflush(stdout);
    return result;
  });
  std::vector<uint8_t> bytes = xant_test::ReadFileBytes(path);
  return Captured{code, std::string(bytes.begin(), bytes.end())};
}

uint32_t Get32(const std::vector<uint8_t>& image, uint32_t offset) {
  uint32_t value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

uint64_t Get64(const std::vector<uint8_t>& image, uint32_t offset) {
  uint64_t value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

std::string FreeLine(uint32_t pos, uint32_t length, uint32_t prev, uint32_t next) {
  return "Pos " + std::to_string(pos) + " Length " + std::to_string(length) + " prev " +
         std::to_string(prev) + " next " + std::to_string(next) + "\n";
}

class DebugDump : public ::testing::Test {
 protected:
  // The Small layout: 64 KiB, 64 hash slots, 8 processes.
  static constexpr uint32_t kDataStart = 40 + 20 + 12 * 8 + 4 * 64;
  static constexpr uint32_t kDataLength = 64 * 1024 - kDataStart - 4;

  // The text of NLMDebug(1) for one process listed in entry 0, whose
  // syncedAt is read from the file, and the given common free list.
  std::string Expected(const std::string& freeLines) {
    std::vector<uint8_t> image = fDatabase.ReadFileBytes();
    EXPECT_EQ(64u * 1024, image.size());
    if (image.size() < 72) return "";
    int32_t pid = static_cast<int32_t>(Get32(image, 60));
    uint64_t syncedAt = Get64(image, 64);
    EXPECT_NE(0, pid);
    EXPECT_NE(0u, syncedAt);
    return "PID Table\n" + std::to_string(pid) + " synced at " + std::to_string(syncedAt) +
           "\n\nFileRec Free List\nProcRec Free List\nBRLRec Free List\nCommon Free List\n" +
           freeLines;
  }

  TestDatabase fDatabase{TestDatabase::Small()};
};

TEST_F(DebugDump, ModeOneOnANewDatabasePrintsTableAndFreeList) {
  // The child does not shut the library down, so its entry stays for the
  // parent to read.
  Captured c = CaptureStdout(fDatabase.Dir(), [&] {
    if (fDatabase.Start() != XantNoErr) return 1;
    return NLMDebug(1) == XantNoErr ? 0 : 2;
  });
  ASSERT_EQ(0, c.code) << xant_test::DescribeExit(c.code);
  EXPECT_EQ(Expected(FreeLine(kDataStart, kDataLength, 0, 0)), c.out);
}

TEST_F(DebugDump, ModeOneShowsFreedBlocksInOrder) {
  std::string file = fDatabase.Path("data");
  Captured c = CaptureStdout(fDatabase.Dir(), [&] {
    if (fDatabase.Start() != XantNoErr) return 1;
    NLMData* ref = nullptr;
    if (XantPosixOpen(file.c_str(), XantDataFork, XantRead, O_RDWR | O_CREAT, 0644, &ref, 1,
                      false) != XantNoErr ||
        XantCloseRef(ref) != XantNoErr) {
      return 2;
    }
    return NLMDebug(1) == XantNoErr ? 0 : 3;
  });
  ASSERT_EQ(0, c.code) << xant_test::DescribeExit(c.code);
  // The file record and its spare took the second and third blocks (the
  // first pair of blocks that begins 12 bytes into a line, 412 % 16 = 12),
  // the first and the fourth went to the list, and the session took the
  // fourth. All are back as separate 48-byte blocks before the tail, in the
  // order of their frees: record, spare, session, first.
  constexpr uint32_t d = kDataStart;
  static_assert(d % 16 == 12 && (d + 48) % 64 == 12);
  EXPECT_EQ(Expected(FreeLine(d + 48, 48, 0, d + 96) + FreeLine(d + 96, 48, d + 48, d + 144) +
                     FreeLine(d + 144, 48, d + 96, d) + FreeLine(d, 48, d + 144, d + 192) +
                     FreeLine(d + 192, kDataLength - 192, d, 0)),
            c.out);
}

// Only mode 1 exists. Every other mode is refused before the database is
// touched: while another process holds the database mutex, a call that
// walked the records would wait for it, and the child would not end in time.
TEST_F(DebugDump, OtherModesAreRefusedWithoutTouchingTheDatabase) {
  xant_test::ActorChild holder(fDatabase, "database mutex holder");
  ASSERT_EQ("0", holder.Call("start"));
  ASSERT_EQ(XantNoErr, fDatabase.Start());
  // Records in the index, so that there would be something to walk.
  std::string file = fDatabase.Path("data");
  NLMData* ref = nullptr;
  ASSERT_EQ(XantNoErr, XantPosixOpen(file.c_str(), XantDataFork, XantRead, O_RDWR | O_CREAT, 0644,
                                     &ref, 1, false));
  ASSERT_EQ(XantNoErr, XantByteRangeLock(ref, XantReadLock, 0, 10));
  ASSERT_EQ("ok", holder.Call("grab db"));
  for (int32_t mode : {0, 2, -1, 1000}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    Captured c = CaptureStdout(fDatabase.Dir(), [&] {
      if (fDatabase.Start() != XantNoErr) return 1;
      return NLMDebug(mode) == XantParamErr ? 0 : 2;
    });
    EXPECT_EQ(0, c.code) << xant_test::DescribeExit(c.code);
    EXPECT_EQ("", c.out);
  }
  EXPECT_EQ("1", holder.Call("release db"));
  EXPECT_EQ(XantNoErr, XantCloseRef(ref));
}

TEST_F(DebugDump, BeforeStartUpNothingIsPrinted) {
  Captured c = CaptureStdout(fDatabase.Dir(), [] {
    return NLMDebug(1) == XantNotInitializedErr && NLMDebug(0) == XantNotInitializedErr ? 0 : 1;
  });
  EXPECT_EQ(0, c.code);
  EXPECT_EQ("", c.out);
}

TEST(RecStr, NamesEveryType) {
  struct Row {
    uint32_t type;
    const char* text;
  } rows[] = {{CommonRec, "illegal rec type"},
              {FileRec, "FileRec"},
              {ProcRec, "ProcRec"},
              {BRLRec, "BRLRec"},
              {WaitRec, "WaitRec"},
              {5, "illegal rec type"},
              {0xFFFFFFFFu, "illegal rec type"}};
  for (const Row& row : rows) {
    EXPECT_STREQ(row.text, recStr(static_cast<RecordType>(row.type))) << "type " << row.type;
  }
}

class Debugger : public ::testing::Test {
 protected:
  void TearDown() override {
    gNLMDebugFlag = 0;
    gNLMDebugFile = nullptr;
  }
  xant_test::TempDir fDir;
};

TEST_F(Debugger, FlagZeroWithoutStreamHasNoEffect) {
  Captured c = CaptureStdout(fDir, [] {
    gNLMDebugFlag = 0;
    gNLMDebugFile = nullptr;
    NLMDebugger("nothing to see");
    return 7;  // it came back
  });
  EXPECT_EQ(7, c.code);
  EXPECT_EQ("", c.out);
}

TEST_F(Debugger, StreamReceivesBlankMessageNewline) {
  std::string path = fDir.Path("debug.txt");
  gNLMDebugFile = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, gNLMDebugFile);
  NLMDebugger("first");
  NLMDebugger("second message");
  // Flushed by the call itself: the file holds it before any close.
  std::vector<uint8_t> bytes = xant_test::ReadFileBytes(path);
  EXPECT_EQ(" first\n second message\n", std::string(bytes.begin(), bytes.end()));
  std::fclose(gNLMDebugFile);
}

TEST_F(Debugger, ModeOneStopsTheProcess) {
  std::string path = fDir.Path("debug.txt");
  int code = xant_test::RunInChild([&] {
    gNLMDebugFile = std::fopen(path.c_str(), "w");
    gNLMDebugFlag = 1;
    NLMDebugger("stopping here");
    return 0;  // must not be reached
  });
  EXPECT_GT(code, 128) << xant_test::DescribeExit(code);
  std::vector<uint8_t> bytes = xant_test::ReadFileBytes(path);
  EXPECT_EQ(" stopping here\n", std::string(bytes.begin(), bytes.end()))
      << "the message is written before the stop";
}

TEST_F(Debugger, ModeTwoParksTheThreadPrintingTheMessage) {
  int pipeEnds[2];
  ASSERT_EQ(0, pipe(pipeEnds));
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    gNLMDebugFlag = 2;
    NLMDebugger("parked");
    _exit(0);  // must not be reached
  }
  close(pipeEnds[1]);
  std::string out;
  pollfd entry = {pipeEnds[0], POLLIN, 0};
  while (out.find('\n') == std::string::npos && poll(&entry, 1, 10000) > 0) {
    char chunk[64];
    ssize_t got = read(pipeEnds[0], chunk, sizeof chunk);
    if (got <= 0) break;
    out.append(chunk, static_cast<size_t>(got));
  }
  EXPECT_EQ("parked\n", out);
  int status = 0;
  EXPECT_EQ(0, waitpid(pid, &status, WNOHANG)) << "the parked process came back";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  close(pipeEnds[0]);
}

}  // namespace
