/*
 * Judges a lock record's owner by asking the system, pid 0 counting as alive, and resolves its
 * next link through GetBlock.
 */
#include "records/NLMDBBRLRec.h"

#include "db/DB.h"
#include "db/Liveness.h"

bool NLMDBBRLRec::IsValid() const noexcept {
  return sessionKey.pid == 0 || !liveness::ProcessGoneNow(sessionKey.pid);
}

NLMDBBRLRec* NLMDBBRLRec::GetNextRecord(const DB& db, uint32_t* outOffset) const noexcept {
  if (outOffset != nullptr) *outOffset = nextBRL;
  return static_cast<NLMDBBRLRec*>(db.GetBlock(nextBRL, kLength));
}
