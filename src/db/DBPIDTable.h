// DBPIDTable: the table of the processes that use the database file, at
// file offset 40. Registration is also the moment an existing file is
// judged: when no listed process is alive the file is stale and rebuilt.
//
// Concurrency: ValidateAndAddPID holds the table's own mutex, under the init
// lock. AddPID runs under the init lock alone, on a freshly initialised
// table. RemovePID runs under the database mutex; it clears syncedAt first
// and pid last. The dump reads the table without a lock.
#ifndef XANT_DB_DBPIDTABLE_H_
#define XANT_DB_DBPIDTABLE_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "XantNLM.h"
#include "db/DBMutex.h"
#include "db/Layout.h"

// Off Size Field
//   0    4 pid       process id; 0 marks a free entry
//   4    8 syncedAt  GetElapsedMilliSeconds() when written; 0 once removed
struct DBPIDEntry {
  int32_t pid;
  unsigned char syncedAt[8];

  uint64_t SyncedAt() const noexcept { return layout::Load64(syncedAt); }
  void SetSyncedAt(uint64_t value) noexcept { layout::Store64(syncedAt, value); }
};

static_assert(offsetof(DBPIDEntry, pid) == 0);
static_assert(offsetof(DBPIDEntry, syncedAt) == 4);
static_assert(sizeof(DBPIDEntry) == 12 && alignof(DBPIDEntry) == 4);

// Off Size Field
//   0   16 mutex     the table's own mutex
//  16    4 capacity  number of entries; set when the file is initialised
//  20 12*P entries
// The entries follow the 20-byte head; `limit` below is the number of
// entries this process's layout has room for, which bounds every scan
// whatever capacity the file claims.
struct DBPIDTable {
  DBMutex mutex;
  uint32_t capacity;

  [[nodiscard]] XantStatus ValidateAndAddPID(int pid, uint32_t limit) noexcept;
  [[nodiscard]] XantStatus AddPID(int pid, uint32_t limit) noexcept;
  XantStatus RemovePID(int pid, uint32_t limit) noexcept;
  void PrintDetails(uint32_t limit) const noexcept;

  uint32_t EntryCount(uint32_t limit) const noexcept { return capacity < limit ? capacity : limit; }
  DBPIDEntry* Entry(uint32_t index) noexcept;
  const DBPIDEntry* Entry(uint32_t index) const noexcept;
};

static_assert(offsetof(DBPIDTable, mutex) == 0);
static_assert(offsetof(DBPIDTable, capacity) == 16);
static_assert(sizeof(DBPIDTable) == layout::kPIDTableHeaderSize && alignof(DBPIDTable) == 4);
static_assert(std::is_trivially_copyable_v<DBPIDTable>);

#endif  // XANT_DB_DBPIDTABLE_H_
