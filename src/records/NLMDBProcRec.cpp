/*
 * Tests a session record's owner for liveness and steps along the session list.
 */
#include "records/NLMDBProcRec.h"

#include "db/DB.h"
#include "db/Liveness.h"

bool NLMDBProcRec::IsValid() const noexcept {
  // Pid 0 counts as valid without asking the system.
  return sessionKey.pid == 0 || !liveness::ProcessGoneNow(sessionKey.pid);
}

NLMDBProcRec* NLMDBProcRec::GetNextRecord(const DB& db, uint32_t* outOffset) const noexcept {
  if (outOffset != nullptr) *outOffset = nextSession;
  return static_cast<NLMDBProcRec*>(db.GetBlock(nextSession, kLength));
}
