// NLMData: one open of one fork through the library, in the caller's
// memory; its address is the handle the caller holds. NLMHeldBRL is a node
// of its list of the lock records it added.
//
// Concurrency: a reference belongs to the process that opened it. The
// reference list (NLMDB::fRefList) and the held-lock lists change only under
// the lock manager's fMutex, which every exported call holds for its run.
// recordOffset is written once, by the open, before the reference is handed
// out.
#ifndef XANT_API_NLMDATA_H_
#define XANT_API_NLMDATA_H_

#include <cstdint>

#include "records/NLMKeys.h"

struct NLMHeldBRL {
  uint32_t brlOffset;    // file offset of a lock record this reference added
  NLMHeldBRL* nextHeld;  // null at the end
};

struct NLMData {
  uint32_t sessionID;     // the caller's session value: half of the session key
  NLMDBID fileID;         // the fork's identity
  NLMFileRef fileRef;     // how the open was made
  int32_t permissions;    // the open's permission bits, as passed
  NLMHeldBRL* heldLocks;  // locks taken through this reference; newest first
  NLMData* prevRef;       // neighbours in fRefList
  NLMData* nextRef;
  // The rest of the file's identity beside fileID (NLMFileKey): two files
  // may share a node ID.
  uint32_t identityCheck;
  // The file offset of the fork's file record, set by the open. The record
  // lives at least as long as this reference's session (a record with a
  // session is never removed), so the calls through the reference go to it
  // directly, without the index (NLMDB::HoldRecordOf).
  uint32_t recordOffset;

  // The key of the fork's file record.
  NLMFileKey FileKey() const noexcept { return NLMFileKey{fileID, identityCheck}; }
};

#endif  // XANT_API_NLMDATA_H_
