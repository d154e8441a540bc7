// Tests of the host file manager (XantHost.h): file references, node IDs,
// opening the data and resource forks with the permission codes, and the
// fork reference numbers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "XantHost.h"
#include "host/HostFileForkTable.h"
#include "host/HostFileRef.h"
#include "host/HostPathIdentity.h"
#include "support/Child.h"
#include "support/TempDir.h"

namespace {

using xant_test::CountOpenDescriptors;
using xant_test::ReadFileBytes;
using xant_test::TempDir;
using xant_test::WriteFileText;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

HostForkName DataFork() {
  HostForkName name;
  EXPECT_EQ(0, HostGetDataForkName(&name));
  return name;
}

HostForkName ResourceFork() {
  HostForkName name;
  EXPECT_EQ(0, HostGetResourceForkName(&name));
  return name;
}

int32_t OpenFork(const HostFileRef& ref, const HostForkName& fork, int8_t permission,
                 int16_t* number) {
  return HostOpenForkByRef(&ref, fork.length, fork.unicode, permission, number);
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// Every test starts with one file, "file" holding "data fork", and a
// reference to it; and checks at the end that it left no fork open.
class HostFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path("file");
    ASSERT_TRUE(WriteFileText(path_, "data fork"));
    ASSERT_EQ(0, HostMakeFileRefFromPath(path_.c_str(), &ref_));
    descriptors_ = CountOpenDescriptors();
  }

  void TearDown() override {
    EXPECT_EQ(descriptors_, CountOpenDescriptors()) << "a descriptor was left open";
    // Numbers are handed out lowest first: with every fork closed, 1 is free.
    int16_t number = 0;
    ASSERT_EQ(0, OpenFork(ref_, DataFork(), 1, &number));
    EXPECT_EQ(1, number) << "a fork number was left taken";
    EXPECT_EQ(0, HostCloseFork(number));
  }

  uint32_t NodeID(const std::string& path) {
    HostFileRef ref;
    EXPECT_EQ(0, HostMakeFileRefFromPath(path.c_str(), &ref)) << path;
    uint32_t id = 0;
    EXPECT_EQ(0, HostGetNodeInfo(&ref, &id)) << path;
    return id;
  }

  std::string Sidecar() const { return dir_.Path(".rsrc/file"); }

  TempDir dir_;
  std::string path_;
  HostFileRef ref_;
  int descriptors_ = 0;
};

TEST_F(HostFileTest, NodeIDIsOneFilesAcrossPathsAndReferences) {
  uint32_t id = NodeID(path_);
  ASSERT_EQ(0, link(path_.c_str(), dir_.Path("hard link").c_str()));
  ASSERT_EQ(0, symlink("file", dir_.Path("soft link").c_str()));
  ASSERT_EQ(0, mkdir(dir_.Path("sub").c_str(), 0700));
  EXPECT_EQ(id, NodeID(dir_.Path("hard link")));
  EXPECT_EQ(id, NodeID(dir_.Path("soft link")));
  EXPECT_EQ(id, NodeID(dir_.Path("sub/../file")));

  ASSERT_TRUE(WriteFileText(dir_.Path("other"), "data fork"));
  EXPECT_NE(id, NodeID(dir_.Path("other")));
}

TEST(HostNodeIDTest, MixesTheWholeDeviceAndInodeNumbers) {
  // Inode numbers that differ only above bit 32, and devices that differ
  // only in their high word, must not collide (a truncating mix would).
  const uint64_t inode = 12345;
  uint32_t base = host::NodeIDFrom(1, inode);
  EXPECT_NE(base, host::NodeIDFrom(1, inode + (uint64_t{1} << 32)));
  EXPECT_NE(base, host::NodeIDFrom(1, inode | (uint64_t{1} << 63)));
  EXPECT_NE(base, host::NodeIDFrom(1 + (uint64_t{1} << 32), inode));
  EXPECT_NE(base, host::NodeIDFrom(2, inode));
  EXPECT_NE(host::NodeIDFrom(1, 2), host::NodeIDFrom(2, 1));
}

// The path open mixes the node ID from one stat of the path; a reference
// must give the same number for the same file.
TEST_F(HostFileTest, IdentityIsTheFilesDeviceAndInode) {
  uint64_t device = 0;
  uint64_t inode = 0;
  ASSERT_EQ(0, host::PathIdentity(path_.c_str(), &device, &inode));
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(static_cast<uint64_t>(st.st_dev), device);
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), inode);
  uint32_t id = 0;
  ASSERT_EQ(0, HostGetNodeInfo(&ref_, &id));
  EXPECT_EQ(host::NodeIDFrom(device, inode), id);

  HostFileRef none;
  std::memset(&none, 0, sizeof none);
  EXPECT_NE(0, HostGetNodeInfo(&none, &id));
  EXPECT_NE(0, host::PathIdentity(nullptr, &device, &inode));
}

TEST_F(HostFileTest, RelativePathIsResolvedOnce) {
  // A reference made from a relative path keeps naming the file after the
  // process changes its working folder.
  uint32_t id = NodeID(path_);
  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(nullptr, cwd);
  ASSERT_EQ(0, chdir(dir_.Path().c_str()));
  HostFileRef ref;
  int32_t made = HostMakeFileRefFromPath("file", &ref);
  ASSERT_EQ(0, chdir(cwd));
  free(cwd);
  ASSERT_EQ(0, made);
  uint32_t fromRelative = 0;
  EXPECT_EQ(0, HostGetNodeInfo(&ref, &fromRelative));
  EXPECT_EQ(id, fromRelative);
  int16_t number = 0;
  ASSERT_EQ(0, OpenFork(ref, DataFork(), 1, &number));
  EXPECT_EQ("data fork", ReadAll(HostGetForkDescriptor(number)));
  EXPECT_EQ(0, HostCloseFork(number));
}

TEST_F(HostFileTest, ReferenceIsAPlainValue) {
  HostFileRef copy;
  std::memcpy(&copy, &ref_, sizeof copy);
  std::memset(&ref_, 0xA5, sizeof ref_);  // the original is gone
  uint32_t id = 0;
  EXPECT_EQ(0, HostGetNodeInfo(&copy, &id));
  EXPECT_EQ(NodeID(path_), id);
  std::memcpy(&ref_, &copy, sizeof ref_);
}

TEST_F(HostFileTest, LongPathsAndLongNames) {
  // Paths beyond the room inside a reference: a deep folder with a short
  // name, two files of that folder, and a name longer than the room itself.
  std::string folder = dir_.Path();
  for (int i = 0; i < 6; ++i) {
    folder += "/folder-with-a-long-name-" + std::to_string(i);
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  }
  const std::string names[] = {"a", "b", std::string(120, 'n')};
  std::vector<HostFileRef> refs;
  for (const std::string& name : names) {
    std::string path = folder + "/" + name;
    ASSERT_TRUE(WriteFileText(path, "contents of " + name));
    HostFileRef ref;
    ASSERT_EQ(0, HostMakeFileRefFromPath(path.c_str(), &ref)) << path;
    refs.push_back(ref);
  }
  for (size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE(names[i]);
    std::string path = folder + "/" + names[i];
    uint32_t id = 0;
    EXPECT_EQ(0, HostGetNodeInfo(&refs[i], &id));
    EXPECT_EQ(NodeID(path), id);
    int16_t number = 0;
    ASSERT_EQ(0, OpenFork(refs[i], DataFork(), 1, &number));
    EXPECT_EQ("contents of " + names[i], ReadAll(HostGetForkDescriptor(number)));
    EXPECT_EQ(0, HostCloseFork(number));
    ASSERT_EQ(0, OpenFork(refs[i], ResourceFork(), 5, &number));
    EXPECT_EQ(0, HostCloseFork(number));
    EXPECT_TRUE(xant_test::FileExists(folder + "/.rsrc/" + names[i]));
  }
}

// A reference whose file went away, or whose path now names another file,
// fails every use, and no open through it touches the file now at the path.
struct StaleCase {
  const char* name;
  bool replace;  // rename another file over the path; otherwise remove the file
  int32_t expected;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleReferenceTest : public HostFileTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleReferenceTest, FailsAndNeverOpensTheOtherFile) {
  const StaleCase& c = GetParam();
  // The old file stays open, so that its inode number is not free for the
  // file made at the path later (file systems reuse freed numbers at once,
  // and a reused number is the same file by device and inode).
  int old = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, old);
  if (c.replace) {
    ASSERT_TRUE(WriteFileText(dir_.Path("newcomer"), "other file"));
    ASSERT_EQ(0, rename(dir_.Path("newcomer").c_str(), path_.c_str()));
  } else {
    ASSERT_EQ(0, unlink(path_.c_str()));
  }

  uint32_t id = 1;
  EXPECT_EQ(c.expected, HostGetNodeInfo(&ref_, &id));
  EXPECT_EQ(0u, id);

  // The process holds a record lock on the file now at the path: an open and
  // close of that file by the host layer would silently drop it.
  int holder = -1;
  if (c.replace) {
    holder = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_LE(0, holder);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    ASSERT_EQ(0, fcntl(holder, F_SETLK, &lock));
  }
  for (int8_t permission : {1, 5, 3}) {
    for (const HostForkName& fork : {DataFork(), ResourceFork()}) {
      SCOPED_TRACE(testing::Message() << "permission " << int{permission} << " fork "
                                      << static_cast<char>(fork.unicode[0]));
      int16_t number = 7;
      EXPECT_EQ(c.expected, OpenFork(ref_, fork, permission, &number));
      EXPECT_EQ(0, number);
    }
  }
  if (c.replace) {
    std::string path = path_;
    int code = xant_test::RunInChild([&] {
      int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      struct flock probe = {};
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      probe.l_len = 1;
      if (fd < 0 || fcntl(fd, F_GETLK, &probe) != 0) return 2;
      return probe.l_type == F_UNLCK ? 1 : 0;
    });
    EXPECT_EQ(0, code) << "the parent's record lock on the newcomer was dropped";
    close(holder);
    EXPECT_EQ(Bytes("other file"), ReadFileBytes(path_));
  } else {
    // Still stale once another file is back at the path.
    ASSERT_TRUE(WriteFileText(path_, "back again"));
    EXPECT_EQ(ESTALE, HostGetNodeInfo(&ref_, &id));
  }
  EXPECT_FALSE(xant_test::FileExists(dir_.Path(".rsrc")));
  close(old);
  ASSERT_EQ(0, HostMakeFileRefFromPath(path_.c_str(), &ref_));  // for TearDown
}

INSTANTIATE_TEST_SUITE_P(Host, StaleReferenceTest,
                         ::testing::Values(StaleCase{"Removed", false, ENOENT},
                                           StaleCase{"Replaced", true, ESTALE}),
                         [](const auto& info) { return std::string(info.param.name); });

// The permission codes, read back from the descriptor.
struct PermissionCase {
  const char* name;
  int8_t permission;
  int32_t expected;  // 0 or the errno of the open
  int accessMode;    // O_RDONLY, O_WRONLY or O_RDWR when it opens
};

void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }

class ForkPermissionTest : public HostFileTest,
                           public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(ForkPermissionTest, AccessModeOfEachFork) {
  const PermissionCase& c = GetParam();
  for (bool resource : {false, true}) {
    SCOPED_TRACE(resource ? "resource fork" : "data fork");
    int16_t number = 9;
    ASSERT_EQ(c.expected,
              OpenFork(ref_, resource ? ResourceFork() : DataFork(), c.permission, &number));
    if (c.expected != 0) {
      EXPECT_EQ(0, number);
      EXPECT_FALSE(xant_test::FileExists(dir_.Path(".rsrc")));
      continue;
    }
    int fd = HostGetForkDescriptor(number);
    ASSERT_LE(0, fd);
    int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(c.accessMode, flags & O_ACCMODE);
    EXPECT_EQ(0, flags & O_NONBLOCK);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    if (c.accessMode != O_WRONLY) {
      EXPECT_EQ(resource ? "" : "data fork", ReadAll(fd));
    }
    // Only a fork opened for writing brings the sidecar into being.
    EXPECT_EQ(resource && c.accessMode != O_RDONLY, xant_test::FileExists(Sidecar()));
    EXPECT_EQ(0, HostCloseFork(number));
  }
  EXPECT_EQ(Bytes("data fork"), ReadFileBytes(path_));
}

INSTANTIATE_TEST_SUITE_P(Host, ForkPermissionTest,
                         ::testing::Values(PermissionCase{"Zero", 0, 0, O_RDONLY},
                                           PermissionCase{"Read", 1, 0, O_RDONLY},
                                           PermissionCase{"WriteOnly", 5, 0, O_WRONLY},
                                           PermissionCase{"ReadWrite3", 3, 0, O_RDWR},
                                           PermissionCase{"ReadWrite4", 4, 0, O_RDWR},
                                           PermissionCase{"Two", 2, EINVAL, 0},
                                           PermissionCase{"Six", 6, EINVAL, 0},
                                           PermissionCase{"Negative", -1, EINVAL, 0},
                                           PermissionCase{"Large", 100, EINVAL, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostFileTest, ResourceForkIsASidecarOfItsOwn) {
  ASSERT_EQ(0, chmod(path_.c_str(), 0640));
  int16_t number = 0;
  ASSERT_EQ(0, OpenFork(ref_, ResourceFork(), 5, &number));
  ASSERT_EQ(17, pwrite(HostGetForkDescriptor(number), "resource contents", 17, 0));
  ASSERT_EQ(0, HostCloseFork(number));

  EXPECT_EQ(Bytes("data fork"), ReadFileBytes(path_));
  EXPECT_EQ(Bytes("resource contents"), ReadFileBytes(Sidecar()));
  struct stat st;
  ASSERT_EQ(0, stat(Sidecar().c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 0137) << "the sidecar is no more open than the file";

  ASSERT_EQ(0, OpenFork(ref_, ResourceFork(), 1, &number));
  EXPECT_EQ("resource contents", ReadAll(HostGetForkDescriptor(number)));
  ASSERT_EQ(0, HostCloseFork(number));
  ASSERT_EQ(0, OpenFork(ref_, DataFork(), 1, &number));
  EXPECT_EQ("data fork", ReadAll(HostGetForkDescriptor(number)));
  ASSERT_EQ(0, HostCloseFork(number));

  // Read-write opens of an existing sidecar neither truncate nor recreate it.
  ASSERT_EQ(0, OpenFork(ref_, ResourceFork(), 3, &number));
  EXPECT_EQ("resource contents", ReadAll(HostGetForkDescriptor(number)));
  ASSERT_EQ(0, HostCloseFork(number));
}

TEST_F(HostFileTest, MissingResourceForkReadsAsEmptyAndStaysMissing) {
  for (int8_t permission : {0, 1}) {
    int16_t number = 0;
    ASSERT_EQ(0, OpenFork(ref_, ResourceFork(), permission, &number));
    int fd = HostGetForkDescriptor(number);
    char byte;
    EXPECT_EQ(0, read(fd, &byte, 1));
    EXPECT_EQ(0, pread(fd, &byte, 1, 100));
    EXPECT_EQ(-1, write(fd, "x", 1));
    EXPECT_EQ(0, HostCloseFork(number));
  }
  // Also when the folder exists but the sidecar does not.
  ASSERT_EQ(0, mkdir(dir_.Path(".rsrc").c_str(), 0755));
  int16_t number = 0;
  ASSERT_EQ(0, OpenFork(ref_, ResourceFork(), 1, &number));
  EXPECT_EQ("", ReadAll(HostGetForkDescriptor(number)));
  EXPECT_EQ(0, HostCloseFork(number));
  EXPECT_FALSE(xant_test::FileExists(Sidecar()));
}

TEST_F(HostFileTest, ResourceForkFollowsNoPlantedLink) {
  // A link planted as the .rsrc folder, or as the sidecar, must not lead a
  // write elsewhere.
  ASSERT_EQ(0, mkdir(dir_.Path("elsewhere").c_str(), 0700));
  ASSERT_EQ(0, symlink(dir_.Path("elsewhere").c_str(), dir_.Path(".rsrc").c_str()));
  int16_t number = 0;
  EXPECT_NE(0, OpenFork(ref_, ResourceFork(), 5, &number));
  EXPECT_EQ(0, number);
  EXPECT_FALSE(xant_test::FileExists(dir_.Path("elsewhere/file")));

  ASSERT_EQ(0, unlink(dir_.Path(".rsrc").c_str()));
  ASSERT_EQ(0, mkdir(dir_.Path(".rsrc").c_str(), 0755));
  ASSERT_TRUE(WriteFileText(dir_.Path("target"), "untouched"));
  ASSERT_EQ(0, symlink(dir_.Path("target").c_str(), Sidecar().c_str()));
  for (int8_t permission : {1, 5, 3}) {
    EXPECT_NE(0, OpenFork(ref_, ResourceFork(), permission, &number));
    EXPECT_EQ(0, number);
  }
  EXPECT_EQ(Bytes("untouched"), ReadFileBytes(dir_.Path("target")));
}

TEST_F(HostFileTest, AFolderHasNoForks) {
  HostFileRef folder;
  ASSERT_EQ(0, HostMakeFileRefFromPath(dir_.Path().c_str(), &folder));
  uint32_t id = 0;
  EXPECT_EQ(0, HostGetNodeInfo(&folder, &id));
  int16_t number = 3;
  EXPECT_EQ(EISDIR, OpenFork(folder, DataFork(), 1, &number));
  EXPECT_EQ(EISDIR, OpenFork(folder, ResourceFork(), 5, &number));
  EXPECT_EQ(0, number);
}

TEST_F(HostFileTest, ForkNumbersStartAtOneAndComeBack) {
  int16_t numbers[3];
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, OpenFork(ref_, i == 1 ? ResourceFork() : DataFork(), 1, &numbers[i]));
    EXPECT_EQ(i + 1, numbers[i]);
    fds[i] = HostGetForkDescriptor(numbers[i]);
    EXPECT_LE(0, fds[i]);
  }
  EXPECT_EQ(0, HostCloseFork(2));
  EXPECT_EQ(-1, HostGetForkDescriptor(2));
  EXPECT_EQ(-1, fcntl(fds[1], F_GETFD)) << "the descriptor stayed open";
  EXPECT_EQ(EBADF, HostCloseFork(2));

  int16_t again = 0;
  ASSERT_EQ(0, OpenFork(ref_, DataFork(), 1, &again));
  EXPECT_EQ(2, again);
  for (int16_t number : {numbers[0], again, numbers[2]}) EXPECT_EQ(0, HostCloseFork(number));
  for (int16_t never : {0, -1, 4, 1000, INT16_MAX, INT16_MIN}) {
    EXPECT_EQ(EBADF, HostCloseFork(never)) << never;
    EXPECT_EQ(-1, HostGetForkDescriptor(never)) << never;
  }
}

TEST(HostForkTableTest, FullTableAndReservedNumbers) {
  host::ForkTableOf<3> table;
  EXPECT_EQ(1, table.Reserve());
  EXPECT_EQ(2, table.Reserve());
  EXPECT_EQ(3, table.Reserve());
  EXPECT_EQ(0, table.Reserve()) << "a full table hands out no number";

  // A reserved number is not open yet: neither a descriptor nor a close.
  EXPECT_EQ(-1, table.Descriptor(2));
  EXPECT_EQ(-1, table.Take(2));
  table.Fill(2, 42);
  EXPECT_EQ(42, table.Descriptor(2));
  table.Abandon(2);  // only reserved numbers can be abandoned
  EXPECT_EQ(42, table.Descriptor(2));

  table.Abandon(3);
  EXPECT_EQ(42, table.Take(2));
  EXPECT_EQ(-1, table.Take(2));
  EXPECT_EQ(2, table.Reserve()) << "the lowest free number comes first";
  EXPECT_EQ(3, table.Reserve());
  EXPECT_EQ(0, table.Reserve());
  table.Fill(1, 0);  // descriptor 0 is a descriptor like any other
  EXPECT_EQ(0, table.Descriptor(1));
  EXPECT_EQ(0, table.Take(1));
}

TEST_F(HostFileTest, ForkNumbersAcrossThreads) {
  // Threads open and close forks at once; no number may be held by two
  // threads at a time, and every descriptor belongs to its number.
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::atomic<int>> holders(64);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        int16_t a = 0;
        int16_t b = 0;
        if (OpenFork(ref_, DataFork(), 1, &a) != 0 || OpenFork(ref_, ResourceFork(), 1, &b) != 0 ||
            a < 1 || b < 1 || a >= static_cast<int>(holders.size()) ||
            b >= static_cast<int>(holders.size())) {
          ++failures;
          return;
        }
        int expected = 0;
        if (!holders[a].compare_exchange_strong(expected, t + 1)) ++failures;
        expected = 0;
        if (!holders[b].compare_exchange_strong(expected, t + 1)) ++failures;
        if (HostGetForkDescriptor(a) < 0 || HostGetForkDescriptor(a) == HostGetForkDescriptor(b)) {
          ++failures;
        }
        holders[a] = 0;
        holders[b] = 0;
        if (HostCloseFork(a) != 0 || HostCloseFork(b) != 0) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
}

TEST_F(HostFileTest, NullAndInvalidArguments) {
  HostFileRef ref;
  EXPECT_EQ(EINVAL, HostMakeFileRefFromPath(nullptr, &ref));
  EXPECT_EQ(EINVAL, HostMakeFileRefFromPath(path_.c_str(), nullptr));
  std::memset(&ref, 0xFF, sizeof ref);
  EXPECT_EQ(ENOENT, HostMakeFileRefFromPath(dir_.Path("missing").c_str(), &ref));
  uint32_t id = 5;
  EXPECT_EQ(EINVAL, HostGetNodeInfo(&ref, &id)) << "a failed make leaves no reference";
  EXPECT_EQ(0u, id);
  EXPECT_EQ(ENOENT, HostMakeFileRefFromPath("", &ref));
  EXPECT_EQ(EINVAL, HostGetNodeInfo(nullptr, &id));
  EXPECT_EQ(EINVAL, HostGetNodeInfo(&ref_, nullptr));

  // A reference whose prefix names no entry of the path store.
  HostFileRef forged = ref_;
  uint32_t prefix = 0x7FFFFFFF;
  std::memcpy(forged.opaque + 20, &prefix, sizeof prefix);
  EXPECT_EQ(EINVAL, HostGetNodeInfo(&forged, &id));

  EXPECT_EQ(EINVAL, HostGetDataForkName(nullptr));
  EXPECT_EQ(EINVAL, HostGetResourceForkName(nullptr));

  HostForkName data = DataFork();
  HostForkName resource = ResourceFork();
  EXPECT_NE(0, memcmp(data.unicode, resource.unicode, sizeof data.unicode));
  const uint16_t upper[] = {'D', 'A', 'T', 'A'};
  int16_t number = 8;
  EXPECT_EQ(EINVAL, HostOpenForkByRef(nullptr, data.length, data.unicode, 1, &number));
  EXPECT_EQ(0, number);
  EXPECT_EQ(EINVAL, HostOpenForkByRef(&ref_, data.length, data.unicode, 1, nullptr));
  EXPECT_EQ(EINVAL, HostOpenForkByRef(&ref_, data.length, nullptr, 1, &number));
  EXPECT_EQ(EINVAL, HostOpenForkByRef(&ref_, 0, data.unicode, 1, &number));
  EXPECT_EQ(EINVAL, HostOpenForkByRef(&ref_, data.length - 1, data.unicode, 1, &number));
  EXPECT_EQ(EINVAL, HostOpenForkByRef(&ref_, 4, upper, 1, &number));
  EXPECT_EQ(EINVAL, HostOpenForkByRef(&forged, data.length, data.unicode, 1, &number));
  EXPECT_EQ(0, number);
}

}  // namespace
