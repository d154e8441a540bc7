#include "records/WakeList.h"

#include "host/Futex.h"

void WakeList::Add(uint32_t* word) noexcept {
  (void)__atomic_add_fetch(word, 1u, __ATOMIC_RELEASE);
  if (fCount < kCapacity) {
    fWords[fCount++] = word;
  } else {
    host::FutexWakeOne(word);
  }
}

void WakeList::WakeAll() noexcept {
  for (uint32_t i = 0; i < fCount; ++i) host::FutexWakeOne(fWords[i]);
  fCount = 0;
}
