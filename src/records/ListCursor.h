// ListCursor: a walk along one singly linked list of records in the file
// (a hash chain, a session list or a lock list) that can unlink the record
// in hand or link a new one in.
//
// It keeps the address of the link word that points at the current record:
// the list head in the file record (or the hash slot), or the previous
// record's next field. Unlinking stores the current record's next offset in
// that word and only then frees the block; linking in writes the new
// record's own next field before the word that publishes it. So a process
// killed between two stores leaves the list walkable, with at most the one
// block lost.
//
// Every step is bounded: a walk that takes more steps than the region has
// blocks (a cycle in a damaged list), or meets an offset that is not a block
// of the region, stops with Damaged() true.
//
// Concurrency: the caller holds the database lock (and, for the session and
// lock lists, the file record's mutex).
#ifndef XANT_RECORDS_LISTCURSOR_H_
#define XANT_RECORDS_LISTCURSOR_H_

#include <cstdint>

#include "db/CrashPoint.h"
#include "db/DB.h"
#include "db/Liveness.h"

template <typename Record>
class ListCursor {
 public:
  ListCursor(DB& db, uint32_t* head) noexcept : fDB(db), fLink(head), fBound(db.BlockCount()) {
    Load();
  }

  Record* Get() const noexcept { return fCurrent; }
  uint32_t Offset() const noexcept { return fOffset; }
  // The link word that points at the current record.
  uint32_t* Link() const noexcept { return fLink; }
  bool Damaged() const noexcept { return fDamaged; }

  // Whether the owner of the current record is alive. The answer for one
  // pid is reused for the rest of the walk: a walk is far shorter than the
  // time for which a pid found alive is trusted anyway.
  bool Live() noexcept {
    int32_t pid = fCurrent->OwnerPID();
    if (pid != fMemoPID || !fMemoValid) {
      fMemoPID = pid;
      fMemoLive = pid == 0 || !liveness::ProcessGone(pid);
      fMemoValid = true;
    }
    return fMemoLive;
  }

  void Next() noexcept {
    fLink = &fCurrent->NextLink();
    Load();
  }

  // Unlinks the current record, frees its block, and moves to the next.
  void Unlink() noexcept {
    uint32_t offset = fOffset;
    *fLink = fCurrent->NextLink();
    CrashPoint("ListCursor::Unlink:unlinked");
    (void)fDB.Deallocate(Record::kType, offset, Record::kLength);
    Load();
  }

  // Links a filled record in before the current one (at the end when the
  // walk is over); the cursor then stands after it.
  static void LinkAt(uint32_t* link, Record* record, uint32_t offset) noexcept {
    record->NextLink() = *link;
    CrashPoint("ListCursor::LinkAt:filled");
    *link = offset;
  }

 private:
  void Load() noexcept {
    fOffset = *fLink;
    fCurrent = nullptr;
    if (fOffset == 0) return;
    if (++fSteps > fBound) {
      fDamaged = true;
      return;
    }
    fCurrent = static_cast<Record*>(fDB.GetBlock(fOffset, Record::kLength));
    if (fCurrent == nullptr) fDamaged = true;
  }

  DB& fDB;
  uint32_t* fLink;
  Record* fCurrent = nullptr;
  uint32_t fOffset = 0;
  uint32_t fSteps = 0;
  uint32_t fBound;
  bool fDamaged = false;
  bool fMemoValid = false;
  bool fMemoLive = false;
  int32_t fMemoPID = 0;
};

#endif  // XANT_RECORDS_LISTCURSOR_H_
