/*
 * Runs a thread that sleeps in poll until the session is lost or Stop asks it to end. Two pipes
 * carry the news: fQuit from Stop to the thread, fWake from the thread to the hold. The child's
 * pid may arrive before or after the loss, so Watch and SetChild share fMutex and fSignalled, and
 * whichever comes second sends the signal.
 */
#include "SessionWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace xantctl {

namespace {

// The local time now, as an administrator reads it beside a log:
// "2027-01-03 18:40:12 +0000".
std::string Now() {
  std::time_t now = std::time(nullptr);
  struct tm local;
  char text[64];
  if (localtime_r(&now, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local) == 0) {
    return "an unknown time";
  }
  return text;
}

// "SIGTERM"; "signal 40" for one without a name.
std::string SignalName(int signal) {
  const char* abbrev = sigabbrev_np(signal);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

// Setting -1 makes a second call harmless, so a descriptor number reused meanwhile is not closed.
void ClosePair(int (&ends)[2]) {
  for (int& end : ends) {
    if (end >= 0) close(end);
    end = -1;
  }
}

}  // namespace

bool SessionWatch::Start(int lostFD, const std::string& path, int signal) {
  fLostFD = lostFD;
  fPath = path;
  fSignal = signal;
  if (pipe2(fWake, O_CLOEXEC) != 0) return false;
  if (pipe2(fQuit, O_CLOEXEC) != 0) {
    ClosePair(fWake);
    return false;
  }
  try {
    fThread = std::thread([this] { Watch(); });
  } catch (...) {
    ClosePair(fWake);
    ClosePair(fQuit);
    // The caller reads errno for the reason, and a C++ exception need not set it.
    errno = EAGAIN;
    return false;
  }
  return true;
}

void SessionWatch::Stop() {
  if (!fThread.joinable()) return;
  char byte = 1;
  (void)!write(fQuit[1], &byte, 1);
  // The join comes before the pipes are closed, since the thread still polls fQuit and may write
  // to fWake.
  fThread.join();
  ClosePair(fWake);
  ClosePair(fQuit);
}

void SessionWatch::SetChild(pid_t child) {
  std::lock_guard<std::mutex> hold(fMutex);
  fChild = child;
  // The test for a positive pid matters: kill with 0 would signal the whole process group.
  if (child > 0 && Lost() && !fSignalled) {
    kill(child, fSignal);
    fSignalled = true;
  }
}

void SessionWatch::Watch() {
  for (;;) {
    pollfd fds[2] = {{fLostFD, POLLIN, 0}, {fQuit[0], POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // Quit is checked before loss, so when both are ready the thread ends without a message or a
    // signal.
    if (ready < 0 || fds[1].revents != 0 || (fds[0].revents & (POLLNVAL | POLLERR)) != 0) return;
    if ((fds[0].revents & POLLIN) != 0) break;
  }
  std::lock_guard<std::mutex> hold(fMutex);
  fLost.store(true, std::memory_order_release);
  std::string what =
      fChild > 0 ? "sending " + SignalName(fSignal) + " to the command" : "ending the hold";
  std::fprintf(stderr,
               "xantctl: the session of %s was lost at %s: its etcd lease ran out (xantctl was "
               "paused, or cut off from a quorum of the cluster, for longer than "
               "DB_LeaseSeconds), so its open and locks are no longer held and others may have "
               "them; %s\n",
               fPath.c_str(), Now().c_str(), what.c_str());
  std::fflush(stderr);
  if (fChild > 0) {
    kill(fChild, fSignal);
    fSignalled = true;
  }
  char byte = 1;
  (void)!write(fWake[1], &byte, 1);
}

// Takes "15", "term" or "SIGTERM" alike. On false, *signal is left as it was.
bool ParseSignal(const std::string& text, int* signal) {
  if (text.empty()) return false;
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    char* end = nullptr;
    errno = 0;
    long number = std::strtol(text.c_str(), &end, 10);
    // Rejects trailing characters such as "9x", and numbers outside 1 to NSIG - 1.
    if (errno != 0 || *end != '\0' || number < 1 || number >= NSIG) return false;
    *signal = static_cast<int>(number);
    return true;
  }
  std::string name;
  for (char c : text) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.rfind("SIG", 0) == 0) name.erase(0, 3);
  for (int n = 1; n < NSIG; ++n) {
    const char* abbrev = sigabbrev_np(n);
    if (abbrev != nullptr && name == abbrev) {
      *signal = n;
      return true;
    }
  }
  return false;
}

}  // namespace xantctl
