#include "records/NLMDBBRLRec.h"

#include "db/DB.h"
#include "db/Liveness.h"

bool NLMDBBRLRec::operator==(const NLMDBBRLRec& other) const noexcept {
  return SessionKeyMatch(sessionKey, other.sessionKey) && *this == other.brl &&
         FileRefMatch(fileRef, other.fileRef);
}

bool NLMDBBRLRec::operator==(const NLMBRL& b) const noexcept {
  return (brl.lockType == b.lockType || b.lockType == 0) && brl.Start() == b.Start() &&
         brl.End() == b.End();
}

bool NLMDBBRLRec::Intersects(const NLMBRL& b) const noexcept {
  return !(b.Start() > brl.End()) && !(brl.Start() > b.End());
}

bool NLMDBBRLRec::Precedes(const NLMBRL& b) const noexcept {
  uint64_t s = brl.Start();
  uint64_t bs = b.Start();
  return s < bs || (s == bs && brl.End() <= b.End());
}

bool NLMDBBRLRec::HasConflict(const NLMSessionKey& k, const NLMBRL& b) const noexcept {
  if (SessionKeyMatch(sessionKey, k)) return false;
  if (!Intersects(b)) return false;
  return (b.lockType & brl.lockType) != XantReadLock;
}

bool NLMDBBRLRec::HasConflict(const NLMDBBRLRec& r) const noexcept {
  if (SessionKeyMatch(sessionKey, r.sessionKey) && FileRefMatch(fileRef, r.fileRef)) return false;
  if (r.brl.lockType == brl.lockType && brl.lockType == XantReadLock) return false;
  return Intersects(r.brl);
}

bool NLMDBBRLRec::IsValid() const noexcept {
  return sessionKey.pid == 0 || !liveness::ProcessGoneNow(sessionKey.pid);
}

NLMDBBRLRec* NLMDBBRLRec::GetNextRecord(const DB& db, uint32_t* outOffset) const noexcept {
  if (outOffset != nullptr) *outOffset = nextBRL;
  return static_cast<NLMDBBRLRec*>(db.GetBlock(nextBRL, kLength));
}
