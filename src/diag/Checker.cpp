#include "diag/Checker.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "db/DB.h"
#include "db/Layout.h"
#include "db/LayoutBounds.h"
#include "host/InspectFile.h"
#include "records/NLMDBBRLRec.h"
#include "records/NLMDBFileRec.h"
#include "records/NLMDBProcRec.h"
#include "records/NLMDBWaitRec.h"

namespace {

// Offsets of the fields the checker reads, taken from the structures laid
// over the file. The checker reads the image only through Load32/Load64 at
// such offsets, bounds known, and never makes an address from an offset it
// read out of the image.
constexpr uint32_t kFreeListHeads = offsetof(DBHeader, freeListOffset);
constexpr uint32_t kCapacityOffset = layout::kPIDTableOffset + offsetof(DBPIDTable, capacity);
constexpr uint32_t kFirstPIDEntry = layout::kPIDTableOffset + layout::kPIDTableHeaderSize;
constexpr uint32_t kFreePos = offsetof(FreeBlock, pos);
constexpr uint32_t kFreeLengthField = offsetof(FreeBlock, length);
constexpr uint32_t kFreePrev = offsetof(FreeBlock, prev);
constexpr uint32_t kFreeNext = offsetof(FreeBlock, next);
constexpr uint32_t kFileSessions = offsetof(NLMDBFileRec, sessionList);
constexpr uint32_t kFileLocks = offsetof(NLMDBFileRec, brlList);
constexpr uint32_t kFileNext = offsetof(NLMDBFileRec, nextFileRec);
constexpr uint32_t kFileCheck = offsetof(NLMDBFileRec, identityCheck);
constexpr uint32_t kFileSpare = offsetof(NLMDBFileRec, spareBlock);
constexpr uint32_t kFileWaits = offsetof(NLMDBFileRec, waitList);
constexpr uint32_t kWaitType = offsetof(NLMDBWaitRec, brl) + offsetof(NLMBRL, lockType);
constexpr uint32_t kWaitFileRec = offsetof(NLMDBWaitRec, fileRec);
constexpr uint32_t kWaitNext = offsetof(NLMDBWaitRec, nextWait);
constexpr uint32_t kSessionNext = offsetof(NLMDBProcRec, nextSession);
constexpr uint32_t kLockStart = offsetof(NLMDBBRLRec, brl) + offsetof(NLMBRL, start);
constexpr uint32_t kLockEnd = offsetof(NLMDBBRLRec, brl) + offsetof(NLMBRL, end);
constexpr uint32_t kLockNext = offsetof(NLMDBBRLRec, nextBRL);
constexpr uint32_t kIdentitySize = sizeof(NLMDBID);
static_assert(kCapacityOffset == 56 && kFirstPIDEntry == 60 && kLockStart == 12);

// Owners of a block in the mark table: unseen, free, or the id of the one
// list (a chain, a session list, a lock list) that reached it.
constexpr uint32_t kUnseen = 0;
constexpr uint32_t kFreeOwner = 1;
constexpr uint32_t kFirstListOwner = 2;

struct Region {
  uint32_t hashOffset;
  uint32_t dataStart;
  uint32_t dataLength;
  uint64_t regionEnd;
  uint32_t blocks;
};

// The layout the library computes from a geometry (DB's constructor), with
// the configurations DB::Open refuses refused here too.
bool ComputeRegion(const DBGeometry& g, Region* r) noexcept {
  uint64_t pidSize = layout::kPIDTableHeaderSize + uint64_t{layout::kPIDEntrySize} * g.procTableMax;
  uint64_t hashOffset = layout::kPIDTableOffset + pidSize;
  uint64_t dataStart = hashOffset + uint64_t{layout::kHashSlotSize} * g.hashTableMax;
  // The library's own bounds (db/LayoutBounds.h): a file of a size it would
  // never make or open is not called sound, however whole its lists.
  if (layout::CheckLayout(g.dbSize, g.hashTableMax, g.procTableMax) != layout::LayoutFault::kNone) {
    return false;
  }
  r->hashOffset = static_cast<uint32_t>(hashOffset);
  r->dataStart = static_cast<uint32_t>(dataStart);
  r->dataLength = g.dbSize - r->dataStart - layout::kTrailerSize;
  r->regionEnd = uint64_t{r->dataStart} + r->dataLength;
  r->blocks = r->dataLength / layout::kBlockSize;
  return true;
}

struct Identity {
  uint32_t nodeID;
  uint32_t forkType;
  uint32_t identityCheck;
  uint32_t offset;
};

// A free block's prev link that does not name the block before it.
struct PrevLink {
  uint32_t offset;
  uint32_t prev;
};

class ImageChecker {
 public:
  ImageChecker(const uint8_t* bytes, const DBGeometry& g, const Region& r, CheckReport* report)
      : fBytes(bytes), fGeometry(g), fRegion(r), fReport(*report) {}

  // Reserves every vector the walks fill, so that nothing allocates later.
  bool Reserve() noexcept {
    try {
      fMarks.assign(fRegion.blocks, kUnseen);
      fPrevLinks.reserve(kMaxFindings);
      fIdentities.reserve(fRegion.blocks);
      fReport.lost.reserve(fRegion.blocks);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  void Run() noexcept {
    CheckHeader();
    CheckProcessTable();
    CheckFreeList();
    for (uint32_t slot = 0; slot < fGeometry.hashTableMax; ++slot) CheckChain(slot);
    CheckIdentities();
    JudgePrevLinks();
    for (uint32_t i = 0; i < fRegion.blocks; ++i) {
      if (fMarks[i] != kUnseen) continue;
      ++fReport.lostBlocks;
      fReport.lost.push_back(fRegion.dataStart + i * layout::kBlockSize);
    }
  }

 private:
  uint32_t Load32(uint32_t offset) const noexcept {
    uint32_t value;
    std::memcpy(&value, fBytes + offset, sizeof value);
    return value;
  }
  uint64_t Load64(uint32_t offset) const noexcept {
    uint64_t value;
    std::memcpy(&value, fBytes + offset, sizeof value);
    return value;
  }

  void Add(CheckKind kind, uint32_t offset, uint32_t related = 0) noexcept {
    AddFinding(&fReport, kind, offset, related);
  }

 public:
  static void AddFinding(CheckReport* report, CheckKind kind, uint32_t offset,
                         uint32_t related) noexcept {
    if (report->errors.size() >= report->errors.capacity() ||
        report->errors.size() >= kMaxFindings) {
      ++report->droppedFindings;
      return;
    }
    report->errors.push_back(CheckFinding{kind, CheckKindName(kind), offset, related});
  }

 private:
  // The index of the block at offset; false when the offset is not the
  // start of a whole block of the region.
  bool BlockIndex(uint32_t offset, uint32_t* index) const noexcept {
    if (offset < fRegion.dataStart) return false;
    uint32_t rel = offset - fRegion.dataStart;
    if (rel % layout::kBlockSize != 0 || rel / layout::kBlockSize >= fRegion.blocks) return false;
    *index = rel / layout::kBlockSize;
    return true;
  }

  // Marks a block as reached by list `owner`. False (with the finding) when
  // something reached it before: the walk stops there.
  bool Visit(uint32_t index, uint32_t offset, uint32_t owner, CheckKind cycle) noexcept {
    uint32_t mark = fMarks[index];
    if (mark == kUnseen) {
      fMarks[index] = owner;
      return true;
    }
    if (mark == kFreeOwner) {
      Add(CheckKind::kFreeAndInUse, offset);
    } else if (mark == owner) {
      Add(cycle, offset);
    } else {
      Add(CheckKind::kReachableTwice, offset);
    }
    return false;
  }

  void CheckHeader() noexcept {
    if (std::memcmp(fBytes + fGeometry.dbSize - layout::kTrailerSize, layout::kTrailer,
                    layout::kTrailerSize) != 0) {
      Add(CheckKind::kTrailer, fGeometry.dbSize - layout::kTrailerSize);
    }
    uint32_t format = Load32(offsetof(DBHeader, formatWord));
    if (format != layout::kFormat) {
      Add(CheckKind::kFormatWord, offsetof(DBHeader, formatWord), format);
      return;  // the words below mean something else in other formats
    }
    const struct {
      uint32_t offset;
      uint32_t expected;
    } words[] = {{offsetof(DBHeader, dbSize), fGeometry.dbSize},
                 {offsetof(DBHeader, hashSlots), fGeometry.hashTableMax},
                 {offsetof(DBHeader, procSlots), fGeometry.procTableMax}};
    for (const auto& word : words) {
      uint32_t value = Load32(word.offset);
      if (value != word.expected) {
        Add(CheckKind::kLayoutWords, word.offset, value);
        return;
      }
    }
  }

  void CheckProcessTable() noexcept {
    uint32_t capacity = Load32(kCapacityOffset);
    if (capacity > fGeometry.procTableMax) {
      Add(CheckKind::kProcTableCapacity, kCapacityOffset, capacity);
    }
    uint32_t entries = std::min(capacity, fGeometry.procTableMax);
    for (uint32_t i = 0; i < entries; ++i) {
      if (Load32(kFirstPIDEntry + layout::kPIDEntrySize * i) != 0) ++fReport.processes;
    }
  }

  void CheckFreeList() noexcept {
    uint32_t offset = Load32(kFreeListHeads);
    uint32_t before = 0;  // the block before, 0 at the head
    // The tail: the highest of the blocks longer than 48 bytes met so far.
    uint32_t tail = 0, tailIndex = 0, tailLength = 0;
    while (offset != 0) {
      uint32_t index;
      if (!BlockIndex(offset, &index)) {
        Add(CheckKind::kFreeOffGrid, offset, before);
        break;
      }
      // The list is in no order of position: each block met is marked, and
      // meeting a marked one again is a cycle. This also bounds the walk.
      if (fMarks[index] == kFreeOwner) {
        Add(CheckKind::kFreeCycle, offset, before);
        break;
      }
      if (std::memcmp(fBytes + offset, layout::kFreeMagic, sizeof layout::kFreeMagic) != 0) {
        Add(CheckKind::kFreeNotMarked, offset, before);
        break;
      }
      uint32_t pos = Load32(offset + kFreePos);
      uint32_t length = Load32(offset + kFreeLengthField);
      uint32_t prev = Load32(offset + kFreePrev);
      uint32_t next = Load32(offset + kFreeNext);
      if (pos != offset) Add(CheckKind::kFreePosWrong, offset, pos);
      if (prev != before) PrevLinkToJudge(offset, prev);
      uint64_t end = uint64_t{offset} + length;
      if (length < layout::kBlockSize || end > fRegion.regionEnd) {
        Add(CheckKind::kFreeLength, offset, length);
      } else if (length != layout::kBlockSize) {
        // Of two longer blocks only the higher can be the tail (the rest
        // never handed out lies above every block ever handed out); the
        // lower is a freed block of the wrong length and holds one block.
        if (tail == 0 || offset > tail) {
          if (tail != 0) Add(CheckKind::kFreeLength, tail, tailLength);
          tail = offset;
          tailIndex = index;
          tailLength = length;
        } else {
          Add(CheckKind::kFreeLength, offset, length);
        }
      }
      fMarks[index] = kFreeOwner;
      ++fReport.freeBlocks;
      ++fReport.freeListLength;
      before = offset;
      offset = next;
    }
    if (tail != 0) CheckTail(tail, tailIndex, tailLength);
  }

  // The blocks the tail holds after its first: all up to the end of the
  // region. A tail short of the end still holds the blocks it spans. A
  // block of the list among them was freed, so handed out, and the tail
  // does not start where the blocks never handed out do.
  void CheckTail(uint32_t tail, uint32_t index, uint32_t length) noexcept {
    uint64_t end = uint64_t{tail} + length;
    uint32_t last = fRegion.blocks;
    if (end != fRegion.regionEnd) {
      Add(CheckKind::kFreeTailShort, tail, length);
      last = index + length / layout::kBlockSize;
    }
    for (uint32_t i = index + 1; i < last; ++i) {
      if (fMarks[i] == kFreeOwner) {
        Add(CheckKind::kFreeInsideTail, fRegion.dataStart + i * layout::kBlockSize, tail);
        continue;
      }
      fMarks[i] = kFreeOwner;
      ++fReport.freeBlocks;
    }
  }

  // A prev link that does not name the block before: judged once every
  // list is walked (JudgePrevLinks). Past kMaxFindings of them the file is
  // damaged beyond telling, and the rest count as wrong at once.
  void PrevLinkToJudge(uint32_t offset, uint32_t prev) noexcept {
    if (fPrevLinks.size() < fPrevLinks.capacity()) {
      fPrevLinks.push_back(PrevLink{offset, prev});
    } else {
      Add(CheckKind::kFreePrevWrong, offset, prev);
    }
  }

  // A prev link that a kill leaves (see Allocator.cpp: a kill between the
  // stores of a push or a pop) names a block that has just left the list or
  // was about to join it: a lost block, still marked FREE with its own
  // offset, whose next is the block. That shape is what the allocator's
  // double free test accepts in place of the block before, so any other
  // wrong prev (a block of the list, one in use, one whose next is another)
  // is damage that test could be misled by.
  void JudgePrevLinks() noexcept {
    for (const PrevLink& link : fPrevLinks) {
      uint32_t index;
      bool stale =
          BlockIndex(link.prev, &index) && fMarks[index] == kUnseen &&
          std::memcmp(fBytes + link.prev, layout::kFreeMagic, sizeof layout::kFreeMagic) == 0 &&
          Load32(link.prev + kFreePos) == link.prev && Load32(link.prev + kFreeNext) == link.offset;
      Add(stale ? CheckKind::kFreePrevStale : CheckKind::kFreePrevWrong, link.offset, link.prev);
    }
  }

  void CheckChain(uint32_t slot) noexcept {
    uint32_t owner = fNextOwner++;
    uint32_t offset = Load32(fRegion.hashOffset + layout::kHashSlotSize * slot);
    while (offset != 0) {
      uint32_t index;
      if (!BlockIndex(offset, &index)) {
        Add(CheckKind::kHashOffGrid, offset, slot);
        return;
      }
      if (!Visit(index, offset, owner, CheckKind::kHashCycle)) return;
      ++fReport.fileRecords;
      uint32_t nodeID = Load32(offset);
      if ((nodeID & (fGeometry.hashTableMax - 1)) != slot) {
        Add(CheckKind::kWrongSlot, offset, slot);
      }
      fIdentities.push_back(
          Identity{nodeID, Load32(offset + 4), Load32(offset + kFileCheck), offset});
      CheckSpare(offset);
      CheckSessions(offset);
      CheckLocks(offset);
      CheckWaits(offset);
      offset = Load32(offset + kFileNext);
    }
  }

  // The spare lock block of a file record is in use by it: one block, on
  // no list and not free.
  void CheckSpare(uint32_t fileRecord) noexcept {
    uint32_t offset = Load32(fileRecord + kFileSpare);
    if (offset == 0) return;
    uint32_t index;
    if (!BlockIndex(offset, &index)) {
      Add(CheckKind::kSpareOffGrid, offset, fileRecord);
      return;
    }
    if (!Visit(index, offset, fNextOwner++, CheckKind::kReachableTwice)) return;
    ++fReport.spares;
  }

  void CheckSessions(uint32_t fileRecord) noexcept {
    uint32_t owner = fNextOwner++;
    uint32_t offset = Load32(fileRecord + kFileSessions);
    while (offset != 0) {
      uint32_t index;
      if (!BlockIndex(offset, &index)) {
        Add(CheckKind::kSessionOffGrid, offset, fileRecord);
        return;
      }
      if (!Visit(index, offset, owner, CheckKind::kSessionCycle)) return;
      ++fReport.sessions;
      if (std::memcmp(fBytes + offset, fBytes + fileRecord, kIdentitySize) != 0) {
        Add(CheckKind::kSessionFile, offset, fileRecord);
      }
      offset = Load32(offset + kSessionNext);
    }
  }

  void CheckLocks(uint32_t fileRecord) noexcept {
    uint32_t owner = fNextOwner++;
    uint32_t offset = Load32(fileRecord + kFileLocks);
    bool first = true;
    uint64_t lastStart = 0, lastEnd = 0;
    while (offset != 0) {
      uint32_t index;
      if (!BlockIndex(offset, &index)) {
        Add(CheckKind::kLockOffGrid, offset, fileRecord);
        return;
      }
      if (!Visit(index, offset, owner, CheckKind::kLockCycle)) return;
      ++fReport.locks;
      uint64_t start = Load64(offset + kLockStart);
      uint64_t end = Load64(offset + kLockEnd);
      if (!first && (start < lastStart || (start == lastStart && end < lastEnd))) {
        Add(CheckKind::kLockOrder, offset, fileRecord);
      }
      first = false;
      lastStart = start;
      lastEnd = end;
      offset = Load32(offset + kLockNext);
    }
  }

  // The wait list: each wait names its own file record and asks for a
  // read or a write lock. Its order is the order of arrival, which the
  // image does not show.
  void CheckWaits(uint32_t fileRecord) noexcept {
    uint32_t owner = fNextOwner++;
    uint32_t offset = Load32(fileRecord + kFileWaits);
    while (offset != 0) {
      uint32_t index;
      if (!BlockIndex(offset, &index)) {
        Add(CheckKind::kWaitOffGrid, offset, fileRecord);
        return;
      }
      if (!Visit(index, offset, owner, CheckKind::kWaitCycle)) return;
      ++fReport.waits;
      uint32_t type = Load32(offset + kWaitType);
      if (Load32(offset + kWaitFileRec) != fileRecord ||
          (type != XantReadLock && type != XantWriteLock)) {
        Add(CheckKind::kWaitRecord, offset, fileRecord);
      }
      offset = Load32(offset + kWaitNext);
    }
  }

  void CheckIdentities() noexcept {
    // In place: std::sort allocates nothing.
    std::sort(fIdentities.begin(), fIdentities.end(), [](const Identity& a, const Identity& b) {
      if (a.nodeID != b.nodeID) return a.nodeID < b.nodeID;
      if (a.forkType != b.forkType) return a.forkType < b.forkType;
      if (a.identityCheck != b.identityCheck) return a.identityCheck < b.identityCheck;
      return a.offset < b.offset;
    });
    for (size_t i = 1; i < fIdentities.size(); ++i) {
      const Identity& a = fIdentities[i - 1];
      const Identity& b = fIdentities[i];
      if (a.nodeID == b.nodeID && a.forkType == b.forkType && a.identityCheck == b.identityCheck) {
        Add(CheckKind::kDuplicateIdentity, b.offset, a.offset);
      }
    }
  }

  const uint8_t* fBytes;
  DBGeometry fGeometry;
  Region fRegion;
  CheckReport& fReport;
  std::vector<uint32_t> fMarks;
  std::vector<Identity> fIdentities;
  std::vector<PrevLink> fPrevLinks;
  uint32_t fNextOwner = kFirstListOwner;
};

bool ReserveFindings(CheckReport* report) noexcept {
  try {
    report->errors.reserve(kMaxFindings);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

const char* CheckKindName(CheckKind kind) noexcept {
  switch (kind) {
    case CheckKind::kImageTooShort:
      return "image shorter than the database size";
    case CheckKind::kGeometryUnusable:
      return "geometry unusable";
    case CheckKind::kOutOfMemory:
      return "out of memory";
    case CheckKind::kCannotRead:
      return "file cannot be read";
    case CheckKind::kTrailer:
      return "trailer missing";
    case CheckKind::kFormatWord:
      return "format word not this build's";
    case CheckKind::kUnusedFreeHead:
      return "unused free-list head set";
    case CheckKind::kProcTableCapacity:
      return "process table capacity too large";
    case CheckKind::kFreeOffGrid:
      return "free list offset off the block grid";
    case CheckKind::kFreeNotMarked:
      return "free block not marked FREE";
    case CheckKind::kFreePosWrong:
      return "free block pos wrong";
    case CheckKind::kFreeCycle:
      return "free list cycle";
    case CheckKind::kFreeLength:
      return "free block length wrong";
    case CheckKind::kFreeInsideTail:
      return "free block inside the tail";
    case CheckKind::kFreeTailShort:
      return "free list tail does not reach region end";
    case CheckKind::kFreePrevWrong:
      return "free list prev link wrong";
    case CheckKind::kFreePrevStale:
      return "free list prev link stale";
    case CheckKind::kHashOffGrid:
      return "hash chain offset off the block grid";
    case CheckKind::kHashCycle:
      return "hash chain cycle";
    case CheckKind::kWrongSlot:
      return "file record in the wrong slot";
    case CheckKind::kDuplicateIdentity:
      return "file identity twice";
    case CheckKind::kFileReserved:
      return "file record reserved word set";
    case CheckKind::kSpareOffGrid:
      return "spare block offset off the block grid";
    case CheckKind::kSessionOffGrid:
      return "session list offset off the block grid";
    case CheckKind::kSessionCycle:
      return "session list cycle";
    case CheckKind::kSessionFile:
      return "session names another file";
    case CheckKind::kLockOffGrid:
      return "lock list offset off the block grid";
    case CheckKind::kLockCycle:
      return "lock list cycle";
    case CheckKind::kLockOrder:
      return "lock list out of order";
    case CheckKind::kFreeAndInUse:
      return "block both free and in use";
    case CheckKind::kReachableTwice:
      return "block reachable twice";
    case CheckKind::kWaitOffGrid:
      return "wait list offset off the block grid";
    case CheckKind::kWaitCycle:
      return "wait list cycle";
    case CheckKind::kWaitRecord:
      return "wait names another file or no lock type";
    case CheckKind::kLayoutWords:
      return "layout words not the geometry's";
  }
  return "unknown finding";
}

CheckReport CheckDatabaseImage(const uint8_t* bytes, uint64_t length,
                               const DBGeometry& geometry) noexcept {
  CheckReport report;
  report.geometry = geometry;
  if (!ReserveFindings(&report)) return report;  // unreadable, no room to say why
  Region region;
  if (!ComputeRegion(geometry, &region)) {
    ImageChecker::AddFinding(&report, CheckKind::kGeometryUnusable, 0, 0);
    return report;
  }
  if (bytes == nullptr || length < geometry.dbSize) {
    ImageChecker::AddFinding(&report, CheckKind::kImageTooShort, 0,
                             static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX)));
    return report;
  }
  report.blocks = region.blocks;
  ImageChecker checker(bytes, geometry, region, &report);
  if (!checker.Reserve()) {
    ImageChecker::AddFinding(&report, CheckKind::kOutOfMemory, 0, 0);
    return report;
  }
  report.readable = true;
  checker.Run();
  report.sound = report.errors.empty() && report.droppedFindings == 0;
  return report;
}

bool RecordedGeometry(const uint8_t* header, uint64_t length, DBGeometry* out) noexcept {
  if (header == nullptr || length < sizeof(DBHeader)) return false;
  DBHeader words;
  std::memcpy(&words, header, sizeof words);
  if (words.formatWord != layout::kFormat) return false;
  DBGeometry recorded{words.dbSize, words.hashSlots, words.procSlots};
  if (!GeometryUsable(recorded)) return false;
  *out = recorded;
  return true;
}

CheckReport CheckDatabaseFile(const char* path, const DBGeometry& geometry) noexcept {
  std::vector<uint8_t> image;
  int error = 0;
  DBGeometry used = geometry;
  bool read = host::ReadFilePrefix(path, sizeof(DBHeader), &image, &error);
  if (read) {
    (void)RecordedGeometry(image.data(), image.size(), &used);
    read = host::ReadFilePrefix(path, used.dbSize, &image, &error);
  }
  if (!read) {
    CheckReport report;
    report.geometry = used;
    if (ReserveFindings(&report)) {
      ImageChecker::AddFinding(&report,
                               error == ENOMEM ? CheckKind::kOutOfMemory : CheckKind::kCannotRead,
                               0, static_cast<uint32_t>(error));
    }
    return report;
  }
  return CheckDatabaseImage(image.data(), image.size(), used);
}

bool Walkable(const CheckReport& report) noexcept {
  if (!report.readable || report.droppedFindings != 0) return false;
  for (const CheckFinding& finding : report.errors) {
    if (finding.kind != CheckKind::kFreePrevStale) return false;
  }
  return true;
}

bool GeometryUsable(const DBGeometry& geometry) noexcept {
  Region region;
  return ComputeRegion(geometry, &region);
}

DBGeometry GeometryOf(const DB& db) noexcept {
  return DBGeometry{db.fDBSize, db.fHashTableMax, db.fProcTableMax};
}
