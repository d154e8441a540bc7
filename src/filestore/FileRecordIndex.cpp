// The file record index: one record per open file fork, found through the
// hash table by the fork's node number, created at the first open, removed
// when its last session is gone. Chains are in order of creation. A node
// number is not a file: two files may share one (see host/HostFileRef.h), so
// every lookup compares the whole key, and the two records sit on one chain.
//
// Concurrency: the hash table and the chains change only under the database
// lock. The lookup holds the database lock while it walks a chain and
// tries the record mutex of the record it found; it never waits for a
// record mutex while it holds the database lock, it gives the lock up
// between attempts and waits as every waiter for a mutex does (a short
// spin, then sleeps on the mutex's word; see FindFileRecord). Once it has the record mutex it lets
// the database lock go: a record that a live process holds, or that has a session, is not removed,
// so the record stays where it is.
#include "db/MutexBackoff.h"
#include "filestore/LockedFileRecord.h"
#include "filestore/NLMDB.h"
#include "host/Futex.h"
#include "host/SpinWord.h"
#include "records/ListCursor.h"
#include "session/NLMData.h"

uint32_t* NLMDB::ChainHead(const NLMDBID& id) const noexcept {
  return fDatabase->HashSlot(GetKeyFromID(id) & fDatabase->fHashMask);
}

void NLMDB::LockDB() noexcept { fDatabase->fHeader->dbMutex.Grab(); }

void NLMDB::UnlockDB() noexcept { (void)fDatabase->fHeader->dbMutex.Release(); }

// The record mutex leaves the index's keeping here; from now on the handle
// gives it back.
LockedFileRecord NLMDB::HandOver(NLMDB* index, NLMDBFileRec* record, uint32_t offset) noexcept {
  LockedFileRecord held(index->fDatabase, record, offset);
  return held;
}

bool NLMDB::ReleaseAndClean(LockedFileRecord* held) noexcept {
  NLMDBFileRec* record = held->fRecord;
  if (record == nullptr) return false;
  record->recordMutex.AssertHeld();  // the handle's hold
  bool removed = false;
  // Only a record without sessions can go; one with a session left is
  // given back without the database lock. Under the record mutex the
  // session list cannot change, so the test below holds for TryClean's,
  // which takes a second level of the record mutex.
  if (record->sessionList == 0) {
    DBMutexLock hold(DatabaseLock());
    removed = TryClean(record);
  }
  // A record removed took its mutex with its block.
  if (!removed) (void)record->recordMutex.Release();
  held->Forget();
  return removed;
}

namespace {

// The lookup's look at a record mutex's word without the database lock,
// until the word changes or the looks are spent. The block may be freed and
// used again meanwhile, by another thread as by another process, with plain
// stores: whatever the word then reads only decides when the lookup tries
// again under the database lock, which judges the record afresh. Left out of
// the thread sanitizer: those stores of a block's next owner are the race it
// would report, and they are harmless here.
__attribute__((no_sanitize("thread"))) void WatchUnlocked(const uint32_t* word, uint32_t seen,
                                                          MutexBackoff* backoff) noexcept {
  while (seen != 0 && __atomic_load_n(word, __ATOMIC_ACQUIRE) == seen && backoff->Pause()) {
  }
}

}  // namespace

// A record mutex that is held is waited for as every mutex of the file is
// (MutexBackoff.h), but without the database lock: the lookup looks at the
// word alone (a read of the mapping, harmless even once the record is gone
// and its block used again) until it changes, and tries again under the
// database lock only then; once the looks are spent it marks the word under
// the database lock (the record is still a record then), lets the lock go
// and sleeps on the word. A holder that does not go on (stopped, or blocked
// in a system call) so costs its openers a few milliseconds of looks each,
// then their timed looks, and the database lock is not hammered meanwhile.
// A dead holder is broken by the TryGrab of the next try.
LockedFileRecord NLMDB::FindFileRecord(const NLMFileKey& key, uint32_t* outOffset) noexcept {
  MutexBackoff backoff;
  for (;;) {
    const uint32_t* word = nullptr;
    uint32_t seen = 0;
    uint32_t marked = 0;
    {
      DBMutexLock hold(DatabaseLock());
      uint32_t* head = ChainHead(key.fileID);
      NLMDBFileRec* found = nullptr;
      uint32_t offset = 0;
      if (head != nullptr) {
        ListCursor<NLMDBFileRec> cursor(*fDatabase, head);
        while (NLMDBFileRec* rec = cursor.Get()) {
          if (rec->Key() == key) {
            found = rec;
            offset = cursor.Offset();
            break;
          }
          cursor.Next();
        }
      }
      if (found == nullptr) return LockedFileRecord();
      if (found->recordMutex.TryGrabAfterWait(backoff.Slept())) {
        if (outOffset != nullptr) *outOffset = offset;
        return HandOver(this, found, offset);
      }
      word = &found->recordMutex.spinLock;
      // The mark is set under the database lock, which keeps the record.
      if (backoff.Spent()) {
        marked = found->recordMutex.MarkSleeper();
      } else {
        seen = host::LoadWord(word);
      }
    }
    if (backoff.Spent()) {
      if (marked != 0) host::FutexWait(word, marked, backoff.NextSleepMilliseconds());
      continue;
    }
    WatchUnlocked(word, seen, &backoff);
  }
}

LockedFileRecord NLMDB::FindElseCreateFileRecord(const NLMFileKey& key, uint32_t* outOffset,
                                                 XantStatus* outStatus) noexcept {
  XantStatus ignored = XantNoErr;
  if (outStatus == nullptr) outStatus = &ignored;
  for (;;) {
    *outStatus = XantNoErr;
    LockedFileRecord found(FindFileRecord(key, outOffset), LockedFileRecord::kHeld);
    if (found) return found;
    found = TryCreateFileRecord(key, outOffset, outStatus);
    // Another process created the record in between: the next lookup finds
    // it.
    if (found || *outStatus != XantFileRecAlreadyExists) return found;
  }
}

LockedFileRecord NLMDB::TryCreateFileRecord(const NLMFileKey& key, uint32_t* outOffset,
                                            XantStatus* outStatus) noexcept {
  DBMutexLock hold(DatabaseLock());
  uint32_t offset = 0;
  // The record and its spare are placed side by side on cache lines that
  // no other file's calls write (db/HotPlacement.cpp); the database lock,
  // held from here to the end, keeps the blocks after the record in place.
  auto* record = static_cast<NLMDBFileRec*>(fDatabase->AllocateHotBlock(&offset));
  if (record == nullptr) {
    // The allocator's one answer, as for a session or a lock: no block.
    *outStatus = XantMemErr;
    return LockedFileRecord();
  }
  // The block comes zeroed: the reserved words are 0 already.
  record->fileID = key.fileID;
  record->identityCheck = key.identityCheck;
  XantStatus status = AddFileRecToDB(record, offset);
  if (status == XantNoErr) {
    // Nobody else can hold the mutex of a block just handed out: the grab
    // takes it at once, and the record is held before anyone can find it.
    record->recordMutex.Grab();
    // The first spare comes with the record, so that the file's first lock
    // takes the placed block rather than one from wherever the allocator
    // has one. Without a block left the record goes without; a kill before
    // the store loses that one block.
    uint32_t spare = 0;
    if (fDatabase->AllocateHotPartner(offset, &spare) != nullptr) record->spareBlock = spare;
    fDatabase->SetAsideAfterPair(offset);
    if (outOffset != nullptr) *outOffset = offset;
    return HandOver(this, record, offset);
  }
  (void)fDatabase->Deallocate(FileRec, offset, NLMDBFileRec::kLength);
  // A damaged chain gives no record at all, and says so.
  *outStatus = status;
  return LockedFileRecord();
}

// The block is read before its mutex is taken: only a block that carries
// the key has a mutex at byte 16 (in a block of another kind those bytes
// are a lock's range or a free block's links, and waiting on them would
// never end). The key is read again under the mutex. Neither read can see
// the record go in a sound file: the reference's session keeps it.
LockedFileRecord NLMDB::HoldRecordOf(const NLMData& ref, XantStatus* outStatus) noexcept {
  auto* record =
      static_cast<NLMDBFileRec*>(fDatabase->GetBlock(ref.file.recordOffset, NLMDBFileRec::kLength));
  if (record == nullptr) {
    *outStatus = XantDBBoundsError;
    return LockedFileRecord();
  }
  const NLMFileKey key = ref.FileKey();
  if (!(record->Key() == key)) {
    *outStatus = XantFileRecNotFound;
    return LockedFileRecord();
  }
  record->recordMutex.Grab();
  if (!(record->Key() == key)) {
    (void)record->recordMutex.Release();
    *outStatus = XantFileRecNotFound;
    return LockedFileRecord();
  }
  *outStatus = XantNoErr;
  return HandOver(this, record, ref.file.recordOffset);
}

XantStatus NLMDB::AddFileRecToDB(NLMDBFileRec* record, uint32_t offset) noexcept {
  uint32_t* head = ChainHead(record->fileID);
  if (head == nullptr) return XantDBHashIndexErr;
  ListCursor<NLMDBFileRec> cursor(*fDatabase, head);
  while (NLMDBFileRec* rec = cursor.Get()) {
    // The chain already links the block the allocator has just handed out
    // as free: the file is damaged. Taken for a duplicate, the block would
    // be freed and handed out again by the caller's retry, for ever.
    if (rec == record) return XantDBBoundsError;
    // A record of another file with the same node ID is no duplicate: the
    // new record joins the chain after it.
    if (*rec == *record) return XantFileRecAlreadyExists;
    cursor.Next();
  }
  if (cursor.Damaged()) return XantDBBoundsError;
  // The new record's own next field is already 0; linking it is one store.
  ListCursor<NLMDBFileRec>::LinkAt(cursor.Link(), record, offset);
  return XantNoErr;
}

XantStatus NLMDB::RemoveFileRecFromDB(NLMDBFileRec* record) noexcept {
  uint32_t* head = ChainHead(record->fileID);
  if (head == nullptr) return XantDBInvalidErr;
  ListCursor<NLMDBFileRec> cursor(*fDatabase, head);
  while (NLMDBFileRec* rec = cursor.Get()) {
    if (rec == record) {
      // Held by the caller (TryClean's), or by nobody who can ever let it
      // go; the removal ends it.
      record->recordMutex.AssertHeld();
      UnlinkFileRecord(&cursor, record);
      return XantNoErr;
    }
    cursor.Next();
  }
  return XantDBInvalidErr;
}

void NLMDB::UnlinkFileRecord(ListCursor<NLMDBFileRec>* cursor, NLMDBFileRec* record) noexcept {
  // The spare lock block goes back first: a kill after it loses nothing,
  // one before it leaves the record as it was.
  record->FreeSpare(*fDatabase);
  // So do the waits left by processes that are gone (a live waiter has a
  // session, and a record with a session is not removed).
  record->FreeWaits(*fDatabase);
  // A record mutex this process holds ends with the block. Lookups asleep
  // on its word (FindFileRecord) are woken once the block is freed: no
  // release will wake them, and they find the record gone.
  const uint32_t* word = &record->recordMutex.spinLock;
  const bool sleepers = (host::LoadWord(word) & kSpinSleepers) != 0;
  record->recordMutex.Abandon();
  cursor->Unlink();
  if (sleepers) host::FutexWakeAll(word);
}

// The record mutex ends with the freed block when the record goes, and is
// let go when it stays.
bool NLMDB::TryClean(NLMDBFileRec* record) noexcept {
  if (!record->recordMutex.TryGrab()) return false;
  if (record->sessionList != 0) {
    (void)record->recordMutex.Release();
    return false;
  }
  // RemoveFileRecFromDB's walk, with the record's mutex held throughout.
  if (uint32_t* head = ChainHead(record->fileID)) {
    ListCursor<NLMDBFileRec> cursor(*fDatabase, head);
    while (NLMDBFileRec* rec = cursor.Get()) {
      if (rec == record) {
        // The mutex ends with the block.
        UnlinkFileRecord(&cursor, record);
        return true;
      }
      cursor.Next();
    }
  }
  (void)record->recordMutex.Release();
  return false;
}

bool NLMDB::MatchNLMDBBRLRec(uint32_t offset, const NLMDBBRLRec& lock) const noexcept {
  auto* rec = static_cast<const NLMDBBRLRec*>(fDatabase->GetDataAtIndex(offset, 48));
  return rec != nullptr && *rec == lock;
}
