// TempDir: a fresh, private folder for one test, removed with everything in it
// when the object goes away; plus small whole-file helpers for the files a test
// writes and inspects (preferences files, database files, damaged copies).
//
// Every test works in its own TempDir so that tests never share a preferences
// file or a database file, and never touch a system path:
//
//   xant_test::TempDir dir;                       // e.g. /tmp/xant-test-Ab12Cd
//   std::string db = dir.Path("nlm.db");          // /tmp/xant-test-Ab12Cd/nlm.db
//   ASSERT_TRUE(xant_test::WriteFileBytes(dir.Path("junk"), {1, 2, 3}));
//
// The folder is made with mkdtemp under $TMPDIR (or /tmp when unset), named
// "xant-test-XXXXXX", mode 0700. The destructor removes the whole tree,
// hidden entries (".rsrc") and read-only subfolders included, and never
// follows a symbolic link out of it.
//
// Processes: a child forked by the test (see Child.h) inherits a copy of the
// object but never removes the folder; only the process that made it does, so
// a child that ends normally cannot pull the folder away from its parent.
//
// Concurrency: the object is not shared between threads; the free functions
// are safe from any thread.
#ifndef XANT_TESTS_SUPPORT_TEMPDIR_H_
#define XANT_TESTS_SUPPORT_TEMPDIR_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace xant_test {

class TempDir {
 public:
  // Makes the folder. Throws std::runtime_error when it cannot be made (gtest
  // reports that as a failure of the test that tried).
  TempDir();
  // Makes the folder under base instead (for instance a tmpfs, for a test
  // that needs a file system's own way of handing out inode numbers).
  explicit TempDir(const std::string& base);
  // Removes the folder and everything in it (only in the process that made
  // it). A folder that cannot be removed is reported on stderr.
  ~TempDir();

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder itself, without a trailing slash.
  const std::string& Path() const { return fPath; }
  // The folder joined with a relative name: Path("a/b") is "<folder>/a/b".
  // Nothing is created.
  std::string Path(const std::string& name) const;

  // Lets every user read, write and search the folder itself (mode 0777), for
  // a child that runs as an unprivileged user (DropToUser in Child.h). Files
  // in it keep their own modes. True on success.
  bool AllowAllUsers() const;

 private:
  std::string fPath;
  pid_t fOwner;  // the process that made the folder and alone removes it
};

// Whole-file helpers. Paths are used unchanged.

// The whole contents of the file; empty when it cannot be read (check
// FileExists when an empty file is a possible answer).
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// Creates (mode 0666 less the umask) or truncates the file and writes the bytes. True when
// every byte was written.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool WriteFileText(const std::string& path, const std::string& text);
// Whether anything (file, folder, link) exists at the path.
bool FileExists(const std::string& path);
// The size of the file in bytes, or -1 when it does not exist.
int64_t FileSize(const std::string& path);

}  // namespace xant_test

#endif  // XANT_TESTS_SUPPORT_TEMPDIR_H_
