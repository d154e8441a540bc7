#include "ChaosWorker.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "XantHost.h"
#include "XantNLM.h"
#include "db/CrashPoint.h"

namespace chaos {
namespace {

// The permission bits an open is made with; deny modes in every mix.
constexpr int32_t kPermissions[] = {
    XantRead,
    XantWrite,
    XantRead | XantWrite,
    XantRead | XantDenyWrite,
    XantRead | XantWrite | XantDenyWrite,
    XantRead | XantDenyRead,
    XantWrite | XantDenyRead,
    XantRead | XantWrite | XantDenyRead | XantDenyWrite,
    XantRead | XantDenyRead | XantDenyWrite,
    XantDenyWrite,
    0,
};

// The worker's figures, for the crash-point hook (a plain function).
Figures* gFigures = nullptr;

// Counts the sleeping waits of this worker: with several workers on one
// database, a waiter sometimes meets a holder that is preempted or stopped
// for longer than its spinning and yielding last.
void CountSleeps(const char* name) {
  if (std::strcmp(name, "DBMutex::Grab:marked") == 0) {
    __atomic_fetch_add(&gFigures->sleepMarks, uint64_t{1}, __ATOMIC_RELAXED);
  } else if (std::strcmp(name, "DBMutex::Unlock:wake") == 0) {
    __atomic_fetch_add(&gFigures->wakes, uint64_t{1}, __ATOMIC_RELAXED);
  }
}

struct HeldLock {
  uint32_t type;
  int first;
  int last;
  bool fake;  // refused by the library, marked anyway (WorkerConfig::fakeGrants)
};

struct OpenState {
  bool used = false;
  NLMData* ref = nullptr;
  int file = 0;
  int fork = 0;  // board index: file * 2 + fork type - 1
  XantForkType forkType = XantDataFork;
  int32_t permissions = 0;
  std::vector<HeldLock> locks;
};

class Worker {
 public:
  Worker(Board* board, int slot, const WorkerConfig& config)
      : fBoard(board),
        fSlot(&board->slots[slot]),
        fSlotIndex(slot),
        fConfig(config),
        fMarks(board, slot),
        fRandom(config.seed ^ (static_cast<uint64_t>(getpid()) << 20)) {}

  [[noreturn]] void Run() {
    __atomic_store_n(&fSlot->pid, static_cast<int32_t>(getpid()), __ATOMIC_SEQ_CST);
    Beat();
    gPrefsFile = fConfig.prefsPath.c_str();
    gFigures = &fSlot->figures;
    gCrashPointHook = &CountSleeps;
    for (size_t f = 0; f < fConfig.files.size(); ++f) {
      if (HostMakeFileRefFromPath(fConfig.files[f].c_str(), &fRefs[f]) != 0) _exit(4);
    }
    if (!Start()) _exit(3);
    while (__atomic_load_n(&fBoard->stop, __ATOMIC_SEQ_CST) == 0) Step();
    Shutdown();
    _exit(0);
  }

 private:
  void Beat() noexcept { __atomic_store_n(&fSlot->beatMs, NowMs(), __ATOMIC_SEQ_CST); }

  void Enter(Op op) noexcept {
    uint64_t now = NowMs();
    __atomic_store_n(&fSlot->op, static_cast<uint32_t>(op), __ATOMIC_SEQ_CST);
    __atomic_store_n(&fSlot->callStartMs, now, __ATOMIC_SEQ_CST);
    __atomic_store_n(&fSlot->beatMs, now, __ATOMIC_SEQ_CST);
    __atomic_store_n(&fSlot->inCall, 1u, __ATOMIC_SEQ_CST);
  }

  void Leave() noexcept {
    __atomic_store_n(&fSlot->inCall, 0u, __ATOMIC_SEQ_CST);
    Count(&fSlot->figures.calls);
    Beat();
  }

  static void Count(uint64_t* counter) noexcept {
    __atomic_fetch_add(counter, uint64_t{1}, __ATOMIC_RELAXED);
  }

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(fRandom); }

  bool Start() {
    Enter(kOpInit);
    XantStatus status = XantInit();
    Leave();
    if (status != XantNoErr) {
      ReportUnexpected(fBoard, "slot %d pid %d: XantInit returned %d", fSlotIndex,
                       static_cast<int>(getpid()), static_cast<int>(status));
      return false;
    }
    return true;
  }

  void Shutdown() {
    for (int o = 0; o < kOpensPerWorker; ++o) {
      if (fOpens[o].used) Close(o);
    }
    Enter(kOpClose);
    XantStatus status = XantClose();
    Leave();
    if (status != XantNoErr) Unexpected("XantClose", status);
  }

  void Unexpected(const char* what, XantStatus status) {
    ReportUnexpected(fBoard, "slot %d pid %d: %s returned %d (%s)", fSlotIndex,
                     static_cast<int>(getpid()), what, static_cast<int>(status), errStr(status));
  }

  // A random range inside the marked part of a fork: now and then all of it.
  void PickRange(int* first, int* last) {
    if (Pick(10) == 0) {
      *first = 0;
      *last = kBytes - 1;
      return;
    }
    *first = Pick(kBytes);
    int room = kBytes - *first;
    *last = *first + Pick(room < 32 ? room : 32);
  }

  int PickOpen(bool withLocks) {
    int candidates[kOpensPerWorker];
    int n = 0;
    for (int o = 0; o < kOpensPerWorker; ++o) {
      if (fOpens[o].used && (!withLocks || !fOpens[o].locks.empty())) candidates[n++] = o;
    }
    return n == 0 ? -1 : candidates[Pick(n)];
  }

  void Step() {
    Beat();
    int r = Pick(1000);
    if (r < 3) {
      Restart();
    } else if (r < 150 || PickOpen(false) < 0) {
      Open();
    } else if (r < 500) {
      Lock();
    } else if (r < 700) {
      Unlock();
    } else if (r < 870) {
      Access();
    } else {
      int o = PickOpen(false);
      if (o >= 0) Close(o);
    }
  }

  void Open() {
    int o = -1;
    for (int i = 0; i < kOpensPerWorker; ++i) {
      if (!fOpens[i].used) o = i;
    }
    if (o < 0) return;
    OpenState& open = fOpens[o];
    open.file = Pick(static_cast<int>(fConfig.files.size()));
    open.forkType = Pick(4) == 0 ? XantResourceFork : XantDataFork;
    open.fork = open.file * 2 + static_cast<int>(open.forkType) - 1;
    open.permissions = kPermissions[Pick(sizeof kPermissions / sizeof kPermissions[0])];
    bool byPath = Pick(2) == 0;
    // Every open has its own session value: each open is an owner of locks.
    uint32_t session = ++fSessions;
    XantStatus status;
    if (byPath) {
      Enter(kOpOpenPath);
      status = XantPosixOpen(fConfig.files[open.file].c_str(), open.forkType, open.permissions, 0,
                             0644, &open.ref, session, false);
    } else {
      Enter(kOpOpenRef);
      status =
          XantVerdaOpen(&fRefs[open.file], open.forkType, open.permissions, &open.ref, session);
    }
    Leave();
    if (status == XantNoErr) {
      open.used = true;
      open.locks.clear();
      Count(&fSlot->figures.opens);
      fMarks.MarkOpen(open.fork, o, open.permissions);
    } else if (status == XantOpenDenied) {
      Count(&fSlot->figures.openDenied);
    } else if (byPath && status == EWOULDBLOCK) {
      // The whole-file lock that a path open with deny modes takes (flock)
      // is refused by another open file's; that is the host's answer.
      Count(&fSlot->figures.flockDenied);
    } else {
      Unexpected(byPath ? "XantPosixOpen" : "XantVerdaOpen", status);
    }
  }

  void Lock() {
    int o = PickOpen(false);
    if (o < 0) return;
    OpenState& open = fOpens[o];
    uint32_t type = Pick(2) == 0 ? XantReadLock : XantWriteLock;
    int first, last;
    PickRange(&first, &last);
    // One lock in four waits, for up to 30 ms: long enough to be woken by
    // another worker's unlock or close, or to meet a cycle of waits among
    // the workers' opens (each open is a session of its own).
    bool wait = Pick(4) == 0;
    Enter(wait ? kOpLockWait : kOpLock);
    XantStatus status =
        wait ? XantByteRangeLockWait(open.ref, type, static_cast<uint64_t>(first),
                                     static_cast<uint64_t>(last - first + 1), 1 + Pick(30))
             : XantByteRangeLock(open.ref, type, static_cast<uint64_t>(first),
                                 static_cast<uint64_t>(last - first + 1));
    Leave();
    if (wait) {
      if (status == XantNoErr) Count(&fSlot->figures.waitGrants);
      if (status == XantLockConflict) Count(&fSlot->figures.waitTimeouts);
      if (status == XantDeadlockErr) {
        Count(&fSlot->figures.deadlocks);
        return;
      }
    }
    bool fake = status == XantLockConflict && fConfig.fakeGrants;
    if (status == XantNoErr || fake) {
      open.locks.push_back({type, first, last, fake});
      if (type == XantWriteLock) {
        Count(&fSlot->figures.writeGrants);
        fMarks.MarkWrite(open.fork, o, first, last);
      } else {
        Count(&fSlot->figures.readGrants);
        fMarks.MarkRead(open.fork, o, first, last);
      }
    } else if (status == XantLockConflict) {
      Count(&fSlot->figures.conflicts);
    } else {
      Unexpected("XantByteRangeLock", status);
    }
  }

  // Unmarks the bytes of a lock that no other lock of the same type of the
  // open still covers; the lock itself is already out of open.locks.
  void UnmarkLock(int o, const HeldLock& lock) {
    OpenState& open = fOpens[o];
    for (int b = lock.first; b <= lock.last; ++b) {
      bool stillCovered = false;
      for (const HeldLock& other : open.locks) {
        if (other.type == lock.type && other.first <= b && b <= other.last) {
          stillCovered = true;
          break;
        }
      }
      if (stillCovered) continue;
      if (lock.type == XantWriteLock) {
        fMarks.UnmarkWrite(open.fork, o, b);
      } else {
        fMarks.UnmarkRead(open.fork, o, b);
      }
    }
  }

  void Unlock() {
    int o = PickOpen(true);
    if (o < 0) return;
    OpenState& open = fOpens[o];
    size_t i = static_cast<size_t>(Pick(static_cast<int>(open.locks.size())));
    HeldLock lock = open.locks[i];
    open.locks.erase(open.locks.begin() + static_cast<std::ptrdiff_t>(i));
    UnmarkLock(o, lock);
    if (lock.fake) return;
    Enter(kOpUnlock);
    XantStatus status = XantByteRangeUnlock(open.ref, lock.type, static_cast<uint64_t>(lock.first),
                                            static_cast<uint64_t>(lock.last - lock.first + 1));
    Leave();
    Count(&fSlot->figures.unlocks);
    // The lock was granted and never given back: it must be there.
    if (status != XantNoErr) Unexpected("XantByteRangeUnlock of a held lock", status);
  }

  void Access() {
    int o = PickOpen(false);
    if (o < 0) return;
    OpenState& open = fOpens[o];
    bool write = Pick(2) == 0;
    int first, last;
    PickRange(&first, &last);
    bool allowed = (open.permissions & (write ? XantWrite : XantRead)) != 0;
    // Inside a write lock of this very open, nobody else can hold anything.
    bool insideOwnWrite = false;
    for (const HeldLock& lock : open.locks) {
      if (!lock.fake && lock.type == XantWriteLock && lock.first <= first && last <= lock.last) {
        insideOwnWrite = true;
      }
    }
    fMarks.Take(&fSnapshot, open.fork, first, last);
    Enter(write ? kOpCanWrite : kOpCanRead);
    uint64_t offset = static_cast<uint64_t>(first);
    uint64_t length = static_cast<uint64_t>(last - first + 1);
    XantStatus status =
        write ? XantCanWrite(open.ref, offset, length) : XantCanRead(open.ref, offset, length);
    Leave();
    Count(&fSlot->figures.accessChecks);
    const char* name = write ? "XantCanWrite" : "XantCanRead";
    if (!allowed) {
      if (status != XantParamErr) Unexpected(name, status);
      return;
    }
    if (status != XantNoErr && status != XantLockConflict) {
      Unexpected(name, status);
      return;
    }
    if (insideOwnWrite && status != XantNoErr) {
      Unexpected(write ? "XantCanWrite inside the open's own write lock"
                       : "XantCanRead inside the open's own write lock",
                 status);
    }
    fMarks.Verify(fSnapshot, open.fork, o, first, last, write, status == XantNoErr);
  }

  void Close(int o) {
    OpenState& open = fOpens[o];
    std::vector<HeldLock> locks;
    locks.swap(open.locks);
    for (const HeldLock& lock : locks) UnmarkLock(o, lock);
    fMarks.UnmarkOpen(open.fork, o);
    Enter(kOpCloseRef);
    XantStatus status = XantCloseRef(open.ref);
    Leave();
    open.used = false;
    open.ref = nullptr;
    if (status != XantNoErr) Unexpected("XantCloseRef", status);
  }

  // A shut-down with opens still held (XantClose closes them) and a new
  // start-up.
  void Restart() {
    for (int o = 0; o < kOpensPerWorker; ++o) {
      OpenState& open = fOpens[o];
      if (!open.used) continue;
      std::vector<HeldLock> locks;
      locks.swap(open.locks);
      for (const HeldLock& lock : locks) UnmarkLock(o, lock);
      fMarks.UnmarkOpen(open.fork, o);
      open.used = false;
      open.ref = nullptr;
    }
    Enter(kOpClose);
    XantStatus status = XantClose();
    Leave();
    if (status != XantNoErr) Unexpected("XantClose", status);
    Count(&fSlot->figures.restarts);
    if (!Start()) _exit(3);
  }

  Board* fBoard;
  Slot* fSlot;
  int fSlotIndex;
  const WorkerConfig& fConfig;
  Marks fMarks;
  std::mt19937_64 fRandom;
  HostFileRef fRefs[kMaxFiles] = {};
  OpenState fOpens[kOpensPerWorker];
  Marks::Snapshot fSnapshot = {};
  uint32_t fSessions = 0;
};

}  // namespace

void RunWorker(Board* board, int slot, const WorkerConfig& config) {
  // Dies with the parent, and lets gdb attach for the watchdog's report.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
#ifdef PR_SET_PTRACER
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
#endif
  static Worker* worker = nullptr;  // outlives the stack of a worker that _exits
  worker = new Worker(board, slot, config);
  worker->Run();
}

}  // namespace chaos
