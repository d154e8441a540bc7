// Changes of a file record's lists, each compiled on its own (XANT_CASE) by
// clang++ -Wthread-safety -Werror (check_thread_safety.cmake). Case 0 makes
// every change under the record mutex and must compile; each other case
// makes one change without it, or after letting it go, and must be refused
// by the analysis. Nothing here is linked or run.
#include "XantNLM.h"
#include "db/DB.h"
#include "db/DBMutex.h"
#include "filestore/LockedFileRecord.h"
#include "filestore/NLMDB.h"
#include "records/NLMDBFileRec.h"
#include "session/NLMData.h"

XantStatus RemoveLock(DB& db, NLMDBFileRec& record, const NLMSessionKey& key, const NLMBRL& range,
                      const NLMFileRef& ref) {
  uint32_t offset = 0;
#if XANT_CASE == 0
  DBMutexLock hold(record.recordMutex);
  return record.RemoveBRL(db, key, range, ref, &offset);
#elif XANT_CASE == 1
  // The list operation without the record mutex.
  return record.RemoveBRL(db, key, range, ref, &offset);
#elif XANT_CASE == 2
  // Under the mutex of another record.
  auto* other = static_cast<NLMDBFileRec*>(db.GetBlock(record.nextFileRec, 48));
  DBMutexLock hold(other->recordMutex);
  return record.RemoveBRL(db, key, range, ref, &offset);
#else
  (void)db, (void)record, (void)key, (void)range, (void)ref, (void)offset;
  return XantNoErr;
#endif
}

void ForgetLocks(NLMDBFileRec& record) {
#if XANT_CASE == 0
  DBMutexLock hold(record.recordMutex);
  record.brlList = 0;
#elif XANT_CASE == 3
  // A list head written without the record mutex.
  record.brlList = 0;
#else
  (void)record;
#endif
}

XantStatus CloseLocks(NLMDB& index, const NLMData& ref, const NLMSessionKey& key) {
  XantStatus status = XantNoErr;
  LockedFileRecord record(index.HoldRecordOf(ref, &status), LockedFileRecord::kHeld);
  if (!record) return status;
#if XANT_CASE == 4
  // Through the handle after it let the record go.
  record.Release();
#endif
  return record->RemoveAllBRLsForSession(record.Database(), key);
}
