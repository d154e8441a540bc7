// DatabaseImageFuzzer: the library started on a database file whose bytes
// come from the fuzzer, then driven through its exported calls.
//
// The database file is shared by every process of a machine, so any byte of
// it may be damaged (a process killed mid-store, a stray write, a hostile
// user of the same file). Whatever it holds, the library must not crash,
// touch memory outside the mapping, or hang: a hang would hold the database
// mutex and stop the file service of the whole machine. Every walk over a
// list in the file is bounded by the number of blocks of the region, and
// every retry loop must end.
//
// One run of LLVMFuzzerTestOneInput:
//   1. The first 64 KiB of the input (zero-padded) become the database file
//      of the small configuration (FuzzImage.h), with the placeholder words
//      replaced and entry 0 of the process table naming this process, so
//      that the file is in use and is not simply rebuilt. Every other pid in
//      the image is gone: no process holds its liveness byte.
//   2. XantInit on it, then the script of the rest of the input: opens by
//      path and by reference of the folder's files, locks, unlocks, access
//      checks, closes, the checker, the status reader, the dumps, stores
//      of words into the live mapping (damage that arrives while references
//      are open), and restarts of the library on the file as it then is.
//   3. XantClose, which closes whatever the script left open.
//
// Besides the sanitizers, one more fault is caught: once the checker finds
// the file whole under the library, it must stay whole after every call
// (until the script stores damage of its own). The library's own changes
// never break a list, whatever else the file holds.
//
// Seeds: fuzz/corpus/ (sound images left by real workloads, MakeSeedCorpus)
// and fuzz/regressions/ (inputs that once crashed or hung the library; every
// run replays them first).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzImage.h"
#include "XantHost.h"
#include "XantNLM.h"
#include "db/DB.h"
#include "db/Layout.h"
#include "diag/Checker.h"
#include "diag/StatusReader.h"

namespace {

using fuzz_image::kDBSize;
using fuzz_image::kFileCount;

// Steps of one script; more only repeat what a shorter script can do.
constexpr int kMaxSteps = 64;
constexpr size_t kMaxRefs = 8;
// How long the status reader waits for a database mutex that a live
// process holds: in an image, that process can only be this one (a word
// naming it in a mutex it does not hold), so waiting longer changes nothing.
constexpr int kStatusWaitMilliseconds = 20;

fuzz_image::Folder* gFolder = nullptr;
int32_t gOwnPID = 0;

void RemoveFolder() {
  gPrefsFile = nullptr;
  delete gFolder;
  gFolder = nullptr;
}

// The bytes of the script; reads past its end give 0.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
  bool Done() const { return fPos >= fSize; }
  uint8_t Byte() { return fPos < fSize ? fData[fPos++] : 0; }
  uint32_t Word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w = (w << 8) | Byte();
    return w;
  }
  // An offset: multiples of 16 from kRangeBase for most values, the top of
  // the 64-bit range for the rest (where ranges wrap and the last byte is
  // 2^64 - 1).
  uint64_t Offset() {
    uint8_t b = Byte();
    if (b & 0x80) return UINT64_MAX - uint64_t{b & 0x7fu} * 8;
    return fuzz_image::kRangeBase + uint64_t{b} * 16;
  }
  uint64_t Length() {
    uint8_t b = Byte();
    return b == 0xff ? UINT64_MAX : b;
  }

 private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
};

// Open-permission bits from a byte: its low four bits as the four known
// bits, or, with the top bit set, the raw byte (unknown bits included).
int32_t Permissions(uint8_t b) {
  if (b & 0x80) return b;
  int32_t p = 0;
  if (b & 1) p |= XantRead;
  if (b & 2) p |= XantWrite;
  if (b & 4) p |= XantDenyRead;
  if (b & 8) p |= XantDenyWrite;
  return p;
}

// A lock type: read or write for most values, anything for the rest.
XantLockType LockType(uint8_t b) {
  if (b >= 0xf0) return b & 0x0f;
  return (b & 1) ? XantWriteLock : XantReadLock;
}

const char* const kOpNames[fuzz_image::kOpCount] = {
    "XantPosixOpen", "XantVerdaOpen", "XantCloseRef", "XantByteRangeLock", "XantByteRangeUnlock",
    "XantCanRead",   "XantCanWrite",  "the checker",  "the status reader", "NLMDebug",
    "a store",       "the getters",   "a restart"};

class Run {
 public:
  explicit Run(Script* script) : fScript(script) {}

  // One step of the script; returns its opcode.
  uint8_t Step() {
    uint8_t op = fScript->Byte() % fuzz_image::kOpCount;
    switch (op) {
      case fuzz_image::kPosixOpen:
        Open(false);
        break;
      case fuzz_image::kHostOpen:
        Open(true);
        break;
      case fuzz_image::kCloseRef: {
        NLMData** slot = &fRefs[fScript->Byte() % kMaxRefs];
        if (*slot != nullptr) (void)XantCloseRef(*slot);
        *slot = nullptr;
        break;
      }
      case fuzz_image::kLock: {
        NLMData* ref = Ref();
        XantLockType type = LockType(fScript->Byte());
        uint64_t offset = fScript->Offset();
        (void)XantByteRangeLock(ref, type, offset, fScript->Length());
        break;
      }
      case fuzz_image::kUnlock: {
        NLMData* ref = Ref();
        XantLockType type = LockType(fScript->Byte());
        uint64_t offset = fScript->Offset();
        (void)XantByteRangeUnlock(ref, type, offset, fScript->Length());
        break;
      }
      case fuzz_image::kCanRead: {
        NLMData* ref = Ref();
        uint64_t offset = fScript->Offset();
        (void)XantCanRead(ref, offset, fScript->Length());
        break;
      }
      case fuzz_image::kCanWrite: {
        NLMData* ref = Ref();
        uint64_t offset = fScript->Offset();
        (void)XantCanWrite(ref, offset, fScript->Length());
        break;
      }
      case fuzz_image::kCheck:
        Check();
        break;
      case fuzz_image::kStatus:
        ReadStatus();
        break;
      case fuzz_image::kDump:
        (void)NLMDebug((fScript->Byte() & 1) ? 1 : 2);
        break;
      case fuzz_image::kPoke:
        Poke();
        break;
      case fuzz_image::kGetters: {
        NLMData* ref = Ref();
        (void)XantGetDescriptor(ref);
        (void)XantGetForkRefNum(ref);
        break;
      }
      case fuzz_image::kRestart:
        // The shut-down ends every reference; the start-up opens the file
        // as the library left it (and as the stores of the script made it).
        (void)XantClose();
        for (NLMData*& ref : fRefs) ref = nullptr;
        (void)XantInit();
        break;
    }
    return op;
  }

  // Once the checker finds the file whole under the library, it must stay
  // whole through every call that is not a store of damage: the library's
  // own changes never break a list. Called after XantInit and every step.
  void CheckStaysWhole(const char* after) {
    bool whole = false;
    if (fDamaged || !CheckMapping(&whole)) return;
    if (!fTrusted) {
      fTrusted = whole;
      return;
    }
    if (whole) return;
    std::fprintf(stderr, "the library broke a whole file (after %s):\n", after);
    for (const CheckFinding& f : fReport.errors) {
      std::fprintf(stderr, "  %s at %u (%u)\n", f.what, f.offset, f.related);
    }
    std::abort();
  }

 private:
  NLMData* Ref() { return fRefs[fScript->Byte() % kMaxRefs]; }

  void Open(bool byReference) {
    uint8_t which = fScript->Byte();
    int32_t permissions = Permissions(fScript->Byte());
    uint32_t sessionID = fScript->Byte();
    const std::string& path = gFolder->FilePath(which % kFileCount);
    XantForkType fork = (which & 4) ? XantResourceFork : XantDataFork;
    NLMData* ref = nullptr;
    if (byReference) {
      HostFileRef hostRef;
      if (HostMakeFileRefFromPath(path.c_str(), &hostRef) != 0) return;
      (void)XantVerdaOpen(&hostRef, fork, permissions, &ref, sessionID);
    } else {
      bool forceReadWrite = (which & 8) != 0;
      (void)XantPosixOpen(path.c_str(), fork, permissions, 0, 0600, &ref, sessionID,
                          forceReadWrite);
    }
    if (ref == nullptr) return;
    // A full table drops its oldest reference; XantClose ends it.
    fRefs[fNextRef] = ref;
    fNextRef = (fNextRef + 1) % kMaxRefs;
  }

  // A word stored into the live mapping, as a damaged or hostile process
  // would store it, between two calls of this one.
  void Poke() {
    uint32_t offset = (uint32_t{fScript->Byte()} << 8 | fScript->Byte()) << 2;
    uint32_t value = fScript->Word();
    DB* db = fDB;
    if (db == nullptr || db->fBase == nullptr || offset + 4 > db->fDBSize) return;
    std::memcpy(db->fBase + offset, &value, sizeof value);
    fDamaged = true;
  }

  // The checker over the live mapping: it must bear any bytes.
  void Check() {
    bool whole = false;
    (void)CheckMapping(&whole);
  }

  // Checks the mapping; false when the library has none. *whole: no finding
  // but the two a sound workload can leave (a stale prev link after a kill,
  // and a lock type other than read or write, which the lock calls store as
  // they are given).
  bool CheckMapping(bool* whole) {
    DB* db = fDB;
    if (db == nullptr || db->fBase == nullptr) return false;
    DBGeometry geometry{db->fDBSize, db->fHashTableMax, db->fProcTableMax};
    fReport = CheckDatabaseImage(db->fBase, db->fDBSize, geometry);
    *whole = fReport.readable && fReport.droppedFindings == 0;
    for (const CheckFinding& f : fReport.errors) {
      if (f.kind != CheckKind::kFreePrevStale) *whole = false;
    }
    return true;
  }

  // The status reader, as a tool would run it between two calls of the
  // library: it opens the file on its own and takes the database mutex.
  void ReadStatus() {
    DBGeometry geometry{kDBSize, fuzz_image::kHashSlots, fuzz_image::kProcSlots};
    const char* path = gFolder->DatabasePath().c_str();
    DBStatus status;
    (void)ReadDatabaseStatus(path, geometry, kStatusWaitMilliseconds, &status);
    std::vector<uint8_t> image;
    int sysError = 0;
    if (CopyDatabaseImage(path, geometry, kStatusWaitMilliseconds, &image, &sysError) ==
        XantNoErr) {
      (void)CheckDatabaseImage(image.data(), image.size(), geometry);
    }
  }

  Script* fScript;
  NLMData* fRefs[kMaxRefs] = {};
  size_t fNextRef = 0;
  bool fDamaged = false;  // a step stored a word into the mapping
  bool fTrusted = false;  // the checker found the file whole under the library
  CheckReport fReport;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  gFolder = new fuzz_image::Folder;
  if (!gFolder->Make("fuzz")) std::abort();
  std::atexit(RemoveFolder);
  gPrefsFile = gFolder->PrefsPath().c_str();
  gOwnPID = static_cast<int32_t>(getpid());
  // The dumps write to standard output; the fuzzer reports on standard
  // error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> image(kDBSize, 0);
  size_t imageBytes = size < kDBSize ? size : kDBSize;
  std::memcpy(image.data(), data, imageBytes);
  fuzz_image::ReplaceWord(image.data(), image.size(), fuzz_image::kLivePIDWord,
                          static_cast<uint32_t>(gOwnPID));
  for (size_t i = 0; i < kFileCount; ++i) {
    fuzz_image::ReplaceWord(image.data(), image.size(), fuzz_image::NodeWord(i),
                            gFolder->NodeID(i));
  }
  // Entry 0 of the process table names this process: the file is in use.
  uint32_t entry0 = layout::kPIDTableOffset + layout::kPIDTableHeaderSize;
  std::memcpy(image.data() + entry0, &gOwnPID, sizeof gOwnPID);
  if (!fuzz_image::WriteWholeFile(gFolder->DatabasePath(), image.data(), image.size())) {
    std::abort();
  }

  // The checker reads files that no library would open: the raw image too.
  DBGeometry geometry{kDBSize, fuzz_image::kHashSlots, fuzz_image::kProcSlots};
  (void)CheckDatabaseImage(image.data(), image.size(), geometry);

  (void)XantInit();
  Script script(data + imageBytes, size - imageBytes);
  Run run(&script);
  run.CheckStaysWhole("XantInit");
  for (int step = 0; step < kMaxSteps && !script.Done(); ++step) {
    uint8_t op = run.Step();
    run.CheckStaysWhole(kOpNames[op]);
  }
  (void)XantClose();
  return 0;
}
