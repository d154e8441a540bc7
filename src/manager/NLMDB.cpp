// The lock manager's lifecycle and the process's reference list.
#include "manager/NLMDB.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api/NLMData.h"
#include "host/HostSys.h"
#include "host/Preferences.h"

#ifndef XANT_DEFAULT_PREFS_FILE
#define XANT_DEFAULT_PREFS_FILE "/Library/Preferences/org.xant.nlm.plist"
#endif

NLMDB* NLMDB::gNLMDB = nullptr;

extern "C" {
// Stays 0 until NLMDBInit stores the process ID.
int32_t gPID = 0;
// NLMDBInit reads this when it runs, so a host that wants another file sets it before then; null
// skips the preferences and keeps the defaults.
const char* gPrefsFile = XANT_DEFAULT_PREFS_FILE;
// A stream stored here becomes the library's to close: NLMDBClose calls fclose on it and resets
// the pointer, so the host must not close it as well.
FILE* gNLMDebugFile = nullptr;
}

namespace {

constexpr size_t kPathBufferSize = 1024;
constexpr char kFallbackPath[] = "nlm_test.db";

void ReadNumber(const host::Preferences& prefs, const char* key, int32_t fallback,
                int32_t* value) noexcept {
  switch (prefs.GetInt32(key, value)) {
    case host::Preferences::Lookup::kFound:
      return;
    case host::Preferences::Lookup::kBadValue:
      *value = fallback;
      return;
    case host::Preferences::Lookup::kAbsent:
      return;
  }
}

}  // namespace

NLMDB::NLMDB(DB* db) noexcept : fRefList(nullptr), fDatabase(db) {}

// The manager owns the DB given to its constructor; once it is constructed, nobody else may delete
// that object.
NLMDB::~NLMDB() {
  delete fDatabase;
  fDatabase = nullptr;
}

// An installed manager alone proves nothing, because NLMDBInit installs it before opening the
// file; each test here also guards the dereference in the next.
bool NLMDB::Ready() noexcept {
  NLMDB* manager = gNLMDB;
  return manager != nullptr && manager->fDatabase != nullptr && manager->fDatabase->IsOpen();
}

// Opens the file last, when the manager is already in gNLMDB. If Open fails, its status is
// returned and the manager stays installed, so NLMDBClose is still needed to free it.
XantStatus NLMDB::NLMDBInit() noexcept {
  int32_t size = static_cast<int32_t>(layout::kDefaultDBSize);
  int32_t hashSlots = static_cast<int32_t>(layout::kDefaultHashTableMax);
  int32_t procSlots = static_cast<int32_t>(layout::kDefaultProcTableMax);
  char path[kPathBufferSize];
  std::memset(path, 0, sizeof path);
  gPID = host::CurrentProcessID();

  {
    host::Preferences prefs;
    if (gPrefsFile != nullptr && prefs.Load(gPrefsFile)) {
      if (prefs.GetString("DB_Location", path, sizeof path) ==
          host::Preferences::Lookup::kBadValue) {
        std::memcpy(path, kFallbackPath, sizeof kFallbackPath);
      }
      ReadNumber(prefs, "DB_INIT_SIZE", static_cast<int32_t>(layout::kDefaultDBSize), &size);
      ReadNumber(prefs, "DB_HASH_TABLE_MAX", static_cast<int32_t>(layout::kDefaultHashTableMax),
                 &hashSlots);
      ReadNumber(prefs, "DB_PROC_TABLE_MAX", static_cast<int32_t>(layout::kDefaultProcTableMax),
                 &procSlots);
    }
  }

  DB* db = new (std::nothrow) DB(static_cast<uint32_t>(size), static_cast<uint32_t>(hashSlots),
                                 static_cast<uint32_t>(procSlots));
  if (db == nullptr) return XantSysErr;
  NLMDB* manager = new (std::nothrow) NLMDB(db);
  if (manager == nullptr) {
    // No manager took db over, so it must be freed here.
    delete db;
    gNLMDB = nullptr;
    return XantSysErr;
  }
  gNLMDB = manager;
  XantStatus status;
  // Only kDBOpenRetry leads to another attempt, with the same path; any other status, success or
  // failure, ends the loop.
  do {
    status = db->Open(path);
  } while (status == layout::kDBOpenRetry);
  return status;
}

// Needs an installed manager, since the pointer is used untested. The database is closed before
// the delete, which destroys the DB object too.
XantStatus NLMDB::NLMDBClose() noexcept {
  NLMDB* manager = gNLMDB;
  if (manager->fDatabase != nullptr) manager->fDatabase->Close();
  delete manager;
  gNLMDB = nullptr;
  if (gNLMDebugFile != nullptr) {
    std::fclose(gNLMDebugFile);
    gNLMDebugFile = nullptr;
  }
  return XantNoErr;
}

bool NLMDB::ValidRef(const NLMData* ref) const noexcept {
  if (ref == nullptr) return false;
  // Find the address in the list before reading through it: a closed
  // reference has been freed, and its links must not be followed.
  for (const NLMData* r = fRefList; r != nullptr; r = r->nextRef) {
    // The successor must point back as well: with A before B, A is valid only if B's prevRef is A.
    // The last node has no successor to ask.
    if (r == ref) return r->nextRef == nullptr || r->nextRef->prevRef == r;
  }
  return false;
}

namespace {

// Pushes a zeroed node at the head: adding A to a list that starts with B sets A's nextRef to B,
// B's prevRef to A and the head to A. The zeroing leaves prevRef null, which is how DeleteNLMRef
// recognises the head. When memory runs out the list is unchanged.
NLMData* NewRef(NLMData** head, const NLMDBID& id, uint32_t refKind, uint32_t forkType,
                int32_t permissions, uint32_t sessionID) noexcept {
  auto* ref = static_cast<NLMData*>(std::calloc(1, sizeof(NLMData)));
  if (ref == nullptr) return nullptr;
  ref->fileID = id;
  ref->fileRef.refKind = refKind;
  ref->fileRef.forkType = forkType;
  ref->permissions = permissions;
  ref->sessionID = sessionID;
  ref->nextRef = *head;
  if (*head != nullptr) (*head)->prevRef = ref;
  *head = ref;
  return ref;
}

}  // namespace

// On XantMemErr *outRef is null, so the caller never keeps an old pointer there.
XantStatus NLMDB::InitializeVerdaNLMRef(const NLMDBID& id, int16_t forkRefNum, uint32_t forkType,
                                        int32_t permissions, uint32_t sessionID,
                                        NLMData** outRef) noexcept {
  NLMData* ref = NewRef(&fRefList, id, kRefKindHost, forkType, permissions, sessionID);
  *outRef = ref;
  if (ref == nullptr) return XantMemErr;
  ref->fileRef.forkRefNum = forkRefNum;
  return XantNoErr;
}

// The descriptor is only recorded; DeleteNLMRef does not close it.
XantStatus NLMDB::InitializePosixNLMRef(const NLMDBID& id, uint32_t forkType, int32_t permissions,
                                        uint32_t sessionID, int descriptor,
                                        NLMData** outRef) noexcept {
  NLMData* ref = NewRef(&fRefList, id, kRefKindPosix, forkType, permissions, sessionID);
  *outRef = ref;
  if (ref == nullptr) return XantMemErr;
  ref->fileRef.descriptor = descriptor;
  return XantNoErr;
}

// The reference must be in the list: one with a null prevRef is taken for the head, and fRefList
// is overwritten with its nextRef. Only process memory is released here; locks and sessions in the
// database file are not touched.
void NLMDB::DeleteNLMRef(NLMData* ref) noexcept {
  if (ref->prevRef != nullptr) {
    ref->prevRef->nextRef = ref->nextRef;
  } else {
    fRefList = ref->nextRef;
  }
  if (ref->nextRef != nullptr) ref->nextRef->prevRef = ref->prevRef;
  NLMHeldBRL* held = ref->heldLocks;
  while (held != nullptr) {
    // The link is read before the node is freed, since it lies inside the node.
    NLMHeldBRL* next = held->nextHeld;
    std::free(held);
    held = next;
  }
  std::memset(ref, 0, sizeof *ref);
  std::free(ref);
}
