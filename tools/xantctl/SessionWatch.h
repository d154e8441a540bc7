// SessionWatch: `xantctl hold`'s watch for the loss of its session while it
// holds (XantSessionLostFD): the etcd back end's lease ran out, so the open
// and the locks are no longer held and others may have them. A thread of
// its own waits on the library's descriptor; when it becomes readable, the
// thread says on standard error that the session was lost and when, sends
// the chosen signal to the command (once), and makes WakeDescriptor()
// readable for the hold without a command. The hold then exits with
// kExitSessionLost, whatever the command's own status.
//
// Concurrency: the setters take the object's mutex, which the thread holds
// while it acts, so a command started after the loss gets its signal from
// SetChild. Stop() ends the thread before the library closes the
// descriptor.
#ifndef XANT_TOOLS_XANTCTL_SESSIONWATCH_H_
#define XANT_TOOLS_XANTCTL_SESSIONWATCH_H_

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace xantctl {

class SessionWatch {
 public:
  SessionWatch() = default;
  ~SessionWatch() { Stop(); }
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // Watches lostFD for the session of path; the command gets signal. False
  // (errno says why) when the thread or its pipe could not be made.
  bool Start(int lostFD, const std::string& path, int signal);
  void Stop();
  // Whether the session was lost (set before the command is signalled).
  bool Lost() const { return fLost.load(std::memory_order_acquire); }
  // Readable once the session was lost and said so.
  int WakeDescriptor() const { return fWake[0]; }
  // The command the signal goes to; 0 for none.
  void SetChild(pid_t child);

 private:
  void Watch();

  int fLostFD = -1;
  std::string fPath;
  int fSignal = 0;
  std::mutex fMutex;
  pid_t fChild = 0;         // guarded by fMutex
  bool fSignalled = false;  // guarded by fMutex
  std::atomic<bool> fLost{false};
  int fWake[2] = {-1, -1};  // the thread's news for the hold
  int fQuit[2] = {-1, -1};  // Stop's news for the thread
  std::thread fThread;
};

// The signal that --lost-signal names: a name with or without SIG (TERM,
// SIGKILL, HUP, ...) or a number; false for anything else.
bool ParseSignal(const std::string& text, int* signal);

}  // namespace xantctl

#endif  // XANT_TOOLS_XANTCTL_SESSIONWATCH_H_
