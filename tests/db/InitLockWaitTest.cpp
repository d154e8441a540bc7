// The wait for the init lock (a write record lock on bytes 0 to 3 of the
// database file): a start-up waits at most DB_InitLockWaitMilliseconds
// (10 s by default), asleep for most of it, and then fails with
// XantDBOpenErr naming the holder; the repair of a dead holder's mutex gives
// up after the same bound and is tried again later. Holders: a user who may
// only read the file (another user, its read lock), and a start-up that
// does not go on (a process of the library's user with the write lock).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "db/DBTestKit.h"
#include "support/Child.h"
#include "support/ReaderChild.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::ActorChild;
using xant_test::Child;
using xant_test::ReaderChild;
using xant_test::TestDatabase;

std::string S(long long value) { return std::to_string(value); }

xant_test::DBConfig WithWait(const char* milliseconds) {
  xant_test::DBConfig config = TestDatabase::Small();
  if (milliseconds != nullptr) {
    config.extraXml = std::string("<key>DB_InitLockWaitMilliseconds</key><integer>") +
                      milliseconds + "</integer>";
  }
  return config;
}

// This process's processor time (user and system) in milliseconds.
long long CPUMilliseconds() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// A newcomer: the actor, and
//   timedstart   XantInit ["status elapsedMs cpuMs|XantLastError()"]
Child::Handler Newcomer(TestDatabase& db) {
  Child::Handler actor = xant_test::Actor(db);
  return [&db, actor](const std::string& command) -> std::string {
    if (command != "timedstart") return actor(command);
    auto begin = std::chrono::steady_clock::now();
    long long cpuBefore = CPUMilliseconds();
    XantStatus status = db.Start();
    long long cpu = CPUMilliseconds() - cpuBefore;
    long long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - begin)
                            .count();
    return S(status) + " " + S(elapsed) + " " + S(cpu) + "|" + XantLastError();
  };
}

struct TimedStart {
  std::string status;
  long long elapsed = -1;
  long long cpu = -1;
  std::string reason;
};

TimedStart Parse(const std::string& reply) {
  TimedStart result;
  size_t bar = reply.find('|');
  std::vector<std::string> words = xant_test::SplitWords(reply.substr(0, bar));
  if (words.size() != 3 || bar == std::string::npos) {
    ADD_FAILURE() << "reply: " << reply;
    return result;
  }
  result.status = words[0];
  result.elapsed = std::stoll(words[1]);
  result.cpu = std::stoll(words[2]);
  result.reason = reply.substr(bar + 1);
  return result;
}

// A process of the library's own user that holds the init lock, as a
// start-up stopped halfway would:
//   wrlock / unlock    the write lock on bytes 0 to 3 [0 or errno]
Child::Handler InitLockWriter(const std::string& path) {
  return [path](const std::string& command) -> std::string {
    static int fd = -1;
    if (fd < 0) fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (command == "pid") return S(getpid());
    struct flock request = {};
    request.l_type = command == "wrlock" ? F_WRLCK : F_UNLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 4;
    return S(fcntl(fd, F_SETLK, &request) == 0 ? 0 : errno);
  };
}

// Who keeps the init lock, and how it lets go.
class Holder {
 public:
  virtual ~Holder() = default;
  virtual std::string Take() = 0;  // "0" once held
  virtual std::string LetGo() = 0;
  virtual pid_t Pid() const = 0;
};

class ReaderHolder : public Holder {
 public:
  ReaderHolder(const TestDatabase& db, std::string range) : fRange(std::move(range)) {
    fReady = ReaderChild::LetOthersRead(db) ? "" : "cannot let others read the file";
    if (fReady.empty()) {
      fReader = std::make_unique<ReaderChild>(db.DBPath());
      fReady = fReader->Ready();
    }
  }
  std::string Take() override {
    if (fReady != "ready") return fReady;
    return fReader->Call("rdlock " + fRange);
  }
  std::string LetGo() override { return fReader->Call("unlock " + fRange); }
  pid_t Pid() const override { return fReader->pid; }

 private:
  std::string fRange;
  std::string fReady;
  std::unique_ptr<ReaderChild> fReader;
};

class WriterHolder : public Holder {
 public:
  explicit WriterHolder(const TestDatabase& db)
      : fChild(InitLockWriter(db.DBPath()), "init lock holder"),
        fPid(std::stoi("0" + fChild.Call("pid"))) {}
  std::string Take() override { return fChild.Call("wrlock"); }
  std::string LetGo() override { return fChild.Call("unlock"); }
  pid_t Pid() const override { return fPid; }

 private:
  Child fChild;
  pid_t fPid;
};

struct HolderCase {
  const char* name;
  bool reader;        // else a writer of the library's user
  const char* range;  // the reader's "START LEN"
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<Holder> MakeHolder(const HolderCase& c, const TestDatabase& db) {
  if (c.reader) return std::make_unique<ReaderHolder>(db, c.range);
  return std::make_unique<WriterHolder>(db);
}

std::string Reason(const HolderCase& c, pid_t holder, const std::string& path, const char* ms) {
  if (c.reader) {
    return "pid " + S(holder) + " held a read lock on the init lock (bytes 0 to 3) of " + path +
           " for the whole " + ms +
           " ms that a start-up waits for it (DB_InitLockWaitMilliseconds): a user who may read "
           "the database file stalls its users";
  }
  return "pid " + S(holder) + " held the init lock (bytes 0 to 3) of " + path + " for the whole " +
         ms +
         " ms that a start-up waits for it (DB_InitLockWaitMilliseconds): a start-up or a repair "
         "that does not go on (stopped, or in a debugger)";
}

class InitLockHolderTest : public ::testing::TestWithParam<HolderCase> {
 protected:
  void SetUp() override {
    if (GetParam().reader && !ReaderChild::Possible()) GTEST_SKIP() << ReaderChild::kNeedsRoot;
  }
};

// A newcomer waits the bound, asleep, fails naming the holder, and starts
// once the holder has let go. A user of the file keeps working meanwhile
// (it needs no init lock).
TEST_P(InitLockHolderTest, StartUpFailsAfterTheBoundNamingTheHolder) {
  const HolderCase& c = GetParam();
  TestDatabase db(WithWait("300"));
  ActorChild user(db, "user");
  ActorChild newcomer(Newcomer(db), "newcomer");
  ASSERT_EQ("0", user.Call("start"));
  std::unique_ptr<Holder> holder = MakeHolder(c, db);
  ASSERT_EQ("0", holder->Take());

  TimedStart started = Parse(newcomer.Call("timedstart"));
  EXPECT_EQ(S(XantDBOpenErr), started.status);
  EXPECT_EQ(Reason(c, holder->Pid(), db.DBPath(), "300"), started.reason);
  EXPECT_GE(started.elapsed, 300);
  // The wait sleeps: a yield-only loop spends the whole time on a processor.
  EXPECT_LT(started.cpu * 5, started.elapsed)
      << "CPU " << started.cpu << " ms of " << started.elapsed << " ms";
  EXPECT_EQ("ok", user.Call("grab db"));
  EXPECT_EQ("1", user.Call("release db"));

  ASSERT_EQ("0", holder->LetGo());
  EXPECT_EQ(S(XantNoErr) + " ", newcomer.Call("timedstart").substr(0, 2));
}

INSTANTIATE_TEST_SUITE_P(
    Holders, InitLockHolderTest,
    ::testing::Values(HolderCase{"ReaderOnTheInitBytes", true, "0 4"},
                      // Every byte below the liveness bytes (those of live users are under
                      // their write locks, which no read lock can cover).
                      HolderCase{"ReaderOnTheWholeFile", true, "0 1099511627776"},
                      HolderCase{"ReaderOnOneInitByte", true, "2 1"},
                      HolderCase{"StoppedStartUp", false, ""}),
    [](const ::testing::TestParamInfo<HolderCase>& info) { return info.param.name; });

// Without the key, the bound is 10 s.
TEST(InitLockWaitTest, DefaultBoundIsTenSeconds) {
  TestDatabase db(WithWait(nullptr));
  ActorChild user(db, "user");
  ActorChild newcomer(Newcomer(db), "newcomer");
  ASSERT_EQ("0", user.Call("start"));
  WriterHolder holder(db);
  ASSERT_EQ("0", holder.Take());
  TimedStart started = Parse(newcomer.child.Call("timedstart", 30000));
  EXPECT_EQ(S(XantDBOpenErr), started.status);
  EXPECT_EQ(Reason(HolderCase{"", false, ""}, holder.Pid(), db.DBPath(), "10000"), started.reason);
  EXPECT_GE(started.elapsed, 10000);
  EXPECT_LT(started.cpu * 5, started.elapsed);
}

// A bound of 0: one attempt.
TEST(InitLockWaitTest, ZeroBoundTriesOnce) {
  TestDatabase db(WithWait("0"));
  ActorChild user(db, "user");
  ActorChild newcomer(Newcomer(db), "newcomer");
  ASSERT_EQ("0", user.Call("start"));
  WriterHolder holder(db);
  ASSERT_EQ("0", holder.Take());
  TimedStart started = Parse(newcomer.Call("timedstart"));
  EXPECT_EQ(S(XantDBOpenErr), started.status);
  EXPECT_EQ(Reason(HolderCase{"", false, ""}, holder.Pid(), db.DBPath(), "0"), started.reason);
  ASSERT_EQ("0", holder.LetGo());
  EXPECT_EQ(S(XantNoErr) + " ", newcomer.Call("timedstart").substr(0, 2));
}

// The repair of a dead holder's mutex needs the init lock too: behind a
// reader's read lock a TryGrab gives up after the bound (rather than wait
// for ever), and a Grab waits on, taking the mutex once the reader has let
// go.
TEST(InitLockWaitTest, RepairBehindAReaderGivesUpAndComesBack) {
  if (!ReaderChild::Possible()) GTEST_SKIP() << ReaderChild::kNeedsRoot;
  TestDatabase db(WithWait("300"));
  ActorChild dead(db, "dead holder"), waiter(db, "waiter"), grabber(db, "grabber");
  ASSERT_EQ("0", dead.Call("start"));
  ASSERT_EQ("0", waiter.Call("start"));
  ASSERT_EQ("0", grabber.Call("start"));
  ASSERT_EQ("ok", dead.Call("grab db"));
  dead.child.Kill();
  ReaderHolder reader(db, "0 4");
  ASSERT_EQ("0", reader.Take());

  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ("0", waiter.Call("trygrab db"));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
  ASSERT_TRUE(grabber.child.Send("grab db"));
  // Not a synchronisation: a grabber that has not reached the mutex yet
  // passes too; the words below show that nobody broke it.
  EXPECT_FALSE(grabber.child.PollReply(700).has_value());
  EXPECT_EQ(xant_test::HeldWords(dead.pid, 1), waiter.Call("words db"))
      << "the dead holder's mutex was cleared without the init lock";

  ASSERT_EQ("0", reader.LetGo());
  EXPECT_EQ("ok", grabber.child.WaitReply());
  EXPECT_EQ("1", grabber.Call("release db"));
  EXPECT_EQ("1", waiter.Call("trygrab db"));
}

}  // namespace
