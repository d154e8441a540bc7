/*
 * Turns SIGINT and SIGTERM into work done by one detached thread. Start() blocks both signals and
 * launches Watch(), which records the first one and acts on what the setters have registered under
 * fMutex. The setters also look at Received(), so a signal that came before a registration still
 * takes effect when it is made.
 */
#include "StopSignals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <new>
#include <thread>

namespace xantctl {

void EndBy(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  // Reached only if raise() came back; it keeps the shell's convention, so SIGINT (2) gives 130.
  _exit(128 + signal);
}

StopSignals& StopSignals::Get() {
  static StopSignals* signals = new StopSignals();
  return *signals;
}

bool StopSignals::Start() {
  if (pipe2(fWake, O_CLOEXEC) != 0) return false;
  sigemptyset(&fStopSet);
  sigaddset(&fStopSet, SIGINT);
  sigaddset(&fStopSet, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &fStopSet, &fOldMask) != 0) return false;
  try {
    std::thread([this] { Watch(); }).detach();
  } catch (...) {
    return false;
  }
  return true;
}

void StopSignals::SetWaitRef(NLMData* ref) {
  std::lock_guard<std::mutex> hold(fMutex);
  fWaitRef = ref;
  // A signal that came before the wait began ends it too.
  if (ref != nullptr && Received() != 0) (void)XantCancelWait(ref);
}

void StopSignals::SetChild(pid_t child) {
  std::lock_guard<std::mutex> hold(fMutex);
  fChild = child;
  if (child > 0 && Received() != 0 && !fForwarded) {
    kill(child, Received());
    fForwarded = true;
  }
}

void StopSignals::SetStartingUp(bool startingUp) {
  std::lock_guard<std::mutex> hold(fMutex);
  fStartingUp = startingUp;
  if (startingUp && Received() != 0) EndBy(Received());
}

// fOldMask is filled in by Start(), so Start() must have run before the fork.
void StopSignals::UnblockInChild() const { pthread_sigmask(SIG_SETMASK, &fOldMask, nullptr); }

void StopSignals::Watch() {
  for (;;) {
    int signal = 0;
    if (sigwait(&fStopSet, &signal) != 0) continue;
    std::lock_guard<std::mutex> hold(fMutex);
    int expected = 0;
    // The exchange succeeds only from 0: after a SIGINT, a later SIGTERM leaves Received() at
    // SIGINT.
    fReceived.compare_exchange_strong(expected, signal, std::memory_order_acq_rel);
    if (fStartingUp) EndBy(signal);
    char byte = 1;
    (void)!write(fWake[1], &byte, 1);
    if (fWaitRef != nullptr) (void)XantCancelWait(fWaitRef);
    // Passed on once: a second Ctrl-C reaches the command through the
    // terminal's process group anyway.
    if (fChild > 0 && !fForwarded) {
      kill(fChild, signal);
      fForwarded = true;
    }
  }
}

}  // namespace xantctl
