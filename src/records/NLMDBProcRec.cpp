#include "records/NLMDBProcRec.h"

#include "db/Liveness.h"
#include "manager/NLMDB.h"

bool NLMDBProcRec::IsValid() const noexcept {
  return sessionKey.pid == 0 || !liveness::ProcessGoneNow(sessionKey.pid);
}

NLMDBProcRec* NLMDBProcRec::GetNextRecord(uint32_t* outOffset) const noexcept {
  if (outOffset != nullptr) *outOffset = nextSession;
  return static_cast<NLMDBProcRec*>(ManagerDB().GetBlock(nextSession, kLength));
}
