// Child: a second process for cross-process tests, commanded by the test.
//
// The constructor forks. The child waits for commands, calls the handler once
// per command and sends back what the handler returns as the reply; the test
// (the parent) sends commands and waits for replies, always with a time
// limit, so a child that hangs fails the test instead of hanging it:
//
//   xant_test::TestDatabase db(xant_test::TestDatabase::Small());
//   std::string file = db.Path("shared-file");
//   NLMData* ref = nullptr;                      // the child's own copy is used
//   xant_test::Child other([&](const std::string& command) -> std::string {
//     std::vector<std::string> words = xant_test::SplitWords(command);
//     if (words.at(0) == "start") return std::to_string(db.Start());
//     if (words.at(0) == "open") {
//       return std::to_string(XantPosixOpen(file.c_str(), XantDataFork, XantRead | XantWrite,
//                                           O_RDWR | O_CREAT, 0644, &ref, 1, false));
//     }
//     if (words.at(0) == "lock") {              // std::stoull may throw: reply "EXC:..."
//       return std::to_string(XantByteRangeLock(ref, XantWriteLock, std::stoull(words.at(1)),
//                                               std::stoull(words.at(2))));
//     }
//     return "unknown command: " + command;
//   });
//   ASSERT_EQ("0", other.Call("start"));
//   ASSERT_EQ("0", other.Call("open"));
//   ASSERT_EQ("0", other.Call("lock 0 100"));
//   EXPECT_EQ(128 + SIGKILL, other.Kill());     // dies holding the lock
//
// What runs where
//  - The handler runs only in the child, in the child's copy of the parent's
//    memory as it was at the fork: captures by reference work, but a change
//    made by either process afterwards is not seen by the other. The child
//    starts the library itself (db.Start() above); see TestDatabase.h.
//  - gtest assertions inside the handler are lost (they land in the child's
//    copy of gtest). Report through the reply and assert in the parent.
//  - The child never runs the parent's destructors or atexit handlers: it ends
//    with _exit, with code 0 when the parent closes the channel (Wait, or the
//    Child object going away). A handler may end the child itself with
//    _exit(code), or die on purpose with raise(SIGKILL) (abort() works too,
//    but may leave a core file).
//  - The parent learns of the child's death by its end of the channel
//    closing, so a handler must not close descriptors it did not open.
//  - An exception out of the handler becomes the reply "EXC:" + what() (or
//    "EXC:unknown" for a non-std exception); the child goes on serving.
//  - The child is killed when the thread that made the Child object ends, and
//    when the parent process dies (PR_SET_PDEATHSIG), so no stray process is
//    left behind on a crashed test run. Make Child objects on the test's own
//    thread.
//
// Replies and time limits
//  - Call(command) = Send(command) + WaitReply(). Commands and replies are
//    byte strings of any content (they are sent with a length, not as lines).
//  - WaitReply reports a failure of the current test (ADD_FAILURE, naming the
//    command) and returns "" when no reply comes within the limit or the
//    child dies first. After a time-out the child is killed, so a late reply
//    can never be taken for the answer to a later command.
//  - For a command that blocks in the child (a lock wait): Send it, act in the
//    parent (release the lock), then WaitReply. PollReply checks that the
//    child is still blocked: it returns nothing after a short limit without
//    failing. A slow machine can make that check pass when it should not, but
//    never makes it fail wrongly; it is not a synchronisation.
//  - The process's exit is reported as one number, the exit code: the code
//    given to _exit, 128 + n when signal n ended it, -1 when it did not end
//    within the limit (as a shell reports it; keep own codes below 128).
//    DescribeExit turns it into words for messages.
//
// Concurrency: a Child object is used by one thread of the parent. Make
// children (and call RunInChild) from one thread while no other thread of the
// process forks. Each child closes the channels of every other child it
// inherited, so one child's channel is never held open by another process.
#ifndef XANT_TESTS_SUPPORT_CHILD_H_
#define XANT_TESTS_SUPPORT_CHILD_H_

#include <sys/types.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/Descriptors.h"  // CountOpenDescriptors, which tests of children use

namespace xant_test {

// The default time limit of a reply or an exit: long enough for a loaded
// 2-core machine under a sanitizer, short enough to end a hung test.
inline constexpr int kReplyTimeoutMs = 10000;

// The exit code of a RunInChild body that threw.
inline constexpr int kExceptionExitCode = 250;

class Child {
 public:
  using Handler = std::function<std::string(const std::string& command)>;

  // Forks the child, which serves commands with handler until the channel
  // closes. name only labels failure messages. A failed fork is reported as a
  // failure of the current test; the object then is not Running().
  explicit Child(Handler handler, std::string name = "child");
  // Kills and reaps the child when it is still running.
  ~Child();

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Sends the command and waits for its reply (see WaitReply).
  std::string Call(const std::string& command, int timeoutMs = kReplyTimeoutMs);

  // Sends the command without waiting. False, and a failure of the current
  // test, when the child is not running.
  bool Send(const std::string& command);
  // Waits for the reply to the oldest command sent and not yet answered. On a
  // time-out, a child that died, or no command outstanding: a failure of the
  // current test and "" (after a time-out the child is killed).
  std::string WaitReply(int timeoutMs = kReplyTimeoutMs);
  // The reply when one arrives within timeoutMs; nothing (and no failure)
  // when none does, the child staying as it is. A child that dies meanwhile
  // is a failure of the current test.
  std::optional<std::string> PollReply(int timeoutMs);

  // SIGKILL, then reaps. Returns the exit code (128 + 9 unless it had ended
  // already). Nothing is sent to the child first: it dies wherever it is, as
  // a crashed file server would.
  int Kill();
  // Closes the command channel, so the child ends with code 0 once it has
  // answered what it was sent, and reaps it. Replies not waited for are
  // dropped. Returns the exit code, or -1 when the child had not ended within
  // timeoutMs (it is killed then). On a child that already ended, returns
  // its exit code again.
  int Wait(int timeoutMs = kReplyTimeoutMs);

  // The child's process id (-1 when the fork failed). It stays readable after
  // the child ended, but then names no process of ours.
  pid_t Pid() const { return fPid; }
  // True until the child has been reaped (Kill, Wait, or a death noticed while
  // waiting for a reply).
  bool Running() const { return fSocket >= 0; }

 private:
  void Serve();  // the child's command loop; never returns
  void Fail(const std::string& what) const;
  void Reap(bool kill);
  void Close();
  // Takes one complete reply out of fInbox when there is one.
  bool TakeReply(std::string* reply);
  // Reads what the child sent into fInbox, waiting at most timeoutMs.
  // kClosed: the child's end closed (it died); the caller reaps it.
  enum class ReadResult { kData, kTimeout, kClosed };
  ReadResult ReadSome(int timeoutMs);

  Handler fHandler;
  std::string fName;
  pid_t fPid = -1;
  int fSocket = -1;                  // the parent's end of the channel; -1 once reaped
  int fExitCode = -1;                // set when reaped
  std::string fInbox;                // bytes received and not yet taken as replies
  std::deque<std::string> fPending;  // commands sent and not yet answered
};

// Forks a child that runs body and ends with _exit(body()). Waits for it at
// most timeoutMs and returns its exit code (as Child::Wait does), or -1 after
// killing a child that had not ended by then. An exception out of body ends
// the child with kExceptionExitCode after printing what() to stderr. The
// rules of "What runs where" above apply to body as to a handler.
//
//   EXPECT_EQ(0, xant_test::RunInChild([&] { return db.Start() == XantNoErr ? 0 : 1; }));
int RunInChild(std::function<int()> body, int timeoutMs = kReplyTimeoutMs);

// "exit code 3", "killed by signal 9 (Killed)", "did not end within the time
// limit" for an exit code as returned above; for failure messages:
//   int code = child.Wait();
//   EXPECT_EQ(0, code) << xant_test::DescribeExit(code);
std::string DescribeExit(int exitCode);

// Makes the calling process run as the named user (primary group, no
// supplementary groups), for a child that must be unprivileged (for example to
// see kill(pid, 0) fail with EPERM). Only possible when running as root: false
// when not root, when the user does not exist, or when a change fails. There
// is no way back, so call it in a child (a handler or a RunInChild body), never
// in the test process. The child usually needs TempDir::AllowAllUsers too.
bool DropToUser(const char* name = "nobody");

// The command split at spaces and tabs, empty words dropped: "lock  0 10" is
// {"lock", "0", "10"}. Handy for parsing commands in a handler.
std::vector<std::string> SplitWords(const std::string& command);

}  // namespace xant_test

#endif  // XANT_TESTS_SUPPORT_CHILD_H_
