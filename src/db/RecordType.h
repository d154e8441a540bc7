// RecordType: the kinds of record block, which index the free-list heads of
// the header and select the length check of the allocator.
#ifndef XANT_DB_RECORDTYPE_H_
#define XANT_DB_RECORDTYPE_H_

#include <cstdint>

enum RecordType : uint32_t {
  CommonRec = 0,  // the common free list; no record has this type
  FileRec = 1,    // NLMDBFileRec, 48 bytes
  ProcRec = 2,    // NLMDBProcRec (a session), 24 bytes
  BRLRec = 3,     // NLMDBBRLRec (a byte-range lock), 48 bytes
  WaitRec = 4,    // NLMDBWaitRec (a session waiting for a range), 48 bytes
};

// The types that have a free-list head in the header (DBHeader): CommonRec
// alone. Files of format 3 and before kept a head for each of the first four
// types, three of them never used; format 4 gave their bytes to the layout.
constexpr uint32_t kFreeListCount = 1;
// The types that had a head then (GetFreeList answers none for them, without
// calling them an error).
constexpr uint32_t kRecordTypeCount = 4;

// "FileRec", "ProcRec", "BRLRec", "WaitRec", or "illegal rec type".
const char* recStr(RecordType type) noexcept;

#endif  // XANT_DB_RECORDTYPE_H_
