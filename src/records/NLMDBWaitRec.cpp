/*
 * Decides whether byte ranges conflict, exempting waits of the same session.
 */
#include "records/NLMDBWaitRec.h"

bool RangesConflict(const NLMBRL& a, const NLMBRL& b) noexcept {
  // Ends are inclusive: 0-9 and 10-19 are disjoint, 0-9 and 9-19 overlap.
  if (a.Start() > b.End() || b.Start() > a.End()) return false;
  return (a.lockType & b.lockType) != XantReadLock;
}

bool NLMDBWaitRec::HasConflict(const NLMSessionKey& k, const NLMBRL& b) const noexcept {
  if (SessionKeyMatch(sessionKey, k)) return false;
  return RangesConflict(brl, b);
}
