/*
 * Collects stepped futex words up to a fixed capacity, then wakes one sleeper on each.
 */
#include "records/WakeList.h"

#include "host/Futex.h"
#include "records/NLMDBWaitRec.h"

void WakeList::Add(NLMDBWaitRec& wait) noexcept {
  if (!wait.StepWakeSeq()) return;
  uint32_t* word = wait.WakeWord();
  if (fCount < kCapacity) {
    fWords[fCount++] = word;
  } else {
    host::FutexWakeOne(word);
  }
}

void WakeList::WakeKept() noexcept {
  for (uint32_t i = 0; i < fCount; ++i) host::FutexWakeOne(fWords[i]);
  // Emptied so that the destructor's WakeAll wakes nothing twice.
  fCount = 0;
}
