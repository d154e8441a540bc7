// The C interface on the etcd back end: XantInit chooses it from the
// preferences, and the exported calls of processes on different members of
// one cluster meet in it (deny modes, locks, access checks, the waiting
// call), with a dead holder's locks freed by its lease and a paused one
// fenced. Every process that starts the library is a child (gRPC's threads
// do not survive a fork, so the test process never starts it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "XantNLM.h"
#include "etcd/EtcdFixture.h"
#include "etcd/StoreChild.h"
#include "session/NLMData.h"
#include "support/Child.h"
#include "support/EtcdCluster.h"
#include "support/PrefsFile.h"
#include "support/TempDir.h"

namespace {

using xant_test::Child;

std::string S(XantStatus status) { return std::to_string(status); }

// Short enough for the tests of expiry; etcd grants no less than 1.5
// election timeouts (750 ms in EtcdCluster).
constexpr int kLeaseSeconds = 2;
// Long enough for a lease to run out several times over on a loaded machine:
// reaching it is a failure, not a measurement.
constexpr int kLongWaitMs = 20000;

// Writes a preferences file for the etcd back end; extra is more XML in the
// dictionary. The database location is set, so that a start-up that made a
// file would make it where the test looks.
std::string WriteEtcdPrefs(const xant_test::TempDir& dir, const std::string& name,
                           const std::string& endpoints, const std::string& extra = "") {
  xant_test::DBConfig config;
  config.location = dir.Path(name + ".db");
  config.extraXml =
      "<key>DB_Backend</key><string>etcd</string>"
      "<key>DB_Endpoints</key><string>" +
      xant_test::XmlEscape(endpoints) +
      "</string>"
      "<key>DB_LeaseSeconds</key><integer>" +
      std::to_string(kLeaseSeconds) + "</integer>" + extra;
  std::string path = dir.Path(name + ".plist");
  EXPECT_TRUE(xant_test::WritePrefsFile(path, config));
  return path;
}

// The reference that the SIGUSR1 handler of sigcancel cancels the waits of.
NLMData* gSignalCancelRef = nullptr;

void CancelOnSignal(int) {
  (void)XantCancelWait(__atomic_load_n(&gSignalCancelRef, __ATOMIC_SEQ_CST));
}

// One file server process on the C interface, on command:
//   init <prefs>                   XantInit; replies "<status> <XantLastError>"
//   open <path> <perm> <session>   XantPosixOpen (O_RDWR with XantWrite, else
//                                  O_RDONLY); refs numbered from 0
//   lock|unlock <i> <type> <offset> <length>
//   canread|canwrite <i> <offset> <length>
//   wait <i> <type> <offset> <length> <timeoutMs>
//   close <i>, shutdown (XantClose)
//   waitbg <i> <type> <offset> <length> <timeoutMs>   the wait on a thread;
//                replies once the thread is inside the call
//   waitresult [<n>]  joins the background wait begun n-th (from 0; the last
//                one without n) and replies its status
//   sigcancel <i>  SIGUSR1, whose handler calls XantCancelWait on reference i,
//                sent to the thread of the last background wait
//   forked <i>   forks; the grandchild's calls on the inherited reference, its
//                own XantInit and open, as "<lock> <init> <open> <lock>"
//   lostfd <ms>  polls XantSessionLostFD for at most ms: "readable" or "quiet"
//                ("none" without a descriptor), and " cloexec" when it is
//   readlost     reads the descriptor's count (eventfd), "-1" when none
Child::Handler ApiHandler() {
  struct State {
    std::vector<NLMData*> refs;
    std::string prefs;
    // A deque, so that a result stays where its thread writes it.
    struct BackgroundWait {
      std::thread thread;
      XantStatus result = XantNoErr;
    };
    std::deque<BackgroundWait> waits;
  };
  auto state = std::make_shared<State>();
  return [state](const std::string& command) -> std::string {
    std::vector<std::string> w = xant_test::SplitWords(command);
    const std::string& verb = w.at(0);
    if (verb == "init") {
      state->prefs = w.at(1);
      gPrefsFile = state->prefs.c_str();
      XantStatus status = XantInit();
      return S(status) + " " + XantLastError();
    }
    if (verb == "open") {
      NLMData* ref = nullptr;
      const int permissions = std::stoi(w.at(2));
      const int flags = (permissions & XantWrite) != 0 ? O_RDWR : O_RDONLY;
      XantStatus status = XantPosixOpen(w.at(1).c_str(), XantDataFork, permissions, flags, 0644,
                                        &ref, static_cast<uint32_t>(std::stoul(w.at(3))), false);
      if (status == XantNoErr) state->refs.push_back(ref);
      return S(status);
    }
    if (verb == "shutdown") return S(XantClose());
    if (verb == "lostfd") {
      const int fd = XantSessionLostFD();
      if (fd < 0) return "none";
      pollfd p{fd, POLLIN, 0};
      int ready;
      do ready = poll(&p, 1, std::stoi(w.at(1)));
      while (ready < 0 && errno == EINTR);
      return std::string(ready == 1 && (p.revents & POLLIN) != 0 ? "readable" : "quiet") +
             ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? " cloexec" : "");
    }
    if (verb == "readlost") {
      uint64_t count = 0;
      const int fd = XantSessionLostFD();
      return fd >= 0 && read(fd, &count, sizeof count) == sizeof count ? std::to_string(count)
                                                                       : "-1";
    }
    if (verb == "waitresult") {
      if (state->waits.empty()) return "no wait";
      State::BackgroundWait& wait =
          w.size() > 1 ? state->waits.at(std::stoul(w.at(1))) : state->waits.back();
      if (wait.thread.joinable()) wait.thread.join();
      return S(wait.result);
    }
    NLMData* ref = state->refs.at(std::stoul(w.at(1)));
    auto type = [&](size_t at) { return static_cast<XantLockType>(std::stoi(w.at(at))); };
    auto number = [&](size_t at) { return std::stoull(w.at(at)); };
    if (verb == "lock") return S(XantByteRangeLock(ref, type(2), number(3), number(4)));
    if (verb == "unlock") return S(XantByteRangeUnlock(ref, type(2), number(3), number(4)));
    if (verb == "canread") return S(XantCanRead(ref, number(2), number(3)));
    if (verb == "canwrite") return S(XantCanWrite(ref, number(2), number(3)));
    if (verb == "wait") {
      return S(XantByteRangeLockWait(ref, type(2), number(3), number(4),
                                     static_cast<int32_t>(std::stoi(w.at(5)))));
    }
    if (verb == "close") return S(XantCloseRef(ref));
    if (verb == "waitbg") {
      const XantLockType lockType = type(2);
      const uint64_t offset = number(3), length = number(4);
      const int32_t timeout = static_cast<int32_t>(std::stoi(w.at(5)));
      const uint32_t before = __atomic_load_n(&ref->waitsInside, __ATOMIC_SEQ_CST);
      State::BackgroundWait& wait = state->waits.emplace_back();
      XantStatus* result = &wait.result;
      wait.thread = std::thread([ref, lockType, offset, length, timeout, result] {
        *result = XantByteRangeLockWait(ref, lockType, offset, length, timeout);
      });
      while (__atomic_load_n(&ref->waitsInside, __ATOMIC_SEQ_CST) == before) {
        std::this_thread::yield();
      }
      return "0";
    }
    if (verb == "sigcancel") {
      if (state->waits.empty()) return "no wait";
      __atomic_store_n(&gSignalCancelRef, ref, __ATOMIC_SEQ_CST);
      struct sigaction action {};
      action.sa_handler = CancelOnSignal;
      sigemptyset(&action.sa_mask);
      if (sigaction(SIGUSR1, &action, nullptr) != 0) return "sigaction failed";
      return pthread_kill(state->waits.back().thread.native_handle(), SIGUSR1) == 0
                 ? "0"
                 : "pthread_kill failed";
    }
    if (verb == "forked") {
      int pipeEnds[2];
      if (pipe(pipeEnds) != 0) return "pipe failed";
      pid_t pid = fork();
      if (pid < 0) return "fork failed";
      if (pid == 0) {
        std::string out = S(XantByteRangeLock(ref, XantWriteLock, 500, 10));
        XantStatus init = XantInit();
        out += " " + S(init);
        NLMData* own = nullptr;
        const std::string path = w.at(2);
        XantStatus open = init == XantNoErr
                              ? XantPosixOpen(path.c_str(), XantDataFork, XantRead | XantWrite,
                                              O_RDWR, 0644, &own, 9, false)
                              : XantNotInitializedErr;
        out += " " + S(open);
        out += " " + S(own != nullptr ? XantByteRangeLock(own, XantWriteLock, 0, 10)
                                      : XantNotInitializedErr);
        (void)!write(pipeEnds[1], out.data(), out.size());
        _exit(0);
      }
      close(pipeEnds[1]);
      char buffer[128];
      ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
      close(pipeEnds[0]);
      int code = 0;
      (void)waitpid(pid, &code, 0);
      return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "no answer";
    }
    return "unknown command: " + command;
  };
}

class EtcdApiTest : public xant_test::EtcdFixture {
 protected:
  // A started process on member `member`'s endpoint, with the file opened
  // (reference 0).
  std::unique_ptr<Child> Process(const std::string& name, int member, int permissions,
                                 int session = 1) {
    auto child = std::make_unique<Child>(ApiHandler(), name);
    EXPECT_EQ("0 ", child->Call("init " + WriteEtcdPrefs(dir_, name, cluster_->ClientURL(member))));
    EXPECT_EQ("0", child->Call(Open(permissions, session)));
    return child;
  }
};

std::string Range(int type, uint64_t offset, uint64_t length) {
  return std::to_string(type) + " " + std::to_string(offset) + " " + std::to_string(length);
}

// Two machines' processes, each on its own member of a three-member cluster.
TEST_F(EtcdApiTest, DenyModesAndLocksMeetAcrossMembers) {
  StartCluster(3);
  auto a = Process("a", 0, XantRead | XantWrite | XantDenyWrite);
  Child b(ApiHandler(), "b");
  ASSERT_EQ("0 ", b.Call("init " + WriteEtcdPrefs(dir_, "b", cluster_->ClientURL(1))));
  EXPECT_EQ(S(XantOpenDenied), b.Call(Open(XantRead | XantWrite)));
  ASSERT_EQ("0", b.Call(Open(XantRead)));

  ASSERT_EQ("0", a->Call("lock 0 " + Range(XantWriteLock, 0, 100)));
  EXPECT_EQ(S(XantLockConflict), b.Call("canread 0 50 1"));
  EXPECT_EQ(S(XantLockConflict), b.Call("lock 0 " + Range(XantReadLock, 99, 10)));
  EXPECT_EQ("0", b.Call("lock 0 " + Range(XantReadLock, 100, 10)));
  // The holder's own checks pass, and its unlock frees the range at once.
  EXPECT_EQ("0", a->Call("canwrite 0 0 100"));
  ASSERT_EQ("0", a->Call("unlock 0 " + Range(XantWriteLock, 0, 100)));
  EXPECT_EQ("0", b.Call("lock 0 " + Range(XantReadLock, 0, 10)));
  EXPECT_EQ(S(XantBRLRecNotFound), a->Call("unlock 0 " + Range(XantWriteLock, 0, 100)));

  // The close of the deny-write open lets a writer in; no database file was
  // made for either process.
  ASSERT_EQ("0", a->Call("close 0"));
  EXPECT_EQ("0", b.Call(Open(XantRead | XantWrite, 2)));
  EXPECT_FALSE(xant_test::FileExists(dir_.Path("a.db")));
  EXPECT_FALSE(xant_test::FileExists(dir_.Path("b.db")));
  EXPECT_EQ("0", b.Call("shutdown"));
  EXPECT_EQ(S(XantNotInitializedErr), b.Call("lock 0 " + Range(XantReadLock, 0, 10)));
}

TEST_F(EtcdApiTest, WaitingLockIsGrantedByTheHoldersUnlock) {
  StartCluster(1);
  auto a = Process("a", 0, XantRead | XantWrite);
  auto b = Process("b", 0, XantRead | XantWrite);
  ASSERT_EQ("0", a->Call("lock 0 " + Range(XantWriteLock, 0, 10)));
  EXPECT_EQ(S(XantLockConflict), b->Call("wait 0 " + Range(XantWriteLock, 5, 10) + " 300"));
  ASSERT_TRUE(b->Send("wait 0 " + Range(XantWriteLock, 5, 10) + " " + std::to_string(kLongWaitMs)));
  EXPECT_FALSE(b->PollReply(200).has_value()) << "granted while the range was held";
  ASSERT_EQ("0", a->Call("unlock 0 " + Range(XantWriteLock, 0, 10)));
  EXPECT_EQ("0", b->WaitReply(kLongWaitMs + 5000));
  EXPECT_EQ(S(XantLockConflict), a->Call("lock 0 " + Range(XantReadLock, 5, 1)));
}

// The close of a reference ends the wait through it (the store's session
// outlives every call inside it), and the range it waited for stays free.
TEST_F(EtcdApiTest, CloseEndsAWaitThroughTheReference) {
  StartCluster(1);
  auto a = Process("a", 0, XantRead | XantWrite);
  auto b = Process("b", 0, XantRead | XantWrite);
  ASSERT_EQ("0", a->Call("lock 0 " + Range(XantWriteLock, 0, 10)));
  ASSERT_EQ("0",
            b->Call("waitbg 0 " + Range(XantWriteLock, 0, 10) + " " + std::to_string(kLongWaitMs)));
  EXPECT_EQ("0", b->Call("close 0"));
  EXPECT_EQ(S(XantWaitCanceled), b->Call("waitresult"));
  ASSERT_EQ("0", a->Call("unlock 0 " + Range(XantWriteLock, 0, 10)));
  ASSERT_EQ("0", b->Call(Open(XantRead | XantWrite, 2)));
  EXPECT_EQ("0", b->Call("lock 1 " + Range(XantWriteLock, 0, 10)));
}

// A thread that waits through a reference holds up no other thread's call
// through it: a lock elsewhere, an access check and an unlock answer while
// the wait goes on (the reply limit is a hang guard), and the wait is then
// granted by the holder's unlock.
TEST_F(EtcdApiTest, OtherCallsThroughTheReferenceGoOnWhileAThreadWaits) {
  StartCluster(1);
  auto a = Process("a", 0, XantRead | XantWrite);
  auto b = Process("b", 0, XantRead | XantWrite);
  ASSERT_EQ("0", a->Call("lock 0 " + Range(XantWriteLock, 0, 10)));
  ASSERT_EQ("0",
            b->Call("waitbg 0 " + Range(XantWriteLock, 0, 10) + " " + std::to_string(kLongWaitMs)));
  EXPECT_EQ("0", b->Call("lock 0 " + Range(XantWriteLock, 100, 10)));
  EXPECT_EQ("0", b->Call("canwrite 0 100 10"));
  EXPECT_EQ(S(XantLockConflict), b->Call("canread 0 0 10"));
  EXPECT_EQ("0", b->Call("unlock 0 " + Range(XantWriteLock, 100, 10)));
  EXPECT_EQ("0", a->Call("lock 0 " + Range(XantWriteLock, 100, 10)));
  ASSERT_EQ("0", a->Call("unlock 0 " + Range(XantWriteLock, 0, 10)));
  EXPECT_EQ("0", b->Call("waitresult", kLongWaitMs + 5000));
  EXPECT_EQ(S(XantLockConflict), a->Call("lock 0 " + Range(XantReadLock, 5, 1)));
}

// XantCancelWait in a signal handler ends a wait on the store, and the
// close of a reference through which two threads wait ends both.
TEST_F(EtcdApiTest, SignalHandlerAndCloseEndWaitsOnTheStore) {
  StartCluster(1);
  auto a = Process("a", 0, XantRead | XantWrite);
  auto b = Process("b", 0, XantRead | XantWrite);
  // Reads the wait keys: a wait whose key is there has taken its start
  // from the cancel count, so the signal's cancel is meant for it.
  Child keys(xant_test::StoreHandler(), "keys");
  ASSERT_EQ("0", keys.Call("start " + cluster_->ClientURL(0) + " /xantnlm/ " +
                           std::to_string(kLeaseSeconds)));
  const std::string longWait = " " + std::to_string(kLongWaitMs);
  ASSERT_EQ("0", a->Call("lock 0 " + Range(XantWriteLock, 0, 10)));
  ASSERT_EQ("0", b->Call("waitbg 0 " + Range(XantWriteLock, 0, 10) + longWait));
  ASSERT_EQ("0", keys.Call("awaitkeys /xantnlm/w/ 1", kLongWaitMs + 5000));
  ASSERT_EQ("0", b->Call("sigcancel 0"));
  EXPECT_EQ(S(XantWaitCanceled), b->Call("waitresult 0"));

  ASSERT_EQ("0", b->Call("waitbg 0 " + Range(XantWriteLock, 0, 10) + longWait));
  ASSERT_EQ("0", b->Call("waitbg 0 " + Range(XantReadLock, 5, 10) + longWait));
  EXPECT_EQ("0", b->Call("close 0"));
  EXPECT_EQ(S(XantWaitCanceled), b->Call("waitresult 1"));
  EXPECT_EQ(S(XantWaitCanceled), b->Call("waitresult 2"));
  EXPECT_EQ("", keys.Call("keys /xantnlm/w/"));
}

// DB_Prefix keeps two sets of locks apart on one cluster.
TEST_F(EtcdApiTest, PrefixesKeepTheirLocksApart) {
  StartCluster(1);
  auto a = Process("a", 0, XantRead | XantWrite);
  Child b(ApiHandler(), "b");
  ASSERT_EQ("0 ", b.Call("init " + WriteEtcdPrefs(dir_, "b", cluster_->ClientURL(0),
                                                  "<key>DB_Prefix</key><string>/other/</string>")));
  ASSERT_EQ("0", b.Call(Open(XantRead | XantWrite | XantDenyWrite)));
  ASSERT_EQ("0", a->Call("lock 0 " + Range(XantWriteLock, 0, 10)));
  EXPECT_EQ("0", b.Call("lock 0 " + Range(XantWriteLock, 0, 10)));
}

// A holder killed with its locks: its lease runs out, and a waiter gets the
// range without anyone cleaning up after it.
TEST_F(EtcdApiTest, KilledHoldersLocksGoWithItsLease) {
  StartCluster(1);
  auto a = Process("a", 0, XantRead | XantWrite | XantDenyWrite);
  auto b = Process("b", 0, XantRead);
  ASSERT_EQ("0", a->Call("lock 0 " + Range(XantWriteLock, 0, 10)));
  EXPECT_EQ(128 + SIGKILL, a->Kill());
  EXPECT_EQ("0", b->Call("wait 0 " + Range(XantReadLock, 0, 10) + " " + std::to_string(kLongWaitMs),
                         kLongWaitMs + 5000));
  // Its deny-write went with it too.
  EXPECT_EQ("0", b->Call(Open(XantRead | XantWrite, 2)));
}

// A holder paused past its lease: the others get its ranges, and once it
// runs again its calls on the old reference say that its session was lost.
TEST_F(EtcdApiTest, PausedHolderIsFencedAfterItsLease) {
  StartCluster(1);
  auto a = Process("a", 0, XantRead | XantWrite);
  auto b = Process("b", 0, XantRead | XantWrite);
  ASSERT_EQ("0", a->Call("lock 0 " + Range(XantWriteLock, 0, 10)));
  ASSERT_GT(a->Pid(), 0);
  ASSERT_EQ(0, kill(a->Pid(), SIGSTOP));
  EXPECT_EQ("0",
            b->Call("wait 0 " + Range(XantWriteLock, 0, 10) + " " + std::to_string(kLongWaitMs),
                    kLongWaitMs + 5000));
  ASSERT_EQ(0, kill(a->Pid(), SIGCONT));
  EXPECT_EQ(S(XantSessionLostErr), a->Call("lock 0 " + Range(XantWriteLock, 100, 10)));
  EXPECT_EQ(S(XantSessionLostErr), a->Call("canwrite 0 0 10"));
  EXPECT_EQ(S(XantSessionLostErr), a->Call("unlock 0 " + Range(XantWriteLock, 0, 10)));
  // A new open takes a new lease, and meets b's lock like any other.
  EXPECT_EQ("0", a->Call(Open(XantRead | XantWrite, 2)));
  EXPECT_EQ(S(XantLockConflict), a->Call("lock 1 " + Range(XantReadLock, 0, 1)));
}

// A holder paused past its lease hears of the loss from XantSessionLostFD
// once it runs again, without a call of its own: the lease thread finds the
// lease run out and raises the descriptor, which a poll loop sees. Before
// the pause the descriptor is quiet; read, it is quiet again, and the loss
// of the next lease raises it anew.
TEST_F(EtcdApiTest, PausedHolderIsToldByTheLostSessionDescriptor) {
  StartCluster(1);
  auto a = Process("a", 0, XantRead | XantWrite);
  auto b = Process("b", 0, XantRead | XantWrite);
  ASSERT_EQ("0", a->Call("lock 0 " + Range(XantWriteLock, 0, 10)));
  EXPECT_EQ("quiet cloexec", a->Call("lostfd 0"));
  ASSERT_EQ(0, kill(a->Pid(), SIGSTOP));
  // Granted once the cluster let a's lease go.
  EXPECT_EQ("0",
            b->Call("wait 0 " + Range(XantWriteLock, 0, 10) + " " + std::to_string(kLongWaitMs),
                    kLongWaitMs + 5000));
  ASSERT_EQ(0, kill(a->Pid(), SIGCONT));
  EXPECT_EQ("readable cloexec",
            a->Call("lostfd " + std::to_string(kLongWaitMs), kLongWaitMs + 5000));
  EXPECT_EQ("1", a->Call("readlost"));
  EXPECT_EQ("quiet cloexec", a->Call("lostfd 0"));
  EXPECT_EQ(S(XantSessionLostErr), a->Call("canwrite 0 0 10"));
  EXPECT_EQ("quiet cloexec", a->Call("lostfd 0")) << "one loss is told once";

  // A new open takes a new lease; its loss is told again.
  ASSERT_EQ("0", a->Call(Open(XantRead | XantWrite, 2)));
  ASSERT_EQ("0", a->Call("lock 1 " + Range(XantWriteLock, 100, 10)));
  ASSERT_EQ(0, kill(a->Pid(), SIGSTOP));
  EXPECT_EQ("0",
            b->Call("wait 0 " + Range(XantWriteLock, 100, 10) + " " + std::to_string(kLongWaitMs),
                    kLongWaitMs + 5000));
  ASSERT_EQ(0, kill(a->Pid(), SIGCONT));
  EXPECT_EQ("readable cloexec",
            a->Call("lostfd " + std::to_string(kLongWaitMs), kLongWaitMs + 5000));
  EXPECT_EQ("1", a->Call("readlost"));
}

// A forked child finds no start-up on its inherited references, and cannot
// start the store again (gRPC does not survive fork): refused at once, never
// hung. The parent's lease and locks are untouched by the child's copy.
TEST_F(EtcdApiTest, ForkedChildLeavesTheParentsStoreAlone) {
  StartCluster(1);
  auto a = Process("a", 0, XantRead | XantWrite);
  ASSERT_EQ("0", a->Call("lock 0 " + Range(XantWriteLock, 0, 10)));
  EXPECT_EQ(S(XantNotInitializedErr) + " " + S(XantParamErr) + " " + S(XantNotInitializedErr) +
                " " + S(XantNotInitializedErr),
            a->Call("forked 0 " + file_, 20000));
  EXPECT_EQ("0", a->Call("canwrite 0 0 10"));
  EXPECT_EQ("0", a->Call("lock 0 " + Range(XantWriteLock, 20, 10)));
}

TEST_F(EtcdApiTest, UnreachableClusterIsRefusedWithTheReason) {
  xant_test::TempDir dir;
  // A port no member listens on: nothing answers.
  Child a(ApiHandler(), "a");
  std::string reply = a.Call("init " + WriteEtcdPrefs(dir, "a", "http://127.0.0.1:1"), 20000);
  EXPECT_EQ(0u, reply.rfind(S(XantDBOpenErr) + " ", 0)) << reply;
  EXPECT_NE(std::string::npos, reply.find("127.0.0.1:1")) << reply;
  ASSERT_TRUE(xant_test::WriteFileText(dir.Path("f"), "data"));
  EXPECT_EQ(S(XantNotInitializedErr), a.Call("open " + dir.Path("f") + " 1 1"));
  EXPECT_FALSE(xant_test::FileExists(dir.Path("a.db")));
}

#ifdef XANTCTL_PATH
// xantctl with args, its standard output and exit code.
struct ToolResult {
  int code = -1;
  std::string out;
};

// A program other than the built tool (a copy of it) is run with the
// library folder libraryFolder first in its search path, and its standard
// error joins the output.
ToolResult RunXantctl(const std::vector<std::string>& args, std::string program = XANTCTL_PATH,
                      const std::string& libraryFolder = "") {
  ToolResult result;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  // Built before the fork: the child only calls what is safe after one.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (libraryFolder.empty() || std::string(*entry).rfind("LD_LIBRARY_PATH=", 0) != 0) {
      environment.push_back(*entry);
    }
  }
  if (!libraryFolder.empty()) environment.push_back("LD_LIBRARY_PATH=" + libraryFolder);
  std::vector<char*> rawEnvironment;
  for (std::string& e : environment) rawEnvironment.push_back(e.data());
  rawEnvironment.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    if (!libraryFolder.empty()) dup2(out[1], 2);
    execve(program.c_str(), raw.data(), rawEnvironment.data());
    _exit(126);
  }
  close(out[1]);
  char buffer[4096];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
    result.out.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return result;
}

// xantctl status lists the sessions and locks of every process on the
// cluster, each with its machine.
TEST_F(EtcdApiTest, XantctlListsEveryProcessWithItsMachine) {
  StartCluster(1);
  auto a = Process("a", 0, XantRead | XantWrite, 7);
  auto b = Process("b", 0, XantRead, 8);
  ASSERT_EQ("0", a->Call("lock 0 " + Range(XantWriteLock, 0, 10)));
  ASSERT_EQ("0", b->Call("lock 0 " + Range(XantReadLock, 100, 10)));
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(0, gethostname(host, sizeof host - 1));

  const std::string prefs = WriteEtcdPrefs(dir_, "tool", cluster_->ClientURL(0));
  ToolResult json = RunXantctl({"status", "--prefs", prefs, "--json"});
  ASSERT_EQ(0, json.code) << json.out;
  nlohmann::json rows = nlohmann::json::parse(json.out, nullptr, false)["locks"];
  ASSERT_TRUE(rows.is_array()) << json.out;
  std::vector<std::string> seen;
  for (const nlohmann::json& row : rows) {
    EXPECT_EQ(host, row.value("host", std::string())) << row.dump();
    std::string start = row["start"].is_null() ? "-" : std::to_string(row["start"].get<uint64_t>());
    seen.push_back(std::to_string(row["pid"].get<int>()) + " " + row.value("type", "") + " " +
                   start);
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected = {
      std::to_string(a->Pid()) + " DENY-NONE -", std::to_string(a->Pid()) + " WRITE 0",
      std::to_string(b->Pid()) + " DENY-NONE -", std::to_string(b->Pid()) + " READ 100"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, seen) << json.out;

  ToolResult table = RunXantctl({"status", "--prefs", prefs});
  EXPECT_EQ(0, table.code);
  EXPECT_NE(std::string::npos, table.out.find("HOST")) << table.out;
}

// xantctl check reads every key of the store in one revision: a store of
// live processes is sound (exit 0) with its counts; keys planted with
// etcdctl (one on no lease, one of no session, lock or wait) make it not
// sound (exit 1), each named; a cluster that does not answer is 69.
TEST_F(EtcdApiTest, XantctlCheckJudgesTheKeysOfOneRevision) {
  StartCluster(1);
  auto a = Process("a", 0, XantRead | XantWrite, 7);
  auto b = Process("b", 0, XantRead, 8);
  ASSERT_EQ("0", a->Call("lock 0 " + Range(XantWriteLock, 0, 10)));
  ASSERT_EQ("0", b->Call("lock 0 " + Range(XantReadLock, 100, 10)));
  const std::string prefs = WriteEtcdPrefs(dir_, "tool", cluster_->ClientURL(0));

  ToolResult sound = RunXantctl({"check", "--prefs", prefs, "--json"});
  ASSERT_EQ(0, sound.code) << sound.out;
  nlohmann::json j = nlohmann::json::parse(sound.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << sound.out;
  EXPECT_EQ("etcd", j.value("backend", ""));
  EXPECT_TRUE(j.value("checked", false));
  EXPECT_TRUE(j.value("sound", false));
  EXPECT_GT(j.value("revision", int64_t{0}), 0);
  EXPECT_EQ(nlohmann::json({{"sessions", 2},
                            {"locks", 2},
                            {"waits", 0},
                            {"leases", 2},
                            {"files", 1},
                            {"machines", 1}}),
            j["counts"]);
  EXPECT_EQ(nlohmann::json::array(), j["findings"]);
  ToolResult text = RunXantctl({"check", "--prefs", prefs});
  EXPECT_EQ(0, text.code) << text.out;
  EXPECT_NE(std::string::npos, text.out.find("one revision of etcd")) << text.out;

  const std::string etcdctl = "/usr/bin/etcdctl";
  if (!xant_test::FileExists(etcdctl)) GTEST_SKIP() << "no etcdctl to plant keys with";
  const std::string endpoint = "--endpoints=" + cluster_->ClientURL(0);
  ASSERT_EQ(0, RunXantctl({endpoint, "put", "/xantnlm/f/left-over", "x"}, etcdctl).code);
  ASSERT_EQ(0, RunXantctl({endpoint, "put", "/xantnlm/w/1.1:0:0", "2.1"}, etcdctl).code);
  ToolResult damaged = RunXantctl({"check", "--prefs", prefs, "--json"});
  EXPECT_EQ(1, damaged.code) << damaged.out;
  j = nlohmann::json::parse(damaged.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << damaged.out;
  EXPECT_FALSE(j.value("sound", true));
  EXPECT_EQ(1, j["counts"].value("waits", 0));
  std::vector<std::string> findings = j.value("findings", std::vector<std::string>());
  std::sort(findings.begin(), findings.end());
  EXPECT_EQ((std::vector<std::string>{"key of no session, lock or wait: /xantnlm/f/left-over",
                                      "key on no lease: /xantnlm/w/1.1:0:0",
                                      "wait of an owner without a session: /xantnlm/w/1.1:0:0"}),
            findings)
      << damaged.out;
  text = RunXantctl({"check", "--prefs", prefs});
  EXPECT_EQ(1, text.code) << text.out;
  EXPECT_NE(std::string::npos, text.out.find("NOT sound")) << text.out;
  EXPECT_NE(std::string::npos, text.out.find("  key on no lease: /xantnlm/w/1.1:0:0")) << text.out;

  const std::string nowhere = WriteEtcdPrefs(dir_, "nowhere", "http://127.0.0.1:1");
  ToolResult unreachable = RunXantctl({"check", "--prefs", nowhere});
  EXPECT_EQ(69, unreachable.code) << unreachable.out;
}

// A running xantctl with its standard output and error in pipes.
class RunningTool {
 public:
  explicit RunningTool(std::vector<std::string> args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), XANTCTL_PATH);
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // A group of its own, as every test child (Child.cpp): the tool is
      // stopped, and a stopped member of an orphaned group would get SIGHUP.
      setpgid(0, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execv(raw[0], raw.data());
      _exit(126);
    }
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  ~RunningTool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  pid_t Pid() const { return pid_; }
  // Reads until standard output holds text; false after timeoutMs.
  bool WaitForOutput(const std::string& text, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.find(text) == std::string::npos) {
      if (!Pump(deadline)) return false;
    }
    return true;
  }
  // Reads both streams to their end and reaps: the exit code as a shell
  // gives it, -1 when it did not end within timeoutMs.
  int Finish(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while ((fds_[0] >= 0 || fds_[1] >= 0) && Pump(deadline)) {
    }
    if (fds_[0] >= 0 || fds_[1] >= 0) return -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string out, err;

 private:
  bool Pump(std::chrono::steady_clock::time_point deadline) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (poll(fds, 2, left) <= 0) return false;
    std::string* texts[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      ssize_t got = read(fds_[i], chunk, sizeof chunk);
      if (got > 0) {
        texts[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return true;
  }
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
};

// xantctl hold paused past its lease (SIGSTOP of xantctl alone: its command
// runs on): another machine's process is granted the same write lock
// meanwhile, and once xantctl runs again it says that the session was lost
// and when, sends the command the chosen signal, and exits 79 rather than
// the command's status. Rows: the default signal and one of --lost-signal.
struct PausedHoldRow {
  const char* name;
  std::vector<std::string> options;
  const char* signal;  // as the command's trap names it, and the message
};

class EtcdPausedHoldTest : public EtcdApiTest,
                           public ::testing::WithParamInterface<PausedHoldRow> {};

TEST_P(EtcdPausedHoldTest, SaysSoSignalsTheCommandAndExitsWithItsOwnCode) {
  const PausedHoldRow& row = GetParam();
  StartCluster(1);
  const std::string prefs = WriteEtcdPrefs(dir_, "tool", cluster_->ClientURL(0));
  // The command says when it runs and which signal it got, and ends with
  // a status of its own that xantctl must not pass on.
  const std::string script = std::string("trap 'kill $p; echo got-") + row.signal + "; exit 3' " +
                             row.signal + "; sleep 60 & p=$!; echo ready; wait $p; exit 0";
  std::vector<std::string> args = {"hold", "--prefs", prefs, "--lock", "w:0:10"};
  args.insert(args.end(), row.options.begin(), row.options.end());
  args.insert(args.end(), {file_, "-c", script});
  RunningTool hold(args);
  ASSERT_TRUE(hold.WaitForOutput("ready", kLongWaitMs)) << hold.out << hold.err;
  auto b = Process("b", 0, XantRead | XantWrite);
  EXPECT_EQ(S(XantLockConflict), b->Call("lock 0 " + Range(XantWriteLock, 0, 10)));

  ASSERT_EQ(0, kill(hold.Pid(), SIGSTOP));
  EXPECT_EQ("0",
            b->Call("wait 0 " + Range(XantWriteLock, 0, 10) + " " + std::to_string(kLongWaitMs),
                    kLongWaitMs + 5000))
      << "the paused holder's lease did not run out";
  ASSERT_EQ(0, kill(hold.Pid(), SIGCONT));
  EXPECT_EQ(79, hold.Finish(kLongWaitMs + 5000)) << hold.out << hold.err;
  EXPECT_NE(std::string::npos, hold.out.find(std::string("got-") + row.signal)) << hold.out;
  EXPECT_NE(std::string::npos, hold.err.find("the session of " + file_ + " was lost at 20"))
      << hold.err;
  EXPECT_NE(std::string::npos, hold.err.find(std::string("sending SIG") + row.signal)) << hold.err;
  // b holds the range still: nothing of the lost session came back.
  EXPECT_EQ("0", b->Call("canwrite 0 0 10"));
}

INSTANTIATE_TEST_SUITE_P(Signals, EtcdPausedHoldTest,
                         ::testing::Values(PausedHoldRow{"DefaultTerm", {}, "TERM"},
                                           PausedHoldRow{
                                               "ChosenUsr1", {"--lost-signal", "usr1"}, "USR1"}),
                         [](const ::testing::TestParamInfo<PausedHoldRow>& info) {
                           return std::string(info.param.name);
                         });

// The same when the cluster goes away under a running hold (its only
// member killed: no quorum, no keep-alive answered): once the lease has run
// out by xantctl's own clock, the command is signalled and xantctl exits 79.
TEST_F(EtcdApiTest, XantctlHoldSaysSoWhenTheClusterIsLost) {
  StartCluster(1);
  const std::string prefs = WriteEtcdPrefs(dir_, "tool", cluster_->ClientURL(0));
  const std::string script =
      "trap 'kill $p; echo got-TERM; exit 3' TERM; sleep 60 & p=$!; echo ready; wait $p";
  RunningTool hold({"hold", "--prefs", prefs, "--lock", "w:0:10", file_, "-c", script});
  ASSERT_TRUE(hold.WaitForOutput("ready", kLongWaitMs)) << hold.out << hold.err;
  cluster_->KillAll();
  EXPECT_EQ(79, hold.Finish(kLongWaitMs + 10000)) << hold.out << hold.err;
  EXPECT_NE(std::string::npos, hold.out.find("got-TERM")) << hold.out;
  EXPECT_NE(std::string::npos, hold.err.find("the session of " + file_ + " was lost at "))
      << hold.err;
}

// Hold, status and check agree on a cluster that does not answer: exit 69,
// each saying which member it tried.
TEST_F(EtcdApiTest, XantctlSubcommandsExit69WhenNoMemberAnswers) {
  const std::string nowhere = WriteEtcdPrefs(dir_, "nowhere", "http://127.0.0.1:1");
  ASSERT_TRUE(xant_test::WriteFileText(dir_.Path("f"), "data"));
  for (std::vector<std::string> args :
       {std::vector<std::string>{"hold", "--prefs", nowhere, dir_.Path("f"), "-c", "true"},
        {"status", "--prefs", nowhere},
        {"check", "--prefs", nowhere}}) {
    SCOPED_TRACE(args[0]);
    RunningTool tool(args);
    EXPECT_EQ(69, tool.Finish(30000)) << tool.out << tool.err;
    EXPECT_NE(std::string::npos, tool.err.find("127.0.0.1:1")) << tool.err;
  }
  RunningTool records({"status", "--prefs", nowhere, "--records"});
  EXPECT_EQ(64, records.Finish(30000));
  EXPECT_NE(std::string::npos, records.err.find("status without --records")) << records.err;
}

#if defined(XANT_SHARED_LIBRARY) && defined(XANT_INSTALLED_ETCD_MODULE)
// The shared library holds no etcd client of its own: a copy of the tool and
// the library in a folder without libxantnlm-etcd.so beside them cannot
// start the back end, and says why. (With the module beside them, the test
// above runs the same tool on the same library.)
TEST_F(EtcdApiTest, XantctlWithoutTheModuleSaysTheBackEndIsNotInstalled) {
  if (xant_test::FileExists(XANT_INSTALLED_ETCD_MODULE)) {
    GTEST_SKIP() << XANT_INSTALLED_ETCD_MODULE << " is installed on this machine";
  }
  StartCluster(1);
  const std::string folder = dir_.Path("no-module");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  std::error_code error;
  std::filesystem::copy_file(XANTCTL_PATH, folder + "/xantctl", error);
  ASSERT_FALSE(error) << error.message();
  std::filesystem::copy_file(XANT_SHARED_LIBRARY, folder + "/libxantnlm.so.1", error);
  ASSERT_FALSE(error) << error.message();

  const std::string prefs = WriteEtcdPrefs(dir_, "tool", cluster_->ClientURL(0));
  ToolResult status = RunXantctl({"status", "--prefs", prefs}, folder + "/xantctl", folder);
  EXPECT_NE(0, status.code) << status.out;
  EXPECT_NE(std::string::npos,
            status.out.find("the etcd back end is not installed (libxantnlm-etcd.so: "))
      << status.out;
}
#endif
#endif

// --- Preferences that XantInit refuses before it reaches any member ---

struct BadPrefsCase {
  const char* name;
  const char* xml;     // the dictionary's etcd keys
  const char* reason;  // a part of XantLastError's text
};

class EtcdBadPrefsTest : public ::testing::TestWithParam<BadPrefsCase> {};

TEST_P(EtcdBadPrefsTest, RefusedWithTheReason) {
  const BadPrefsCase& c = GetParam();
  xant_test::TempDir dir;
  xant_test::DBConfig config;
  config.location = dir.Path("nlm.db");
  config.extraXml = c.xml;
  const std::string prefs = dir.Path("prefs.plist");
  ASSERT_TRUE(xant_test::WritePrefsFile(prefs, config));
  // In the test process itself: nothing of gRPC starts before the refusal.
  const char* saved = gPrefsFile;
  gPrefsFile = prefs.c_str();
  EXPECT_EQ(XantParamErr, XantInit());
  std::string why = XantLastError();
  gPrefsFile = saved;
  EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
  EXPECT_FALSE(xant_test::FileExists(dir.Path("nlm.db")));
}

// --- TLS files that are no PEM files: refused at once, not after the time limit ---

struct NotPemCase {
  const char* name;
  const char* key;     // the preferences key of the file
  const char* reason;  // a part of XantLastError's text
};

class EtcdNotPemTest : public ::testing::TestWithParam<NotPemCase> {};

TEST_P(EtcdNotPemTest, RefusedAtOnceAsAParameter) {
  const NotPemCase& c = GetParam();
  xant_test::TempDir dir;
  const std::string junk = dir.Path("file.pem");
  ASSERT_TRUE(xant_test::WriteFileText(junk, "this is no certificate\n"));
  // The other two files are sound: only the one of the row is refused.
  const std::string sound = dir.Path("sound.pem");
  ASSERT_TRUE(
      xant_test::WriteFileText(sound,
                               "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n"
                               "-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----\n"));
  std::string xml =
      "<key>DB_Backend</key><string>etcd</string>"
      "<key>DB_Endpoints</key><string>https://127.0.0.1:1</string>";
  for (const char* key : {"DB_CAFile", "DB_CertFile", "DB_KeyFile"}) {
    xml += std::string("<key>") + key + "</key><string>" +
           (std::string(key) == c.key ? junk : sound) + "</string>";
  }
  xant_test::DBConfig config;
  config.location = dir.Path("nlm.db");
  config.extraXml = xml;
  const std::string prefs = dir.Path("prefs.plist");
  ASSERT_TRUE(xant_test::WritePrefsFile(prefs, config));
  const char* saved = gPrefsFile;
  gPrefsFile = prefs.c_str();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(XantParamErr, XantInit());
  const auto took = std::chrono::steady_clock::now() - began;
  std::string why = XantLastError();
  gPrefsFile = saved;
  EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
  // Not after a call's time limit (seconds) at a member that is not there.
  EXPECT_LT(took, std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EtcdNotPemTest,
    ::testing::Values(NotPemCase{"CAFile", "DB_CAFile", "holds no PEM certificate"},
                      NotPemCase{"CertFile", "DB_CertFile", "holds no PEM certificate"},
                      NotPemCase{"KeyFile", "DB_KeyFile", "holds no PEM private key"}),
    [](const ::testing::TestParamInfo<NotPemCase>& info) { return info.param.name; });

#define ETCD_KEYS "<key>DB_Backend</key><string>etcd</string>"
#define ENDPOINT "<key>DB_Endpoints</key><string>http://127.0.0.1:2379</string>"

INSTANTIATE_TEST_SUITE_P(
    Rows, EtcdBadPrefsTest,
    ::testing::Values(
        BadPrefsCase{"UnknownBackend", "<key>DB_Backend</key><string>nfs</string>",
                     "DB_Backend is \"nfs\""},
        BadPrefsCase{"BackendNotAString", "<key>DB_Backend</key><integer>1</integer>",
                     "DB_Backend"},
        BadPrefsCase{"NoEndpoints", ETCD_KEYS, "DB_Endpoints names no endpoint"},
        BadPrefsCase{"OnlyCommas", ETCD_KEYS "<key>DB_Endpoints</key><string> , </string>",
                     "DB_Endpoints names no endpoint"},
        BadPrefsCase{"LeaseZero",
                     ETCD_KEYS ENDPOINT "<key>DB_LeaseSeconds</key><integer>0</integer>",
                     "DB_LeaseSeconds is 0"},
        BadPrefsCase{"LeaseNotANumber",
                     ETCD_KEYS ENDPOINT "<key>DB_LeaseSeconds</key><string>10</string>",
                     "DB_LeaseSeconds is not an integer"},
        BadPrefsCase{"EmptyPrefix", ETCD_KEYS ENDPOINT "<key>DB_Prefix</key><string></string>",
                     "DB_Prefix is empty"},
        BadPrefsCase{"WholeKeyspace", ETCD_KEYS ENDPOINT "<key>DB_Prefix</key><string>/</string>",
                     "DB_Prefix is \"/\", the whole keyspace"},
        BadPrefsCase{"PasswordInThePreferences",
                     ETCD_KEYS ENDPOINT "<key>DB_User</key><string>u</string>"
                                        "<key>DB_Password</key><string>secret</string>",
                     "DB_Password is refused"},
        BadPrefsCase{"UserWithoutPasswordFile",
                     ETCD_KEYS ENDPOINT "<key>DB_User</key><string>u</string>",
                     "DB_User is set without DB_PasswordFile"},
        BadPrefsCase{"CertificateWithoutKey",
                     ETCD_KEYS ENDPOINT "<key>DB_CertFile</key><string>/c.pem</string>",
                     "DB_CertFile is set without DB_KeyFile"},
        BadPrefsCase{"UnreadableCAFile",
                     ETCD_KEYS "<key>DB_Endpoints</key><string>https://127.0.0.1:2379</string>"
                               "<key>DB_CAFile</key><string>/nonexistent/ca.pem</string>",
                     "ca.pem"}),
    [](const ::testing::TestParamInfo<BadPrefsCase>& info) { return info.param.name; });

}  // namespace
