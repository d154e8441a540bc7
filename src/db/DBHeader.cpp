/*
 * Keeps the header's words in the mapped file; the init lock itself is a range lock on the
 * descriptor, and the pid word only names its holder.
 */
#include "db/DBHeader.h"

#include <cstring>

#include "XantNLM.h"
#include "db/Layout.h"
#include "host/HostSys.h"
#include "host/SpinWord.h"

// Wipes a holder's pid and the sleepers' mark too, and wakes nobody.
void DBHeader::ClearDBMutex() noexcept { std::memset(&dbMutex, 0, sizeof dbMutex); }

bool DBHeader::DBTryGrabInitLock(int fd) noexcept {
  if (host::TryWriteLockRange(fd, layout::kInitLockStart, layout::kInitLockLength) !=
      host::RangeLock::kTaken) {
    return false;
  }
  // Stored only once the range is locked, so a failed try leaves the holder's pid in place.
  host::StoreWord(&initLockPID, gPID);
  return true;
}

bool DBHeader::DBReleaseInitLock(int fd) noexcept {
  // Cleared before the unlock: afterwards, the next holder may have stored its own pid, which a
  // late clear could wipe.
  if (host::LoadWord(&initLockPID) == gPID) host::StoreWord(&initLockPID, 0);
  return host::UnlockRange(fd, layout::kInitLockStart, layout::kInitLockLength);
}

void DBHeader::ResetRegionFreeListOffsets(uint32_t regionOffset) noexcept {
  freeListOffset[CommonRec] = regionOffset;
}

void DBHeader::SetFreeListOffset(RecordType type, uint32_t offset) noexcept {
  if (type == CommonRec) freeListOffset[CommonRec] = offset;
}

bool DBHeader::RecordsLayout(uint32_t size, uint32_t hashTableMax,
                             uint32_t procTableMax) const noexcept {
  // Exact match: a larger file or table also gives false.
  return formatWord == layout::kFormat && dbSize == size && hashSlots == hashTableMax &&
         procSlots == procTableMax;
}
