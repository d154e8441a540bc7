// ReaderChild: a process of another user that may only read the database
// file and takes read record locks on it on command, as any user who can
// read the file can: on the init lock's bytes, on liveness bytes, on the
// whole file. The tests of the liveness rules and of the init lock's wait
// use it to show that such a user can neither fake a live process nor stop
// a start-up for longer than its bound.
//
//   if (!xant_test::ReaderChild::Possible()) GTEST_SKIP() << ReaderChild::kNeedsRoot;
//   ASSERT_TRUE(xant_test::ReaderChild::LetOthersRead(db));  // after the file exists
//   xant_test::ReaderChild reader(db.DBPath());
//   ASSERT_EQ("0", reader.Call("rdlock 0 4"));
//
// Commands (the reply in brackets; errno values as numbers):
//   rdlock START LEN    F_SETLK of a read lock [0 or errno]
//   rdlockw START LEN   F_SETLKW of a read lock: answers once it is granted
//                       [0 or errno]
//   unlock START LEN    [0 or errno]
// A LEN of 0 is POSIX's "to the end of any file". START and LEN are decimal
// or 0x-prefixed hexadecimal.
//
// The constructor forks the child, which drops to the user nobody and opens
// the file for reading only; Ready() tells whether it could. The file and
// every folder above it must be readable by that user (LetOthersRead).
//
// Concurrency: as Child.
#ifndef XANT_TESTS_SUPPORT_READERCHILD_H_
#define XANT_TESTS_SUPPORT_READERCHILD_H_

#include <sys/types.h>

#include <string>

#include "support/Child.h"
#include "support/TestDatabase.h"

namespace xant_test {

class ReaderChild {
 public:
  static constexpr const char* kNeedsRoot = "needs root to run a reader as another user";

  explicit ReaderChild(const std::string& path);

  // Whether a reader of another user can be made here (the test runs as root).
  static bool Possible();
  // Makes the database file of db readable by every user (0644) and its
  // folder reachable, as an older build's DB_Mode "0644" left it.
  static bool LetOthersRead(const TestDatabase& db);

  // "ready" once the child runs as nobody with the file open; else why not.
  const std::string& Ready() const { return fReady; }
  std::string Call(const std::string& command, int timeoutMs = kReplyTimeoutMs) {
    return child.Call(command, timeoutMs);
  }

  Child child;
  pid_t pid;

 private:
  std::string fReady;
};

}  // namespace xant_test

#endif  // XANT_TESTS_SUPPORT_READERCHILD_H_
