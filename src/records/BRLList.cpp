// The lock list of a file record: sorted by start, then end; never merged
// or split; the records of processes that are gone are freed by whichever
// walk meets them. A conflict is reported only when its owner, asked of the
// system at that moment, is alive (ListCursor::ConfirmLive); a lock of a
// process that has died is freed there and the walk goes on.
//
// The conflict scans go on until the first live record whose start lies
// after the range's end. Stopping at the first record that merely does not
// intersect would be wrong: the list is sorted by start only, so a lock that
// ends early ([10, 20]) can stand between two that intersect [50, 200]
// ([0, 100] before it, [150, 160] after it), and a conflict with the later
// one would go unseen.
//
// One freed lock block is kept in the file record's spareBlock word for the
// next lock, so that a pair of lock and unlock on a file needs no allocator
// (and so no database lock) in the steady state. Every walk of the list
// parks the blocks it unlinks there while the word is empty.
#include "db/CrashPoint.h"
#include "db/DB.h"
#include "records/ListCursor.h"
#include "records/NLMDBFileRec.h"

// The word is cleared before the block is used: a process killed in
// between loses the block, never leaves it both spare and on the list. A
// word that names no block of the region (a damaged file) is cleared and
// nothing is taken.
NLMDBBRLRec* NLMDBFileRec::TakeSpare(DB& db, uint32_t* outOffset) noexcept {
  uint32_t offset = spareBlock;
  if (offset == 0) return nullptr;
  spareBlock = 0;
  CrashPoint("NLMDBFileRec::TakeSpare:cleared");
  auto* rec = static_cast<NLMDBBRLRec*>(db.GetBlock(offset, NLMDBBRLRec::kLength));
  if (rec == nullptr) return nullptr;
  *rec = NLMDBBRLRec{};
  *outOffset = offset;
  return rec;
}

void NLMDBFileRec::FreeSpare(DB& db) noexcept {
  uint32_t offset = spareBlock;
  if (offset == 0) return;
  spareBlock = 0;
  CrashPoint("NLMDBFileRec::FreeSpare:cleared");
  (void)db.Deallocate(BRLRec, offset, NLMDBBRLRec::kLength);
}

XantStatus NLMDBFileRec::AddBRL(DB& db, const NLMSessionKey& key, const NLMBRL& lock,
                                const NLMFileRef& ref, uint32_t* outOffset,
                                UnconfirmedRefusal* unconfirmed) noexcept {
  ListCursor<NLMDBBRLRec> cursor(db, &brlList, &spareBlock);
  // The link after the last live record that sorts before or with the new
  // lock: where it goes. Records that sort so form a prefix of the list.
  uint32_t* place = &brlList;
  const uint64_t first = lock.Start();
  const uint64_t last = lock.End();
  // A lock wholly before the new one neither meets it nor sorts after it:
  // the common step of a long walk. Once its owner is known alive it is
  // stepped over with the walk in registers.
  auto before = [&](const NLMDBBRLRec& rec) {
    return cursor.KnownLive(rec.OwnerPID()) && rec.brl.End() < first && rec.brl.Start() < first;
  };
  while (NLMDBBRLRec* rec = cursor.Get()) {
    if (cursor.SkipWhile(before)) {
      place = cursor.Link();
      continue;
    }
    if (!cursor.Live()) {
      cursor.Unlink();
      continue;
    }
    uint64_t start = rec->brl.Start();
    if (start > last) break;
    if (start < first && rec->brl.End() < first) {
      place = &rec->nextBRL;
      cursor.Next();
      continue;
    }
    if (rec->HasConflict(key, lock)) {
      // Refused only by an owner found alive now; a dead one's lock goes.
      if (cursor.Refuses(unconfirmed != nullptr ? &unconfirmed->ownerPID : nullptr)) {
        return XantLockConflict;
      }
      continue;
    }
    if (rec->Precedes(lock)) place = &rec->nextBRL;
    cursor.Next();
  }
  if (cursor.Damaged()) return XantDBBoundsError;

  uint32_t offset = 0;
  auto* rec = TakeSpare(db, &offset);
  if (rec == nullptr) {
    rec = static_cast<NLMDBBRLRec*>(db.Allocate(BRLRec, NLMDBBRLRec::kLength, &offset));
  }
  if (rec == nullptr) return XantMemErr;
  rec->sessionKey = key;
  rec->brl = lock;
  rec->fileRef = ref;
  ListCursor<NLMDBBRLRec>::LinkAt(place, rec, offset);
  if (outOffset != nullptr) *outOffset = offset;
  return XantNoErr;
}

XantStatus NLMDBFileRec::RemoveBRL(DB& db, const NLMSessionKey& key, const NLMBRL& lock,
                                   const NLMFileRef& ref, uint32_t* outOffset,
                                   UnconfirmedRefusal* /*unconfirmed*/) noexcept {
  NLMDBBRLRec pattern = NLMDBBRLRec::Make(key, lock, ref);
  ListCursor<NLMDBBRLRec> cursor(db, &brlList, &spareBlock);
  const uint64_t first = lock.Start();
  // A record of a live owner that starts before the lock is not the one and
  // precedes it: the long stretch of the walk, stepped over in registers.
  auto before = [&](const NLMDBBRLRec& rec) {
    return cursor.KnownLive(rec.OwnerPID()) && rec.brl.Start() < first;
  };
  while (NLMDBBRLRec* rec = cursor.Get()) {
    if (cursor.SkipWhile(before)) continue;
    // A record that starts elsewhere is not the one; one that starts before
    // the lock precedes it. Both are decided here without the calls.
    uint64_t start = rec->brl.Start();
    if (start == first && *rec == pattern) {
      if (outOffset != nullptr) *outOffset = cursor.Offset();
      cursor.Unlink();
      return XantNoErr;
    }
    if (!cursor.Live()) {
      cursor.Unlink();
    } else if (start >= first && !rec->Precedes(lock)) {
      return XantBRLRecNotFound;
    } else {
      cursor.Next();
    }
  }
  return cursor.Damaged() ? XantDBBoundsError : XantBRLRecNotFound;
}

XantStatus NLMDBFileRec::HasBRLConflict(DB& db, const NLMDBBRLRec& pattern,
                                        UnconfirmedRefusal* unconfirmed) noexcept {
  ListCursor<NLMDBBRLRec> cursor(db, &brlList, &spareBlock);
  const uint64_t first = pattern.brl.Start();
  const uint64_t last = pattern.brl.End();
  // A lock of a live owner that ends before the range can neither conflict
  // with it nor end the scan: stepped over in registers.
  auto before = [&](const NLMDBBRLRec& rec) {
    return cursor.KnownLive(rec.OwnerPID()) && rec.brl.End() < first;
  };
  while (NLMDBBRLRec* rec = cursor.Get()) {
    if (cursor.SkipWhile(before)) continue;
    if (!cursor.Live()) {
      cursor.Unlink();
      continue;
    }
    if (rec->brl.Start() > last) break;
    // A lock that ends before the range cannot conflict with it.
    if (rec->brl.End() >= first && rec->HasConflict(pattern)) {
      if (cursor.Refuses(unconfirmed != nullptr ? &unconfirmed->ownerPID : nullptr)) {
        return XantLockConflict;
      }
      continue;
    }
    cursor.Next();
  }
  return cursor.Damaged() ? XantDBBoundsError : XantNoErr;
}

XantStatus NLMDBFileRec::RemoveAllBRLsForSession(DB& db, const NLMSessionKey& key) noexcept {
  ListCursor<NLMDBBRLRec> cursor(db, &brlList, &spareBlock);
  while (NLMDBBRLRec* rec = cursor.Get()) {
    if (SessionKeyMatch(rec->sessionKey, key) || !cursor.Live()) {
      cursor.Unlink();
    } else {
      cursor.Next();
    }
  }
  return cursor.Damaged() ? XantDBBoundsError : XantNoErr;
}
