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
        fBound(db.BlockCount()),
        fBase(db.fBase),
        fDataStart(db.fDataStart),
        fWholeBlocks(db.fWholeBlocks) {
    static_assert(Record::kLength <= layout::kBlockSize);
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

  __attribute__((always_inline)) void Next() noexcept {
    fLink = &fCurrent->NextLink();
    Load();
  }

  // Whether this walk has already found pid alive (Live or ConfirmLive),
  // so that Live would answer true for it without a question.
  bool KnownLive(int32_t pid) const noexcept { return fMemoValid && fMemoLive && pid == fMemoPID; }

  // Steps over records while pass(record) holds, as Next would, with the
  // walk's state in registers: the long stretches of a walk (records wholly
  // before a range, of an owner this walk has found alive) cost a load and
  // a few compares a step instead of the cursor's stores. The cursor then
  // stands on the first record that does not pass (or at the end, or
  // Damaged() after a bad link, as Next leaves it). True when it moved.
  template <typename Pass>
  __attribute__((always_inline)) bool SkipWhile(Pass pass) noexcept {
    Record* current = fCurrent;
    if (current == nullptr || !pass(*current)) return false;
    uint32_t* link = fLink;
    uint32_t offset = fOffset;
    uint32_t steps = fSteps;
    bool damaged = false;
    do {
      link = &current->NextLink();
      offset = *link;
      ++steps;
      current = nullptr;
      if (offset == 0) break;
      if (steps > fBound || DB::BlockNumber(offset, fDataStart) >= fWholeBlocks ||
          fBase == nullptr) {
        damaged = true;
        break;
      }
      current = reinterpret_cast<Record*>(fBase + offset);
    } while (pass(*current));
    fLink = link;
    fOffset = offset;
    fSteps = steps;
    fCurrent = current;
    if (damaged) fDamaged = true;
    return true;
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
  // Made in the loop of every walk (a call per step cost a third of a
  // step). The fields are read into locals and written back once: they are
  // 32-bit words as the links are, and a store through a link could, for
  // the compiler, change any of them; the database's fields that the test
  // needs are copied into the cursor for the same reason.
  __attribute__((always_inline)) void Load() noexcept {
    const uint32_t offset = *fLink;
    const uint32_t steps = fSteps + 1;
    fOffset = offset;
    fSteps = steps;
    fCurrent = nullptr;
    if (offset == 0) return;
    if (steps > fBound) {
      fDamaged = true;
      return;
    }
    // DB::GetBlock's test (DB::BlockNumber, one compare), made here with
    // the cursor's copies of the database's fields.
    if (DB::BlockNumber(offset, fDataStart) < fWholeBlocks && fBase != nullptr) {
      fCurrent = reinterpret_cast<Record*>(fBase + offset);
    } else {
      fDamaged = true;
    }
  }

  DB& fDB;
  uint32_t* fLink;
  // The file record's spare word, for a lock list; null for other lists.
  uint32_t* fSpare;
  Record* fCurrent = nullptr;
  uint32_t fOffset = 0;
  uint32_t fSteps = 0;
  const uint32_t fBound;
  // DB::fBase, fDataStart and fWholeBlocks, for the test of each link.
  uint8_t* const fBase;
  const uint32_t fDataStart;
  const uint32_t fWholeBlocks;
  bool fDamaged = false;
  bool fMemoValid = false;
  bool fMemoLive = false;
  // The memo was asked of the system in this walk, not read from the cache.
  bool fMemoFresh = false;
  int32_t fMemoPID = 0;
  liveness::WalkClock fClock;
};

#endif  // XANT_RECORDS_LISTCURSOR_H_
