// The lock store interface (manager/LockBackend.h) on both back ends: one
// table of its operations, run against the file store and, where etcd can
// be started, against the etcd store, each through LockBackend& alone, so
// that one table shows the two agree.
//
// Every party is a child process: "self" starts the library and calls the
// operations of the back end it chose through the interface; "other", a
// second process, holds opens and locks through the C interface. (gRPC's
// threads do not survive a fork, so no process that starts the etcd back
// end forks again; the test process starts nothing.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "XantNLM.h"
#include "diag/BackendInspector.h"
#include "filestore/NLMDB.h"
#include "host/HostFileRef.h"
#include "host/HostPathIdentity.h"
#include "session/LockBackend.h"
#include "session/NLMData.h"
#include "support/Child.h"
#include "support/EtcdCluster.h"
#include "support/PrefsFile.h"
#include "support/TempDir.h"

namespace {

using xant_test::Child;

std::string S(XantStatus status) { return std::to_string(status); }

// The back end the library chose at its start-up.
LockBackend& Backend() {
  NLMDB* manager = NLMDB::gNLMDB;
  return NLMDB::Ready() ? static_cast<LockBackend&>(manager->FileStore()) : *manager->fStore;
}

// The open step of an interface open in the test: open(2) of the path and
// a reference of the manager, as the api's own step makes them.
class TestOpenStep final : public BackendOpenStep {
 public:
  TestOpenStep(const std::string& path, int32_t permissions, uint32_t sessionID)
      : fPath(path), fPermissions(permissions), fSessionID(sessionID) {}

  XantStatus Open(NLMData** outRef) noexcept override {
    fReached = true;
    fFd = ::open(fPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fFd < 0) return XantSysErr;
    XantStatus status = NLMDB::gNLMDB->InitializePosixNLMRef(XantDataFork, fPermissions,
                                                             fPermissions, fSessionID, fFd, outRef);
    if (status != XantNoErr) ::close(fFd);
    return status;
  }
  void Undo(NLMData** ref) noexcept override {
    NLMDB* manager = NLMDB::gNLMDB;
    ThreadMutexGuard guard(&manager->fMutex);
    manager->DeleteNLMRef(*ref);
    *ref = nullptr;
    ::close(fFd);
  }
  bool Reached() const { return fReached; }

 private:
  std::string fPath;
  int32_t fPermissions;
  uint32_t fSessionID;
  int fFd = -1;
  bool fReached = false;
};

NLMBRL Range(const std::vector<std::string>& w, size_t at) {
  const uint64_t offset = std::stoull(w.at(at + 1));
  return NLMBRL::Make(static_cast<uint32_t>(std::stoul(w.at(at))), offset,
                      offset + std::stoull(w.at(at + 2)) - 1);
}

// "self": the interface's operations on the back end of its start-up.
//   init <prefs>                          XantInit
//   iopen <path> <perm> <session>         OpenSession with TestOpenStep:
//                                         "<status> <step reached>"
//   open <path> <perm> <session>          XantPosixOpen (a reference to work on)
//   lock|unlock|can <i> <type> <off> <len>   AddLock, RemoveLock, CheckAccess
//   wait <i> <type> <off> <len> <ms>      WaitLock
//   cancelwait <i> <type> <off> <len>     WaitLock without a limit on a thread,
//                                         CancelWaits until it returns: its status
//   unlockall <i>, close <i>              RemoveAllLocks, CloseSession (then the
//                                         reference goes, as XantCloseRef ends it)
//   status                                ListStatus: sorted "<kind> <pid> <...>"
//   check                                 Check: "<status> <checked> <sound> <sessions>
//                                         <locks> <findings>"
Child::Handler SelfHandler() {
  struct State {
    std::vector<NLMData*> refs;
    std::string prefs;
  };
  auto state = std::make_shared<State>();
  return [state](const std::string& command) -> std::string {
    std::vector<std::string> w = xant_test::SplitWords(command);
    const std::string& verb = w.at(0);
    if (verb == "init") {
      state->prefs = w.at(1);
      gPrefsFile = state->prefs.c_str();
      XantStatus status = XantInit();
      return status == XantNoErr ? S(status) : S(status) + " " + XantLastError();
    }
    LockBackend& store = Backend();
    if (verb == "iopen" || verb == "open") {
      const int32_t permissions = std::stoi(w.at(2));
      const uint32_t session = static_cast<uint32_t>(std::stoul(w.at(3)));
      NLMData* ref = nullptr;
      if (verb == "open") {
        XantStatus status = XantPosixOpen(w.at(1).c_str(), XantDataFork, permissions, O_RDWR, 0644,
                                          &ref, session, false);
        if (status == XantNoErr) state->refs.push_back(ref);
        return S(status);
      }
      BackendOpenRequest request;
      uint64_t device = 0, inode = 0;
      if (host::PathIdentity(w.at(1).c_str(), &device, &inode) != 0) return "no file";
      request.file.path = w.at(1).c_str();
      request.file.device = device;
      request.file.inode = inode;
      request.file.forkType = XantDataFork;
      request.key = {gPID, session};
      request.permissions = permissions;
      TestOpenStep step(w.at(1), permissions, session);
      XantStatus status = store.OpenSession(request, &step, &ref);
      if (status == XantNoErr) state->refs.push_back(ref);
      return S(status) + " " + (step.Reached() ? "1" : "0") + (ref == nullptr ? " null" : " ref");
    }
    if (verb == "status") {
      std::vector<BackendStatusEntry> entries;
      XantStatus status = NLMDB::gNLMDB->Inspector().ListStatus(&entries);
      if (status != XantNoErr) return "error " + S(status);
      std::vector<std::string> lines;
      for (const BackendStatusEntry& e : entries) {
        if (e.kind == BackendStatusEntry::Kind::kSession) {
          lines.push_back("s " + std::to_string(e.pid) + " " + std::to_string(e.sessionID) + " " +
                          std::to_string(e.permissions));
        } else {
          lines.push_back("l " + std::to_string(e.pid) + " " + std::to_string(e.sessionID) + " " +
                          std::to_string(e.lock.lockType) + " " + std::to_string(e.lock.Start()) +
                          " " + std::to_string(e.lock.End()));
        }
      }
      std::sort(lines.begin(), lines.end());
      std::string text;
      for (const std::string& line : lines) text += line + ";";
      return text;
    }
    if (verb == "check") {
      BackendCheckReport report;
      XantStatus status = NLMDB::gNLMDB->Inspector().Check(&report);
      return S(status) + " " + std::to_string(report.checked) + " " + std::to_string(report.sound) +
             " " + std::to_string(report.sessions) + " " + std::to_string(report.locks) + " " +
             std::to_string(report.findings.size());
    }
    NLMData* ref = state->refs.at(std::stoul(w.at(1)));
    if (verb == "lock") return S(store.AddLock(ref, Range(w, 2)));
    if (verb == "unlock") return S(store.RemoveLock(ref, Range(w, 2)));
    if (verb == "can") return S(store.CheckAccess(ref, Range(w, 2)));
    if (verb == "unlockall") return S(store.RemoveAllLocks(ref));
    if (verb == "wait") return S(store.WaitLock(ref, Range(w, 2), std::stoll(w.at(5))));
    if (verb == "cancelwait") {
      // A cancellation before the wait has begun is not the wait's: the
      // canceller repeats until the waiter has returned.
      std::atomic<bool> done{false};
      XantStatus result = XantNoErr;
      const NLMBRL lock = Range(w, 2);
      std::thread waiter([&] {
        result = store.WaitLock(ref, lock, -1);
        done.store(true);
      });
      while (!done.load()) {
        store.CancelWaits(ref);
        std::this_thread::yield();
      }
      waiter.join();
      return S(result);
    }
    if (verb == "close") {
      XantStatus status = store.CloseSession(ref);
      ::close(ref->fileRef.descriptor);
      NLMDB* manager = NLMDB::gNLMDB;
      ThreadMutexGuard guard(&manager->fMutex);
      manager->DeleteNLMRef(ref);
      return S(status);
    }
    return "unknown command: " + command;
  };
}

// "other": opens and locks through the C interface.
//   init <prefs>; open <path> <perm> <session>; lock <i> <type> <off> <len>
Child::Handler OtherHandler() {
  struct State {
    std::vector<NLMData*> refs;
    std::string prefs;
  };
  auto state = std::make_shared<State>();
  return [state](const std::string& command) -> std::string {
    std::vector<std::string> w = xant_test::SplitWords(command);
    if (w.at(0) == "init") {
      state->prefs = w.at(1);
      gPrefsFile = state->prefs.c_str();
      return S(XantInit());
    }
    if (w.at(0) == "pid") return std::to_string(getpid());
    if (w.at(0) == "open") {
      NLMData* ref = nullptr;
      XantStatus status =
          XantPosixOpen(w.at(1).c_str(), XantDataFork, std::stoi(w.at(2)), O_RDWR, 0644, &ref,
                        static_cast<uint32_t>(std::stoul(w.at(3))), false);
      if (status == XantNoErr) state->refs.push_back(ref);
      return S(status);
    }
    NLMData* ref = state->refs.at(std::stoul(w.at(1)));
    if (w.at(0) == "lock") {
      return S(XantByteRangeLock(ref, static_cast<XantLockType>(std::stoi(w.at(2))),
                                 std::stoull(w.at(3)), std::stoull(w.at(4))));
    }
    return "unknown command: " + command;
  };
}

enum class Kind { kFile, kEtcd };
void PrintTo(Kind kind, std::ostream* os) { *os << (kind == Kind::kFile ? "file" : "etcd"); }

// Both processes, started on one back end, and the shared file.
class Parties {
 public:
  Parties(Child* self, Child* other, std::string file) : self(*self), other(*other), file(file) {}
  Child& self;
  Child& other;
  const std::string file;
  const std::string rw = std::to_string(XantRead | XantWrite);
  const std::string w = std::to_string(XantWriteLock);
  const std::string r = std::to_string(XantReadLock);
};

struct Row {
  const char* name;
  void (*run)(Parties& p);
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::string kConflict = S(XantLockConflict);

const Row kRows[] = {
    {"DenyRefusal",
     [](Parties& p) {
       // Another process's open denies writers: the interface's open of a
       // writer is refused before its step, and makes no reference.
       ASSERT_EQ("0", p.other.Call("open " + p.file + " " +
                                   std::to_string(XantRead | XantDenyWrite) + " 1"));
       EXPECT_EQ(S(XantOpenDenied) + " 0 null", p.self.Call("iopen " + p.file + " " + p.rw + " 2"));
       EXPECT_EQ("0 1 ref", p.self.Call("iopen " + p.file + " " + std::to_string(XantRead) + " 3"));
     }},
    {"LockConflict",
     [](Parties& p) {
       ASSERT_EQ("0", p.other.Call("open " + p.file + " " + p.rw + " 1"));
       ASSERT_EQ("0", p.other.Call("lock 0 " + p.w + " 0 100"));
       ASSERT_EQ("0 1 ref", p.self.Call("iopen " + p.file + " " + p.rw + " 2"));
       EXPECT_EQ(kConflict, p.self.Call("lock 0 " + p.w + " 50 10"));
       EXPECT_EQ(kConflict, p.self.Call("lock 0 " + p.r + " 99 1"));
       EXPECT_EQ("0", p.self.Call("lock 0 " + p.w + " 100 100"));
     }},
    {"UnlockOfNoLock",
     [](Parties& p) {
       ASSERT_EQ("0", p.self.Call("open " + p.file + " " + p.rw + " 2"));
       EXPECT_EQ(S(XantBRLRecNotFound), p.self.Call("unlock 0 " + p.w + " 0 10"));
       ASSERT_EQ("0", p.self.Call("lock 0 " + p.w + " 0 10"));
       EXPECT_EQ(S(XantBRLRecNotFound), p.self.Call("unlock 0 " + p.w + " 0 9"));
       EXPECT_EQ("0", p.self.Call("unlock 0 " + p.w + " 0 10"));
       EXPECT_EQ(S(XantBRLRecNotFound), p.self.Call("unlock 0 " + p.w + " 0 10"));
     }},
    {"AccessCheck",
     [](Parties& p) {
       ASSERT_EQ("0", p.other.Call("open " + p.file + " " + p.rw + " 1"));
       ASSERT_EQ("0", p.other.Call("lock 0 " + p.r + " 0 100"));
       ASSERT_EQ("0", p.self.Call("open " + p.file + " " + p.rw + " 2"));
       // Another's read lock lets reads through and refuses writes.
       EXPECT_EQ("0", p.self.Call("can 0 " + p.r + " 10 10"));
       EXPECT_EQ(kConflict, p.self.Call("can 0 " + p.w + " 10 10"));
       EXPECT_EQ("0", p.self.Call("can 0 " + p.w + " 100 10"));
       // One's own write lock: from the held lock on the file back end.
       ASSERT_EQ("0", p.self.Call("lock 0 " + p.w + " 200 10"));
       EXPECT_EQ("0", p.self.Call("can 0 " + p.w + " 200 10"));
       EXPECT_EQ("0", p.self.Call("can 0 " + p.w + " 202 3"));
     }},
    {"WaitTimeout",
     [](Parties& p) {
       ASSERT_EQ("0", p.other.Call("open " + p.file + " " + p.rw + " 1"));
       ASSERT_EQ("0", p.other.Call("lock 0 " + p.w + " 0 100"));
       ASSERT_EQ("0", p.self.Call("open " + p.file + " " + p.rw + " 2"));
       EXPECT_EQ(kConflict, p.self.Call("wait 0 " + p.w + " 0 10 50"));
       // The wait left nothing behind: a free range is granted at once.
       EXPECT_EQ("0", p.self.Call("wait 0 " + p.w + " 100 10 50"));
     }},
    {"Cancel",
     [](Parties& p) {
       ASSERT_EQ("0", p.other.Call("open " + p.file + " " + p.rw + " 1"));
       ASSERT_EQ("0", p.other.Call("lock 0 " + p.w + " 0 100"));
       ASSERT_EQ("0", p.self.Call("open " + p.file + " " + p.rw + " 2"));
       EXPECT_EQ(S(XantWaitCanceled), p.self.Call("cancelwait 0 " + p.w + " 0 10"));
       EXPECT_EQ(kConflict, p.self.Call("lock 0 " + p.w + " 0 10"));
     }},
    {"RemoveAllLocks",
     [](Parties& p) {
       ASSERT_EQ("0", p.self.Call("open " + p.file + " " + p.rw + " 2"));
       ASSERT_EQ("0", p.self.Call("lock 0 " + p.w + " 0 10"));
       ASSERT_EQ("0", p.self.Call("lock 0 " + p.w + " 20 10"));
       EXPECT_EQ("0", p.self.Call("unlockall 0"));
       EXPECT_EQ(S(XantBRLRecNotFound), p.self.Call("unlock 0 " + p.w + " 0 10"));
       ASSERT_EQ("0", p.other.Call("open " + p.file + " " + p.rw + " 1"));
       EXPECT_EQ("0", p.other.Call("lock 0 " + p.w + " 0 30"));
     }},
    {"StatusRows",
     [](Parties& p) {
       const std::string pid = p.other.Call("pid");
       ASSERT_EQ("0", p.other.Call("open " + p.file + " " + p.rw + " 7"));
       ASSERT_EQ("0", p.other.Call("lock 0 " + p.w + " 10 5"));
       EXPECT_EQ("l " + pid + " 7 " + p.w + " 10 14;s " + pid + " 7 " + p.rw + ";",
                 p.self.Call("status"));
       // A session closed through the interface leaves no row.
       ASSERT_EQ("0 1 ref", p.self.Call("iopen " + p.file + " " + std::to_string(XantRead) + " 3"));
       EXPECT_NE(std::string::npos, p.self.Call("status").find(" 3 " + std::to_string(XantRead)));
       EXPECT_EQ("0", p.self.Call("close 0"));
       EXPECT_EQ("l " + pid + " 7 " + p.w + " 10 14;s " + pid + " 7 " + p.rw + ";",
                 p.self.Call("status"));
     }},
    {"CheckSound",
     [](Parties& p) {
       ASSERT_EQ("0", p.other.Call("open " + p.file + " " + p.rw + " 1"));
       ASSERT_EQ("0", p.other.Call("lock 0 " + p.w + " 0 10"));
       ASSERT_EQ("0", p.self.Call("open " + p.file + " " + p.rw + " 2"));
       ASSERT_EQ("0", p.self.Call("lock 0 " + p.w + " 10 10"));
       EXPECT_EQ("0 1 1 2 2 0", p.self.Call("check"));
     }},
};

class LockBackendTest : public ::testing::TestWithParam<std::tuple<Kind, Row>> {};

TEST_P(LockBackendTest, AgreesOnEveryBackEnd) {
  const auto& [kind, row] = GetParam();
  xant_test::TempDir dir;
  std::unique_ptr<xant_test::EtcdCluster> cluster;
  xant_test::DBConfig config;
  config.location = dir.Path("nlm.db");
  config.size = 64 * 1024;
  config.hashSlots = 64;
  config.procSlots = 8;
  if (kind == Kind::kEtcd) {
    cluster = std::make_unique<xant_test::EtcdCluster>(dir.Path("etcd"), 1);
    if (!cluster->Started()) GTEST_SKIP() << "no etcd: " << cluster->Why();
    config.extraXml = "<key>DB_Backend</key><string>etcd</string><key>DB_Endpoints</key><string>" +
                      xant_test::XmlEscape(cluster->Endpoints()) + "</string>";
  }
  const std::string prefs = dir.Path("prefs.plist");
  ASSERT_TRUE(xant_test::WritePrefsFile(prefs, config));
  const std::string file = dir.Path("shared");
  const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);

  Child self(SelfHandler());
  Child other(OtherHandler());
  const std::string started = self.Call("init " + prefs);
  if (kind == Kind::kEtcd && started.rfind(S(XantParamErr) + " ", 0) == 0 &&
      started.find("without gRPC") != std::string::npos) {
    GTEST_SKIP() << "this build has no etcd back end";
  }
  ASSERT_EQ("0", started);
  ASSERT_EQ("0", other.Call("init " + prefs));
  Parties parties(&self, &other, file);
  row.run(parties);
}

INSTANTIATE_TEST_SUITE_P(Operations, LockBackendTest,
                         ::testing::Combine(::testing::Values(Kind::kFile, Kind::kEtcd),
                                            ::testing::ValuesIn(kRows)),
                         [](const ::testing::TestParamInfo<std::tuple<Kind, Row>>& info) {
                           return std::string(std::get<0>(info.param) == Kind::kFile ? "File_"
                                                                                     : "Etcd_") +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
