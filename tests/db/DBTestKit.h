// DBTestKit: what the tests of the database file, its mutexes and the
// start-up share:
//  - Geometry: where everything lies in a file of a given configuration,
//    worked out from the file's layout table, not from the DB class.
//  - FileImage: a copy of the file's bytes with the library's own structures
//    (DBHeader, DBPIDTable, DBPIDEntry, FreeBlock, DBMutex) laid over them.
//  - ReadDBFile and InitLockHolder: looks at the file from a process forked
//    for the purpose. A process that has the library started must never open
//    and close the database file itself: closing any descriptor of a file
//    drops every record lock the process holds on it, its init lock and its
//    liveness byte included, after which the others take it for dead.
//  - Actor: the handler of a child that runs the library on command, and
//    Gate, which stops such a child at a crash point until the test lets it
//    go on.
//
// Actor commands (the child's reply in brackets):
//   start | stop             XantInit / XantClose [the status]
//   pid                      [the child's pid]
//   grab M | force M         DBMutex::Grab / ForceRelease on mutex M [ok]
//   trygrab M | release M | releaseall M                     [1 or 0]
//   take M                   SpinLockTry alone, as a taker that is about to
//                            store its id: the Taking state [1 or 0]
//   words M                  ["spinLock ownerPID lastOwnerPID lockCount"],
//                            spinLock without its sleepers mark
//   marked M                 whether spinLock has the sleepers mark [1 or 0]
//   pause P1,P2              stop once at each of these crash points [ok]
//   drop                     DropToUser("nobody") [1 or 0]
//   probe PID                liveness::ProcessGone, cache emptied first
//                            [gone or alive]
//   forget                   liveness::ForgetCachedAnswers [ok]; a child
//                            that found a process alive trusts that answer
//                            for a few milliseconds, so one that must see a
//                            kill at once (a single TryGrab) forgets first
//   kill0 PID                errno of kill(PID, 0), 0 on success
//   invalidpid PID           InvalidPID [1 or 0]
// M is "db" (the database mutex at file offset 4) or "table" (the process
// table's mutex at file offset 40).
#ifndef XANT_TESTS_DB_DBTESTKIT_H_
#define XANT_TESTS_DB_DBTESTKIT_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/CrashPoint.h"
#include "db/DB.h"
#include "db/DBHeader.h"
#include "db/DBMutex.h"
#include "db/DBPIDTable.h"
#include "db/FreeBlock.h"
#include "db/Liveness.h"
#include "filestore/NLMDB.h"
#include "host/SpinWord.h"
#include "support/Child.h"
#include "support/PrefsFile.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace xant_test {

// The file's layout for a configuration (the sizes taken as unsigned 32-bit,
// as the library takes them).
struct Geometry {
  uint32_t size;
  uint32_t hashSlots;
  uint32_t procSlots;

  static Geometry Of(const DBConfig& config) {
    return {static_cast<uint32_t>(config.size), static_cast<uint32_t>(config.hashSlots),
            static_cast<uint32_t>(config.procSlots)};
  }
  uint32_t EntryOffset(uint32_t i) const { return 60 + 12 * i; }
  uint32_t HashOffset() const { return 60 + 12 * procSlots; }
  uint32_t DataStart() const { return HashOffset() + 4 * hashSlots; }
  uint32_t DataLength() const { return size - DataStart() - 4; }
};

inline constexpr uint32_t kDBMutexOffset = 4;
inline constexpr uint32_t kTableMutexOffset = 40;

class FileImage {
 public:
  FileImage(std::vector<uint8_t> bytes, Geometry geometry)
      : fBytes(std::move(bytes)), fGeometry(geometry) {}

  size_t Size() const { return fBytes.size(); }
  const std::vector<uint8_t>& Bytes() const { return fBytes; }
  const Geometry& Layout() const { return fGeometry; }

  // The structure at the offset, copied out (the bytes need not be aligned
  // for it). A read past the end fails the test and gives zeros.
  template <class T>
  T At(uint32_t offset) const {
    T value{};
    if (uint64_t{offset} + sizeof(T) > fBytes.size()) {
      ADD_FAILURE() << "read of " << sizeof(T) << " bytes at " << offset << " past the end ("
                    << fBytes.size() << ")";
      return value;
    }
    std::memcpy(&value, fBytes.data() + offset, sizeof(T));
    return value;
  }
  DBHeader Header() const { return At<DBHeader>(0); }
  DBPIDTable Table() const { return At<DBPIDTable>(40); }
  DBPIDEntry Entry(uint32_t i) const { return At<DBPIDEntry>(fGeometry.EntryOffset(i)); }
  uint32_t HashSlot(uint32_t i) const { return At<uint32_t>(fGeometry.HashOffset() + 4 * i); }
  FreeBlock Block(uint32_t offset) const { return At<FreeBlock>(offset); }
  DBMutex Mutex(uint32_t offset) const { return At<DBMutex>(offset); }

  // The pid of every entry of this configuration's table, in order.
  std::vector<int32_t> ListedPIDs() const {
    std::vector<int32_t> pids;
    for (uint32_t i = 0; i < fGeometry.procSlots; ++i) pids.push_back(Entry(i).pid);
    return pids;
  }
  // The first offset in [offset, offset + length) whose byte is not zero, or
  // -1 when every byte is.
  int64_t FirstNonZero(uint32_t offset, uint32_t length) const {
    uint64_t end = std::min<uint64_t>(uint64_t{offset} + length, fBytes.size());
    for (uint64_t i = offset; i < end; ++i) {
      if (fBytes[i] != 0) return static_cast<int64_t>(i);
    }
    return -1;
  }

 private:
  std::vector<uint8_t> fBytes;
  Geometry fGeometry;
};

// Runs fn in a process forked for it and returns its answer.
inline std::string InOtherProcess(std::function<std::string()> fn) {
  Child observer([fn](const std::string&) { return fn(); }, "observer");
  std::string answer = observer.Call("run");
  observer.Wait();
  return answer;
}

// The database file as it is now, read by another process.
inline std::vector<uint8_t> ReadDBFile(const std::string& path) {
  std::string bytes = InOtherProcess([path] {
    std::vector<uint8_t> data = ReadFileBytes(path);
    return std::string(data.begin(), data.end());
  });
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

inline FileImage Snapshot(const std::string& path, const Geometry& geometry) {
  return FileImage(ReadDBFile(path), geometry);
}

// The pid of the process that holds the init lock (a record lock on bytes 0
// to 3), 0 when nobody does, -1 when the question fails.
inline int32_t InitLockHolder(const std::string& path) {
  std::string answer = InOtherProcess([path] {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("-1");
    struct flock request = {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 4;
    int result = fcntl(fd, F_GETLK, &request);
    close(fd);
    if (result != 0) return std::string("-1");
    return std::to_string(request.l_type == F_UNLCK ? 0 : request.l_pid);
  });
  return answer.empty() ? -1 : std::stoi(answer);
}

// "spinLock ownerPID lastOwnerPID lockCount", as the actor's "words" reply;
// spinLock without its sleepers mark (see Marked).
inline std::string Words(const DBMutex& m) {
  return std::to_string(SpinHolder(m.spinLock)) + " " + std::to_string(m.ownerPID) + " " +
         std::to_string(m.lastOwnerPID) + " " + std::to_string(m.lockCount);
}

// The words of a mutex held by pid at depth n, taken by Grab or TryGrab
// (lastOwnerPID 0) or left by a release of one of several levels.
inline std::string HeldWords(int32_t pid, uint32_t depth, int32_t lastOwner = 0) {
  return std::to_string(pid) + " " + std::to_string(pid) + " " + std::to_string(lastOwner) + " " +
         std::to_string(depth);
}

// Stops a child at crash points: the child reports its arrival and waits
// until the test opens the gate. Make the Gate before the child, so that the
// child inherits its pipes.
class Gate {
 public:
  Gate() {
    if (pipe2(fArrive, O_CLOEXEC) != 0 || pipe2(fGo, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed: " << std::strerror(errno);
    }
  }
  ~Gate() {
    for (int fd : {fArrive[0], fArrive[1], fGo[0], fGo[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Test side: the name of the crash point the child stopped at, or "" (and
  // a failure) when none is reached within the time limit.
  std::string WaitArrival(int timeoutMs = kReplyTimeoutMs) {
    pollfd entry = {fArrive[0], POLLIN, 0};
    int ready;
    do {
      ready = poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      ADD_FAILURE() << "no child reached its crash point within " << timeoutMs << " ms";
      return "";
    }
    char name[128] = {};
    ssize_t got = read(fArrive[0], name, sizeof name - 1);
    return got > 0 ? std::string(name, static_cast<size_t>(got)) : "";
  }
  // Test side: lets the stopped child go on.
  void Open() {
    char go = 'g';
    if (write(fGo[1], &go, 1) != 1) ADD_FAILURE() << "cannot open the gate";
  }

  // Child side: reports the crash point and waits for the gate.
  void ArriveAndWait(const char* name) {
    (void)!write(fArrive[1], name, std::strlen(name));
    char go;
    while (read(fGo[0], &go, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  int fArrive[2] = {-1, -1};
  int fGo[2] = {-1, -1};
};

namespace kit_detail {

// The child's pause list: each name stops the child once.
inline Gate* gPauseGate = nullptr;
inline std::vector<std::string> gPauseAt;

inline void PauseHook(const char* name) {
  auto it = std::find(gPauseAt.begin(), gPauseAt.end(), name);
  if (it == gPauseAt.end() || gPauseGate == nullptr) return;
  gPauseAt.erase(it);
  gPauseGate->ArriveAndWait(name);
}

inline DBMutex* MutexNamed(const std::string& name) {
  DB* db = NLMDB::gNLMDB != nullptr ? NLMDB::gNLMDB->fDatabase : nullptr;
  if (db == nullptr || db->fHeader == nullptr) throw std::runtime_error("not started");
  if (name == "db") return &db->fHeader->dbMutex;
  if (name == "table") return &db->fPIDTable->mutex;
  throw std::runtime_error("no mutex named " + name);
}

}  // namespace kit_detail

// The handler of a child that runs the library against db on command (see
// the list at the top). gate, when given, serves the "pause" command.
inline Child::Handler Actor(TestDatabase& db, Gate* gate = nullptr) {
  return [&db, gate](const std::string& command) -> std::string {
    std::vector<std::string> words = SplitWords(command);
    const std::string& verb = words.at(0);
    auto mutex = [&] { return kit_detail::MutexNamed(words.at(1)); };
    auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
    if (verb == "start") return std::to_string(db.Start());
    if (verb == "stop") return std::to_string(XantClose());
    if (verb == "pid") return std::to_string(getpid());
    if (verb == "grab") {
      mutex()->Grab();
      return "ok";
    }
    if (verb == "force") {
      mutex()->ForceRelease();
      return "ok";
    }
    if (verb == "trygrab") return flag(mutex()->TryGrab());
    if (verb == "release") return flag(mutex()->Release());
    if (verb == "releaseall") return flag(mutex()->ReleaseAll());
    if (verb == "take") {
      return flag(host::SpinLockTry(&mutex()->spinLock, static_cast<uint32_t>(gPID)));
    }
    if (verb == "words") return Words(*mutex());
    if (verb == "marked") {
      return flag((host::LoadWord(&mutex()->spinLock) & kSpinSleepers) != 0);
    }
    if (verb == "pause") {
      if (gate == nullptr) return "no gate";
      kit_detail::gPauseGate = gate;
      kit_detail::gPauseAt.clear();
      std::string list = words.at(1);
      for (size_t start = 0; start <= list.size();) {
        size_t comma = std::min(list.find(',', start), list.size());
        kit_detail::gPauseAt.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
      gCrashPointHook = &kit_detail::PauseHook;
      return "ok";
    }
    if (verb == "drop") return flag(DropToUser("nobody"));
    if (verb == "probe") {
      liveness::ForgetCachedAnswers();
      return liveness::ProcessGone(std::stoi(words.at(1))) ? "gone" : "alive";
    }
    if (verb == "forget") {
      liveness::ForgetCachedAnswers();
      return "ok";
    }
    if (verb == "kill0") {
      return std::to_string(kill(std::stoi(words.at(1)), 0) == 0 ? 0 : errno);
    }
    if (verb == "invalidpid") return flag(InvalidPID(std::stoi(words.at(1))));
    return "unknown command: " + command;
  };
}

// A child actor and its pid, learnt once. The second form takes a handler
// that extends Actor's (it must answer "pid" as Actor does).
struct ActorChild {
  ActorChild(TestDatabase& db, const std::string& name, Gate* gate = nullptr)
      : ActorChild(Actor(db, gate), name) {}
  ActorChild(Child::Handler handler, const std::string& name)
      : child(std::move(handler), name), pid(std::stoi("0" + child.Call("pid"))) {}
  std::string Call(const std::string& command) { return child.Call(command); }
  Child child;
  int32_t pid;
};

// Checks every byte of a file just created or rebuilt by creator, up to the
// trailer: header, process table, hash table and the one free block over
// the whole record region. Not checked: the trailer (a rebuild keeps it)
// and bytes beyond the configured size.
inline void ExpectFreshLayout(const FileImage& image, int32_t creator) {
  const Geometry& g = image.Layout();
  ASSERT_GE(image.Size(), g.size);
  DBHeader header = image.Header();
  EXPECT_EQ(0, header.initLockPID);
  EXPECT_EQ(layout::kFormat, header.formatWord);
  // Free; the initialisation took and released it to write the free block.
  EXPECT_EQ(Words(header.dbMutex), "0 0 " + std::to_string(creator) + " 0");
  EXPECT_EQ(g.DataStart(), header.freeListOffset[0]);
  // The layout the file was made with, for every later opener and tool.
  EXPECT_EQ(g.size, header.dbSize);
  EXPECT_EQ(g.hashSlots, header.hashSlots);
  EXPECT_EQ(g.procSlots, header.procSlots);

  DBPIDTable table = image.Table();
  EXPECT_EQ("0 0 0 0", Words(table.mutex));
  EXPECT_EQ(g.procSlots, table.capacity);
  if (g.procSlots > 0) {
    EXPECT_EQ(creator, image.Entry(0).pid);
    EXPECT_NE(0u, image.Entry(0).SyncedAt());
    EXPECT_EQ(-1, image.FirstNonZero(g.EntryOffset(1), g.HashOffset() - g.EntryOffset(1)))
        << "entries after the first are not empty";
  }
  EXPECT_EQ(-1, image.FirstNonZero(g.HashOffset(), 4 * g.hashSlots)) << "hash table not zero";

  FreeBlock block = image.Block(g.DataStart());
  EXPECT_EQ(0, std::memcmp(block.magic, "FREE", 4));
  EXPECT_EQ(g.DataLength(), block.length);
  EXPECT_EQ(g.DataStart(), block.pos);
  EXPECT_EQ(0u, block.prev);
  EXPECT_EQ(0u, block.next);
  EXPECT_EQ(-1, image.FirstNonZero(g.DataStart() + 20, g.DataLength() - 20))
      << "record region not zero after the free block's header";
}

}  // namespace xant_test

#endif  // XANT_TESTS_DB_DBTESTKIT_H_
