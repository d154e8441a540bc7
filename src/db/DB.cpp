#include "db/DB.h"

#include <cstring>

#include "db/CrashPoint.h"
#include "db/Liveness.h"
#include "host/HostSys.h"
#include "host/SpinWord.h"

DB* fDB = nullptr;

#ifdef XANT_TEST_HOOKS
void (*gCrashPointHook)(const char* name) = nullptr;
#endif

DB::DB(uint32_t size, uint32_t hashTableMax, uint32_t procTableMax) noexcept
    : fFileDesc(-1),
      fBase(nullptr),
      fHeader(nullptr),
      fPIDTable(nullptr),
      fHashTable(nullptr),
      fHashMask(0),
      fDBSize(size),
      fHashTableMax(hashTableMax),
      fHashTableSize(0),
      fProcTableMax(procTableMax),
      fPIDTableSize(0),
      fHashTableOffset(0),
      fBlockSize(layout::kBlockSize),
      fDataStart(0),
      fDataLength(0),
      fSizesOverflow(false),
      fInitLockHolds(0) {
  // The sizes are 32-bit quantities of the file; they are computed wide so
  // that a configuration whose sizes do not fit is refused, not wrapped.
  uint64_t hashSize = uint64_t{layout::kHashSlotSize} * hashTableMax;
  uint64_t pidSize = layout::kPIDTableHeaderSize + uint64_t{layout::kPIDEntrySize} * procTableMax;
  uint64_t hashOffset = layout::kPIDTableOffset + pidSize;
  uint64_t dataStart = hashOffset + hashSize;
  fSizesOverflow = dataStart > UINT32_MAX;
  fHashTableSize = static_cast<uint32_t>(hashSize);
  fPIDTableSize = static_cast<uint32_t>(pidSize);
  fHashTableOffset = static_cast<uint32_t>(hashOffset);
  fDataStart = static_cast<uint32_t>(dataStart);
  fDataLength = fDBSize - fDataStart - layout::kTrailerSize;
  DebugDBSizes();
  fDB = this;
}

DB::~DB() {
  if (fDB == this) fDB = nullptr;
}

bool DB::LayoutUsable() const noexcept {
  if (fSizesOverflow || fHashTableMax == 0) return false;
  uint64_t regionEnd = uint64_t{fDataStart} + fBlockSize + layout::kTrailerSize;
  return fDBSize >= regionEnd;
}

void DB::CloseDescriptor() noexcept {
  liveness::CloseDatabaseDescriptor(fFileDesc);
  fFileDesc = -1;
  fInitLockHolds = 0;  // the close ended it
}

DB::InitLock DB::TryTakeInitLock() noexcept {
  if (fInitLockHolds > 0) {
    ++fInitLockHolds;
    return InitLock::kTaken;
  }
  host::RangeLock result =
      host::TryWriteLockRange(fFileDesc, layout::kInitLockStart, layout::kInitLockLength);
  if (result == host::RangeLock::kBusy) return InitLock::kBusy;
  if (result == host::RangeLock::kFailed) return InitLock::kFailed;
  fInitLockHolds = 1;
  if (fHeader != nullptr) host::StoreWord(&fHeader->initLockPID, gPID);
  return InitLock::kTaken;
}

void DB::ReleaseInitLock() noexcept {
  if (fInitLockHolds == 0) return;
  if (--fInitLockHolds > 0) return;
  if (fHeader != nullptr) {
    (void)fHeader->DBReleaseInitLock(fFileDesc);
  } else {
    (void)host::UnlockRange(fFileDesc, layout::kInitLockStart, layout::kInitLockLength);
  }
}

void DB::LockDBMutexBytes() noexcept {
  DB* db = fDB;
  if (db == nullptr || db->fFileDesc < 0) return;
  for (;;) {
    InitLock result = db->TryTakeInitLock();
    if (result == InitLock::kTaken) return;
    // A file system without record locks cannot have let this process open
    // the database; a failure here is passing, so it is waited out too.
    nlm_yield();
  }
}

void DB::UnockDBMutexBytes() noexcept {
  DB* db = fDB;
  if (db != nullptr && db->fFileDesc >= 0) db->ReleaseInitLock();
}

XantStatus DB::Register(bool fresh) noexcept {
  if (fresh) return fPIDTable->AddPID(gPID, fProcTableMax);
  if (fPIDTable->capacity > fProcTableMax) return XantDBStaleErr;
  return fPIDTable->ValidateAndAddPID(gPID, fProcTableMax);
}

XantStatus DB::Open(const char* path) noexcept {
  if (fDBSize < fDataStart || !LayoutUsable()) return XantParamErr;
  if (path == nullptr) return XantDBOpenErr;
  fFileDesc = host::OpenDatabaseFile(path);
  if (fFileDesc < 0) return XantDBOpenErr;
  // The tests stop an opener here, holding a file that another opener may
  // remove before this one gets the init lock.
  CrashPoint("DB::Open:opened");
  // The liveness byte first: from the moment this process's pid stands
  // anywhere in the file, others must be able to see that it is alive.
  if (!liveness::TakeLivenessLock(fFileDesc)) {
    CloseDescriptor();
    return XantDBOpenErr;
  }
  for (;;) {
    InitLock result = TryTakeInitLock();
    if (result == InitLock::kTaken) break;
    if (result == InitLock::kFailed) {
      CloseDescriptor();
      return XantDBOpenErr;
    }
    nlm_yield();
  }
  int64_t size = host::FileSize(fFileDesc);
  if (size < 0) {
    CloseDescriptor();
    return XantDBOpenErr;
  }
  (void)host::WriteAt(fFileDesc, &gPID, sizeof gPID, 0);

  XantStatus result;
  if (size == 0) {
    if (!host::WriteAt(fFileDesc, layout::kTrailer, sizeof layout::kTrailer,
                       fDBSize - layout::kTrailerSize)) {
      CloseDescriptor();
      return XantMemErr;
    }
    if (!MapAndInit(1)) {
      CloseDescriptor();
      return XantDBOpenErr;
    }
    result = Register(true);
  } else if (size < fDBSize) {
    // Another opener may have removed this file and made the new one at the
    // path since this process opened it: remove the file only while the
    // path still names it, and under its init lock, so that no other opener
    // can replace it in between. Either way the caller opens again.
    bool removable = host::PathNamesDescriptor(path, fFileDesc);
    int removeError = removable ? host::RemoveFile(path) : 0;
    CloseDescriptor();
    if (removeError != 0) return XantDBOpenErr;
    return layout::kDBOpenRetry;
  } else {
    if (!MapAndInit(0)) {
      CloseDescriptor();
      return XantDBOpenErr;
    }
    result = Register(false);
    if (result == XantDBStaleErr) {
      DBMutex::ForgetHoldsIn(fBase, fBase + fDBSize);
      host::Unmap(fBase, fDBSize);
      fBase = nullptr;
      if (!MapAndInit(1)) {
        CloseDescriptor();
        return XantDBOpenErr;
      }
      result = Register(true);
    }
  }
  ReleaseInitLock();
  return result;
}

bool DB::MapAndInit(uint8_t initialise) noexcept {
  fHashMask = fHashTableMax - 1;
  void* base = host::MapShared(fFileDesc, fDBSize);
  if (base == nullptr) {
    fBase = nullptr;
    fHeader = nullptr;
    fPIDTable = nullptr;
    fHashTable = nullptr;
    return false;
  }
  fBase = static_cast<uint8_t*>(base);
  fHeader = reinterpret_cast<DBHeader*>(fBase);
  fPIDTable = static_cast<DBPIDTable*>(GetDataAtIndex(layout::kPIDTableOffset, fPIDTableSize));
  fHashTable = static_cast<uint32_t*>(GetDataAtIndex(fHashTableOffset, fHashTableSize));
  if (fInitLockHolds > 0) host::StoreWord(&fHeader->initLockPID, gPID);
  if (initialise == 0) return true;

  fHeader->ClearDBMutex();
  std::memset(fPIDTable, 0, fPIDTableSize);
  fPIDTable->capacity = fProcTableMax;
  std::memset(fHashTable, 0, fHashTableSize);
  fHeader->ResetRegionFreeListOffsets(fDataStart);
  fHeader->dbMutex.Grab();
  auto* first = static_cast<FreeBlock*>(GetDataAtIndex(fDataStart, fDataLength));
  first->Link(nullptr, nullptr, fDataStart, fDataLength);
  (void)fHeader->dbMutex.Release();
  return true;
}

void DB::Close() noexcept {
  if (fBase != nullptr) {
    fHeader->dbMutex.Grab();
    (void)fPIDTable->RemovePID(gPID, fProcTableMax);
    (void)fHeader->dbMutex.Release();
    DBMutex::ForgetHoldsIn(fBase, fBase + fDBSize);
    host::Unmap(fBase, fDBSize);
    fBase = nullptr;
    fHeader = nullptr;
    fPIDTable = nullptr;
    fHashTable = nullptr;
  }
  if (fFileDesc >= 0) CloseDescriptor();
}

void DB::Abandon() noexcept {
  if (fBase != nullptr) {
    // The holds on record are the parent's, taken by a thread that does not
    // exist here; a later mapping may reuse the addresses.
    DBMutex::ForgetHoldsIn(fBase, fBase + fDBSize);
    host::Unmap(fBase, fDBSize);
    fBase = nullptr;
    fHeader = nullptr;
    fPIDTable = nullptr;
    fHashTable = nullptr;
  }
  if (fFileDesc >= 0) CloseDescriptor();
}

XantStatus DB::GetOffsetFromTable(int32_t index, uint32_t* outOffset) const noexcept {
  uint32_t* slot = index < 0 ? nullptr : HashSlot(static_cast<uint32_t>(index));
  if (slot == nullptr) return XantDBHashIndexErr;
  *outOffset = *slot;
  return XantNoErr;
}

uint32_t* DB::HashSlot(uint32_t index) const noexcept {
  if (index >= fHashTableMax || fHashTable == nullptr) return nullptr;
  return static_cast<uint32_t*>(
      GetDataAtIndex(fHashTableOffset + layout::kHashSlotSize * index, layout::kHashSlotSize));
}
