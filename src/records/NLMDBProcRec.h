// NLMDBProcRec: a session record, one per open of a fork, in the unordered
// session list of the fork's file record. It carries the open's permission
// bits, against which later opens are checked.
//
// Concurrency: changed and read under the file record's mutex; its block
// comes from and goes back to the allocator under the database lock.
#ifndef XANT_RECORDS_NLMDBPROCREC_H_
#define XANT_RECORDS_NLMDBPROCREC_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "db/RecordType.h"
#include "session/NLMKeys.h"

class DB;

// Off Size Field
//   0    8 fileID       copy of the file record's identity
//   8    8 sessionKey   owner of the open
//  16    4 permissions  the open's permission bits
//  20    4 nextSession  offset of the next session record; 0 at the end
struct NLMDBProcRec {
  static constexpr RecordType kType = ProcRec;
  static constexpr uint32_t kLength = 24;

  NLMDBID fileID;
  NLMSessionKey sessionKey;
  int32_t permissions;
  uint32_t nextSession;

  // False when the owner's process is gone, asked of the system now.
  bool IsValid() const noexcept;
  int32_t OwnerPID() const noexcept { return sessionKey.pid; }
  NLMDBProcRec* GetNextRecord(const DB& db, uint32_t* outOffset) const noexcept;
  uint32_t& NextLink() noexcept { return nextSession; }
};

static_assert(offsetof(NLMDBProcRec, fileID) == 0);
static_assert(offsetof(NLMDBProcRec, sessionKey) == 8);
static_assert(offsetof(NLMDBProcRec, permissions) == 16);
static_assert(offsetof(NLMDBProcRec, nextSession) == 20);
static_assert(sizeof(NLMDBProcRec) == 24 && alignof(NLMDBProcRec) == 4);
static_assert(std::is_trivially_copyable_v<NLMDBProcRec>);

#endif  // XANT_RECORDS_NLMDBPROCREC_H_
