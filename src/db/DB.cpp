#include "db/DB.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "db/CrashPoint.h"
#include "db/LayoutBounds.h"
#include "db/Liveness.h"
#include "host/GuardedFile.h"
#include "host/HostSys.h"
#include "host/InspectFile.h"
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
      fWholeBlocks(0),
      fSizesOverflow(false),
      fInitLockHolds(0),
      fInitLockWait(kDefaultInitLockWaitMilliseconds),
      fTailHint(0) {
  fOpenFailure[0] = '\0';
  SetLayout(size, hashTableMax, procTableMax);
}

void DB::SetLayout(uint32_t size, uint32_t hashTableMax, uint32_t procTableMax) noexcept {
  fDBSize = size;
  fHashTableMax = hashTableMax;
  fProcTableMax = procTableMax;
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
  // A file too small for its tables is refused at open (LayoutUsable); its
  // wrapped region length must not make offsets past the file look like
  // blocks meanwhile.
  bool regionFits = !fSizesOverflow && uint64_t{fDataStart} + layout::kTrailerSize <= fDBSize;
  fWholeBlocks = regionFits ? fDataLength / layout::kBlockSize : 0;
}

DB::~DB() {
  // A database destroyed while mapped (Close not called) must not leave its
  // gate behind.
  initlock::ForgetMappings(this);
}

bool DB::LayoutUsable() const noexcept {
  if (fSizesOverflow) return false;
  return layout::CheckLayout(fDBSize, fHashTableMax, fProcTableMax) == layout::LayoutFault::kNone;
}

void DB::CloseDescriptor() noexcept {
  host::UnguardFile(fFileDesc);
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

bool DB::TakeInitLock() noexcept {
  if (fFileDesc < 0) return true;
  host::RangeHolder holder;
  return WaitForInitLock(fInitLockWait, &holder) == InitLock::kTaken;
}

void DB::GiveInitLock() noexcept {
  if (fFileDesc >= 0) ReleaseInitLock();
}

bool DB::LockDBMutexBytes() noexcept {
  DB* db = fDB;
  return db == nullptr || db->TakeInitLock();
}

void DB::UnockDBMutexBytes() noexcept {
  DB* db = fDB;
  if (db != nullptr) db->GiveInitLock();
}

XantStatus DB::Register(bool fresh) noexcept {
  if (fresh) return fPIDTable->AddPID(gPID, fProcTableMax);
  if (fPIDTable->capacity > fProcTableMax) return XantDBStaleErr;
  return fPIDTable->ValidateAndAddPID(gPID, fProcTableMax);
}

void DB::SetOpenFailure(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  std::vsnprintf(fOpenFailure, sizeof fOpenFailure, format, args);
  va_end(args);
}

void DB::SetRefusalReason(const host::DatabaseFileOpen& opened, const char* path,
                          const host::DatabaseFileRules& rules) noexcept {
  switch (opened.refusal) {
    case host::DatabaseFileRefusal::kNone:
      return;
    case host::DatabaseFileRefusal::kCannotOpen:
      if (std::strcmp(opened.step, "mkdir") == 0) {
        SetOpenFailure("cannot make the folder of the database %s: %s (mkdir)", path,
                       std::strerror(opened.error));
      } else {
        SetOpenFailure("cannot open the database %s: %s (%s)", path, std::strerror(opened.error),
                       opened.step);
      }
      return;
    case host::DatabaseFileRefusal::kSymbolicLink:
      SetOpenFailure("%s is a symbolic link; the database file is never followed through one",
                     path);
      return;
    case host::DatabaseFileRefusal::kNotRegular:
      SetOpenFailure("%s is not a regular file (a FIFO, a device or a socket)", path);
      return;
    case host::DatabaseFileRefusal::kOtherOwner:
      if (rules.groupID >= 0) {
        SetOpenFailure(
            "%s is owned by uid %u, not by uid %u that runs this process, and is not shared with "
            "DB_Group %lld and DB_Mode %04o (it has group %u and mode %04o): its owner could "
            "change or truncate it under every user of the library (DB_AllowOtherOwner allows it)",
            path, opened.ownerUID, opened.processUID, static_cast<long long>(rules.groupID),
            rules.mode, opened.fileGroupID, opened.fileMode);
        return;
      }
      SetOpenFailure(
          "%s is owned by uid %u, not by uid %u that runs this process: its owner could change "
          "or truncate it under every user of the library (DB_AllowOtherOwner allows it)",
          path, opened.ownerUID, opened.processUID);
      return;
  }
}

void DB::SetInitLockFailure(const char* path, const host::RangeHolder& holder) noexcept {
  char who[64];
  if (holder.kind == host::RangeHolder::Kind::kNone) {
    std::snprintf(who, sizeof who, "processes that kept taking it");
  } else if (holder.pid > 0) {
    std::snprintf(who, sizeof who, "pid %d", holder.pid);
  } else {
    std::snprintf(who, sizeof who, "a process in a pid namespace this one cannot see");
  }
  if (holder.kind == host::RangeHolder::Kind::kRead) {
    SetOpenFailure(
        "%s held a read lock on the init lock (bytes 0 to 3) of %s for the whole %u ms "
        "that a start-up waits for it (DB_InitLockWaitMilliseconds): a user who may "
        "read the database file stalls its users",
        who, path, fInitLockWait);
  } else {
    SetOpenFailure(
        "%s held the init lock (bytes 0 to 3) of %s for the whole %u ms that a "
        "start-up waits for it (DB_InitLockWaitMilliseconds): a start-up or a repair "
        "that does not go on (stopped, or in a debugger)",
        who, path, fInitLockWait);
  }
}

void DB::SetLivenessFailure(const char* path, const liveness::LivenessTake& live) noexcept {
  switch (live.outcome) {
    case liveness::LivenessTake::Outcome::kTaken:
      return;
    case liveness::LivenessTake::Outcome::kPidInUse:
      SetOpenFailure("another live process with pid %d (in another pid namespace) uses %s", gPID,
                     path);
      return;
    case liveness::LivenessTake::Outcome::kCovered:
      if (live.holder > 0) {
        SetOpenFailure(
            "pid %d holds read locks over every liveness byte that pid %d may take "
            "on %s: a user who may read the database file stalls its users",
            live.holder, gPID, path);
      } else {
        SetOpenFailure(
            "read locks of other processes cover every liveness byte that pid %d may "
            "take on %s: a user who may read the database file stalls its users",
            gPID, path);
      }
      return;
    case liveness::LivenessTake::Outcome::kFailed:
      SetOpenFailure("cannot take a record lock on %s", path);
      return;
  }
}

XantStatus DB::RefuseInUse(const char* what) noexcept {
  SetOpenFailure(
      "the database file %s, and other processes use it: it is neither rebuilt nor "
      "replaced under them (they may have been started with other DB_INIT_SIZE, "
      "DB_HASH_TABLE_MAX or DB_PROC_TABLE_MAX settings)",
      what);
  CloseDescriptor();
  return XantDBOpenErr;
}

XantStatus DB::RefuseFormat(uint32_t found) noexcept {
  if (found == 0) {
    SetOpenFailure(
        "the database file is in use by processes of an older build of the library, "
        "whose mutexes work another way; it is joined only when they have all stopped");
  } else {
    SetOpenFailure(
        "the database file has format %u, not this build's %u, and other processes "
        "use it; it is joined only when they have all stopped",
        found, layout::kFormat);
  }
  ReleaseInitLock();
  Unmap();
  CloseDescriptor();
  return XantDBOpenErr;
}

XantStatus DB::RefuseLayout(const char* path, const DBHeader& recorded) noexcept {
  // The numbers first, the path last: a long path is what the buffer cuts.
  SetOpenFailure(
      "the database file was made with DB_INIT_SIZE %u, DB_HASH_TABLE_MAX %u and "
      "DB_PROC_TABLE_MAX %u, and other processes use it; this configuration gives %u, %u and "
      "%u, and would compute every offset in it otherwise: start with the file's numbers, or "
      "once every user has stopped (%s)",
      recorded.dbSize, recorded.hashSlots, recorded.procSlots, fDBSize, fHashTableMax,
      fProcTableMax, path);
  CloseDescriptor();
  return XantDBOpenErr;
}

bool DB::ReadRecordedLayout(int64_t size, DBHeader* recorded) const noexcept {
  if (size < int64_t{layout::kHeaderSize}) return false;
  if (!host::ReadAt(fFileDesc, recorded, sizeof *recorded, 0)) return false;
  return recorded->formatWord == layout::kFormat;
}

void DB::StoreLayout() noexcept {
  // The numbers before the word that says they are there.
  host::StoreWord(&fHeader->dbSize, fDBSize);
  host::StoreWord(&fHeader->hashSlots, fHashTableMax);
  host::StoreWord(&fHeader->procSlots, fProcTableMax);
  host::StoreWord(&fHeader->formatWord, layout::kFormat);
}

XantStatus DB::Open(const char* path, const host::DatabaseFileRules& rules) noexcept {
  fOpenFailure[0] = '\0';
  if (fDBSize < fDataStart || !LayoutUsable()) {
    SetOpenFailure("the layout of %u bytes, %u hash slots and %u process entries is refused",
                   fDBSize, fHashTableMax, fProcTableMax);
    return XantParamErr;
  }
  if (path == nullptr || path[0] == '\0') {
    SetOpenFailure("no database file is named (DB_Location)");
    return XantDBOpenErr;
  }
  host::DatabaseFileOpen opened = host::OpenDatabaseFile(path, rules);
  if (opened.fd < 0) {
    SetRefusalReason(opened, path, rules);
    return XantDBOpenErr;
  }
  fFileDesc = opened.fd;
  // From here on no open the library makes for a caller reaches this file
  // (host/GuardedFile.h): its truncation, or the close of its descriptor,
  // would end this process's hold of the file.
  (void)host::GuardFile(fFileDesc);
  // The tests stop an opener here, holding a file that another opener may
  // remove before this one gets the init lock.
  CrashPoint("DB::Open:opened");
  host::RangeHolder initHolder;
  InitLock initLock = WaitForInitLock(fInitLockWait, &initHolder);
  if (initLock == InitLock::kFailed) {
    SetOpenFailure("cannot take a record lock on %s", path);
    CloseDescriptor();
    return XantDBOpenErr;
  }
  if (initLock == InitLock::kTimedOut) {
    SetInitLockFailure(path, initHolder);
    CloseDescriptor();
    return XantDBOpenErr;
  }
  // The liveness byte before this process's pid stands anywhere in the
  // file, so that others can see it is alive. It is taken under the init
  // lock: every other process that holds its byte has then finished its own
  // start-up, and is a user of the file, not an opener that waits; so a
  // byte held by another process below means a live user.
  liveness::LivenessTake live = liveness::TakeLivenessLock(fFileDesc);
  if (live.outcome != liveness::LivenessTake::Outcome::kTaken) {
    SetLivenessFailure(path, live);
    CloseDescriptor();
    return XantDBOpenErr;
  }
  int64_t size = host::FileSize(fFileDesc);
  if (size < 0) {
    SetOpenFailure("cannot read the size of %s", path);
    CloseDescriptor();
    return XantDBOpenErr;
  }
  // The layout that a file of this format records, read before anything is
  // mapped (the file may be shorter than this configuration). A file in use
  // that was made with other numbers is refused, whatever its size: its users
  // compute every offset from those numbers, and this process would compute
  // them from its own.
  DBHeader recorded;
  if (ReadRecordedLayout(size, &recorded) &&
      !recorded.RecordsLayout(fDBSize, fHashTableMax, fProcTableMax) &&
      liveness::OtherUserAlive(fFileDesc)) {
    return RefuseLayout(path, recorded);
  }
  // A file shorter than this configuration, or one whose table this
  // configuration does not accept, is made anew only while nobody uses it.
  if (size < fDBSize && liveness::OtherUserAlive(fFileDesc)) {
    return RefuseInUse(size == 0 ? "is empty" : "is smaller than DB_INIT_SIZE");
  }
  (void)host::WriteAt(fFileDesc, &gPID, sizeof gPID, 0);

  XantStatus result;
  if (size == 0) {
    if (!host::WriteAt(fFileDesc, layout::kTrailer, sizeof layout::kTrailer,
                       fDBSize - layout::kTrailerSize)) {
      SetOpenFailure("cannot extend %s to %u bytes", path, fDBSize);
      CloseDescriptor();
      return XantMemErr;
    }
    if (!MapAndInit(1)) {
      SetOpenFailure("cannot map %s", path);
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
    if (removeError != 0) {
      SetOpenFailure("cannot remove %s, which is smaller than DB_INIT_SIZE: %s", path,
                     std::strerror(removeError));
      return XantDBOpenErr;
    }
    return layout::kDBOpenRetry;
  } else {
    if (!MapAndInit(0)) {
      SetOpenFailure("cannot map %s", path);
      CloseDescriptor();
      return XantDBOpenErr;
    }
    // A file of another format is joined only when nobody uses it: one of
    // the build before (0) is marked with this format and this layout, and
    // used as it lies, since its structures are this build's; any other
    // number is rebuilt (Stale). So is a file of this format made with
    // other numbers (nobody uses it, or it was refused above).
    uint32_t format = host::LoadWord(&fHeader->formatWord);
    if (format != layout::kFormat) {
      if (liveness::OtherUserAlive(fFileDesc)) return RefuseFormat(format);
      if (format == 0) StoreLayout();
    }
    result = fHeader->RecordsLayout(fDBSize, fHashTableMax, fProcTableMax) ? Register(false)
                                                                           : XantDBStaleErr;
    if (result == XantDBStaleErr && liveness::OtherUserAlive(fFileDesc)) {
      // The table lists nobody alive, or has another capacity, yet another
      // process uses the file: their layouts differ.
      ReleaseInitLock();
      Unmap();
      return RefuseInUse("has a process table this configuration does not accept");
    }
    if (result == XantDBStaleErr) {
      Unmap();
      if (!MapAndInit(1)) {
        SetOpenFailure("cannot map %s", path);
        CloseDescriptor();
        return XantDBOpenErr;
      }
      result = Register(true);
    }
  }
  if (result != XantNoErr) {
    // A start-up that fails leaves nothing open: a process that went on
    // unlisted would not stop the next opener from rebuilding the file.
    SetOpenFailure("the process table of %s has no free entry (DB_PROC_TABLE_MAX %u)", path,
                   fProcTableMax);
    ReleaseInitLock();
    Unmap();
    CloseDescriptor();
    return result;
  }
  ReleaseInitLock();
  return result;
}

void DB::Unmap() noexcept {
  if (fBase == nullptr) return;
  initlock::ForgetMappings(this);
  DBMutex::ForgetHoldsIn(fBase, fBase + fDBSize);
  host::Unmap(fBase, fDBSize);
  fBase = nullptr;
  fHeader = nullptr;
  fPIDTable = nullptr;
  fHashTable = nullptr;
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
  (void)initlock::RegisterMapping(fBase, fBase + fDBSize, this);
  fHeader = reinterpret_cast<DBHeader*>(fBase);
  fPIDTable = static_cast<DBPIDTable*>(GetDataAtIndex(layout::kPIDTableOffset, fPIDTableSize));
  fHashTable = static_cast<uint32_t*>(GetDataAtIndex(fHashTableOffset, fHashTableSize));
  if (fInitLockHolds > 0) host::StoreWord(&fHeader->initLockPID, gPID);
  // The tail is looked for from the start of the region again: a file made
  // anew has the whole region as its tail.
  fTailHint = fDataStart;
  if (initialise == 0) return true;

  fHeader->ClearDBMutex();
  StoreLayout();
  std::memset(fPIDTable, 0, fPIDTableSize);
  fPIDTable->capacity = fProcTableMax;
  std::memset(fHashTable, 0, fHashTableSize);
  fHeader->ResetRegionFreeListOffsets(fDataStart);
  DBMutexLock hold(fHeader->dbMutex);
  auto* first = static_cast<FreeBlock*>(GetDataAtIndex(fDataStart, fDataLength));
  first->Link(nullptr, nullptr, fDataStart, fDataLength);
  // A file rebuilt in place may be longer than this layout (made with a
  // larger DB_INIT_SIZE): its trailer stood at the old end, and must stand
  // at this layout's (written as a new file's is: no accessor reaches it).
  (void)host::WriteAt(fFileDesc, layout::kTrailer, sizeof layout::kTrailer,
                      fDBSize - layout::kTrailerSize);
  return true;
}

void DB::Close() noexcept {
  if (fBase != nullptr) {
    {
      DBMutexLock hold(fHeader->dbMutex);
      (void)fPIDTable->RemovePID(gPID, fProcTableMax);
    }
    Unmap();
  }
  if (fFileDesc >= 0) CloseDescriptor();
}

void DB::Abandon() noexcept {
  // The holds on record are the parent's, taken by a thread that does not
  // exist here; a later mapping may reuse the addresses, so Unmap forgets
  // them. Nothing in the file is written.
  Unmap();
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
