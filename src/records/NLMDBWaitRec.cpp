/*
 * Tests a queued wait against another request, by session first, then range.
 */
#include "records/NLMDBWaitRec.h"

#include "session/ConflictRules.h"

bool NLMDBWaitRec::HasConflict(const NLMSessionKey& k, const NLMBRL& b) const noexcept {
  if (SessionKeyMatch(sessionKey, k)) return false;
  return RangesConflict(brl, b);
}
