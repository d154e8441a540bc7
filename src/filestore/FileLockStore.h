// FileLockStore: the lock manager's operations kept in the mapped database
// file of one machine (the default back end, DB_Backend "file"). It works on
// the database of the NLMDB that owns it, and on what each reference keeps
// of its session in process memory: the offset of its file record (every
// call goes there directly, without the index and without the database
// lock), its list of the lock records it added, and the slots of its
// waiting threads.
//
// The class is final and the api calls it through its own type when the
// file back end is the one in use (api/BackendRoute.h), so the calls are
// direct and link-time optimisation inlines them: the seam costs the file
// path nothing. Through LockBackend& it behaves the same.
//
// Its parts, one concern a file:
//   FileLockStore.cpp       open and close
//   FileLockStoreLocks.cpp  locks, unlocks and access checks
//   FileLockStoreWait.cpp   the waiting lock and its cancellation
//
// Concurrency: the store itself holds nothing that changes. A call works
// under the mutex of its reference's file record (LockedFileRecord), taking
// the database mutex only where the allocator, the index or a wait list
// needs it (the lock order of NLMDB.h). The lock, the unlock and the access
// checks take no reference mutex: the record mutex keeps two threads on one
// reference apart, and the access check from a held lock takes none at all
// (NLMData.h). CancelWaits uses atomics and the futex call only, so it is
// safe in a signal handler.
#ifndef XANT_FILESTORE_FILELOCKSTORE_H_
#define XANT_FILESTORE_FILELOCKSTORE_H_

#include <cstdint>
#include <string>

#include "XantNLM.h"
#include "session/LockBackend.h"
#include "session/NLMKeys.h"

class NLMDB;
struct NLMData;

class FileLockStore final : public LockBackend {
 public:
  explicit FileLockStore(NLMDB& manager) noexcept : fManager(manager) {}
  ~FileLockStore() override = default;
  FileLockStore(const FileLockStore&) = delete;
  FileLockStore& operator=(const FileLockStore&) = delete;

  const char* Name() const noexcept override { return "file"; }
  // The file back end leaves its reasons in XantLastError where they
  // arise: nothing is kept here.
  std::string LastError() const override { return std::string(); }

  // The record of the fork (its key made of request.file's numbers) is
  // found or made, and its deny check,
  // the step and the new session all happen inside one hold of its mutex.
  // XantOpenDenied leaves the record as it was (and removes one made for
  // the open).
  [[nodiscard]] XantStatus OpenSession(const BackendOpenRequest& request, BackendOpenStep* step,
                                       NLMData** outRef) noexcept override;
  // XantDBInvalidRefErr when the reference's record is gone (a damaged
  // file); then nothing was removed.
  XantStatus CloseSession(NLMData* ref) noexcept override;
  [[nodiscard]] XantStatus AddLock(NLMData* ref, const NLMBRL& lock) noexcept override;
  [[nodiscard]] XantStatus RemoveLock(NLMData* ref, const NLMBRL& lock) noexcept override;
  XantStatus RemoveAllLocks(NLMData* ref) noexcept override;
  [[nodiscard]] XantStatus CheckAccess(NLMData* ref, const NLMBRL& range) noexcept override;
  [[nodiscard]] XantStatus WaitLock(NLMData* ref, const NLMBRL& lock,
                                    int64_t timeoutMs) noexcept override;
  void CancelWaits(NLMData* ref) noexcept override;

 private:
  NLMDB& fManager;
};

#endif  // XANT_FILESTORE_FILELOCKSTORE_H_
