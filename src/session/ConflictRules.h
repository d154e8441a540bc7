// ConflictRules: the two rules every back end decides by, on the session key
// and the range alone: whether two opens' deny modes clash, and whether two
// byte-range locks (or a lock and an access) do. The file store applies them
// to the records of its mapping, the etcd store to the keys it has read; no
// mapped layout is needed to ask them.
//
// SessionLock is one lock as the rules see it: its owner, its range and the
// open it was taken through, a value in process memory.
//
// Concurrency: pure functions of their arguments.
#ifndef XANT_SESSION_CONFLICTRULES_H_
#define XANT_SESSION_CONFLICTRULES_H_

#include <cstdint>

#include "XantNLM.h"
#include "session/NLMKeys.h"

// The deny rule: an open with permission bits `requested` conflicts with an
// existing open with bits `existing`. Symmetric.
inline bool DenyConflict(int32_t existing, int32_t requested) noexcept {
  return ((existing & XantWrite) && (requested & XantDenyWrite)) ||
         ((existing & XantDenyWrite) && (requested & XantWrite)) ||
         ((existing & XantRead) && (requested & XantDenyRead)) ||
         ((existing & XantDenyRead) && (requested & XantRead));
}

// The two inclusive ranges share a byte.
inline bool RangesIntersect(const NLMBRL& a, const NLMBRL& b) noexcept {
  return !(b.Start() > a.End()) && !(a.Start() > b.End());
}

// Two ranges conflict when they share a byte and not both are read locks.
// The session is not asked: the callers know whose ranges they compare.
inline bool RangesConflict(const NLMBRL& a, const NLMBRL& b) noexcept {
  return RangesIntersect(a, b) && (a.lockType & b.lockType) != XantReadLock;
}

// A new lock `asked` of session `key` against a lock `held` of session
// `heldKey`: the locks of one session never conflict.
inline bool LockConflict(const NLMSessionKey& heldKey, const NLMBRL& held, const NLMSessionKey& key,
                         const NLMBRL& asked) noexcept {
  if (SessionKeyMatch(heldKey, key)) return false;
  return RangesConflict(held, asked);
}

// An access (or a lock pattern) of session `key` through open `ref` against
// a held lock: only the same session through the same open passes its own
// locks; two read ranges never conflict.
inline bool AccessConflict(const NLMSessionKey& heldKey, const NLMFileRef& heldRef,
                           const NLMBRL& held, const NLMSessionKey& key, const NLMFileRef& ref,
                           const NLMBRL& asked) noexcept {
  if (SessionKeyMatch(heldKey, key) && FileRefMatch(heldRef, ref)) return false;
  if (asked.lockType == held.lockType && held.lockType == XantReadLock) return false;
  return RangesIntersect(held, asked);
}

struct SessionLock {
  NLMSessionKey sessionKey;
  NLMBRL brl;
  NLMFileRef fileRef;

  static SessionLock Make(const NLMSessionKey& key, const NLMBRL& range,
                          const NLMFileRef& ref) noexcept {
    SessionLock lock{};
    lock.sessionKey = key;
    lock.brl = range;
    lock.fileRef = ref;
    return lock;
  }
  // A new lock b of owner k against this lock.
  bool HasConflict(const NLMSessionKey& k, const NLMBRL& b) const noexcept {
    return LockConflict(sessionKey, brl, k, b);
  }
  // An access pattern against this lock.
  bool HasConflict(const SessionLock& pattern) const noexcept {
    return AccessConflict(sessionKey, fileRef, brl, pattern.sessionKey, pattern.fileRef,
                          pattern.brl);
  }
};

#endif  // XANT_SESSION_CONFLICTRULES_H_
