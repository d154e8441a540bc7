// ApiProbe: what the tests of the client interface look at behind the
// exported calls: the file record of a fork with its sessions and locks, the
// process's reference list, its open forks, a reference's held-lock list.
//
// Every probe works on the installed lock manager of the calling process
// (the library must be started) and copies what it finds out of the mapping,
// so a test compares plain values after the locks are given back.
//
// Concurrency: a probe takes the database lock and the record mutex as the
// exported calls do, but not a reference's callMutex nor fMutex; call probes
// from the test's thread while no other thread of the process uses the
// library.
#ifndef XANT_TESTS_API_APIPROBE_H_
#define XANT_TESTS_API_APIPROBE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "XantHost.h"
#include "XantNLM.h"
#include "diag/Checker.h"
#include "filestore/FileStoreInspector.h"
#include "filestore/LockedFileRecord.h"
#include "filestore/NLMDB.h"
#include "host/HostFileRef.h"
#include "records/NLMDBBRLRec.h"
#include "records/NLMDBFileRec.h"
#include "records/NLMDBProcRec.h"
#include "session/NLMData.h"

namespace api_test {

// The whole key of the file record of the file at path (a key that names no
// record when there is no file).
inline NLMFileKey KeyOf(const std::string& path, uint32_t forkType = XantDataFork) {
  HostFileRef ref;
  host::FileRefContents contents;
  if (HostMakeFileRefFromPath(path.c_str(), &ref) != 0) return NLMFileKey{};
  if (host::ReadFileRef(&ref, &contents) != 0) return NLMFileKey{};
  host::FileIdentity identity = host::IdentityOf(contents.device, contents.inode);
  return NLMFileKey{{identity.nodeID, forkType}, identity.check};
}

// A value for an out reference before a call that must overwrite it (with
// nullptr when the call is refused): the address of a private marker, never a
// reference the library handed out.
inline NLMData* Unset() {
  static int marker;
  return reinterpret_cast<NLMData*>(&marker);
}

// A copy of one file record: its sessions and locks in list order.
struct RecordSnapshot {
  bool exists = false;
  uint32_t offset = 0;
  std::vector<NLMDBProcRec> sessions;
  std::vector<uint32_t> lockOffsets;
  std::vector<NLMDBBRLRec> locks;
};

inline RecordSnapshot Snapshot(const NLMFileKey& key) {
  RecordSnapshot snap;
  NLMDB* manager = NLMDB::gNLMDB;
  if (!NLMDB::Ready()) return snap;
  LockedFileRecord record = manager->FindFileRecord(key, &snap.offset);
  if (!record) return snap;
  snap.exists = true;
  // Bounded like the library's own walks, so a damaged list ends the copy.
  uint32_t bound = manager->fDatabase->BlockCount();
  uint32_t steps = 0;
  for (const NLMDBProcRec* s = record->GetSessionListHead(*NLMDB::gNLMDB->fDatabase, nullptr);
       s != nullptr && ++steps <= bound; s = s->GetNextRecord(*NLMDB::gNLMDB->fDatabase, nullptr)) {
    snap.sessions.push_back(*s);
  }
  steps = 0;
  uint32_t offset = 0;
  for (const NLMDBBRLRec* b = record->GetBRLListHead(*NLMDB::gNLMDB->fDatabase, &offset);
       b != nullptr && ++steps <= bound; b = b->GetNextRecord(*NLMDB::gNLMDB->fDatabase, &offset)) {
    snap.lockOffsets.push_back(offset);
    snap.locks.push_back(*b);
  }
  record.Release();
  return snap;
}

inline RecordSnapshot Snapshot(const std::string& path, uint32_t forkType = XantDataFork) {
  return Snapshot(KeyOf(path, forkType));
}

// The checker's report on the mapped database file as it is now (no other
// process may be changing it).
inline CheckReport CheckMapping() {
  DBGeometry geometry{};
  if (!NLMDB::Ready() || !RunningGeometry(&geometry)) return CheckReport();
  const DB& db = *NLMDB::gNLMDB->fDatabase;
  return CheckDatabaseImage(reinterpret_cast<const uint8_t*>(db.fBase), db.fDBSize, geometry);
}

// The number of references in the process's reference list.
inline int CountReferences() {
  if (NLMDB::gNLMDB == nullptr) return 0;
  int count = 0;
  for (const NLMData* r = NLMDB::gNLMDB->fRefList; r != nullptr && count < 100000; r = r->nextRef) {
    ++count;
  }
  return count;
}

// The number of forks the process has open through the host file manager.
// Numbers are handed out lowest first, so the first few hundred cover every
// test here.
inline int CountOpenForks() {
  int count = 0;
  for (int16_t number = 1; number <= 512; ++number) {
    if (HostGetForkDescriptor(number) >= 0) ++count;
  }
  return count;
}

// The nodes of a reference's held-lock list, newest first.
inline std::vector<uint32_t> HeldLocks(const NLMData* ref) {
  std::vector<uint32_t> offsets;
  for (const NLMHeldBRL* node = ref->file.heldLocks; node != nullptr && offsets.size() < 100000;
       node = node->nextHeld) {
    offsets.push_back(node->brlOffset);
  }
  return offsets;
}

// Fills the record region with read locks through ref (one block each) and
// then drops the last `leaveFree` of them, so that exactly that many blocks
// are free. False when the region could not be filled so.
inline bool FillRegionLeaving(NLMData* ref, int leaveFree) {
  uint64_t taken = 0;
  for (;;) {
    XantStatus status = XantByteRangeLock(ref, XantReadLock, taken * 2, 1);
    if (status == XantMemErr) break;
    if (status != XantNoErr) return false;
    ++taken;
  }
  for (int i = 0; i < leaveFree; ++i) {
    if (taken == 0) return false;
    --taken;
    if (XantByteRangeUnlock(ref, XantReadLock, taken * 2, 1) != XantNoErr) return false;
  }
  return true;
}

// How many more blocks the region gives before it is full (taken and given
// back through ref).
inline int FreeBlocks(NLMData* ref) {
  constexpr uint64_t kProbeBase = uint64_t{1} << 62;
  int count = 0;
  while (XantByteRangeLock(ref, XantReadLock, kProbeBase + 2 * count, 1) == XantNoErr) ++count;
  for (int i = 0; i < count; ++i) {
    (void)XantByteRangeUnlock(ref, XantReadLock, kProbeBase + 2 * i, 1);
  }
  return count;
}

}  // namespace api_test

#endif  // XANT_TESTS_API_APIPROBE_H_
