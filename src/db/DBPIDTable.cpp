/*
 * Keeps the list of process ids in the mapped table, where a pid of 0 marks a free entry. Joining
 * an existing table first drops dead processes and succeeds only if a live one remains; on a stale
 * result nothing is added, and AddPID, which probes nobody, fills the table once it is initialised
 * afresh.
 */
#include "db/DBPIDTable.h"

#include <cinttypes>
#include <cstdio>

#include "db/Liveness.h"

DBPIDEntry* DBPIDTable::Entry(uint32_t index) noexcept {
  // Entries lie past the struct's end, so index 2 is at byte 20 + 2 * 12 = 44; index is unchecked
  // and must stay below EntryCount.
  return reinterpret_cast<DBPIDEntry*>(reinterpret_cast<unsigned char*>(this) +
                                       layout::kPIDTableHeaderSize + layout::kPIDEntrySize * index);
}

const DBPIDEntry* DBPIDTable::Entry(uint32_t index) const noexcept {
  return const_cast<DBPIDTable*>(this)->Entry(index);
}

XantStatus DBPIDTable::ValidateAndAddPID(int pid, uint32_t limit) noexcept {
  DBMutexLock hold(mutex);
  XantStatus result;
  uint32_t count = EntryCount(limit);
  if (capacity == 0) {
    result = XantDBStaleErr;
  } else {
    bool liveSeen = false;
    DBPIDEntry* chosen = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
      DBPIDEntry* entry = Entry(i);
      // Asked of the system, not of the cache: both answers this scan gives
      // (a stale file, a full table) rest on it, and a new process would
      // find its cache empty anyway unless it was forked from a user.
      if (entry->pid != 0 && liveness::ProcessGoneNow(entry->pid)) entry->pid = 0;
      if (entry->pid != 0) {
        liveSeen = true;
        // A live process and a free entry settle the answer, so dead pids further on stay listed.
        if (chosen != nullptr) break;
      } else if (chosen == nullptr) {
        chosen = entry;
      }
    }
    // Tested before the free entry, because a table of only dead pids has room too.
    if (!liveSeen) {
      result = XantDBStaleErr;
    } else if (chosen == nullptr) {
      result = XantDBFullErr;
    } else {
      chosen->SetSyncedAt(GetElapsedMilliSeconds());
      // Stored last, since a nonzero pid marks the entry taken.
      chosen->pid = pid;
      result = XantNoErr;
    }
  }
  return result;
}

XantStatus DBPIDTable::AddPID(int pid, uint32_t limit) noexcept {
  uint32_t count = EntryCount(limit);
  for (uint32_t i = 0; i < count; ++i) {
    DBPIDEntry* entry = Entry(i);
    if (entry->pid == 0) {
      entry->SetSyncedAt(GetElapsedMilliSeconds());
      entry->pid = pid;
      return XantNoErr;
    }
  }
  return XantDBFullErr;
}

XantStatus DBPIDTable::RemovePID(int pid, uint32_t limit) noexcept {
  uint32_t count = EntryCount(limit);
  for (uint32_t i = 0; i < count; ++i) {
    DBPIDEntry* entry = Entry(i);
    // Only the first match is cleared; a pid listed twice needs two calls.
    if (entry->pid == pid) {
      entry->SetSyncedAt(0);
      entry->pid = 0;
      return XantNoErr;
    }
  }
  return XantMiscErr;
}

void DBPIDTable::PrintDetails(uint32_t limit) const noexcept {
  std::printf("PID Table\n");
  uint32_t count = EntryCount(limit);
  for (uint32_t i = 0; i < count; ++i) {
    const DBPIDEntry* entry = Entry(i);
    if (entry->pid != 0) std::printf("%d synced at %" PRIu64 "\n", entry->pid, entry->SyncedAt());
  }
  std::printf("\n");
}
