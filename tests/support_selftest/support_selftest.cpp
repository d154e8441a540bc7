// Checks of the shared test helpers themselves (tests/support/): every other
// test trusts them to report a hung or dead child instead of hanging, to leave
// nothing behind, and to write the preferences file the library reads.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "support/Child.h"
#include "support/Descriptors.h"
#include "support/PrefsFile.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace xant_test {
namespace {

// True when no process has the id: a reaped child, not a zombie.
bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

std::set<int> Without(std::set<int> all, const std::set<int>& removed) {
  for (int fd : removed) all.erase(fd);
  return all;
}

std::string FormatSet(const std::set<int>& fds) {
  std::string out;
  for (int fd : fds) out += std::to_string(fd) + " ";
  return out;
}

// The descriptors listed in text, less those in known.
std::set<int> ParseSet(const std::string& text, const std::set<int>& known) {
  std::set<int> fds;
  for (const std::string& word : SplitWords(text)) fds.insert(std::stoi(word));
  return Without(fds, known);
}

// A handler for the tests of the channel: "echo X" replies X, "hang" blocks
// until a signal ends the child, "exit N" ends it with code N, "throw X"
// throws, "count" replies how many commands this child has served, "fdset"
// lists the descriptors the child holds.
Child::Handler TestHandler() {
  auto served = std::make_shared<int>(0);
  return [served](const std::string& command) -> std::string {
    ++*served;
    if (command.rfind("echo ", 0) == 0) return command.substr(5);
    if (command == "hang") pause();
    if (command.rfind("exit ", 0) == 0) _exit(std::atoi(command.c_str() + 5));
    if (command.rfind("throw ", 0) == 0) throw std::runtime_error(command.substr(6));
    if (command == "count") return std::to_string(*served);
    if (command == "fdset") return FormatSet(OpenDescriptorSet());
    return "unknown: " + command;
  };
}

// ---------------------------------------------------------------------------
// Child: the command channel.

TEST(ChildTest, CallRoundTripsAnyBytesInOrder) {
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"plain", "hello"},
      {"empty", ""},
      {"newlines", "two\nlines\n"},
      {"nul byte", std::string("nul\0byte", 8)},
      {"larger than one read", std::string(300000, 'x') + "end"},
  };
  Child child(TestHandler());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.payload, child.Call("echo " + c.payload));
  }
  // One handler served all of them, in one process, one call each.
  EXPECT_EQ("6", child.Call("count"));
  EXPECT_EQ(0, child.Wait());
}

TEST(ChildTest, HandlerStateStaysInTheChild) {
  int counter = 0;
  Child child([&counter](const std::string&) { return std::to_string(++counter); });
  EXPECT_EQ("1", child.Call("a"));
  EXPECT_EQ("2", child.Call("b"));
  EXPECT_EQ(0, counter);  // the child changed its own copy
  EXPECT_NE(getpid(), child.Pid());
}

TEST(ChildTest, ExceptionBecomesReplyAndChildGoesOn) {
  Child child(TestHandler());
  EXPECT_EQ("EXC:boom", child.Call("throw boom"));
  EXPECT_EQ("EXC:unknown", Child([](const std::string&) -> std::string { throw 42; }).Call("x"));
  EXPECT_EQ("still here", child.Call("echo still here"));
}

TEST(ChildTest, TimeoutFailsTheTestWithoutHanging) {
  Child child(TestHandler());
  pid_t pid = child.Pid();
  std::string reply = "unset";
  EXPECT_NONFATAL_FAILURE(reply = child.Call("hang", 100), "no reply to \"hang\" within 100 ms");
  EXPECT_EQ("", reply);
  // The hung child was killed and reaped, so no late reply can be misread.
  EXPECT_FALSE(child.Running());
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(128 + SIGKILL, child.Kill());
  EXPECT_NONFATAL_FAILURE(reply = child.Call("echo x"), "is not running");
  EXPECT_EQ("", reply);
}

TEST(ChildTest, DeathBeforeReplyIsReportedWithItsExitCode) {
  Child child(TestHandler());
  EXPECT_NONFATAL_FAILURE(child.Call("exit 7"),
                          "ended (exit code 7) before replying to \"exit 7\"");
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(7, child.Wait());
  EXPECT_EQ(7, child.Kill());
}

TEST(ChildTest, BlockedCommandIsAnsweredAfterTheParentActs) {
  // The child blocks reading a pipe until the parent writes to it: the shape
  // of a lock wait that the parent ends by unlocking.
  int gate[2];
  ASSERT_EQ(0, pipe(gate));
  Child child([&gate](const std::string&) -> std::string {
    char byte;
    return read(gate[0], &byte, 1) == 1 ? std::string("passed ") + byte : "read failed";
  });
  ASSERT_TRUE(child.Send("wait"));
  EXPECT_EQ(std::nullopt, child.PollReply(50));  // still blocked, and no failure
  EXPECT_TRUE(child.Running());
  ASSERT_EQ(1, write(gate[1], "g", 1));
  EXPECT_EQ("passed g", child.WaitReply());
  close(gate[0]);
  close(gate[1]);
}

TEST(ChildTest, RepliesToPipelinedCommandsComeInOrder) {
  Child child(TestHandler());
  ASSERT_TRUE(child.Send("echo 1"));
  ASSERT_TRUE(child.Send("echo 2"));
  EXPECT_EQ("1", child.WaitReply());
  EXPECT_EQ("2", child.WaitReply());
  EXPECT_NONFATAL_FAILURE(child.WaitReply(), "no command is outstanding");
}

TEST(ChildTest, KillReapsAChildBlockedInACommand) {
  Child child(TestHandler());
  pid_t pid = child.Pid();
  ASSERT_TRUE(child.Send("hang"));
  EXPECT_EQ(128 + SIGKILL, child.Kill());
  EXPECT_FALSE(child.Running());
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(ChildTest, WaitEndsTheChildAfterItsLastCommand) {
  Child child(TestHandler());
  pid_t pid = child.Pid();
  ASSERT_TRUE(child.Send("echo unread"));  // a reply nobody waits for
  int code = child.Wait();
  EXPECT_EQ(0, code) << DescribeExit(code);
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(0, child.Wait());  // asked again: the same answer
}

TEST(ChildTest, WaitTimesOutAndKills) {
  Child child(TestHandler());
  pid_t pid = child.Pid();
  ASSERT_TRUE(child.Send("hang"));
  EXPECT_EQ(-1, child.Wait(100));
  EXPECT_FALSE(child.Running());
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(ChildTest, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    Child child(TestHandler());
    pid = child.Pid();
    ASSERT_TRUE(child.Send("hang"));
  }
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(ChildTest, EachChildHoldsOnlyItsOwnChannel) {
  // A child inherits the parent's ends of every earlier child's channel (and
  // of its own) and must close them, or it would hold those channels open:
  // beyond what the parent held before, it keeps exactly its own end.
  // (Compared as sets, not counts: a tool such as valgrind may close a
  // descriptor of its own in the child.)
  const std::set<int> before = OpenDescriptorSet();
  Child first(TestHandler());
  Child second(TestHandler());
  EXPECT_EQ(2u, Without(OpenDescriptorSet(), before).size());  // the parent ends
  EXPECT_EQ(1u, ParseSet(first.Call("fdset"), before).size());
  EXPECT_EQ(1u, ParseSet(second.Call("fdset"), before).size());
  // Nested: a child's child drops the channel of its parent too.
  Child outer([](const std::string&) { return Child(TestHandler()).Call("fdset"); });
  EXPECT_EQ(1u, ParseSet(outer.Call("go"), before).size());
}

// ---------------------------------------------------------------------------
// RunInChild and exit codes.

TEST(RunInChildTest, ReturnsTheExitCode) {
  struct Case {
    const char* name;
    std::function<int()> body;
    int expected;
  };
  const Case cases[] = {
      {"returns zero", [] { return 0; }, 0},
      {"returns a code", [] { return 3; }, 3},
      {"calls _exit", []() -> int { _exit(5); }, 5},
      {"throws", []() -> int { throw std::runtime_error("thrown on purpose"); },
       kExceptionExitCode},
      {"killed",
       []() -> int {
         raise(SIGKILL);
         return 0;
       },
       128 + SIGKILL},
      {"runs in another process",
       [parent = getpid()] { return getpid() != parent && getppid() == parent ? 0 : 1; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int code = RunInChild(c.body);
    EXPECT_EQ(c.expected, code) << DescribeExit(code);
  }
}

TEST(RunInChildTest, TimeoutKillsTheChild) {
  EXPECT_EQ(-1, RunInChild(
                    []() -> int {
                      pause();
                      return 0;
                    },
                    100));
}

TEST(RunInChildTest, DescribeExitNamesTheCause) {
  EXPECT_EQ("exit code 0", DescribeExit(0));
  EXPECT_EQ("exit code 3", DescribeExit(3));
  EXPECT_EQ("killed by signal 9 (Killed)", DescribeExit(128 + SIGKILL));
  EXPECT_EQ("did not end within the time limit", DescribeExit(-1));
}

TEST(RunInChildTest, DropToUserNeedsRootAndAKnownUser) {
  EXPECT_EQ(0, RunInChild([] { return DropToUser("no-such-user-xant") ? 1 : 0; }));
  if (geteuid() != 0) {
    EXPECT_EQ(0, RunInChild([] { return DropToUser() ? 1 : 0; }));
    return;
  }
  // As nobody, the child may no longer probe a root process: kill(pid, 0)
  // answers EPERM, the case the liveness test must read as "alive".
  pid_t root = getpid();
  EXPECT_EQ(0, RunInChild([root] {
              if (!DropToUser()) return 1;
              if (geteuid() == 0 || getuid() == 0 || getgid() == 0) return 2;
              return kill(root, 0) != 0 && errno == EPERM ? 0 : 3;
            }));
}

TEST(RunInChildTest, SplitWordsDropsEmptyWords) {
  EXPECT_EQ((std::vector<std::string>{"lock", "0", "10"}), SplitWords(" lock \t0  10 "));
  EXPECT_EQ(std::vector<std::string>{}, SplitWords(" \t "));
  EXPECT_EQ(std::vector<std::string>{"one"}, SplitWords("one"));
}

TEST(DescriptorsTest, HelpersLeaveNoDescriptorOpen) {
  int base = CountOpenDescriptors();
  ASSERT_GT(base, 2);  // at least stdin, stdout, stderr
  int extra = dup(0);
  EXPECT_EQ(base + 1, CountOpenDescriptors());
  close(extra);
  EXPECT_EQ(base, CountOpenDescriptors());
  {
    Child killed(TestHandler());
    killed.Call("echo x");
    killed.Kill();
    Child waited(TestHandler());
    EXPECT_EQ(0, waited.Wait());
    Child hung(TestHandler());
    EXPECT_NONFATAL_FAILURE(hung.Call("hang", 50), "no reply");
    Child dropped(TestHandler());  // destroyed while running
    EXPECT_EQ(0, RunInChild([] { return 0; }));
    EXPECT_EQ(-1, RunInChild(
                      []() -> int {
                        pause();
                        return 0;
                      },
                      50));
    TempDir dir;
    EXPECT_TRUE(WriteFileText(dir.Path("f"), "x"));
    EXPECT_EQ(1u, ReadFileBytes(dir.Path("f")).size());
    TestDatabase db;
  }
  EXPECT_EQ(base, CountOpenDescriptors());
}

// ---------------------------------------------------------------------------
// TempDir and the file helpers.

TEST(TempDirTest, MadeUnderTmpdirAndRemovedWhole) {
  TempDir outside;
  ASSERT_TRUE(WriteFileText(outside.Path("target"), "keep me"));
  TempDir base;
  const char* saved = std::getenv("TMPDIR");
  std::string savedValue = saved ? saved : "";
  ASSERT_EQ(0, setenv("TMPDIR", base.Path().c_str(), 1));
  std::string path;
  {
    TempDir dir;
    path = dir.Path();
    if (saved)
      setenv("TMPDIR", savedValue.c_str(), 1);
    else
      unsetenv("TMPDIR");
    EXPECT_EQ(base.Path() + "/xant-test-", path.substr(0, base.Path().size() + 11));
    EXPECT_EQ(path + "/a/b", dir.Path("a/b"));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);

    // Hidden folders, a read-only folder with a file in it, an unsearchable
    // empty folder and a link that points out of the tree.
    ASSERT_EQ(0, mkdir(dir.Path(".rsrc").c_str(), 0700));
    ASSERT_TRUE(WriteFileText(dir.Path(".rsrc/fork"), "r"));
    ASSERT_EQ(0, mkdir(dir.Path("ro").c_str(), 0700));
    ASSERT_TRUE(WriteFileText(dir.Path("ro/file"), "f"));
    ASSERT_EQ(0, chmod(dir.Path("ro").c_str(), 0500));
    ASSERT_EQ(0, mkdir(dir.Path("closed").c_str(), 0));
    ASSERT_EQ(0, symlink(outside.Path().c_str(), dir.Path("link").c_str()));
    ASSERT_TRUE(FileExists(dir.Path("link/target")));
  }
  EXPECT_FALSE(FileExists(path));
  EXPECT_TRUE(FileExists(outside.Path("target")));  // the link was not followed
  EXPECT_EQ(7, FileSize(outside.Path("target")));
}

TEST(TempDirTest, OrdinaryUserRemovesFoldersItMadeReadOnly) {
  // Root may remove anything; an ordinary user (CI) must open the folders up
  // first. Run the case as one, in a child, when the test runs as root.
  TempDir base;
  ASSERT_TRUE(base.AllowAllUsers());
  std::string basePath = base.Path();
  EXPECT_EQ(0, RunInChild([&basePath] {
              if (geteuid() == 0 && !DropToUser()) return 10;
              setenv("TMPDIR", basePath.c_str(), 1);
              std::string path;
              {
                TempDir dir;
                path = dir.Path();
                if (mkdir(dir.Path("ro").c_str(), 0700) != 0) return 11;
                if (!WriteFileText(dir.Path("ro/file"), "f")) return 12;
                if (chmod(dir.Path("ro").c_str(), 0500) != 0) return 13;
                if (mkdir(dir.Path("closed").c_str(), 0700) != 0) return 14;
                if (!WriteFileText(dir.Path("closed/file"), "f")) return 15;
                if (chmod(dir.Path("closed").c_str(), 0) != 0) return 16;
              }
              return FileExists(path) ? 1 : 0;
            }));
}

TEST(TempDirTest, EveryObjectHasItsOwnFolder) {
  TempDir a, b;
  EXPECT_NE(a.Path(), b.Path());
}

TEST(TempDirTest, OnlyTheProcessThatMadeItRemovesIt) {
  auto dir = std::make_unique<TempDir>();
  ASSERT_TRUE(WriteFileText(dir->Path("f"), "x"));
  // The child runs its copy's destructor, as a child that returned normally
  // would; the folder must stay for the parent.
  EXPECT_EQ(0, RunInChild([&dir] {
              dir.reset();
              return 0;
            }));
  EXPECT_TRUE(FileExists(dir->Path("f")));
  std::string path = dir->Path();
  dir.reset();
  EXPECT_FALSE(FileExists(path));
}

TEST(TempDirTest, AllowAllUsersOpensTheFolder) {
  TempDir dir;
  ASSERT_TRUE(dir.AllowAllUsers());
  struct stat st;
  ASSERT_EQ(0, stat(dir.Path().c_str(), &st));
  EXPECT_EQ(0777u, st.st_mode & 07777);
  if (geteuid() != 0) return;
  std::string file = dir.Path("by-nobody");
  EXPECT_EQ(0, RunInChild([&file] { return DropToUser() && WriteFileText(file, "n") ? 0 : 1; }));
  EXPECT_TRUE(FileExists(file));
}

TEST(TempDirTest, FileHelpersRoundTripBytes) {
  TempDir dir;
  std::vector<uint8_t> bytes = {0, 1, 0xff, '\n', 0};
  ASSERT_TRUE(WriteFileBytes(dir.Path("b"), bytes));
  EXPECT_EQ(bytes, ReadFileBytes(dir.Path("b")));
  EXPECT_EQ(5, FileSize(dir.Path("b")));
  ASSERT_TRUE(WriteFileText(dir.Path("b"), ""));  // truncates
  EXPECT_EQ(0, FileSize(dir.Path("b")));
  EXPECT_TRUE(ReadFileBytes(dir.Path("missing")).empty());
  EXPECT_EQ(-1, FileSize(dir.Path("missing")));
  EXPECT_FALSE(FileExists(dir.Path("missing")));
  EXPECT_FALSE(WriteFileText(dir.Path("no/such/folder"), "x"));
}

// ---------------------------------------------------------------------------
// The preferences file, read back with the same plist library as the reader.

class Plist {
 public:
  explicit Plist(const std::string& xml) {
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &fRoot);
  }
  ~Plist() {
    if (fRoot) plist_free(fRoot);
  }
  bool IsDict() const { return fRoot && plist_get_node_type(fRoot) == PLIST_DICT; }
  uint32_t Size() const { return plist_dict_get_size(fRoot); }
  plist_t Item(const char* key) const { return plist_dict_get_item(fRoot, key); }
  plist_type Type(const char* key) const {
    plist_t item = Item(key);
    return item ? plist_get_node_type(item) : PLIST_NONE;
  }
  std::string String(const char* key) const {
    char* value = nullptr;
    plist_get_string_val(Item(key), &value);
    std::string out = value ? value : "<none>";
    std::free(value);
    return out;
  }
  uint64_t Integer(const char* key) const {
    uint64_t value = 0;
    plist_get_uint_val(Item(key), &value);
    return value;
  }
  double Real(const char* key) const {
    double value = 0;
    plist_get_real_val(Item(key), &value);
    return value;
  }

 private:
  plist_t fRoot = nullptr;
};

TEST(PrefsFileTest, WritesTheFourKeysAsAPropertyList) {
  TempDir dir;
  DBConfig config;
  config.location = dir.Path("a&b<c>d \xc3\xa9 \"q\" 'a'.db");
  config.size = 65536;
  config.hashSlots = 64;
  config.procSlots = 8;
  ASSERT_TRUE(WritePrefsFile(dir.Path("prefs.plist"), config));
  std::vector<uint8_t> bytes = ReadFileBytes(dir.Path("prefs.plist"));
  std::string xml(bytes.begin(), bytes.end());
  EXPECT_EQ(0u, xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC"));
  EXPECT_NE(std::string::npos, xml.find("a&amp;b&lt;c&gt;d"));

  Plist plist(xml);
  ASSERT_TRUE(plist.IsDict()) << xml;
  EXPECT_EQ(4u, plist.Size());
  EXPECT_EQ(config.location, plist.String(kLocationKey));
  EXPECT_EQ(65536u, plist.Integer(kSizeKey));
  EXPECT_EQ(64u, plist.Integer(kHashSlotsKey));
  EXPECT_EQ(8u, plist.Integer(kProcSlotsKey));
}

TEST(PrefsFileTest, DefaultsAreTheLibraryDefaults) {
  Plist plist(PrefsXml(DBConfig()));
  ASSERT_TRUE(plist.IsDict());
  EXPECT_EQ("", plist.String(kLocationKey));
  EXPECT_EQ(2097152u, plist.Integer(kSizeKey));
  EXPECT_EQ(4096u, plist.Integer(kHashSlotsKey));
  EXPECT_EQ(1000u, plist.Integer(kProcSlotsKey));
}

TEST(PrefsFileTest, KeysCanBeLeftOutOrGivenRawValues) {
  struct Case {
    const char* name;
    void (*edit)(DBConfig*);
    const char* key;
    plist_type type;  // PLIST_NONE: the key is absent
  };
  const Case cases[] = {
      {"omit location", [](DBConfig* c) { c->omitLocation = true; }, kLocationKey, PLIST_NONE},
      {"omit size", [](DBConfig* c) { c->omitSize = true; }, kSizeKey, PLIST_NONE},
      {"omit hash", [](DBConfig* c) { c->omitHashSlots = true; }, kHashSlotsKey, PLIST_NONE},
      {"omit procs", [](DBConfig* c) { c->omitProcSlots = true; }, kProcSlotsKey, PLIST_NONE},
      {"real size", [](DBConfig* c) { c->rawSize = "<real>2.5</real>"; }, kSizeKey, PLIST_REAL},
      {"string hash", [](DBConfig* c) { c->rawHashSlots = "<string>x</string>"; }, kHashSlotsKey,
       PLIST_STRING},
      {"bool procs", [](DBConfig* c) { c->rawProcSlots = "<true/>"; }, kProcSlotsKey,
       PLIST_BOOLEAN},
      {"integer location", [](DBConfig* c) { c->rawLocation = "<integer>1</integer>"; },
       kLocationKey, PLIST_UINT},
      {"omit wins over raw",
       [](DBConfig* c) {
         c->omitSize = true;
         c->rawSize = "<real>1</real>";
       },
       kSizeKey, PLIST_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DBConfig config;
    config.location = "/x.db";
    c.edit(&config);
    std::string xml = PrefsXml(config);
    Plist plist(xml);
    ASSERT_TRUE(plist.IsDict()) << xml;
    EXPECT_EQ(c.type, plist.Type(c.key)) << xml;
    EXPECT_EQ(c.type == PLIST_NONE ? 3u : 4u, plist.Size()) << xml;
  }
}

TEST(PrefsFileTest, ValuesBeyond32BitsAndExtraKeys) {
  DBConfig config;
  config.size = int64_t{1} << 33;
  config.rawHashSlots = "<real>2.5</real>";
  config.extraXml = "<key>Other</key><string>ignored</string>";
  Plist plist(PrefsXml(config));
  ASSERT_TRUE(plist.IsDict());
  EXPECT_EQ(uint64_t{1} << 33, plist.Integer(kSizeKey));
  EXPECT_EQ(2.5, plist.Real(kHashSlotsKey));
  EXPECT_EQ("ignored", plist.String("Other"));
  EXPECT_EQ(5u, plist.Size());
}

// ---------------------------------------------------------------------------
// TestDatabase.

TEST(TestDatabaseTest, PrefsNameTheDatabaseInItsOwnFolder) {
  TestDatabase db(TestDatabase::Small());
  EXPECT_EQ(db.Path("prefs.plist"), db.PrefsPath());
  EXPECT_EQ(db.Path("nlm.db"), db.DBPath());
  EXPECT_EQ(db.DBPath(), db.Config().location);
  std::vector<uint8_t> bytes = ReadFileBytes(db.PrefsPath());
  Plist plist(std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(plist.IsDict());
  EXPECT_EQ(db.DBPath(), plist.String(kLocationKey));
  EXPECT_EQ(65536u, plist.Integer(kSizeKey));
  EXPECT_EQ(64u, plist.Integer(kHashSlotsKey));
  EXPECT_EQ(8u, plist.Integer(kProcSlotsKey));
  EXPECT_FALSE(FileExists(db.DBPath()));  // nothing made before Start
}

TEST(TestDatabaseTest, ExplicitLocationsAreKept) {
  DBConfig omitted;
  omitted.omitLocation = true;
  TestDatabase a(omitted);
  EXPECT_EQ(PLIST_NONE, Plist(PrefsXml(a.Config())).Type(kLocationKey));
  DBConfig raw;
  raw.rawLocation = "<string></string>";
  TestDatabase b(raw);
  EXPECT_EQ("", Plist(PrefsXml(b.Config())).String(kLocationKey));
}

TEST(TestDatabaseTest, StartUsesItsPrefsAndDestructorRestoresTheGlobal) {
  const char* before = gPrefsFile;
  std::string dir;
  {
    TestDatabase db(TestDatabase::Small());
    dir = db.Dir().Path();
    ASSERT_EQ(XantNoErr, db.Start());
    EXPECT_TRUE(db.Started());
    EXPECT_STREQ(db.PrefsPath(), gPrefsFile);
    EXPECT_EQ(65536u, db.ReadFileBytes().size());
    EXPECT_EQ(XantNoErr, db.Stop());
    EXPECT_FALSE(db.Started());
    EXPECT_EQ(XantNoErr, db.Stop());          // a second Stop does nothing
    EXPECT_EQ(65536, FileSize(db.DBPath()));  // the file outlives the process's use
  }
  EXPECT_EQ(before, gPrefsFile);
  EXPECT_FALSE(FileExists(dir));
}

TEST(TestDatabaseTest, DestructorStopsAStartedDatabase) {
  {
    TestDatabase db(TestDatabase::Small());
    ASSERT_EQ(XantNoErr, db.Start());
  }
  // Stopped: the library reports that it is not started.
  EXPECT_EQ(XantNotInitializedErr, XantCanRead(nullptr, 0, 1));
}

}  // namespace
}  // namespace xant_test
