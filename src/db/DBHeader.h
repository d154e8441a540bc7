// DBHeader: the first 40 bytes of the database file.
//
// Concurrency: initLockPID, formatWord and the layout words (dbSize,
// hashSlots, procSlots) are written by the holder of the init lock; dbMutex
// is the database mutex; the free-list head is guarded by it. formatWord and
// the layout words are read under the init lock, or by a reader that holds
// its liveness byte on the file (the tools): they change only when the file
// is made, rebuilt or first marked, which no opener does while another
// process holds a liveness byte, and no user is then between two reads.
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
//  24    4 freeListOffset  the head of the one free list (CommonRec); 0 when
//                          the region is full
//  28    4 dbSize          DB_INIT_SIZE of the configuration that made the
//                          file: the bytes every user maps
//  32    4 hashSlots       DB_HASH_TABLE_MAX of it: the slots of the hash table
//  36    4 procSlots       DB_PROC_TABLE_MAX of it: the process table's entries
// The layout words are stored with the format word, before it, by the
// process that makes, rebuilds or marks the file, and never change after:
// every offset a user computes comes from these three numbers, so DB::Open
// joins a file in use only when they are its configuration's. Files of
// format 3 and before held three free-list heads here that were always 0.
struct DBHeader {
  int32_t initLockPID;
  DBMutex dbMutex;
  uint32_t formatWord;
  uint32_t freeListOffset[kFreeListCount];
  uint32_t dbSize;
  uint32_t hashSlots;
  uint32_t procSlots;

  void ClearDBMutex() noexcept;
  // One attempt at the init lock through fd; on success names this process
  // in initLockPID. Callers nest holds through DB::TakeInitLock.
  [[nodiscard]] bool DBTryGrabInitLock(int fd) noexcept;
  // Clears initLockPID when it names this process, then unlocks bytes 0 to 3
  // (and nothing else: the liveness byte stays held).
  bool DBReleaseInitLock(int fd) noexcept;
  void ResetRegionFreeListOffsets(uint32_t regionOffset) noexcept;
  // Stores the list head; a type other than CommonRec is ignored.
  void SetFreeListOffset(RecordType type, uint32_t offset) noexcept;
  // Whether the header records the layout of this size, hash table and
  // process table: this build's format word and the three layout words.
  bool RecordsLayout(uint32_t size, uint32_t hashTableMax, uint32_t procTableMax) const noexcept;
};

static_assert(offsetof(DBHeader, initLockPID) == 0);
static_assert(offsetof(DBHeader, dbMutex) == 4);
static_assert(offsetof(DBHeader, formatWord) == 20);
static_assert(offsetof(DBHeader, freeListOffset) == 24);
static_assert(offsetof(DBHeader, dbSize) == 28);
static_assert(offsetof(DBHeader, hashSlots) == 32);
static_assert(offsetof(DBHeader, procSlots) == 36);
static_assert(sizeof(DBHeader) == 40 && alignof(DBHeader) == 4);
static_assert(std::is_trivially_copyable_v<DBHeader> && std::is_standard_layout_v<DBHeader>);

#endif  // XANT_DB_DBHEADER_H_
