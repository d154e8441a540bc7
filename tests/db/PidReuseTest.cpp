// Liveness against pid reuse and pid namespaces, across real processes.
//
// A holder that died and whose pid was given to another process must still
// be seen as gone: the reuse is simulated by writing, into a mutex, a
// session, a lock or the process table, the pid of a live process that
// never started the library (kill(pid, 0) finds it; it holds no liveness
// byte), or the pid of the process that starts the library next, which must
// not take the dead one's holds and records for its own. A live holder must
// never be broken, also when the process that meets it cannot see it with
// kill(pid, 0) (another pid namespace), and one pid number cannot be used
// by two namespaces at once. The basic judgement itself is in
// LivenessTest.cpp.
//
// The test process never starts the library: it reads and patches the
// database file directly (a started process must not open and close it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "XantHost.h"
#include "XantNLM.h"
#include "db/DBTestKit.h"
#include "support/Child.h"
#include "support/NamedOpens.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::Child;
using xant_test::FileImage;
using xant_test::Gate;
using xant_test::Geometry;
using xant_test::SplitWords;
using xant_test::TestDatabase;

constexpr int kRW = XantRead | XantWrite;
constexpr int kAll = XantRead | XantWrite | XantDenyRead | XantDenyWrite;

// The process of the "nsopen ... hold" command that keeps the library
// started in its namespace, and the pipe whose closing lets it end.
pid_t gNamespaceProcess = -1;
int gNamespaceGo = -1;

std::string NamespaceEnd() {
  if (gNamespaceProcess < 0) return "none";
  close(gNamespaceGo);
  int status = 0;
  while (waitpid(gNamespaceProcess, &status, 0) < 0 && errno == EINTR) {
  }
  gNamespaceProcess = -1;
  return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

std::string NamespaceOpen(TestDatabase& db, const std::vector<std::string>& w) {
  pid_t holder = std::stoi(w.at(3));
  bool hold = w.size() > 4 && w[4] == "hold";
  int report[2], go[2];
  if (pipe(report) != 0 || pipe(go) != 0) return "skip";
  if (unshare(CLONE_NEWPID) != 0) return "skip";
  pid_t pid = fork();
  if (pid < 0) return "skip";
  if (pid == 0) {
    // The first process of the new namespace (pid 1 here): the holder's pid
    // names no process in it.
    close(report[0]);
    close(go[1]);
    std::string result;
    if (holder != 0 && (kill(holder, 0) == 0 || errno != ESRCH)) {
      result = "visible";
    } else {
      XantStatus status = db.Start();
      result = std::to_string(status);
      if (status == XantNoErr) {
        NLMData* ref = nullptr;
        result =
            std::to_string(XantPosixOpen(db.Path(w.at(1)).c_str(), XantDataFork, std::stoi(w.at(2)),
                                         O_RDWR | O_CREAT, 0644, &ref, 1, false));
      }
    }
    (void)!write(report[1], result.data(), result.size());
    close(report[1]);
    char byte;
    while (hold && read(go[0], &byte, 1) > 0) {
    }
    (void)XantClose();
    _exit(0);
  }
  close(report[1]);
  close(go[0]);
  char text[64] = {};
  ssize_t got;
  while ((got = read(report[0], text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  gNamespaceProcess = pid;
  gNamespaceGo = go[1];
  if (!hold) NamespaceEnd();
  return got > 0 ? std::string(text, static_cast<size_t>(got)) : "died";
}

// The actor of DBTestKit.h, with opens and locks of files in the
// database's folder added (NamedOpens.h):
//   open NAME PERMS | lock|unlock NAME TYPE START LEN | close NAME
//                       [the status]
//   nsopen NAME PERMS HOLDER [hold]
//                       in a new pid namespace, start the library and open
//                       the file [the start-up's status when it failed, else
//                       the open's; "skip" when no namespace can be made;
//                       "visible" when kill(HOLDER, 0) there still finds the
//                       process (HOLDER 0: not asked)]; with "hold", the
//                       library stays started there until "nsend"
//   nsend               ends the held namespace process [its exit code]
Child::Handler User(TestDatabase& db, Gate* gate = nullptr) {
  auto opens = std::make_shared<xant_test::NamedOpens>(db);
  Child::Handler actor = xant_test::Actor(db, gate);
  return [&db, opens, actor](const std::string& command) -> std::string {
    std::vector<std::string> w = SplitWords(command);
    const std::string& verb = w.at(0);
    std::string reply;
    if (opens->Serve(w, &reply)) return reply;
    if (verb == "nsopen") return NamespaceOpen(db, w);
    if (verb == "nsend") return NamespaceEnd();
    return actor(command);
  };
}

struct UserChild : xant_test::ActorChild {
  UserChild(TestDatabase& db, const std::string& name, Gate* gate = nullptr)
      : ActorChild(User(db, gate), name) {}
};

// A live process that never starts the library: the new owner of a pid.
struct Bystander {
  Bystander() : child([](const std::string&) { return std::to_string(getpid()); }, "bystander") {
    pid = std::stoi("0" + child.Call("pid"));
  }
  Child child;
  int32_t pid = 0;
};

void PatchWords(const std::string& path, uint32_t offset, const std::vector<uint32_t>& words) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ssize_t size = static_cast<ssize_t>(words.size() * sizeof(uint32_t));
  EXPECT_EQ(size, pwrite(fd, words.data(), words.size() * sizeof(uint32_t), offset));
  close(fd);
}

FileImage Image(const TestDatabase& db) {
  return FileImage(db.ReadFileBytes(), Geometry::Of(db.Config()));
}

// The offsets of the file record of a file's data fork, and of its
// sessions and locks, found by walking the file as it is now.
struct Records {
  uint32_t file = 0;
  std::vector<uint32_t> sessions;
  std::vector<uint32_t> locks;
};

Records RecordsOf(const TestDatabase& db, const std::string& name) {
  Records found;
  HostFileRef ref;
  uint32_t node = 0;
  if (HostMakeFileRefFromPath(db.Path(name).c_str(), &ref) != 0 ||
      HostGetNodeInfo(&ref, &node) != 0) {
    ADD_FAILURE() << "no node number for " << name;
    return found;
  }
  FileImage image = Image(db);
  const Geometry& g = image.Layout();
  uint32_t offset = image.HashSlot(node & (g.hashSlots - 1));
  for (int steps = 0; offset != 0 && steps < 1000; ++steps) {
    if (image.At<uint32_t>(offset) == node && image.At<uint32_t>(offset + 4) == XantDataFork) {
      found.file = offset;
      break;
    }
    offset = image.At<uint32_t>(offset + 32);
  }
  if (found.file == 0) {
    ADD_FAILURE() << "no file record for " << name;
    return found;
  }
  for (uint32_t s = image.At<uint32_t>(found.file + 8); s != 0; s = image.At<uint32_t>(s + 20)) {
    found.sessions.push_back(s);
    if (found.sessions.size() > 1000) break;
  }
  for (uint32_t l = image.At<uint32_t>(found.file + 12); l != 0; l = image.At<uint32_t>(l + 44)) {
    found.locks.push_back(l);
    if (found.locks.size() > 1000) break;
  }
  return found;
}

std::string S(int value) { return std::to_string(value); }

// The mutexes of the file, held by a process that died and whose pid now
// belongs to another process (or in the Taking state, ownerPID still 0):
//  - a bystander that never starts the library: the next process that
//    needs the mutex breaks it;
//  - or the next process to start the library itself: it must not take
//    the dead holder's hold for one of its own (it would count it as a
//    level of its own, never release it, and every other process would
//    wait for it until it ends).
struct ReusedHolderCase {
  const char* name;
  const char* mutex;  // "db", "table" or "record" (of the file "a")
  bool taking;        // only spinLock names the pid
};

void PrintTo(const ReusedHolderCase& c, std::ostream* os) { *os << c.name; }

class ReusedHolderTest : public ::testing::TestWithParam<ReusedHolderCase> {
 protected:
  uint32_t Offset(const TestDatabase& db) const {
    std::string mutex = GetParam().mutex;
    if (mutex == "db") return xant_test::kDBMutexOffset;
    if (mutex == "table") return xant_test::kTableMutexOffset;
    return RecordsOf(db, "a").file + 16;
  }
  void PlantHold(const TestDatabase& db, uint32_t offset, int32_t pid) const {
    uint32_t word = static_cast<uint32_t>(pid);
    bool taking = GetParam().taking;
    PatchWords(db.DBPath(), offset, {word, taking ? 0u : word, 0u, taking ? 0u : 1u});
  }

  // The heir, started with the planted hold naming its pid, opens and locks
  // "a" and goes idle holding nothing: the others then get every mutex.
  void ExpectHeirTakesNothingOfIt(TestDatabase& db, uint32_t offset, UserChild& keeper,
                                  UserChild& heir) const {
    EXPECT_EQ("0", heir.Call("open a " + S(XantRead)));
    EXPECT_EQ("0", heir.Call("lock a 1 0 10"));
    DBMutex words = Image(db).Mutex(offset);
    ASSERT_NE(heir.pid, words.ownerPID) << xant_test::Words(words);
    UserChild other(db, "other");
    EXPECT_EQ("0", other.Call("start"));
    EXPECT_EQ("0", other.Call("open a " + S(XantRead)));
    EXPECT_EQ("0", other.Call("lock a 1 0 10"));
    EXPECT_EQ("0", keeper.Call("open a " + S(XantRead)));
    EXPECT_EQ("0", other.Call("stop"));
    EXPECT_EQ("0", heir.Call("stop"));
    EXPECT_EQ("0", keeper.Call("stop"));
  }
};

TEST_P(ReusedHolderTest, PidOfABystanderBrokenByTheNextProcess) {
  TestDatabase db(TestDatabase::Small());
  UserChild keeper(db, "keeper");
  ASSERT_EQ("0", keeper.Call("start"));
  ASSERT_EQ("0", keeper.Call("open a " + S(XantRead)));
  Bystander bystander;
  uint32_t offset = Offset(db);
  PlantHold(db, offset, bystander.pid);
  ASSERT_EQ(0, kill(bystander.pid, 0)) << "the bystander must be alive";

  // start takes the table's mutex; open the database's and the record's.
  UserChild next(db, "next");
  EXPECT_EQ("0", next.Call("start"));
  EXPECT_EQ("0", next.Call("open a " + S(XantRead)));
  EXPECT_EQ("0", next.Call("lock a 2 0 10"));
  EXPECT_EQ("0", next.Call("stop"));
  DBMutex words = Image(db).Mutex(offset);
  EXPECT_NE(bystander.pid, words.ownerPID);
  EXPECT_NE(static_cast<uint32_t>(bystander.pid), SpinHolder(words.spinLock));
  EXPECT_EQ("0", keeper.Call("stop"));
}

TEST_P(ReusedHolderTest, PidOfTheNextUserNotTakenForItsOwnHold) {
  TestDatabase db(TestDatabase::Small());
  UserChild keeper(db, "keeper"), heir(db, "heir");
  ASSERT_EQ("0", keeper.Call("start"));
  ASSERT_EQ("0", keeper.Call("open a " + S(XantRead)));
  uint32_t offset = Offset(db);
  PlantHold(db, offset, heir.pid);

  ASSERT_EQ("0", heir.Call("start"));
  ASSERT_NO_FATAL_FAILURE(ExpectHeirTakesNothingOfIt(db, offset, keeper, heir));
}

// The same after the heir has opened and closed a file many times: every
// last close frees the file record while its mutex is held, and a hold that
// outlived its block would make the heir take any mutex naming its pid for
// its own again. (The table's mutex is taken only at a start-up, which the
// heir has made before the hold is planted: it has no row here.)
class ReusedHolderAfterFreesTest : public ReusedHolderTest {};

std::string CaseName(const testing::TestParamInfo<ReusedHolderCase>& info) {
  return info.param.name;
}

TEST_P(ReusedHolderAfterFreesTest, PidOfTheNextUserNotTakenAfterManyRecordsFreed) {
  TestDatabase db(TestDatabase::Small());
  UserChild keeper(db, "keeper"), heir(db, "heir");
  ASSERT_EQ("0", keeper.Call("start"));
  ASSERT_EQ("0", keeper.Call("open a " + S(XantRead)));
  ASSERT_EQ("0", heir.Call("start"));
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ("0", heir.Call("open c " + S(XantRead)));
    ASSERT_EQ("0", heir.Call("close c"));
  }
  uint32_t offset = Offset(db);
  PlantHold(db, offset, heir.pid);

  ASSERT_NO_FATAL_FAILURE(ExpectHeirTakesNothingOfIt(db, offset, keeper, heir));
}

INSTANTIATE_TEST_SUITE_P(Mutexes, ReusedHolderAfterFreesTest,
                         testing::Values(ReusedHolderCase{"DatabaseMutex", "db", false},
                                         ReusedHolderCase{"DatabaseMutexTaking", "db", true},
                                         ReusedHolderCase{"RecordMutex", "record", false},
                                         ReusedHolderCase{"RecordMutexTaking", "record", true}),
                         CaseName);

INSTANTIATE_TEST_SUITE_P(Mutexes, ReusedHolderTest,
                         testing::Values(ReusedHolderCase{"DatabaseMutex", "db", false},
                                         ReusedHolderCase{"DatabaseMutexTaking", "db", true},
                                         ReusedHolderCase{"TableMutex", "table", false},
                                         ReusedHolderCase{"TableMutexTaking", "table", true},
                                         ReusedHolderCase{"RecordMutex", "record", false},
                                         ReusedHolderCase{"RecordMutexTaking", "record", true}),
                         CaseName);

// Has user start, open "b" with every permission and write-lock bytes 0 to
// 99, and finds its one session and one lock in the file. The caller kills
// the user to leave them behind.
void LeaveSessionAndLock(TestDatabase& db, UserChild& user, Records* records) {
  ASSERT_EQ("0", user.Call("start"));
  ASSERT_EQ("0", user.Call("open b " + S(kAll)));
  ASSERT_EQ("0", user.Call("lock b 2 0 100"));
  *records = RecordsOf(db, "b");
  ASSERT_EQ(1u, records->sessions.size());
  ASSERT_EQ(1u, records->locks.size());
}

// Writes pid as the owner of the session and the lock of records.
void HandTo(const TestDatabase& db, const Records& records, uint32_t pid) {
  PatchWords(db.DBPath(), records.sessions[0] + 8, {pid});
  PatchWords(db.DBPath(), records.locks[0], {pid});
}

// A dead process's session (denying read and write) and write lock, and
// its process-table entry, with its pid now a bystander's: they deny and
// lock nothing, and the next walk frees them.
TEST(PidReuseTest, SessionAndLockOfAReusedPidAreFreed) {
  TestDatabase db(TestDatabase::Small());
  UserChild keeper(db, "keeper"), dead(db, "dead");
  ASSERT_EQ("0", keeper.Call("start"));
  Records records;
  ASSERT_NO_FATAL_FAILURE(LeaveSessionAndLock(db, dead, &records));
  int32_t deadPid = dead.pid;
  dead.child.Kill();
  Bystander bystander;
  uint32_t pid = static_cast<uint32_t>(bystander.pid);
  ASSERT_NO_FATAL_FAILURE(HandTo(db, records, pid));
  FileImage before = Image(db);
  const Geometry& g = before.Layout();
  for (uint32_t i = 0; i < g.procSlots; ++i) {
    if (before.Entry(i).pid == deadPid) PatchWords(db.DBPath(), g.EntryOffset(i), {pid});
  }

  UserChild next(db, "next");
  ASSERT_EQ("0", next.Call("start"));
  EXPECT_EQ("0", next.Call("open b " + S(kAll)));
  EXPECT_EQ("0", next.Call("lock b 2 0 100"));
  Records after = RecordsOf(db, "b");
  ASSERT_EQ(1u, after.sessions.size());
  ASSERT_EQ(1u, after.locks.size());
  FileImage image = Image(db);
  EXPECT_EQ(next.pid, image.At<int32_t>(after.sessions[0] + 8));
  EXPECT_EQ(next.pid, image.At<int32_t>(after.locks[0]));
  // The registration swept the entry with the bystander's pid.
  for (int32_t listed : image.ListedPIDs()) EXPECT_NE(bystander.pid, listed);
  EXPECT_EQ("0", next.Call("stop"));
  EXPECT_EQ("0", keeper.Call("stop"));
}

// The same remains, with the dead process's pid now given to a process
// that then starts the library: they are not that process's own, so they
// deny and lock nothing, for the others as for it.
TEST(PidReuseTest, SessionAndLockNamingTheNextUsersPidAreNotItsOwn) {
  TestDatabase db(TestDatabase::Small());
  UserChild keeper(db, "keeper"), dead(db, "dead"), heir(db, "heir");
  ASSERT_EQ("0", keeper.Call("start"));
  Records records;
  ASSERT_NO_FATAL_FAILURE(LeaveSessionAndLock(db, dead, &records));
  dead.child.Kill();
  uint32_t pid = static_cast<uint32_t>(heir.pid);
  ASSERT_NO_FATAL_FAILURE(HandTo(db, records, pid));

  ASSERT_EQ("0", heir.Call("start"));
  UserChild other(db, "other");
  ASSERT_EQ("0", other.Call("start"));
  EXPECT_EQ("0", other.Call("open b " + S(kAll)));
  EXPECT_EQ("0", other.Call("lock b 2 0 100"));
  EXPECT_EQ("0", other.Call("close b"));
  // The heir's own open with the same session value, and its close, leave
  // nothing behind.
  EXPECT_EQ("0", heir.Call("open b " + S(kAll)));
  EXPECT_EQ("0", heir.Call("lock b 2 0 100"));
  EXPECT_EQ("0", heir.Call("close b"));
  EXPECT_EQ("0", other.Call("open b " + S(kAll)));
  EXPECT_EQ("0", other.Call("lock b 2 0 100"));
  EXPECT_EQ("0", other.Call("stop"));
  EXPECT_EQ("0", heir.Call("stop"));
  EXPECT_EQ("0", keeper.Call("stop"));
}

// A file whose listed processes are all alive but none uses the library
// (their pids went to bystanders) is stale: the next opener rebuilds it.
TEST(PidReuseTest, FileListingOnlyBystandersIsRebuilt) {
  TestDatabase db(TestDatabase::Small());
  Geometry g = Geometry::Of(db.Config());
  Bystander first, second;
  {
    UserChild a(db, "a"), b(db, "b");
    ASSERT_EQ("0", a.Call("start"));
    ASSERT_EQ("0", b.Call("start"));
    ASSERT_EQ("0", a.Call("open a " + S(kAll)));
    ASSERT_EQ("0", b.Call("open b " + S(kRW)));
    ASSERT_EQ("0", b.Call("lock b 2 0 10"));
    FileImage image = Image(db);
    for (uint32_t i = 0; i < g.procSlots; ++i) {
      int32_t listed = image.Entry(i).pid;
      if (listed == a.pid) PatchWords(db.DBPath(), g.EntryOffset(i), {uint32_t(first.pid)});
      if (listed == b.pid) PatchWords(db.DBPath(), g.EntryOffset(i), {uint32_t(second.pid)});
    }
    a.child.Kill();
    b.child.Kill();
  }
  ASSERT_EQ(0, kill(first.pid, 0));
  ASSERT_EQ(0, kill(second.pid, 0));

  UserChild opener(db, "opener");
  ASSERT_EQ("0", opener.Call("start"));
  xant_test::ExpectFreshLayout(Image(db), opener.pid);
  EXPECT_EQ("0", opener.Call("open a " + S(kAll)));
  EXPECT_EQ("0", opener.Call("stop"));
}

// A live holder of the database mutex is waited for, never broken: by a
// process of the same pid namespace, and by one in a namespace of its own
// that cannot see the holder's pid at all.
class LiveHolderTest : public ::testing::TestWithParam<bool> {};

TEST_P(LiveHolderTest, WaitedForNeverBroken) {
  bool otherNamespace = GetParam();
  if (otherNamespace && geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  TestDatabase db(TestDatabase::Small());
  UserChild holder(db, "holder"), waiter(db, "waiter");
  ASSERT_EQ("0", holder.Call("start"));
  ASSERT_EQ("0", holder.Call("open a " + S(XantRead)));
  if (!otherNamespace) {
    ASSERT_EQ("0", waiter.Call("start"));
  }
  ASSERT_EQ("ok", holder.Call("grab db"));
  std::string held = xant_test::HeldWords(holder.pid, 1);

  if (otherNamespace) {
    ASSERT_TRUE(waiter.child.Send("nsopen a " + S(XantRead) + " " + S(holder.pid)));
  } else {
    ASSERT_TRUE(waiter.child.Send("open a " + S(XantRead)));
  }
  // Not a synchronisation: a waiter that has not yet reached the mutex
  // passes this check too, and the mutex's words show whether it broke it.
  std::optional<std::string> early = waiter.child.PollReply(300);
  if (early.has_value() && *early == "skip") GTEST_SKIP() << "no pid namespace can be made here";
  EXPECT_FALSE(early.has_value()) << "answered while the holder held the mutex: "
                                  << early.value_or("");
  EXPECT_EQ(held, xant_test::Words(Image(db).Mutex(xant_test::kDBMutexOffset)));

  ASSERT_EQ("1", holder.Call("release db"));
  if (!early.has_value()) {
    EXPECT_EQ("0", waiter.child.WaitReply());
  }
  EXPECT_EQ("0", holder.Call("stop"));
}

INSTANTIATE_TEST_SUITE_P(Namespaces, LiveHolderTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "OtherPidNamespace" : "SamePidNamespace";
                         });

// Two processes with the same pid number, each the first of a namespace of
// its own: the second cannot take the liveness byte of that pid while the
// first holds it, so it cannot start, rather than mix its records with the
// first one's (which it would take for its own).
TEST(PidNamespaceTest, SamePidInTwoNamespacesCannotShareTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  TestDatabase db(TestDatabase::Small());
  UserChild first(db, "first"), second(db, "second");
  std::string opened = first.Call("nsopen a " + S(kAll) + " 0 hold");
  if (opened == "skip") GTEST_SKIP() << "no pid namespace can be made here";
  ASSERT_EQ("0", opened);
  EXPECT_EQ(S(XantDBOpenErr), second.Call("nsopen a " + S(XantRead) + " 0"));
  EXPECT_EQ("0", first.Call("nsend"));
  // Once the first has shut down, the pid is free for another namespace
  // (a new process: one namespace's first process cannot be made twice).
  UserChild third(db, "third");
  EXPECT_EQ("0", third.Call("nsopen a " + S(kAll) + " 0"));
}

// A holder in a pid namespace below the judge's: the judge sees its lock
// under the holder's outer pid, not the pid stored in the file (1, its pid
// in its own namespace), and finds it alive by the holder's NSpid; its deny
// modes hold until it ends.
TEST(PidNamespaceTest, HolderInANamespaceBelowIsAliveToTheParent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  TestDatabase db(TestDatabase::Small());
  UserChild holder(db, "holder"), judge(db, "judge");
  ASSERT_EQ("0", judge.Call("start"));
  std::string opened = holder.Call("nsopen a " + S(kAll) + " 0 hold");
  if (opened == "skip") GTEST_SKIP() << "no pid namespace can be made here";
  ASSERT_EQ("0", opened);
  EXPECT_EQ("alive", judge.Call("probe 1"));
  EXPECT_EQ(S(XantOpenDenied), judge.Call("open a " + S(XantRead)));
  EXPECT_EQ("0", holder.Call("nsend"));
  EXPECT_EQ("gone", judge.Call("probe 1"));
  EXPECT_EQ("0", judge.Call("open a " + S(kAll)));
}

}  // namespace
