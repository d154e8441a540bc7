// The wait record's word and the wake list: a step always moves the count
// a sleeper compares, a waiter's asleep mark never hides a step, and only
// the words of marked (sleeping) waiters cost a wake call. A fault here is
// a lost wake-up, which the waiters' timed looks would otherwise hide.
#include <gtest/gtest.h>

#include <cstring>

#include "records/NLMDBWaitRec.h"
#include "records/WakeList.h"

namespace {

NLMDBWaitRec WaitWithWord(uint32_t word) {
  NLMDBWaitRec wait;
  std::memset(&wait, 0, sizeof wait);
  wait.wakeSeq = word;
  return wait;
}

struct WordCase {
  const char* name;
  uint32_t word;      // the word before anything happens
  bool markFirst;     // the waiter marks before the step
  uint32_t seqAfter;  // the count after the step
};

void PrintTo(const WordCase& c, std::ostream* os) { *os << c.name; }

class WakeWordTest : public testing::TestWithParam<WordCase> {};

TEST_P(WakeWordTest, AStepMovesTheCountClearsTheMarkAndTellsWhetherToWake) {
  const WordCase& c = GetParam();
  NLMDBWaitRec wait = WaitWithWord(c.word);
  const uint32_t seq = wait.LoadWakeSeq();
  EXPECT_EQ(c.word & ~NLMDBWaitRec::kAsleep, seq);
  if (c.markFirst) {
    const uint32_t asleep = wait.MarkAsleep(seq);
    EXPECT_EQ(seq | NLMDBWaitRec::kAsleep, asleep);
    // A second mark (a sleeper back from a timed look) keeps the value.
    EXPECT_EQ(asleep, wait.MarkAsleep(seq));
  }
  const bool marked = (wait.wakeSeq & NLMDBWaitRec::kAsleep) != 0;
  EXPECT_EQ(marked, wait.StepWakeSeq());
  EXPECT_EQ(c.seqAfter, wait.LoadWakeSeq());
  EXPECT_EQ(0u, wait.wakeSeq & NLMDBWaitRec::kAsleep) << "a step leaves the mark set";
  // The waiter that looked before the step is never let sleep.
  EXPECT_EQ(0u, wait.MarkAsleep(seq));
  EXPECT_FALSE(wait.StepWakeSeq()) << "nobody marked the word since the last step";
}

INSTANTIATE_TEST_SUITE_P(
    Words, WakeWordTest,
    testing::Values(WordCase{"Running", 7, false, 8}, WordCase{"Asleep", 7, true, 8},
                    WordCase{"MarkedByATimedOutSleeper", 7 | NLMDBWaitRec::kAsleep, false, 8},
                    WordCase{"CountWrapsBelowTheMark", 0x7fffffffu, true, 0},
                    WordCase{"FreshRecord", 0, true, 1}),
    [](const testing::TestParamInfo<WordCase>& info) { return info.param.name; });

TEST(WakeListTest, KeepsOnlyTheWordsOfSleepersAndStepsEveryWord) {
  NLMDBWaitRec running = WaitWithWord(3);
  NLMDBWaitRec sleeping = WaitWithWord(5);
  ASSERT_NE(0u, sleeping.MarkAsleep(5));
  WakeList wakes;
  wakes.Add(running);
  wakes.Add(sleeping);
  EXPECT_EQ(1u, wakes.Count());
  EXPECT_EQ(4u, running.LoadWakeSeq());
  EXPECT_EQ(6u, sleeping.LoadWakeSeq());
  wakes.WakeAll();
  EXPECT_EQ(0u, wakes.Count());
}

}  // namespace
