// MakeSeedCorpus: makes the seed corpus of DatabaseImageFuzzer from real
// workloads.
//
//   MakeSeedCorpus <output folder>
//
// Each workload runs in child processes on a fresh database file of the
// fuzz configuration: some children shut down cleanly, some are killed with
// SIGKILL (one in the middle of a store, at a crash point), and one stays
// alive. Once the children are quiet, the file's image is taken, the pids
// and node numbers in it are turned into the placeholder words of
// FuzzImage.h, and the image is written, followed by one script that opens,
// locks, checks and closes, as fuzz/corpus/<workload>. The seeds are sound
// files of the kinds a machine really leaves behind; the fuzzer's mutations
// start from them.
//
// The parent never starts the library: only the children's pids stand in
// the file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FuzzImage.h"
#include "XantHost.h"
#include "XantNLM.h"
#include "db/CrashPoint.h"

namespace {

using fuzz_image::kRangeBase;

fuzz_image::Folder* gFolder = nullptr;

// The crash point at which a child kills itself, and how many times it
// passes the point before it does.
const char* gCrashName = nullptr;
int gCrashSkip = 0;

void DieAtCrashPoint(const char* name) {
  if (gCrashName != nullptr && std::strcmp(name, gCrashName) == 0 && gCrashSkip-- <= 0) {
    raise(SIGKILL);
  }
}

// The child dies at the next pass of the named crash point after skipping
// it `skip` times.
void DieAt(const char* name, int skip) {
  gCrashName = name;
  gCrashSkip = skip;
}

// What a workload does through the library, in a child.
NLMData* Open(size_t file, int32_t permissions, uint32_t session,
              XantForkType fork = XantDataFork) {
  NLMData* ref = nullptr;
  XantStatus status = XantPosixOpen(gFolder->FilePath(file).c_str(), fork, permissions, 0, 0600,
                                    &ref, session, false);
  if (status != XantNoErr) {
    std::fprintf(stderr, "child %d: open of file %zu: %d\n", getpid(), file, status);
    _exit(3);
  }
  return ref;
}

// Locks [kRangeBase + 16 index, + length - 1]; a conflict is part of some
// workloads, any other failure is not.
void Lock(NLMData* ref, XantLockType type, uint64_t index, uint64_t length) {
  XantStatus status = XantByteRangeLock(ref, type, kRangeBase + 16 * index, length);
  if (status != XantNoErr && status != XantLockConflict) {
    std::fprintf(stderr, "child %d: lock: %d\n", getpid(), status);
    _exit(3);
  }
}

void Unlock(NLMData* ref, XantLockType type, uint64_t index, uint64_t length) {
  (void)XantByteRangeUnlock(ref, type, kRangeBase + 16 * index, length);
}

// A child that runs one piece of work and then waits for its fate.
class Worker {
 public:
  enum class Fate { kKill, kClose };

  // Forks; the child starts the library, runs work and reports. Returns
  // once it has reported or died (work may name a crash point with
  // DieAt).
  explicit Worker(const std::function<void()>& work) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) std::abort();
    fPID = fork();
    if (fPID < 0) std::abort();
    if (fPID == 0) {
      close(up[0]);
      close(down[1]);
      gCrashPointHook = DieAtCrashPoint;
      if (XantInit() != XantNoErr) _exit(2);
      work();
      char done = 'd';
      if (write(up[1], &done, 1) != 1) _exit(4);
      char command = 0;
      if (read(down[0], &command, 1) == 1 && command == 'c') (void)XantClose();
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    fToChild = down[1];
    char reply = 0;
    fReported = read(up[0], &reply, 1) == 1;
    close(up[0]);
  }

  pid_t PID() const { return fPID; }
  bool Reported() const { return fReported; }

  // Ends the child; true when it ended as asked.
  bool End(Fate fate) {
    if (fate == Fate::kKill) kill(fPID, SIGKILL);
    char command = 'c';
    if (fate == Fate::kClose) (void)!write(fToChild, &command, 1);
    close(fToChild);
    int status = 0;
    if (waitpid(fPID, &status, 0) != fPID) return false;
    if (fate == Fate::kKill) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t fPID = -1;
  int fToChild = -1;
  bool fReported = false;
};

// The script appended to every seed (the opcodes of FuzzImage.h).
class ScriptWriter {
 public:
  ScriptWriter& Open(bool byReference, uint8_t which, uint8_t permissions, uint8_t session) {
    return Put({byReference ? fuzz_image::kHostOpen : fuzz_image::kPosixOpen, which, permissions,
                session});
  }
  ScriptWriter& Close(uint8_t slot) { return Put({fuzz_image::kCloseRef, slot}); }
  ScriptWriter& Lock(uint8_t slot, uint8_t type, uint8_t offset, uint8_t length) {
    return Put({fuzz_image::kLock, slot, type, offset, length});
  }
  ScriptWriter& Unlock(uint8_t slot, uint8_t type, uint8_t offset, uint8_t length) {
    return Put({fuzz_image::kUnlock, slot, type, offset, length});
  }
  ScriptWriter& CanRead(uint8_t slot, uint8_t offset, uint8_t length) {
    return Put({fuzz_image::kCanRead, slot, offset, length});
  }
  ScriptWriter& CanWrite(uint8_t slot, uint8_t offset, uint8_t length) {
    return Put({fuzz_image::kCanWrite, slot, offset, length});
  }
  ScriptWriter& Op(uint8_t op) { return Put({op}); }
  ScriptWriter& Dump(uint8_t mode) { return Put({fuzz_image::kDump, mode}); }
  ScriptWriter& Getters(uint8_t slot) { return Put({fuzz_image::kGetters, slot}); }
  const std::string& Bytes() const { return fBytes; }

 private:
  ScriptWriter& Put(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) fBytes.push_back(static_cast<char>(b));
    return *this;
  }
  std::string fBytes;
};

std::string SeedScript() {
  // Permission bytes: 1 read, 2 write, 4 deny read, 8 deny write.
  ScriptWriter s;
  s.Open(false, 0, 1 | 2, 7)     // slot 0: file 0, read-write
      .Open(false, 1, 1 | 8, 8)  // slot 1: file 1, read, deny write
      .Open(true, 2 | 4, 1, 9)   // slot 2: file 2's resource fork
      .Open(false, 0, 1, 10)     // slot 3: file 0 again, read
      .Open(true, 3, 1 | 2, 11)  // slot 4: file 3 by reference
      .Lock(0, 1, 0, 64)         // write [0, 63] of the range base
      .Lock(3, 0, 2, 16)         // read, meets the write lock
      .Lock(1, 0, 4, 32)
      .Lock(4, 1, 8, 200)
      .CanRead(3, 0, 16)
      .CanWrite(0, 0, 64)
      .CanWrite(3, 1, 8)
      .CanRead(2, 1, 1)
      .Op(fuzz_image::kCheck)
      .Op(fuzz_image::kStatus)
      .Unlock(0, 1, 0, 64)
      .Lock(3, 0, 2, 16)
      .Lock(0, 0, 0x85, 0xff)  // wraps past 2^64 - 1
      .Dump(1)
      .Dump(0)
      .Getters(0)
      .Close(1)
      .Op(fuzz_image::kCheck)
      .Close(0)
      .Op(fuzz_image::kStatus)
      .Op(fuzz_image::kRestart)  // references gone, the file as left
      .Open(false, 0, 1 | 2, 7)
      .Lock(0, 1, 2, 16)
      .Op(fuzz_image::kCheck);
  return s.Bytes();
}

// One workload's result: the image, and which pids stood for what.
struct Outcome {
  std::string image;
  std::vector<pid_t> live;
  std::vector<pid_t> dead;
};

bool TakeImage(Outcome* outcome) {
  std::string bytes;
  if (!fuzz_image::ReadWholeFile(gFolder->DatabasePath(), &bytes) ||
      bytes.size() < fuzz_image::kDBSize) {
    std::fprintf(stderr, "the database file is missing or short\n");
    return false;
  }
  outcome->image = bytes.substr(0, fuzz_image::kDBSize);
  return true;
}

using Workload = std::function<bool(Outcome*)>;

// Ends the workers as given, in order, and takes the image after the
// killed ones are dead and before the others close.
bool Settle(std::vector<Worker*> killed, std::vector<Worker*> live, Outcome* outcome) {
  for (Worker* w : killed) {
    if (!w->End(Worker::Fate::kKill)) return false;
    outcome->dead.push_back(w->PID());
  }
  bool taken = TakeImage(outcome);
  for (Worker* w : live) {
    taken = w->End(Worker::Fate::kClose) && taken;
    outcome->live.push_back(w->PID());
  }
  return taken;
}

// Opens, deny modes and locks of one process that is alive.
bool LiveOpens(Outcome* out) {
  Worker live([] {
    NLMData* a = Open(0, XantRead | XantWrite, 1);
    NLMData* b = Open(1, XantRead | XantDenyWrite, 2);
    NLMData* c = Open(2, XantRead | XantWrite, 3, XantResourceFork);
    Lock(a, XantWriteLock, 0, 100);
    Lock(a, XantReadLock, 20, 50);
    Lock(a, XantReadLock, 10, 16);
    Lock(b, XantReadLock, 0, 4096);
    Lock(c, XantWriteLock, 1, 1);
  });
  return live.Reported() && Settle({}, {&live}, out);
}

// The same left behind by a process that was killed, next to a live one.
bool DeadOpens(Outcome* out) {
  Worker dead([] {
    NLMData* a = Open(0, XantRead | XantWrite | XantDenyWrite, 1);
    NLMData* b = Open(1, XantRead, 2);
    Lock(a, XantWriteLock, 0, 100);
    Lock(a, XantReadLock, 30, 10);
    Lock(b, XantReadLock, 5, 5);
  });
  Worker live([] {
    NLMData* d = Open(3, XantRead | XantWrite, 4);
    Lock(d, XantWriteLock, 2, 32);
  });
  return dead.Reported() && live.Reported() && Settle({&dead}, {&live}, out);
}

// Two processes on one file: sessions and locks of a dead and a live owner
// interleaved in one sorted lock list.
bool SharedFile(Outcome* out) {
  Worker live([] {
    NLMData* a = Open(0, XantRead | XantWrite, 1);
    NLMData* b = Open(0, XantRead, 2);
    Lock(a, XantReadLock, 0, 16);
    Lock(b, XantReadLock, 4, 16);
    Lock(a, XantWriteLock, 40, 16);
  });
  Worker dead([] {
    NLMData* c = Open(0, XantRead, 5);
    Lock(c, XantReadLock, 2, 16);
    Lock(c, XantReadLock, 20, 16);
    Lock(c, XantReadLock, 60, 100);
  });
  return live.Reported() && dead.Reported() && Settle({&dead}, {&live}, out);
}

// Files 0 and 1 share a hash slot: a chain of three records (file 0's two
// forks and file 1), one of them opened by a process that died.
bool Chain(Outcome* out) {
  Worker live([] {
    (void)Open(0, XantRead, 1);
    (void)Open(0, XantRead, 1, XantResourceFork);
  });
  Worker dead([] {
    NLMData* b = Open(1, XantRead | XantWrite | XantDenyRead, 9);
    Lock(b, XantWriteLock, 0, 1);
  });
  Worker more([] { (void)Open(2, XantRead, 3); });
  return live.Reported() && dead.Reported() && more.Reported() &&
         Settle({&dead}, {&live, &more}, out);
}

// Locks taken and dropped, files opened and closed: freed blocks below the
// tail, a free list of many entries.
bool Churn(Outcome* out) {
  Worker live([] {
    NLMData* a = Open(0, XantRead | XantWrite, 1);
    NLMData* b = Open(2, XantRead | XantWrite, 2);
    for (uint64_t i = 0; i < 40; ++i) Lock(i % 2 ? a : b, XantWriteLock, i * 2, 16);
    for (uint64_t i = 0; i < 40; i += 3) Unlock(i % 2 ? a : b, XantWriteLock, i * 2, 16);
    NLMData* c = Open(1, XantRead, 3);
    (void)XantCloseRef(c);
    NLMData* d = Open(3, XantRead, 4);
    Lock(d, XantReadLock, 7, 7);
    (void)XantCloseRef(b);
  });
  return live.Reported() && Settle({}, {&live}, out);
}

// A long sorted lock list, built out of order.
bool ManyLocks(Outcome* out) {
  Worker live([] {
    NLMData* a = Open(0, XantRead | XantWrite, 1);
    NLMData* b = Open(0, XantRead, 2);
    for (uint64_t i = 0; i < 160; ++i) {
      uint64_t index = (i * 37) % 160;
      Lock(i % 3 ? a : b, XantReadLock, index * 2, 24);
    }
  });
  return live.Reported() && Settle({}, {&live}, out);
}

// A process killed in the middle of taking a lock: the database mutex and
// the record mutex held by a dead pid, a filled record not yet linked.
bool CrashMidLock(Outcome* out) {
  Worker live([] {
    NLMData* c = Open(2, XantRead | XantWrite, 1);
    Lock(c, XantWriteLock, 0, 16);
  });
  Worker dying([] {
    NLMData* a = Open(0, XantRead | XantWrite, 2);
    Lock(a, XantWriteLock, 0, 16);
    Lock(a, XantWriteLock, 4, 16);
    DieAt("ListCursor::LinkAt:filled", 0);
    Lock(a, XantWriteLock, 2, 8);
  });
  return live.Reported() && !dying.Reported() && Settle({&dying}, {&live}, out);
}

// A process killed in the middle of freeing a block while it closes: a free
// block whose header is written and whose neighbour does not point at it.
bool CrashMidFree(Outcome* out) {
  Worker live([] {
    NLMData* c = Open(3, XantRead, 1);
    Lock(c, XantReadLock, 0, 16);
  });
  Worker dying([] {
    NLMData* a = Open(0, XantRead | XantWrite, 2);
    NLMData* b = Open(1, XantRead, 3);
    for (uint64_t i = 0; i < 6; ++i) Lock(a, XantWriteLock, i * 4, 16);
    Lock(b, XantReadLock, 0, 8);
    Unlock(a, XantWriteLock, 8, 16);
    DieAt("FreeBlock::Link:header", 1);  // the second free of the close
    (void)XantCloseRef(a);
  });
  return live.Reported() && !dying.Reported() && Settle({&dying}, {&live}, out);
}

struct Entry {
  const char* name;
  Workload run;
};

// Turns the run's pids and node numbers into the placeholder words.
void Canonicalise(Outcome* out) {
  auto* image = reinterpret_cast<unsigned char*>(&out->image[0]);
  size_t length = out->image.size();
  for (size_t i = 0; i < fuzz_image::kFileCount; ++i) {
    fuzz_image::ReplaceWord(image, length, gFolder->NodeID(i), fuzz_image::NodeWord(i));
  }
  for (pid_t pid : out->live) {
    fuzz_image::ReplaceWord(image, length, static_cast<uint32_t>(pid), fuzz_image::kLivePIDWord);
  }
  for (size_t i = 0; i < out->dead.size(); ++i) {
    fuzz_image::ReplaceWord(image, length, static_cast<uint32_t>(out->dead[i]),
                            fuzz_image::DeadPIDWord(i));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  std::string outDir = argv[1];
  gFolder = new fuzz_image::Folder;
  if (!gFolder->Make("seed")) return 1;
  gPrefsFile = gFolder->PrefsPath().c_str();

  const Entry workloads[] = {
      {"live-opens", LiveOpens},
      {"dead-opens", DeadOpens},
      {"shared-file", SharedFile},
      {"chain", Chain},
      {"churn", Churn},
      {"many-locks", ManyLocks},
      {"crash-mid-lock", CrashMidLock},
      {"crash-mid-free", CrashMidFree},
  };
  std::string script = SeedScript();
  int failures = 0;
  for (const Entry& w : workloads) {
    std::remove(gFolder->DatabasePath().c_str());
    Outcome outcome;
    if (!w.run(&outcome)) {
      std::fprintf(stderr, "workload %s failed\n", w.name);
      ++failures;
      continue;
    }
    Canonicalise(&outcome);
    std::string seed = outcome.image + script;
    std::string path = outDir + "/" + w.name;
    if (!fuzz_image::WriteWholeFile(path, seed.data(), seed.size())) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      ++failures;
      continue;
    }
    std::printf("%s: %zu bytes\n", path.c_str(), seed.size());
  }
  gPrefsFile = nullptr;
  delete gFolder;
  return failures == 0 ? 0 : 1;
}
