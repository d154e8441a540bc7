#include "support/Child.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

namespace xant_test {

namespace {

// The channel: a Unix stream socket pair rather than two pipes, so that one
// descriptor serves both directions, and so that a write to a dead peer can
// be told not to raise SIGPIPE (MSG_NOSIGNAL) without changing the signal
// handling of the whole test process. Each message is a 32-bit length in
// native order followed by that many bytes.
constexpr size_t kFrameHeader = sizeof(uint32_t);

// The channel ends that this process holds, parent ends of its children and,
// in a child, its own end. A child closes all it inherited right after the
// fork: a child that kept another child's end open would keep that child from
// ever seeing its channel close, and the parent from seeing it die.
std::mutex& ChannelsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<int>& Channels() {
  static std::vector<int> channels;
  return channels;
}

void RegisterChannel(int fd) {
  std::lock_guard<std::mutex> lock(ChannelsMutex());
  Channels().push_back(fd);
}

void UnregisterChannel(int fd) {
  std::lock_guard<std::mutex> lock(ChannelsMutex());
  std::vector<int>& channels = Channels();
  channels.erase(std::remove(channels.begin(), channels.end(), fd), channels.end());
}

std::vector<int> ChannelsSnapshot() {
  std::lock_guard<std::mutex> lock(ChannelsMutex());
  return Channels();
}

// Forks after flushing every stdio stream: output buffered in the parent would
// otherwise be written twice, once by each process.
pid_t ForkFlushed() {
  std::fflush(nullptr);
  return fork();
}

// The first steps of a new child. inherited was taken before the fork, so the
// child takes no lock here (another thread may have held it at the fork).
void EnterChild(pid_t parent, const std::vector<int>& inherited, int own) {
  // Die with the parent, so a crashed test run leaves no process behind that
  // holds locks in somebody's database. The parent may have died before the
  // request took effect; then end at once.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  // A group of its own: tests stop children (SIGSTOP), and a stopped member
  // of a process group that becomes orphaned (another of its members exits,
  // and no member's parent is left outside the group in the session, as
  // when the test runner put the test in a session of its own) is sent
  // SIGHUP by the kernel, which kills it. A child alone in its group, whose
  // parent is outside it, is never in an orphaned group while the test runs.
  setpgid(0, 0);
  for (int fd : inherited) close(fd);
  Channels().assign(1, own);
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for the process to end and returns its exit code (-1 when it is not
// our child any more).
int Reaped(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid ? ExitCodeOf(status) : -1;
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

bool SendFrame(int fd, const std::string& payload) {
  uint32_t length = static_cast<uint32_t>(payload.size());
  std::string frame(kFrameHeader, '\0');
  std::memcpy(&frame[0], &length, kFrameHeader);
  frame += payload;
  return WriteAll(fd, frame.data(), frame.size());
}

// The child's blocking read of exactly length bytes; false on end or error.
bool ReadExact(int fd, char* data, size_t length) {
  while (length > 0) {
    ssize_t got = recv(fd, data, length, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool ReceiveFrame(int fd, std::string* payload) {
  uint32_t length;
  char header[kFrameHeader];
  if (!ReadExact(fd, header, kFrameHeader)) return false;
  std::memcpy(&length, header, kFrameHeader);
  payload->assign(length, '\0');
  return length == 0 || ReadExact(fd, &(*payload)[0], length);
}

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Quotes a command for a failure message, shortened when long.
std::string Quoted(const std::string& command) {
  constexpr size_t kShown = 200;
  if (command.size() <= kShown) return "\"" + command + "\"";
  return "\"" + command.substr(0, kShown) + "...\"";
}

}  // namespace

Child::Child(Handler handler, std::string name)
    : fHandler(std::move(handler)), fName(std::move(name)) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    Fail(std::string("socketpair failed: ") + std::strerror(errno));
    return;
  }
  RegisterChannel(ends[0]);
  std::vector<int> inherited = ChannelsSnapshot();
  pid_t parent = getpid();
  pid_t pid = ForkFlushed();
  if (pid < 0) {
    int error = errno;
    UnregisterChannel(ends[0]);
    close(ends[0]);
    close(ends[1]);
    Fail(std::string("fork failed: ") + std::strerror(error));
    return;
  }
  if (pid == 0) {
    EnterChild(parent, inherited, ends[1]);
    fSocket = ends[1];
    Serve();
  }
  close(ends[1]);
  fPid = pid;
  fSocket = ends[0];
}

Child::~Child() {
  if (Running()) Reap(true);
}

void Child::Serve() {
  std::string command;
  while (ReceiveFrame(fSocket, &command)) {
    std::string reply;
    try {
      reply = fHandler(command);
    } catch (const std::exception& e) {
      reply = std::string("EXC:") + e.what();
    } catch (...) {
      reply = "EXC:unknown";
    }
    // Whatever the handler printed appears before the parent acts on the
    // reply, which keeps the output of a failing test in order.
    std::fflush(nullptr);
    if (!SendFrame(fSocket, reply)) break;
  }
  std::fflush(nullptr);
  _exit(0);
}

void Child::Fail(const std::string& what) const {
  ADD_FAILURE() << fName << " (pid " << fPid << "): " << what;
}

void Child::Reap(bool kill) {
  if (kill) ::kill(fPid, SIGKILL);
  // Close first: a child that is still writing a reply must not block on a
  // full channel while we wait for it.
  Close();
  fExitCode = Reaped(fPid);
}

void Child::Close() {
  UnregisterChannel(fSocket);
  close(fSocket);
  fSocket = -1;
  fInbox.clear();
  fPending.clear();
}

bool Child::TakeReply(std::string* reply) {
  if (fInbox.size() < kFrameHeader) return false;
  uint32_t length;
  std::memcpy(&length, fInbox.data(), kFrameHeader);
  if (fInbox.size() - kFrameHeader < length) return false;
  reply->assign(fInbox, kFrameHeader, length);
  fInbox.erase(0, kFrameHeader + length);
  return true;
}

Child::ReadResult Child::ReadSome(int timeoutMs) {
  pollfd entry = {fSocket, POLLIN, 0};
  int ready = poll(&entry, 1, timeoutMs);
  if (ready < 0) return errno == EINTR ? ReadResult::kData : ReadResult::kClosed;
  if (ready == 0) return ReadResult::kTimeout;
  char chunk[4096];
  ssize_t got = recv(fSocket, chunk, sizeof(chunk), 0);
  if (got < 0 && errno == EINTR) return ReadResult::kData;
  if (got <= 0) return ReadResult::kClosed;
  fInbox.append(chunk, static_cast<size_t>(got));
  return ReadResult::kData;
}

bool Child::Send(const std::string& command) {
  if (!Running()) {
    Fail("is not running; " + Quoted(command) + " not sent");
    return false;
  }
  if (!SendFrame(fSocket, command)) {
    Reap(false);
    Fail("ended (" + DescribeExit(fExitCode) + ") before " + Quoted(command) + " was sent");
    return false;
  }
  fPending.push_back(command);
  return true;
}

std::optional<std::string> Child::PollReply(int timeoutMs) {
  if (!Running()) {
    Fail("is not running; no reply to wait for");
    return std::nullopt;
  }
  if (fPending.empty()) {
    Fail("a reply is awaited but no command is outstanding");
    return std::nullopt;
  }
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::string reply;
    if (TakeReply(&reply)) {
      fPending.pop_front();
      return reply;
    }
    switch (ReadSome(MillisecondsLeft(deadline))) {
      case ReadResult::kData:
        break;
      case ReadResult::kTimeout:
        return std::nullopt;
      case ReadResult::kClosed: {
        std::string command = fPending.front();
        Reap(false);
        Fail("ended (" + DescribeExit(fExitCode) + ") before replying to " + Quoted(command));
        return std::nullopt;
      }
    }
  }
}

std::string Child::WaitReply(int timeoutMs) {
  if (!Running() || fPending.empty()) return PollReply(timeoutMs).value_or("");
  std::string command = fPending.front();
  std::optional<std::string> reply = PollReply(timeoutMs);
  if (reply) return *reply;
  if (Running()) {
    Reap(true);
    Fail("no reply to " + Quoted(command) + " within " + std::to_string(timeoutMs) +
         " ms; the child was killed");
  }
  return "";
}

std::string Child::Call(const std::string& command, int timeoutMs) {
  if (!Send(command)) return "";
  return WaitReply(timeoutMs);
}

int Child::Kill() {
  if (Running()) Reap(true);
  return fExitCode;
}

int Child::Wait(int timeoutMs) {
  if (!Running()) return fExitCode;
  // End of input for the child; it finishes the commands already sent, then
  // its read sees the end and it exits, which closes its end of the channel.
  shutdown(fSocket, SHUT_WR);
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    switch (ReadSome(MillisecondsLeft(deadline))) {
      case ReadResult::kData:
        fInbox.clear();  // replies nobody waits for
        break;
      case ReadResult::kTimeout:
        Reap(true);
        return -1;
      case ReadResult::kClosed:
        Reap(false);
        return fExitCode;
    }
  }
}

int RunInChild(std::function<int()> body, int timeoutMs) {
  // The child never writes to this channel; it only holds its end, which
  // closes when the child ends and so wakes the parent's poll.
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    ADD_FAILURE() << "RunInChild: socketpair failed: " << std::strerror(errno);
    return -1;
  }
  RegisterChannel(ends[0]);
  std::vector<int> inherited = ChannelsSnapshot();
  pid_t parent = getpid();
  pid_t pid = ForkFlushed();
  if (pid == 0) {
    EnterChild(parent, inherited, ends[1]);
    int code;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "RunInChild: exception: %s\n", e.what());
      code = kExceptionExitCode;
    } catch (...) {
      std::fprintf(stderr, "RunInChild: unknown exception\n");
      code = kExceptionExitCode;
    }
    std::fflush(nullptr);
    _exit(code);
  }
  int error = errno;
  close(ends[1]);
  int code = -1;
  if (pid < 0) {
    ADD_FAILURE() << "RunInChild: fork failed: " << std::strerror(error);
  } else {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ended = false;
    while (!ended) {
      pollfd entry = {ends[0], POLLIN, 0};
      int ready = poll(&entry, 1, MillisecondsLeft(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char chunk[256];
      ssize_t got = recv(ends[0], chunk, sizeof(chunk), 0);
      ended = got == 0 || (got < 0 && errno != EINTR);
    }
    if (ended) {
      code = Reaped(pid);
    } else {
      kill(pid, SIGKILL);
      Reaped(pid);
    }
  }
  UnregisterChannel(ends[0]);
  close(ends[0]);
  return code;
}

std::string DescribeExit(int exitCode) {
  if (exitCode < 0) return "did not end within the time limit";
  if (exitCode > 128 && exitCode < 128 + 65) {
    int signal = exitCode - 128;
    return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  }
  return "exit code " + std::to_string(exitCode);
}

bool DropToUser(const char* name) {
  if (geteuid() != 0) return false;
  const passwd* user = getpwnam(name);
  if (user == nullptr) return false;
  uid_t uid = user->pw_uid;
  gid_t gid = user->pw_gid;
  // Groups first: once the user id has changed, they can no longer be.
  if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return false;
  return geteuid() == uid && getegid() == gid;
}

std::vector<std::string> SplitWords(const std::string& command) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < command.size()) {
    size_t start = command.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    size_t end = command.find_first_of(" \t", start);
    if (end == std::string::npos) end = command.size();
    words.push_back(command.substr(start, end - start));
    at = end;
  }
  return words;
}

}  // namespace xant_test
