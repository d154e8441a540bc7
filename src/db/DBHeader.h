// DBHeader: the first 40 bytes of the database file.
//
// Concurrency: initLockPID and formatWord are written by the holder of the
// init lock; dbMutex is the database mutex; the free-list heads are guarded
// by it. formatWord is read under the init lock only: it changes only when
// the file is made, rebuilt or first marked, and no user is then between
// two reads of it.
#ifndef XANT_DB_DBHEADER_H_
#define XANT_DB_DBHEADER_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "db/DBMutex.h"
#include "db/RecordType.h"

// Off Size Field
//   0    4 initLockPID     pid holding the init lock; 0 when free (names only)
//   4   16 dbMutex         the database mutex; all zero is free
//  20    4 formatWord      layout::kFormat, stored when the file is made or
//                          rebuilt, or marked in a file of the build before
//                          (which left 0 here) that nobody used; DB::Open
//                          refuses a file of another number, or of 0 while
//                          others use it (their mutexes work another way)
//  24   16 freeListOffset  one head per RecordType; only CommonRec is used
struct DBHeader {
  int32_t initLockPID;
  DBMutex dbMutex;
  uint32_t formatWord;
  uint32_t freeListOffset[kRecordTypeCount];

  void ClearDBMutex() noexcept;
  // One attempt at the init lock through fd; on success names this process
  // in initLockPID. Callers nest holds through DB::TakeInitLock.
  [[nodiscard]] bool DBTryGrabInitLock(int fd) noexcept;
  // Clears initLockPID when it names this process, then unlocks bytes 0 to 3
  // (and nothing else: the liveness byte stays held).
  bool DBReleaseInitLock(int fd) noexcept;
  void ResetRegionFreeListOffsets(uint32_t regionOffset) noexcept;
  // Stores a list head; a type outside 0 to 3 is ignored.
  void SetFreeListOffset(RecordType type, uint32_t offset) noexcept;
};

static_assert(offsetof(DBHeader, initLockPID) == 0);
static_assert(offsetof(DBHeader, dbMutex) == 4);
static_assert(offsetof(DBHeader, formatWord) == 20);
static_assert(offsetof(DBHeader, freeListOffset) == 24);
static_assert(sizeof(DBHeader) == 40 && alignof(DBHeader) == 4);
static_assert(std::is_trivially_copyable_v<DBHeader> && std::is_standard_layout_v<DBHeader>);

#endif  // XANT_DB_DBHEADER_H_
