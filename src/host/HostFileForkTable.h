// HostFileForkTable: the process's table of open forks, which turns the
// 16-bit fork reference numbers of the host file manager into descriptors.
//
// Numbers run from 1 to the table's capacity; the lowest free number is
// handed out, so a number comes back into use after its fork is closed. An
// open first reserves its number and opens the descriptor only afterwards:
// a full table then costs no open and close of the file, which matters
// because closing any descriptor of a file drops every POSIX record lock
// the process holds on it.
//
// Slot states:  free --Reserve--> reserved --Fill--> open --Take--> free
//                                 reserved --Abandon--> free
// A reserved number is not open: Descriptor answers -1 and Take refuses it.
//
// Concurrency: one mutex per table guards its slots; every member takes it
// and may be called from any thread. Closing the descriptor is the caller's,
// after Take, outside the lock.
#ifndef XANT_HOST_HOSTFILEFORKTABLE_H_
#define XANT_HOST_HOSTFILEFORKTABLE_H_

#include <pthread.h>

#include <cstdint>

namespace host {

template <int kCapacity>
class ForkTableOf {
  static_assert(kCapacity > 0 && kCapacity <= INT16_MAX);

 public:
  constexpr ForkTableOf() = default;
  ForkTableOf(const ForkTableOf&) = delete;
  ForkTableOf& operator=(const ForkTableOf&) = delete;

  // The lowest free number, now reserved; 0 when every number is taken.
  int16_t Reserve() noexcept {
    Lock lock(&fMutex);
    for (int i = fLowestMaybeFree; i < kCapacity; ++i) {
      if (fSlots[i] == kFree) {
        fSlots[i] = kReserved;
        fLowestMaybeFree = i + 1;
        return static_cast<int16_t>(i + 1);
      }
    }
    fLowestMaybeFree = kCapacity;
    return 0;
  }

  // Makes a reserved number open with the descriptor.
  void Fill(int16_t number, int fd) noexcept {
    Lock lock(&fMutex);
    if (IsNumber(number) && fSlots[number - 1] == kReserved && fd >= 0) fSlots[number - 1] = fd + 1;
  }

  // Frees a reserved number whose open failed.
  void Abandon(int16_t number) noexcept {
    Lock lock(&fMutex);
    if (IsNumber(number) && fSlots[number - 1] == kReserved) FreeSlot(number - 1);
  }

  // Frees an open number and hands back its descriptor; -1 (and nothing
  // changes) when the number is not open.
  int Take(int16_t number) noexcept {
    Lock lock(&fMutex);
    if (!IsNumber(number) || fSlots[number - 1] <= kFree) return -1;
    int fd = fSlots[number - 1] - 1;
    FreeSlot(number - 1);
    return fd;
  }

  // The descriptor of an open number, or -1.
  int Descriptor(int16_t number) noexcept {
    Lock lock(&fMutex);
    if (!IsNumber(number) || fSlots[number - 1] <= kFree) return -1;
    return fSlots[number - 1] - 1;
  }

 private:
  // Slot values: kFree, kReserved, or the open descriptor + 1. All zero is
  // the empty table, so a table with static storage needs no constructor.
  static constexpr int kFree = 0;
  static constexpr int kReserved = -1;

  class Lock {
   public:
    explicit Lock(pthread_mutex_t* mutex) noexcept : fMutex(mutex) { pthread_mutex_lock(fMutex); }
    ~Lock() { pthread_mutex_unlock(fMutex); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pthread_mutex_t* fMutex;
  };

  static bool IsNumber(int16_t number) noexcept { return number >= 1 && number <= kCapacity; }

  // Requires the lock.
  void FreeSlot(int index) noexcept {
    fSlots[index] = kFree;
    if (index < fLowestMaybeFree) fLowestMaybeFree = index;
  }

  pthread_mutex_t fMutex = PTHREAD_MUTEX_INITIALIZER;
  int fLowestMaybeFree = 0;  // no slot below this index is free
  int fSlots[kCapacity] = {};
};

// The capacity of the process's table: every number a positive int16 can
// hold, so the table is never the limit before the descriptor limit is.
constexpr int kForkTableCapacity = INT16_MAX;
using ForkTable = ForkTableOf<kForkTableCapacity>;

// The process's table.
ForkTable& ProcessForkTable() noexcept;

}  // namespace host

#endif  // XANT_HOST_HOSTFILEFORKTABLE_H_
