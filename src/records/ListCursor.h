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
// A lock list's cursor may be given its file record's spare word
// (NLMDBFileRec::spareBlock): a record it unlinks then becomes the spare
// when the word is empty (the block is zeroed, then its offset stored), and
// goes back to the allocator only when the word is taken. A kill between
// the unlink and the store loses that one block.
//
// Concurrency: a hash chain's walk holds the database lock; a session or
// lock list's walk holds the file record's mutex, and the database lock is
// taken inside the allocator only, for the block that is freed.
#ifndef XANT_RECORDS_LISTCURSOR_H_
#define XANT_RECORDS_LISTCURSOR_H_

#include <cstdint>

#include "db/CrashPoint.h"
#include "db/DB.h"
#include "db/Liveness.h"

template <typename Record>
class ListCursor {
 public:
  ListCursor(DB& db, uint32_t* head, uint32_t* spare = nullptr) noexcept
      : fDB(db),
        fLink(head),
        fSpare(spare),
        // DB::BlockCount, without its division by the run-time block size.
        fBound(db.fBlockSize == layout::kBlockSize ? db.fDataLength / layout::kBlockSize + 1
                                                   : db.BlockCount()),
        fDataStart(db.fDataStart),
        fGridEnd(db.fDataLength >= layout::kBlockSize ? db.fDataLength - layout::kBlockSize + 1
                                                      : 0) {
    static_assert(Record::kLength <= layout::kBlockSize);
    if (db.fBlockSize == layout::kBlockSize && fGridEnd != 0) {
      fRegion = static_cast<unsigned char*>(db.GetDataAtIndex(db.fDataStart, db.fDataLength));
    }
    Load();
  }

  Record* Get() const noexcept { return fCurrent; }
  uint32_t Offset() const noexcept { return fOffset; }
  // The link word that points at the current record.
  uint32_t* Link() const noexcept { return fLink; }
  bool Damaged() const noexcept { return fDamaged; }

  // Whether the owner of the current record is alive, for a walk that steps
  // over it: the answer may come from the cache of live pids (see
  // Liveness.h), so it must not be the reason for a refusal (ConfirmLive is).
  // The answer for one pid is reused while the records of that pid follow
  // one another. The judgements of one walk share one reading of the clock.
  bool Live() noexcept {
    int32_t pid = fCurrent->OwnerPID();
    if (pid != fMemoPID || !fMemoValid) {
      bool asked = false;
      fMemoPID = pid;
      fMemoLive = pid == 0 || !liveness::ProcessGone(pid, &fClock, &asked);
      fMemoFresh = asked;
      fMemoValid = true;
    }
    return fMemoLive;
  }

  // Whether the owner of the current record is alive, asked of the system
  // now unless this walk has just done so for that pid: the judgement a
  // refusal rests on, so that a process that has died refuses nothing. False
  // leaves the memo saying gone, so that Live() gives the owner's following
  // records to the caller to unlink too; true keeps a fresh memo, so that a
  // refusal costs at most one probe.
  bool ConfirmLive() noexcept {
    int32_t pid = fCurrent->OwnerPID();
    if (pid != fMemoPID || !fMemoValid || !fMemoFresh) {
      fMemoPID = pid;
      fMemoLive = pid == 0 || !liveness::ProcessGoneNow(pid);
      fMemoFresh = true;
      fMemoValid = true;
      // The question took a system call: the next cached judgement reads
      // the clock again.
      fClock.read = false;
    }
    return fMemoLive;
  }

  // Whether ConfirmLive would ask the system about the current record's
  // owner: not for pid 0 or this process (alive without a probe), nor for a
  // pid this walk has just asked about.
  bool ConfirmationNeedsProbe() const noexcept {
    int32_t pid = fCurrent->OwnerPID();
    if (pid == 0 || pid == gPID) return false;
    return pid != fMemoPID || !fMemoValid || !fMemoFresh;
  }

  // Whether the owner of the current record, which conflicts with a
  // request, refuses it. Given unconfirmedPID, an owner that would need a
  // probe is not asked: its pid goes there and the answer is yes, for the
  // caller to confirm once it has let the record's mutex go. An owner found
  // gone loses the record (unlinked; the cursor stands on the next one) and
  // the answer is no.
  bool Refuses(int32_t* unconfirmedPID = nullptr) noexcept {
    if (unconfirmedPID != nullptr && ConfirmationNeedsProbe()) {
      *unconfirmedPID = fCurrent->OwnerPID();
      return true;
    }
    if (ConfirmLive()) return true;
    Unlink();
    return false;
  }

  void Next() noexcept {
    fLink = &fCurrent->NextLink();
    Load();
  }

  // Unlinks the current record, parks its block as the spare or frees it,
  // and moves to the next.
  void Unlink() noexcept {
    uint32_t offset = fOffset;
    Record* record = fCurrent;
    *fLink = record->NextLink();
    CrashPoint("ListCursor::Unlink:unlinked");
    if (fSpare != nullptr && *fSpare == 0) {
      // First make the block a clean one, then publish it: a spare is
      // always a zeroed block.
      *record = Record{};
      CrashPoint("ListCursor::Unlink:zeroed");
      *fSpare = offset;
    } else {
      (void)fDB.Deallocate(Record::kType, offset, Record::kLength);
    }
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
    if (fRegion != nullptr) {
      // DB::GetBlock's test, made here with the block size known when
      // compiling and no call: every step of every walk comes this way. A
      // block that passes lies wholly inside the region that fRegion maps.
      uint32_t rel = fOffset - fDataStart;
      bool onGrid = fOffset >= fDataStart && rel % layout::kBlockSize == 0 && rel < fGridEnd;
      fCurrent = onGrid ? reinterpret_cast<Record*>(fRegion + rel) : nullptr;
    } else {
      fCurrent = static_cast<Record*>(fDB.GetBlock(fOffset, Record::kLength));
    }
    if (fCurrent == nullptr) fDamaged = true;
  }

  DB& fDB;
  uint32_t* fLink;
  // The file record's spare word, for a lock list; null for other lists.
  uint32_t* fSpare;
  Record* fCurrent = nullptr;
  uint32_t fOffset = 0;
  uint32_t fSteps = 0;
  uint32_t fBound;
  uint32_t fDataStart;
  // The record region, from DB::GetDataAtIndex; null when the block size is
  // not the usual one (DB::GetBlock then makes every test).
  unsigned char* fRegion = nullptr;
  // Offsets from fDataStart below this begin a whole block of the region.
  uint32_t fGridEnd;
  bool fDamaged = false;
  bool fMemoValid = false;
  bool fMemoLive = false;
  // The memo was asked of the system in this walk, not read from the cache.
  bool fMemoFresh = false;
  int32_t fMemoPID = 0;
  liveness::WalkClock fClock;
};

#endif  // XANT_RECORDS_LISTCURSOR_H_
