/*
 * Names record types through string literals, which callers must not free.
 */
#include "db/RecordType.h"

const char* recStr(RecordType type) noexcept {
  switch (type) {
    case FileRec:
      return "FileRec";
    case ProcRec:
      return "ProcRec";
    case BRLRec:
      return "BRLRec";
    case WaitRec:
      return "WaitRec";
    // CommonRec (0) also lands here.
    default:
      return "illegal rec type";
  }
}
