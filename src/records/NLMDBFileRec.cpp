// The file record: its list heads, and the sessions with their deny modes.
#include "records/NLMDBFileRec.h"

#include "db/DB.h"
#include "records/ListCursor.h"
#include "session/ConflictRules.h"

// Resolves the record's stored offsets to blocks and keeps the session list that decides whether
// an open is admitted. CheckPermissions tests a request and AddSessionReference enters it without
// any test of its own, so both belong under one hold of the record mutex. RemoveSessionReference
// takes one entry out again. The list has no order, so a walk may have to reach its end.
NLMDBFileRec* NLMDBFileRec::GetNextRecord(const DB& db, uint32_t* outOffset) const noexcept {
  if (outOffset != nullptr) *outOffset = nextFileRec;
  return static_cast<NLMDBFileRec*>(db.GetBlock(nextFileRec, kLength));
}

// The raw offset is handed out even when no block is returned: null with a nonzero offset means a
// bad link, not an empty list.
NLMDBProcRec* NLMDBFileRec::GetSessionListHead(const DB& db, uint32_t* outOffset) const noexcept {
  if (outOffset != nullptr) *outOffset = sessionList;
  return static_cast<NLMDBProcRec*>(db.GetBlock(sessionList, NLMDBProcRec::kLength));
}

NLMDBBRLRec* NLMDBFileRec::GetBRLListHead(const DB& db, uint32_t* outOffset) const noexcept {
  if (outOffset != nullptr) *outOffset = brlList;
  return static_cast<NLMDBBRLRec*>(db.GetBlock(brlList, NLMDBBRLRec::kLength));
}

XantStatus NLMDBFileRec::CheckPermissions(DB& db, int32_t permissions) noexcept {
  ListCursor<NLMDBProcRec> cursor(db, &sessionList);
  while (NLMDBProcRec* session = cursor.Get()) {
    if (!cursor.Live()) {
      cursor.Unlink();
      continue;
    }
    if (DenyConflict(session->permissions, permissions)) {
      // Refused only by an owner found alive now; a dead one's session goes.
      if (cursor.Refuses()) return XantOpenDenied;
      // Refuses has already unlinked the dead record and moved on; a Next here would skip a
      // session unjudged.
      continue;
    }
    cursor.Next();
  }
  return cursor.Damaged() ? XantDBBoundsError : XantNoErr;
}

XantStatus NLMDBFileRec::AddSessionReference(DB& db, const NLMSessionKey& key,
                                             int32_t permissions) noexcept {
  uint32_t offset = 0;
  auto* session = static_cast<NLMDBProcRec*>(db.Allocate(ProcRec, NLMDBProcRec::kLength, &offset));
  if (session == nullptr) return XantMemErr;
  session->fileID = fileID;
  session->sessionKey = key;
  session->permissions = permissions;
  // Goes in at the head, once filled: with sessionList 96 and a new block at 144, its next link
  // becomes 96, then sessionList 144.
  ListCursor<NLMDBProcRec>::LinkAt(&sessionList, session, offset);
  return XantNoErr;
}

XantStatus NLMDBFileRec::RemoveSessionReference(DB& db, const NLMSessionKey& key,
                                                int32_t permissions) noexcept {
  ListCursor<NLMDBProcRec> cursor(db, &sessionList);
  while (NLMDBProcRec* session = cursor.Get()) {
    if (!cursor.Live()) {
      cursor.Unlink();
    } else if (SessionKeyMatch(session->sessionKey, key) && session->permissions == permissions) {
      // Takes one record only: two identical opens left two, and the other must go on denying.
      cursor.Unlink();
      return XantNoErr;
    } else {
      cursor.Next();
    }
  }
  return cursor.Damaged() ? XantDBBoundsError : XantProcRecNotFound;
}
