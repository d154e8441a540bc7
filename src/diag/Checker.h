// Checker: verifies a copy of the database file held in memory, and says
// what is wrong with it. `xantctl check`, the tests and the fuzz targets call
// it; it never changes the image and never reaches the running library.
//
//   DBGeometry geometry = {2097152, 4096, 1000};       // from the preferences
//   CheckReport report = CheckDatabaseFile("/var/db/nlm.db", geometry);
//   report.geometry                                     // what the file records
//   if (!report.readable) ...                           // exit 2
//   else if (!report.sound) for (auto& f : report.errors) puts(f.what);
//
// What it checks (a sound file):
//   1. The trailer "NLMT" in the last 4 bytes of the geometry's size, and the
//      header: the format word is this build's (layout::kFormat; a file of
//      the build before, with 0, is reported too, since this build's
//      processes would not join it while that build uses it), and its
//      layout words (size, hash slots, process entries) are the geometry's.
//   2. The process table's capacity is at most the configured capacity.
//   3. The common free list (a stack, in no order of position): no cycle,
//      every block on the block grid, marked "FREE" and with pos equal to
//      its offset, prev naming the block before it (0 for the head), freed
//      blocks 48 bytes long. The tail (the one longer block) may stand
//      anywhere in the list, but it holds the rest of the region that was
//      never handed out: it reaches the region's end, and no freed block
//      (nor any block in use, 6.) lies inside it.
//   4. Every hash chain: each file record in the slot of its key (nodeID AND
//      slots - 1), no identity twice, every offset on the grid, no cycle.
//      An identity is node ID, fork type and identity check together: two
//      records that share only the node ID belong to two files and are
//      sound. A file record's spare
//      lock block (spareBlock, when not 0) is on the block grid and in use
//      by that record: not free, on no list, the spare of no other record.
//   5. Every session list, lock list and wait list: no cycle, every offset
//      on the grid, each session naming its file, each lock of type read or
//      write, each lock list in ascending order of (start, end), each wait
//      naming its file record and asking for a read or a write lock.
//   6. No block both free and in use, none reachable from two places.
// A block that is neither free nor reachable is lost: a process killed in
// the middle of a change can leave one so. Lost blocks are counted and
// listed, never an error.
//
// The findings, by name (CheckFinding::what; the offset is where it was met):
//   Kind               what
//   kImageTooShort     "image shorter than the database size"    (unreadable)
//   kGeometryUnusable  "geometry unusable"                       (unreadable)
//   kOutOfMemory       "out of memory"                           (unreadable)
//   kCannotRead        "file cannot be read"                     (unreadable)
//   kTrailer           "trailer missing"
//   kFormatWord        "format word not this build's"    (related: the word)
//   kUnusedFreeHead    "unused free-list head set" (no longer reported:
//                      its bytes hold the layout words since format 4)
//   kProcTableCapacity "process table capacity too large"
//   kFreeOffGrid       "free list offset off the block grid"
//   kFreeNotMarked     "free block not marked FREE"
//   kFreePosWrong      "free block pos wrong"
//   kFreeCycle         "free list cycle"
//   kFreeLength        "free block length wrong"
//   kFreeInsideTail    "free block inside the tail"
//   kFreeTailShort     "free list tail does not reach region end"
//   kFreePrevWrong     "free list prev link wrong"
//   kFreePrevStale     "free list prev link stale"
//   kHashOffGrid       "hash chain offset off the block grid"
//   kHashCycle         "hash chain cycle"
//   kWrongSlot         "file record in the wrong slot"
//   kDuplicateIdentity "file identity twice"
//   kFileReserved      "file record reserved word set" (no longer reported:
//                      the word at 44 is the wait list's head)
//   kSpareOffGrid      "spare block offset off the block grid"
//   kSessionOffGrid    "session list offset off the block grid"
//   kSessionCycle      "session list cycle"
//   kSessionFile       "session names another file"
//   kLockOffGrid       "lock list offset off the block grid"
//   kLockCycle         "lock list cycle"
//   kLockOrder         "lock list out of order"
//   kFreeAndInUse      "block both free and in use"
//   kReachableTwice    "block reachable twice"
//   kWaitOffGrid       "wait list offset off the block grid"
//   kWaitCycle         "wait list cycle"
//   kWaitRecord        "wait names another file or no lock type"
//   kLayoutWords       "layout words not the geometry's" (related: the
//                      first word that differs; offset: where it lies)
//
// A stale prev link is the one damage a killed process may leave in a list
// that is otherwise whole: the allocator stores a push's or a pop's links
// one after another (see db/Allocator.cpp), and a kill between two stores
// leaves the new head's prev (or, after the tail was cut, its successor's)
// naming the block that was about to join the list or had just left it.
// That block is lost, still marked FREE with its own offset, and its next
// names the block whose prev names it. A link of exactly that shape is
// reported as kFreePrevStale, any other wrong prev as kFreePrevWrong, and
// Walkable() accepts the first only: the allocator's double free test takes
// a stale link of that shape for a true one, and could be misled by others.
//
// Bounds: every read lies inside [bytes, bytes + length); every walk marks
// each block it visits and stops at the first block it has seen before, so
// the work is linear in the number of blocks, slots and table entries.
//
// Concurrency: a pure function of the bytes it is given. An image read from
// a file in use without the mutexes may show a change half made; take the
// image with CopyDatabaseImage (StatusReader.h), which holds the database
// mutex and each record's mutex while it copies that record: consistent per
// record.
#ifndef XANT_DIAG_CHECKER_H_
#define XANT_DIAG_CHECKER_H_

#include <cstdint>
#include <vector>

// The configuration that decides the layout: "DB_INIT_SIZE",
// "DB_HASH_TABLE_MAX" and "DB_PROC_TABLE_MAX".
struct DBGeometry {
  uint32_t dbSize;
  uint32_t hashTableMax;
  uint32_t procTableMax;
};

enum class CheckKind : uint32_t {
  kImageTooShort,
  kGeometryUnusable,
  kOutOfMemory,
  kCannotRead,
  kTrailer,
  kFormatWord,
  kUnusedFreeHead,
  kProcTableCapacity,
  kFreeOffGrid,
  kFreeNotMarked,
  kFreePosWrong,
  kFreeCycle,
  kFreeLength,
  kFreeInsideTail,
  kFreeTailShort,
  kFreePrevWrong,
  kFreePrevStale,
  kHashOffGrid,
  kHashCycle,
  kWrongSlot,
  kDuplicateIdentity,
  kFileReserved,
  kSpareOffGrid,
  kSessionOffGrid,
  kSessionCycle,
  kSessionFile,
  kLockOffGrid,
  kLockCycle,
  kLockOrder,
  kFreeAndInUse,
  kReachableTwice,
  kWaitOffGrid,
  kWaitCycle,
  kWaitRecord,
  kLayoutWords,
};

// The name of a kind, as in the table above.
const char* CheckKindName(CheckKind kind) noexcept;

struct CheckFinding {
  CheckKind kind;
  const char* what;  // CheckKindName(kind): static text, never freed
  uint32_t offset;   // file offset where it was met (0 when none applies)
  uint32_t related;  // a second offset or value that explains it (0 if none);
                     // for kCannotRead the errno value
};

struct CheckReport {
  DBGeometry geometry = {};  // the layout the image was checked against
  bool readable = false;     // false: nothing below was checked (see errors)
  bool sound = false;        // readable and no finding at all
  uint32_t blocks = 0;       // blocks of the record region
  uint32_t lostBlocks = 0;
  uint32_t freeBlocks = 0;  // blocks covered by the free list (the tail's all)
  uint32_t freeListLength = 0;
  uint32_t fileRecords = 0;
  uint32_t sessions = 0;
  uint32_t locks = 0;
  uint32_t spares = 0;     // spare lock blocks kept by file records
  uint32_t waits = 0;      // wait records
  uint32_t processes = 0;  // non-zero pids in the process table
  // Findings beyond kMaxFindings are counted here and not kept.
  uint32_t droppedFindings = 0;
  std::vector<CheckFinding> errors;
  std::vector<uint32_t> lost;  // offsets of the lost blocks, ascending
};

constexpr uint32_t kMaxFindings = 256;

// Checks the image of a database file of this geometry. Reads only inside
// [bytes, bytes + length); bytes past the configured size are ignored.
CheckReport CheckDatabaseImage(const uint8_t* bytes, uint64_t length,
                               const DBGeometry& geometry) noexcept;

// Reads the file (without any lock) and checks it in the layout its header
// records (RecordedGeometry), or in geometry when it records none: its
// first so many bytes. readable is false when the file cannot be opened or
// read.
CheckReport CheckDatabaseFile(const char* path, const DBGeometry& geometry) noexcept;

// The layout that a database file's header (its first length bytes) records:
// true when the header is whole, of this build's format, and its three
// layout words form a layout the library accepts (GeometryUsable). False for
// a file of an older format, which records none, and for damaged words: the
// caller then goes by the configuration. The tools read every file in its
// own layout, whatever their preferences say.
bool RecordedGeometry(const uint8_t* header, uint64_t length, DBGeometry* out) noexcept;

// True when the file is whole enough for the library to go on using it:
// readable, and every finding is a stale prev link.
bool Walkable(const CheckReport& report) noexcept;

// Whether the library could use a file of this geometry: the bounds of
// db/LayoutBounds.h (a table entry and a hash slot at least, a size between
// the one that holds a block and the largest the library accepts).
bool GeometryUsable(const DBGeometry& geometry) noexcept;

class DB;

// The geometry of an open database.
DBGeometry GeometryOf(const DB& db) noexcept;

#endif  // XANT_DIAG_CHECKER_H_
