/*
 * Decides whether two session keys, or two open references, name the same owner.
 */
#include "session/NLMKeys.h"

bool SessionKeyMatch(const NLMSessionKey& a, const NLMSessionKey& b) noexcept {
  return a.pid == b.pid && a.sessionID == b.sessionID;
}

bool FileRefMatch(const NLMFileRef& a, const NLMFileRef& b) noexcept {
  if (a.refKind != b.refKind || a.forkType != b.forkType) return false;
  if (a.refKind == kRefKindHost) return a.forkRefNum == b.forkRefNum;
  if (a.refKind == kRefKindPosix) return a.descriptor == b.descriptor;
  // A reference of any other kind, such as a zeroed one, matches nothing, not even itself.
  return false;
}
