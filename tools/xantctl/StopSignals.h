// StopSignals: SIGINT and SIGTERM, taken by a thread of their own while
// `xantctl hold` runs, so that what they must do is done in a thread and not
// in a signal handler:
//  - while a lock wait runs, XantCancelWait(ref) ends it (the library's
//    calls are not async-signal-safe, so a handler could not call it);
//  - while the command runs, the signal is passed on to it once (xantctl
//    itself stays, so that the locks outlive the command);
//  - a poll on WakeDescriptor() wakes, for the hold without a command;
//  - while the library starts (SetStartingUp(true)), the signal ends the
//    process at once, by its default action: nothing is held yet, and the
//    start-up may wait long for a database whose init lock another process
//    keeps (the library's start-up is safe to kill at any point).
//
// Start() blocks both signals in the calling thread before it makes the
// watcher, so every thread made afterwards inherits the mask; call it
// before any other thread exists. A forked child calls UnblockInChild()
// before it execs, so the command gets the signals as usual.
//
// Concurrency: the setters take the object's mutex, which the watcher holds
// while it acts: once SetWaitRef(nullptr) returns, no XantCancelWait of the
// old reference is running or will run.
#ifndef XANT_TOOLS_XANTCTL_STOPSIGNALS_H_
#define XANT_TOOLS_XANTCTL_STOPSIGNALS_H_

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>

#include "XantNLM.h"

namespace xantctl {

// Ends the process by the signal's default action, from any thread, so that
// a shell sees what happened: the signal is unblocked in the calling thread
// and raised there. Streams are not flushed (the watcher may call it while
// another thread writes); a caller that may flush does so first.
[[noreturn]] void EndBy(int signal);

class StopSignals {
 public:
  // The one object of the process; it is never destroyed, since the watcher
  // may still sleep in sigwait while the process exits.
  static StopSignals& Get();

  // False when the thread or the pipe could not be made.
  bool Start();
  // The signal that came, 0 while none did.
  int Received() const { return fReceived.load(std::memory_order_acquire); }
  // Readable once a signal came.
  int WakeDescriptor() const { return fWake[0]; }
  // The reference whose waits a signal ends; nullptr for none.
  void SetWaitRef(NLMData* ref);
  // The command a signal is passed on to; 0 for none.
  void SetChild(pid_t child);
  // While true, a signal (or one that came before) ends the process at once.
  void SetStartingUp(bool startingUp);
  // In a forked child: the signal mask the process had before Start().
  void UnblockInChild() const;

 private:
  StopSignals() = default;
  void Watch();

  std::mutex fMutex;
  NLMData* fWaitRef = nullptr;  // guarded by fMutex
  pid_t fChild = 0;             // guarded by fMutex
  bool fForwarded = false;      // guarded by fMutex
  bool fStartingUp = false;     // guarded by fMutex
  std::atomic<int> fReceived{0};
  int fWake[2] = {-1, -1};
  sigset_t fOldMask;
  sigset_t fStopSet;
};

}  // namespace xantctl

#endif  // XANT_TOOLS_XANTCTL_STOPSIGNALS_H_
