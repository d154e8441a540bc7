// NLMRefTable: the slots of the process's references and the test of a
// handle that reads nothing through an address it did not hand out.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "db/ThreadMutex.h"
#include "session/NLMRefTable.h"

namespace {

class NLMRefTableTest : public testing::Test {
 protected:
  // The table's callers hold the list mutex, as NLMDB does.
  NLMData* Take() {
    list_.Grab();
    NLMData* ref = table_.Take(list_);
    list_.Release();
    return ref;
  }
  void Give(NLMData* ref) {
    list_.Grab();
    table_.Give(list_, ref);
    list_.Release();
  }

  ThreadMutex list_;
  NLMRefTable table_;
};

// Slots of several chunks are told apart from addresses around them: one
// byte or half a slot into a slot, just past a chunk, and memory of the
// caller's own.
TEST_F(NLMRefTableTest, ContainsExactlyTheSlotsHandedOut) {
  constexpr uint32_t kCount = NLMRefTable::kFirstChunkSlots * 3 + 1;  // three chunks
  std::vector<NLMData*> refs;
  for (uint32_t i = 0; i < kCount; ++i) {
    NLMData* ref = Take();
    ASSERT_NE(nullptr, ref);
    EXPECT_FALSE(NLMRefTable::IsLive(ref)) << "a slot is live only once published";
    NLMRefTable::Publish(ref);
    refs.push_back(ref);
  }
  EXPECT_EQ(kCount, std::set<NLMData*>(refs.begin(), refs.end()).size());
  for (NLMData* ref : refs) {
    ASSERT_TRUE(table_.Contains(ref));
    EXPECT_TRUE(NLMRefTable::IsLive(ref));
    const auto address = reinterpret_cast<uintptr_t>(ref);
    EXPECT_FALSE(table_.Contains(reinterpret_cast<const NLMData*>(address + 1)));
    EXPECT_FALSE(table_.Contains(reinterpret_cast<const NLMData*>(address + sizeof(NLMData) / 2)));
  }
  // One slot past the end of the first chunk is outside every chunk.
  const auto last = reinterpret_cast<uintptr_t>(refs[NLMRefTable::kFirstChunkSlots - 1]);
  EXPECT_FALSE(table_.Contains(reinterpret_cast<const NLMData*>(last + sizeof(NLMData))));
  NLMData own{};
  EXPECT_FALSE(table_.Contains(&own));
  EXPECT_FALSE(table_.Contains(nullptr));
}

// A slot given back is refused as live at once, and is handed out again
// only after every fresh slot of the newest chunk: a stale handle stays
// refused for as long as that.
TEST_F(NLMRefTableTest, AGivenBackSlotWaitsForTheFreshOnes) {
  NLMData* first = Take();
  ASSERT_NE(nullptr, first);
  NLMRefTable::Publish(first);
  first->sessionID = 7;
  Give(first);
  EXPECT_TRUE(table_.Contains(first));
  EXPECT_FALSE(NLMRefTable::IsLive(first));
  for (uint32_t i = 1; i < NLMRefTable::kFirstChunkSlots; ++i) {
    NLMData* ref = Take();
    ASSERT_NE(nullptr, ref);
    EXPECT_NE(first, ref) << "after " << i << " fresh slots";
  }
  NLMData* reused = Take();
  EXPECT_EQ(first, reused) << "the full chunk reuses the given-back slot before it grows";
  EXPECT_EQ(0u, reused->sessionID) << "a reused slot comes zero-filled";
  NLMData* grown = Take();
  ASSERT_NE(nullptr, grown);
  EXPECT_TRUE(table_.Contains(grown));
}

}  // namespace
