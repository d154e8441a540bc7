// FuzzImage: what the database-image fuzz target and the program that makes
// its seed corpus share: the small configuration, the folder with the
// preferences file and the files that the target opens, and the placeholder
// words that let one image mean the same in every run.
//
// A fuzz input is a database image followed by the bytes of a short script:
//
//   Off     Size    Contents
//   0       65536   the database file (short inputs are padded with zeros)
//   65536   rest    the script: one opcode byte and its argument bytes per
//                   step (DatabaseImageFuzzer.cpp decodes it)
//
// Process ids and node numbers differ from run to run, so a seed image
// made by a real workload would name no live process and no file the
// target can open. The corpus program therefore writes placeholder words in
// their place, and the target puts its own values back, word by aligned word,
// before it writes the file:
//   - kLivePIDWord stands for a process that is alive: the target's own pid;
//   - NodeWord(i) stands for the node number of the target's file i.
// The low bits of a node number choose its hash slot, so file i of either
// program is picked (among freshly made candidates) to fall into slot
// kFileSlots[i], and NodeWord(i) keeps those bits: a record of the image
// stays in the chain where the target looks for it. Files 0 and 1 share a
// slot, so that the image holds chains of more than one record.
//
// Concurrency: none; each program uses one folder from one thread.
#ifndef XANT_FUZZ_FUZZIMAGE_H_
#define XANT_FUZZ_FUZZIMAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_image {

// The configuration of the fuzzed database: small, so that an input holds
// the whole file and every walk is short.
constexpr uint32_t kDBSize = 65536;
constexpr uint32_t kHashSlots = 64;
constexpr uint32_t kProcSlots = 8;

constexpr size_t kFileCount = 4;
constexpr uint32_t kFileSlots[kFileCount] = {5, 5, 17, 42};

// "LIVE" and "NO" + index + slot: far above any pid or slot count, and
// unlikely words in a sound image.
constexpr uint32_t kLivePIDWord = 0x4C495645u;
constexpr uint32_t NodeWord(size_t index) noexcept {
  return 0x4E4F0000u | (static_cast<uint32_t>(index) << 8) | kFileSlots[index];
}

// Pids of processes that were killed while the seed was made: any value
// that no live user of the file holds is gone, and fixed words keep the
// seeds the same from one making to the next.
constexpr uint32_t DeadPIDWord(size_t index) noexcept {
  return 0x44454100u | static_cast<uint32_t>(index & 0xff);
}

// Byte offsets of the script's ranges start here, and the seed workloads
// lock ranges from here too: far above any pid, session value or
// descriptor, so that the replacement of pid words cannot meet a range.
constexpr uint64_t kRangeBase = 0x10000000u;

// The steps of a script. Each opcode byte (taken modulo kOpCount) is
// followed by its arguments, one byte each unless named otherwise:
//   kPosixOpen, kHostOpen  which (file index in bits 0-1, resource fork bit
//                          2, forceReadWrite bit 3), permissions, session
//   kCloseRef              reference slot
//   kLock, kUnlock         slot, lock type, offset, length
//   kCanRead, kCanWrite    slot, offset, length
//   kCheck, kStatus        none
//   kDump                  mode (bit 0: 1 the tables, else the file records)
//   kPoke                  word index (2 bytes, high first), value (4 bytes)
//   kGetters               slot
//   kRestart               none: XantClose, then XantInit on the same file
// Permissions: bits 0-3 are read, write, deny read, deny write; with bit 7
// set the byte is passed as it is. Lock type: bit 0 read or write; 0xf0 and
// above pass their low four bits. Offset: below 0x80, kRangeBase + 16 b;
// else 2^64 - 1 - 8 (b & 0x7f). Length: the byte, 0xff for 2^64 - 1.
// Opened references go into eight slots in turn.
enum ScriptOp : uint8_t {
  kPosixOpen,
  kHostOpen,
  kCloseRef,
  kLock,
  kUnlock,
  kCanRead,
  kCanWrite,
  kCheck,
  kStatus,
  kDump,
  kPoke,
  kGetters,
  kRestart,
  kOpCount
};

// A temporary folder with the preferences file, the database path and the
// files to open; removed with everything in it by the destructor.
class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Makes the folder under $TMPDIR (or /tmp), writes the preferences file
  // and picks the files; false with a message on stderr when it cannot.
  bool Make(const char* tag);

  const std::string& Path() const { return fPath; }
  const std::string& PrefsPath() const { return fPrefsPath; }
  const std::string& DatabasePath() const { return fDatabasePath; }
  const std::string& FilePath(size_t index) const { return fFiles[index]; }
  uint32_t NodeID(size_t index) const { return fNodeIDs[index]; }

 private:
  std::string fPath;
  std::string fPrefsPath;
  std::string fDatabasePath;
  std::string fFiles[kFileCount];
  uint32_t fNodeIDs[kFileCount] = {};
};

// Replaces every aligned word of the image equal to `from` by `to`.
void ReplaceWord(unsigned char* image, size_t length, uint32_t from, uint32_t to);

// Reads a whole file into out; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* out);
// Writes bytes to path, created or truncated; false on any failure.
bool WriteWholeFile(const std::string& path, const void* bytes, size_t length);

}  // namespace fuzz_image

#endif  // XANT_FUZZ_FUZZIMAGE_H_
