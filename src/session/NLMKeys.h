// NLMKeys: the keys embedded in the records of the database file: a file
// fork's identity, the owner of a session, the open through which a lock was
// taken, and a byte range with its lock type.
//
// All are plain structures laid out exactly as they lie in the file; the
// same layouts serve as values in process memory. Concurrency: none of their
// own; a key inside the mapping is read and changed under the file record's
// mutex.
#ifndef XANT_SESSION_NLMKEYS_H_
#define XANT_SESSION_NLMKEYS_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "XantNLM.h"
#include "db/Layout.h"

// Off Size Field
//   0    4 nodeID    the file's node number as the host file manager gives it
//   4    4 forkType  XantForkType
struct NLMDBID {
  uint32_t nodeID;
  uint32_t forkType;

  bool operator==(const NLMDBID& other) const noexcept {
    return nodeID == other.nodeID && forkType == other.forkType;
  }
};
static_assert(offsetof(NLMDBID, nodeID) == 0);
static_assert(offsetof(NLMDBID, forkType) == 4);
static_assert(sizeof(NLMDBID) == 8 && alignof(NLMDBID) == 4);

// The whole identity of a fork, as a process holds it to find the fork's
// file record: the NLMDBID that every record begins with, and the identity
// check (host::FileIdentity::check) that only the file record keeps, at byte
// 36. Two files may share a node ID; they never share both words (see
// host/HostFileRef.h). A value in process memory only: in the file the two
// parts lie apart.
struct NLMFileKey {
  NLMDBID fileID;
  uint32_t identityCheck = 0;

  bool operator==(const NLMFileKey& other) const noexcept {
    return fileID == other.fileID && identityCheck == other.identityCheck;
  }
};

// Off Size Field
//   0    4 pid        the opening process (gPID)
//   4    4 sessionID  the caller's session value
struct NLMSessionKey {
  int32_t pid;
  uint32_t sessionID;
};
static_assert(offsetof(NLMSessionKey, pid) == 0);
static_assert(offsetof(NLMSessionKey, sessionID) == 4);
static_assert(sizeof(NLMSessionKey) == 8 && alignof(NLMSessionKey) == 4);

constexpr uint32_t kRefKindHost = 1;   // an open through the host file manager
constexpr uint32_t kRefKindPosix = 2;  // a path open

// Off Size Field
//   0    4 refKind     1 host file manager open, 2 path open
//   4    4 forkType    XantForkType of the open
//   8    4 descriptor  POSIX descriptor of a path open; unused for kind 1
//  12    2 forkRefNum  fork reference number of a kind-1 open; 0 for kind 2
//  14    2 pad         zero
struct NLMFileRef {
  uint32_t refKind;
  uint32_t forkType;
  int32_t descriptor;
  int16_t forkRefNum;
  uint16_t pad;
};
static_assert(offsetof(NLMFileRef, refKind) == 0);
static_assert(offsetof(NLMFileRef, forkType) == 4);
static_assert(offsetof(NLMFileRef, descriptor) == 8);
static_assert(offsetof(NLMFileRef, forkRefNum) == 12);
static_assert(offsetof(NLMFileRef, pad) == 14);
static_assert(sizeof(NLMFileRef) == 16 && alignof(NLMFileRef) == 4);

// Off Size Field
//   0    4 lockType  XantLockType; 0 only in a search pattern (any type)
//   4    8 start     first byte of the range
//  12    8 end       last byte of the range, inclusive
struct NLMBRL {
  uint32_t lockType;
  unsigned char start[8];
  unsigned char end[8];

  static NLMBRL Make(uint32_t type, uint64_t first, uint64_t last) noexcept {
    NLMBRL b{};
    b.lockType = type;
    b.SetStart(first);
    b.SetEnd(last);
    return b;
  }
  uint64_t Start() const noexcept { return layout::Load64(start); }
  uint64_t End() const noexcept { return layout::Load64(end); }
  void SetStart(uint64_t value) noexcept { layout::Store64(start, value); }
  void SetEnd(uint64_t value) noexcept { layout::Store64(end, value); }
};
static_assert(offsetof(NLMBRL, lockType) == 0);
static_assert(offsetof(NLMBRL, start) == 4);
static_assert(offsetof(NLMBRL, end) == 12);
static_assert(sizeof(NLMBRL) == 20 && alignof(NLMBRL) == 4);
static_assert(std::is_trivially_copyable_v<NLMBRL>);

bool SessionKeyMatch(const NLMSessionKey& a, const NLMSessionKey& b) noexcept;
bool FileRefMatch(const NLMFileRef& a, const NLMFileRef& b) noexcept;

#endif  // XANT_SESSION_NLMKEYS_H_
