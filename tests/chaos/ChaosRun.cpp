// The crash chaos run: W worker processes do random work through the
// library on F files for T seconds while this process kills a random worker
// with SIGKILL every 100 to 500 ms and starts a new one in its place. In
// between, it stops a worker that is inside a call for 20 to 40 ms
// (SIGSTOP, then SIGCONT), so that the others meet a holder that does not
// go on and sleep on the mutex's word; the figures count those sleeps.
//
// It fails on:
//  - a violation: two grants in force at once that may not be (two write
//    locks on a byte, a write and a read lock of two owners, clashing deny
//    modes, an access check that passed through another's write lock);
//  - an unexpected answer (an unlock of a held lock refused, a close or a
//    start-up that failed, any status outside what the call may answer);
//  - a hang: a call that did not return within CHAOS_HANG_MS; the watchdog
//    prints the stuck worker's stack (gdb) and that of the database mutex's
//    holder, then ends the run;
//  - afterwards: a file the checker does not find walkable (lost blocks are
//    allowed and reported), or a fresh process that cannot open every fork
//    with both deny modes and write-lock all of it.
//
// A keeper process holds the library from start to end, so that the file
// is never judged stale and rebuilt: what the dead leave behind stays in
// the file for the others, and for the fresh process at the end, to meet.
//
// Settings from the environment: CHAOS_SECONDS (20), CHAOS_WORKERS (6, at
// most 15), CHAOS_FILES (8), CHAOS_HANG_MS (5000), CHAOS_SEED (random).
// Exit code 0 when the run found nothing. CHAOS_FAKE_GRANTS=1 checks the
// harness itself: refused locks are marked as granted, and the run passes
// only when the board reports them as violations.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ChaosBoard.h"
#include "ChaosWorker.h"
#include "XantHost.h"
#include "XantNLM.h"
#include "db/DBMutex.h"
#include "diag/Checker.h"
#include "support/PrefsFile.h"
#include "support/TempDir.h"

namespace chaos {
namespace {

constexpr uint32_t kDBSize = 2097152;
constexpr uint32_t kHashSlots = 8;  // few slots: the forks share hash chains
constexpr uint32_t kProcSlots = 64;
// The keeper's shut-down and the fresh process's check have this long.
constexpr unsigned kChildLimitSeconds = 120;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') {
    std::fprintf(stderr, "chaos: %s=%s is not a number; using %" PRIu64 "\n", name, text, fallback);
    return fallback;
  }
  return value;
}

struct Settings {
  uint64_t seconds;
  int workers;
  int files;
  uint64_t hangMs;
  uint64_t seed;
  bool fakeGrants;
};

// A child process that holds the library until the parent closes its pipe.
class Keeper {
 public:
  bool Start(const std::string& prefs) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return false;
    fPid = fork();
    if (fPid < 0) return false;
    if (fPid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(up[0]);
      close(down[1]);
      gPrefsFile = prefs.c_str();
      XantStatus status = XantInit();
      (void)!write(up[1], &status, sizeof status);
      char byte;
      while (read(down[0], &byte, 1) > 0) {
      }
      alarm(kChildLimitSeconds);  // a shut-down that hangs ends the keeper
      _exit(XantClose() == XantNoErr && status == XantNoErr ? 0 : 1);
    }
    close(up[1]);
    close(down[0]);
    fDown = down[1];
    XantStatus status = -1;
    bool ok = read(up[0], &status, sizeof status) == sizeof status && status == XantNoErr;
    close(up[0]);
    if (!ok) std::fprintf(stderr, "chaos: the keeper's XantInit returned %d\n", status);
    return ok;
  }

  int Stop() {
    if (fPid <= 0) return 0;
    close(fDown);
    int status = 0;
    waitpid(fPid, &status, 0);
    fPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t Pid() const { return fPid; }

 private:
  pid_t fPid = -1;
  int fDown = -1;
};

class Run {
 public:
  explicit Run(const Settings& settings) : fSettings(settings), fRandom(settings.seed) {}

  int Main() {
    fBoard = MakeBoard();
    if (fBoard == nullptr) {
      std::fprintf(stderr, "chaos: cannot map the shared board\n");
      return 2;
    }
    // The harness's own check makes violations by the thousand: a few tell.
    fBoard->keptMessages = fSettings.fakeGrants ? 3 : kMaxViolations;
    if (!Prepare()) return 2;
    if (!fKeeper.Start(fPrefsPath)) return 2;
    for (int s = 0; s < fSettings.workers; ++s) Spawn(s);
    for (int s = fSettings.workers; s < kSlots; ++s) fFreeSlots.push_back(s);

    uint64_t start = NowMs();
    uint64_t end = start + fSettings.seconds * 1000;
    uint64_t nextKill = start + KillPause();
    uint64_t nextStop = start + StopPause();
    while (!fFailed && NowMs() < end) {
      Tick();
      if (fStopped != 0 && NowMs() >= fResumeAt) {
        ResumeStopped();
        nextStop = NowMs() + StopPause();
      } else if (fStopped == 0 && NowMs() >= nextStop && !fFailed) {
        StopOne();
      }
      if (NowMs() >= nextKill && !fFailed) {
        ResumeStopped();
        KillOne();
        nextKill = NowMs() + KillPause();
      }
    }
    ResumeStopped();
    StopWorkers();
    if (!fFailed) CheckAfterwards();
    int keeper = fKeeper.Stop();
    if (keeper != 0 && !fFailed) Fail("the keeper ended with code %d", keeper);
    PrintFigures(NowMs() - start);
    return Passed() ? 0 : 1;
  }

 private:
  void Fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "chaos: FAILURE: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    fFailed = true;
  }

  // With fake grants the board must have found violations, and nothing else
  // may have gone wrong.
  bool Passed() const {
    if (fFailed || fBoard->unexpected != 0) return false;
    return fSettings.fakeGrants ? fBoard->violations != 0 : fBoard->violations == 0;
  }

  uint64_t KillPause() { return std::uniform_int_distribution<uint64_t>(100, 500)(fRandom); }
  uint64_t StopPause() { return std::uniform_int_distribution<uint64_t>(20, 100)(fRandom); }

  // Stops a worker that is inside a call (SIGSTOP) for 20 to 40 ms, then
  // lets it go on: when it holds one of the file's mutexes, the others wait
  // for a holder that does not go on, longer than their spinning and
  // yielding last, and sleep on the word (the figures count them). Without
  // this, a run with fewer workers than cores seldom sleeps.
  void StopOne() {
    std::vector<int> inCall;
    for (int s : RunningSlots()) {
      if (__atomic_load_n(&SlotAt(s).inCall, __ATOMIC_SEQ_CST) != 0) inCall.push_back(s);
    }
    if (inCall.empty()) return;
    fStopped = fPids[inCall[std::uniform_int_distribution<size_t>(0, inCall.size() - 1)(fRandom)]];
    if (kill(fStopped, SIGSTOP) != 0) {
      fStopped = 0;
      return;
    }
    ++fStops;
    fResumeAt = NowMs() + std::uniform_int_distribution<uint64_t>(20, 40)(fRandom);
  }

  void ResumeStopped() {
    if (fStopped == 0) return;
    kill(fStopped, SIGCONT);
    fStopped = 0;
  }

  bool Prepare() {
    fPrefsPath = fDir.Path("prefs.plist");
    fDBPath = fDir.Path("nlm.db");
    xant_test::DBConfig config;
    config.location = fDBPath;
    config.size = kDBSize;
    config.hashSlots = kHashSlots;
    config.procSlots = kProcSlots;
    if (!xant_test::WritePrefsFile(fPrefsPath, config)) {
      std::fprintf(stderr, "chaos: cannot write %s\n", fPrefsPath.c_str());
      return false;
    }
    fWorkerConfig.prefsPath = fPrefsPath;
    fWorkerConfig.seed = fSettings.seed;
    fWorkerConfig.fakeGrants = fSettings.fakeGrants;
    for (int f = 0; f < fSettings.files; ++f) {
      std::string path = fDir.Path("file-" + std::to_string(f));
      if (!xant_test::WriteFileBytes(path, std::vector<uint8_t>(kBytes, uint8_t(f)))) {
        std::fprintf(stderr, "chaos: cannot write %s\n", path.c_str());
        return false;
      }
      fWorkerConfig.files.push_back(path);
    }
    return true;
  }

  Slot& SlotAt(int s) { return fBoard->slots[s]; }

  void Spawn(int s) {
    Slot& slot = SlotAt(s);
    __atomic_store_n(&slot.inCall, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&slot.beatMs, NowMs(), __ATOMIC_SEQ_CST);
    __atomic_store_n(&slot.pid, 0, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&slot.generation, 1u, __ATOMIC_SEQ_CST);  // odd: running
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
      // A group of its own, as every test child (tests/support/Child.cpp):
      // workers are stopped, and a stopped member of an orphaned group
      // would be sent SIGHUP by the kernel.
      setpgid(0, 0);
      RunWorker(fBoard, s, fWorkerConfig);
    }
    if (pid < 0) {
      Fail("fork failed: %s", std::strerror(errno));
      __atomic_add_fetch(&slot.generation, 1u, __ATOMIC_SEQ_CST);
      fFreeSlots.push_back(s);
      return;
    }
    __atomic_store_n(&slot.pid, static_cast<int32_t>(pid), __ATOMIC_SEQ_CST);
    fPids[s] = pid;
    ++fSpawned;
  }

  // After a worker ended (killed or not): its slot's marks go, and the slot
  // waits at the back of the queue, so that marks of a dead worker and of
  // the slot's next worker are far apart in time.
  void Retire(int s) {
    fPids[s] = 0;
    ClearSlotMarks(fBoard, s);
    fFreeSlots.push_back(s);
  }

  int TakeFreeSlot() {
    int s = fFreeSlots.front();
    fFreeSlots.erase(fFreeSlots.begin());
    return s;
  }

  std::vector<int> RunningSlots() const {
    std::vector<int> running;
    for (int s = 0; s < kSlots; ++s) {
      if (fPids[s] > 0) running.push_back(s);
    }
    return running;
  }

  void KillOne() {
    std::vector<int> running = RunningSlots();
    if (running.empty()) return;
    int s = running[std::uniform_int_distribution<size_t>(0, running.size() - 1)(fRandom)];
    pid_t pid = fPids[s];
    __atomic_add_fetch(&SlotAt(s).generation, 1u, __ATOMIC_SEQ_CST);  // even: being killed
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ++fKilled;
    Retire(s);
    Spawn(TakeFreeSlot());
  }

  // One watchdog round: workers that ended on their own, calls that hang.
  void Tick() {
    usleep(10000);
    for (int s = 0; s < kSlots; ++s) {
      pid_t pid = fPids[s];
      if (pid <= 0) continue;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        __atomic_add_fetch(&SlotAt(s).generation, 1u, __ATOMIC_SEQ_CST);
        Retire(s);
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
              __atomic_load_n(&fBoard->stop, __ATOMIC_SEQ_CST) != 0)) {
          Fail("worker pid %d in slot %d ended by itself: %s %d", static_cast<int>(pid), s,
               WIFEXITED(status) ? "exit code" : "signal",
               WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
          return;
        }
        continue;
      }
      Watch(s);
      if (fFailed) return;
    }
  }

  void Watch(int s) {
    Slot& slot = SlotAt(s);
    uint64_t now = NowMs();
    bool inCall = __atomic_load_n(&slot.inCall, __ATOMIC_SEQ_CST) != 0;
    uint64_t since = inCall ? __atomic_load_n(&slot.callStartMs, __ATOMIC_SEQ_CST)
                            : __atomic_load_n(&slot.beatMs, __ATOMIC_SEQ_CST);
    if (since == 0 || now < since || now - since <= fSettings.hangMs) return;
    ++fHangs;
    pid_t pid = fPids[s];
    if (inCall) {
      Fail("worker pid %d (slot %d) has been inside %s for %" PRIu64 " ms", static_cast<int>(pid),
           s, OpName(slot.op), now - since);
    } else {
      Fail("worker pid %d (slot %d) made no step for %" PRIu64 " ms", static_cast<int>(pid), s,
           now - since);
    }
    PrintStack(pid, "the stuck worker");
    PrintMutexHolder();
  }

  void PrintStack(pid_t pid, const char* who) {
    std::fprintf(stderr, "chaos: stack of %s, pid %d:\n", who, static_cast<int>(pid));
    fflush(stderr);
    std::string command = "timeout 60 gdb -p " + std::to_string(pid) +
                          " -batch -ex 'thread apply all bt' 1>&2 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "chaos: (gdb could not show it)\n");
    }
  }

  // The words of the database mutex, read from the file, and the stack of
  // its holder when that is a worker.
  void PrintMutexHolder() {
    int fd = open(fDBPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    uint32_t words[4] = {};
    bool read = pread(fd, words, sizeof words, 4) == static_cast<ssize_t>(sizeof words);
    close(fd);
    if (!read) return;
    std::fprintf(stderr,
                 "chaos: database mutex: spinLock %u (sleepers %u) ownerPID %d lastOwnerPID %d "
                 "lockCount %u\n",
                 SpinHolder(words[0]), (words[0] & kSpinSleepers) != 0 ? 1u : 0u,
                 static_cast<int32_t>(words[1]), static_cast<int32_t>(words[2]), words[3]);
    for (int s = 0; s < kSlots; ++s) {
      int32_t holder = static_cast<int32_t>(words[1] != 0 ? words[1] : SpinHolder(words[0]));
      if (fPids[s] > 0 && fPids[s] == holder) PrintStack(fPids[s], "the mutex's holder");
    }
  }

  // Asks every worker to finish, and waits for them with the watchdog on.
  void StopWorkers() {
    __atomic_store_n(&fBoard->stop, 1u, __ATOMIC_SEQ_CST);
    if (fFailed) {
      for (int s = 0; s < kSlots; ++s) {
        if (fPids[s] > 0) {
          kill(fPids[s], SIGKILL);
          waitpid(fPids[s], nullptr, 0);
          fPids[s] = 0;
        }
      }
      return;
    }
    while (!RunningSlots().empty() && !fFailed) Tick();
    if (fFailed) StopWorkers();
  }

  bool CheckImage(const char* when, bool expectEmpty, uint32_t* lost) {
    DBGeometry geometry{kDBSize, kHashSlots, kProcSlots};
    CheckReport report = CheckDatabaseFile(fDBPath.c_str(), geometry);
    uint32_t stale = 0;
    for (const CheckFinding& finding : report.errors) {
      if (finding.kind == CheckKind::kFreePrevStale) ++stale;
    }
    std::printf(
        "chaos: checker %s: %s; %u lost blocks, %u stale prev links, %u free blocks, "
        "%u file records, %u sessions, %u locks, %u listed processes\n",
        when, Walkable(report) ? "walkable" : "NOT walkable", report.lostBlocks, stale,
        report.freeBlocks, report.fileRecords, report.sessions, report.locks, report.processes);
    *lost = report.lostBlocks;
    if (!Walkable(report)) {
      for (const CheckFinding& finding : report.errors) {
        std::fprintf(stderr, "chaos:   %s at %u (%u)\n", finding.what, finding.offset,
                     finding.related);
      }
      Fail("the checker finds the file %s damaged", when);
      return false;
    }
    if (expectEmpty && (report.fileRecords != 0 || report.sessions != 0 || report.locks != 0)) {
      Fail("records of the dead are still in the file %s", when);
      return false;
    }
    return true;
  }

  // A fresh process opens every fork of every file with both deny modes,
  // by path and by reference, and write-locks all of it: nothing of the
  // dead stays in force.
  bool FreshProcessCheck() {
    int channel[2];
    if (pipe(channel) != 0) return false;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      alarm(kChildLimitSeconds);  // a call that hangs ends the check
      close(channel[0]);
      FILE* out = fdopen(channel[1], "w");
      gPrefsFile = fPrefsPath.c_str();
      int failures = 0;
      auto expect = [&](XantStatus status, const char* what, int file, int fork) {
        if (status == XantNoErr) return true;
        std::fprintf(out, "%s on file %d fork %d returned %d (%s)\n", what, file, fork,
                     static_cast<int>(status), errStr(status));
        ++failures;
        return false;
      };
      if (!expect(XantInit(), "XantInit", -1, 0)) _exit(1);
      const int32_t all = XantRead | XantWrite | XantDenyRead | XantDenyWrite;
      for (int f = 0; f < fSettings.files; ++f) {
        const char* path = fWorkerConfig.files[f].c_str();
        HostFileRef hostRef;
        if (HostMakeFileRefFromPath(path, &hostRef) != 0) {
          std::fprintf(out, "no reference for %s\n", path);
          ++failures;
          continue;
        }
        for (XantForkType fork : {XantDataFork, XantResourceFork}) {
          for (bool byPath : {true, false}) {
            NLMData* ref = nullptr;
            XantStatus status = byPath ? XantPosixOpen(path, fork, all, 0, 0644, &ref, 7, false)
                                       : XantVerdaOpen(&hostRef, fork, all, &ref, 7);
            if (!expect(status, byPath ? "XantPosixOpen" : "XantVerdaOpen", f, fork)) continue;
            if (expect(XantByteRangeLock(ref, XantWriteLock, 0, UINT64_MAX), "write lock of all", f,
                       fork)) {
              (void)expect(XantCanWrite(ref, 0, kBytes), "XantCanWrite", f, fork);
              (void)expect(XantByteRangeUnlock(ref, XantWriteLock, 0, UINT64_MAX), "unlock", f,
                           fork);
            }
            (void)expect(XantCloseRef(ref), "XantCloseRef", f, fork);
          }
        }
      }
      (void)expect(XantClose(), "XantClose", -1, 0);
      std::fclose(out);
      _exit(failures == 0 ? 0 : 1);
    }
    close(channel[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(channel[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!text.empty()) std::fprintf(stderr, "%s", text.c_str());
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      Fail("the fresh process could not use every file as the only user");
      return false;
    }
    std::printf(
        "chaos: a fresh process opened all %d files (both forks, by path and by "
        "reference) denying read and write, and write-locked all of each\n",
        fSettings.files);
    return true;
  }

  void CheckAfterwards() {
    if (!CheckImage("after the run", false, &fLostAfterRun)) return;
    if (!FreshProcessCheck()) return;
    (void)CheckImage("after the fresh process", true, &fLostAtEnd);
  }

  void PrintFigures(uint64_t elapsedMs) {
    Figures sum = {};
    for (int s = 0; s < kSlots; ++s) {
      const Figures& f = fBoard->slots[s].figures;
      sum.calls += f.calls;
      sum.readGrants += f.readGrants;
      sum.writeGrants += f.writeGrants;
      sum.conflicts += f.conflicts;
      sum.opens += f.opens;
      sum.openDenied += f.openDenied;
      sum.flockDenied += f.flockDenied;
      sum.accessChecks += f.accessChecks;
      sum.unlocks += f.unlocks;
      sum.restarts += f.restarts;
      sum.sleepMarks += f.sleepMarks;
      sum.wakes += f.wakes;
      sum.waitGrants += f.waitGrants;
      sum.waitTimeouts += f.waitTimeouts;
      sum.deadlocks += f.deadlocks;
    }
    uint32_t messages = std::min(fBoard->messageCount, fBoard->keptMessages);
    for (uint32_t i = 0; i < messages; ++i) std::printf("chaos: %s\n", fBoard->messages[i]);
    std::printf(
        "chaos: figures: %" PRIu64 " s, %d workers, %d files, seed %" PRIu64
        "\n"
        "chaos:   workers killed      %" PRIu64 " (workers started %" PRIu64
        ")\n"
        "chaos:   calls made          %" PRIu64
        "\n"
        "chaos:   lock grants         %" PRIu64 " (%" PRIu64 " read, %" PRIu64 " write), %" PRIu64
        " conflicts, %" PRIu64
        " unlocks\n"
        "chaos:   opens               %" PRIu64 " granted, %" PRIu64 " denied, %" PRIu64
        " refused by flock\n"
        "chaos:   access checks       %" PRIu64
        "\n"
        "chaos:   restarts            %" PRIu64
        "\n"
        "chaos:   sleeping waits      %" PRIu64 " (words marked), %" PRIu64 " wakes; %" PRIu64
        " workers stopped for a moment\n"
        "chaos:   waiting locks       %" PRIu64 " granted, %" PRIu64 " out of time, %" PRIu64
        " deadlocks refused\n"
        "chaos:   violations          %u\n"
        "chaos:   unexpected answers  %u\n"
        "chaos:   hangs               %" PRIu64
        "\n"
        "chaos:   lost blocks         %u after the run, %u at the end\n"
        "chaos: %s\n",
        elapsedMs / 1000, fSettings.workers, fSettings.files, fSettings.seed, fKilled, fSpawned,
        sum.calls, sum.readGrants + sum.writeGrants, sum.readGrants, sum.writeGrants, sum.conflicts,
        sum.unlocks, sum.opens, sum.openDenied, sum.flockDenied, sum.accessChecks, sum.restarts,
        sum.sleepMarks, sum.wakes, fStops, sum.waitGrants, sum.waitTimeouts, sum.deadlocks,
        fBoard->violations, fBoard->unexpected, fHangs, fLostAfterRun, fLostAtEnd,
        !Passed()              ? "FAILED"
        : fSettings.fakeGrants ? "PASSED (the faked grants were found as violations)"
                               : "PASSED");
    fflush(stdout);
  }

  Settings fSettings;
  std::mt19937_64 fRandom;
  xant_test::TempDir fDir;
  std::string fPrefsPath;
  std::string fDBPath;
  WorkerConfig fWorkerConfig;
  Board* fBoard = nullptr;
  Keeper fKeeper;
  pid_t fPids[kSlots] = {};
  std::vector<int> fFreeSlots;
  bool fFailed = false;
  uint64_t fKilled = 0;
  uint64_t fSpawned = 0;
  pid_t fStopped = 0;  // the worker stopped by StopOne, 0 for none
  uint64_t fResumeAt = 0;
  uint64_t fStops = 0;
  uint64_t fHangs = 0;
  uint32_t fLostAfterRun = 0;
  uint32_t fLostAtEnd = 0;
};

}  // namespace
}  // namespace chaos

int main() {
  chaos::Settings settings;
  settings.seconds = chaos::EnvNumber("CHAOS_SECONDS", 20);
  settings.workers = static_cast<int>(chaos::EnvNumber("CHAOS_WORKERS", 6));
  settings.files = static_cast<int>(chaos::EnvNumber("CHAOS_FILES", 8));
  settings.hangMs = chaos::EnvNumber("CHAOS_HANG_MS", 5000);
  settings.seed = chaos::EnvNumber("CHAOS_SEED", std::random_device{}());
  settings.fakeGrants = chaos::EnvNumber("CHAOS_FAKE_GRANTS", 0) != 0;
  // One slot stays free at all times, so that a killed worker's slot waits.
  if (settings.workers < 1 || settings.workers >= chaos::kSlots) {
    std::fprintf(stderr, "chaos: CHAOS_WORKERS must be 1 to %d\n", chaos::kSlots - 1);
    return 2;
  }
  if (settings.files < 1 || settings.files > chaos::kMaxFiles) {
    std::fprintf(stderr, "chaos: CHAOS_FILES must be 1 to %d\n", chaos::kMaxFiles);
    return 2;
  }
  std::printf("chaos: %" PRIu64 " s, %d workers, %d files, hang limit %" PRIu64 " ms, seed %" PRIu64
              "\n",
              settings.seconds, settings.workers, settings.files, settings.hangMs, settings.seed);
  fflush(stdout);
  chaos::Run run(settings);
  return run.Main();
}
