// The file record: its list heads, and the sessions with their deny modes.
#include "records/NLMDBFileRec.h"

#include "manager/NLMDB.h"
#include "records/ListCursor.h"

bool DenyConflict(int32_t existing, int32_t requested) noexcept {
  return ((existing & XantWrite) && (requested & XantDenyWrite)) ||
         ((existing & XantDenyWrite) && (requested & XantWrite)) ||
         ((existing & XantRead) && (requested & XantDenyRead)) ||
         ((existing & XantDenyRead) && (requested & XantRead));
}

NLMDBFileRec* NLMDBFileRec::GetNextRecord(uint32_t* outOffset) const noexcept {
  if (outOffset != nullptr) *outOffset = nextFileRec;
  return static_cast<NLMDBFileRec*>(ManagerDB().GetBlock(nextFileRec, kLength));
}

NLMDBProcRec* NLMDBFileRec::GetSessionListHead(uint32_t* outOffset) const noexcept {
  if (outOffset != nullptr) *outOffset = sessionList;
  return static_cast<NLMDBProcRec*>(ManagerDB().GetBlock(sessionList, NLMDBProcRec::kLength));
}

NLMDBBRLRec* NLMDBFileRec::GetBRLListHead(uint32_t* outOffset) const noexcept {
  if (outOffset != nullptr) *outOffset = brlList;
  return static_cast<NLMDBBRLRec*>(ManagerDB().GetBlock(brlList, NLMDBBRLRec::kLength));
}

XantStatus NLMDBFileRec::CheckPermissions(int32_t permissions) noexcept {
  ListCursor<NLMDBProcRec> cursor(ManagerDB(), &sessionList);
  while (NLMDBProcRec* session = cursor.Get()) {
    if (!cursor.Live()) {
      cursor.Unlink();
      continue;
    }
    if (DenyConflict(session->permissions, permissions)) {
      // Refused only by an owner found alive now; a dead one's session goes.
      if (cursor.ConfirmLive()) return XantOpenDenied;
      cursor.Unlink();
      continue;
    }
    cursor.Next();
  }
  return cursor.Damaged() ? XantDBBoundsError : XantNoErr;
}

XantStatus NLMDBFileRec::AddSessionReference(const NLMSessionKey& key,
                                             int32_t permissions) noexcept {
  uint32_t offset = 0;
  auto* session =
      static_cast<NLMDBProcRec*>(ManagerDB().Allocate(ProcRec, NLMDBProcRec::kLength, &offset));
  if (session == nullptr) return XantMemErr;
  session->fileID = fileID;
  session->sessionKey = key;
  session->permissions = permissions;
  ListCursor<NLMDBProcRec>::LinkAt(&sessionList, session, offset);
  return XantNoErr;
}

XantStatus NLMDBFileRec::RemoveSessionReference(const NLMSessionKey& key) noexcept {
  ListCursor<NLMDBProcRec> cursor(ManagerDB(), &sessionList);
  while (NLMDBProcRec* session = cursor.Get()) {
    if (!cursor.Live()) {
      cursor.Unlink();
    } else if (SessionKeyMatch(session->sessionKey, key)) {
      cursor.Unlink();
      return XantNoErr;
    } else {
      cursor.Next();
    }
  }
  return cursor.Damaged() ? XantDBBoundsError : XantProcRecNotFound;
}

void NLMDBFileRec::PrintAllDetails() const noexcept {
  DB& db = ManagerDB();
  uint32_t bound = db.BlockCount();
  uint32_t steps = 0;
  for (const NLMDBProcRec* s = GetSessionListHead(nullptr); s != nullptr && ++steps <= bound;
       s = s->GetNextRecord(nullptr)) {
    s->PrintDetails();
  }
  steps = 0;
  for (const NLMDBBRLRec* b = GetBRLListHead(nullptr); b != nullptr && ++steps <= bound;
       b = b->GetNextRecord(nullptr)) {
    b->PrintDetails();
  }
}
