// The etcd back end's key schema and values: a prefix's range end that
// left out a key would let a check miss a lock; a value that did not read
// back as written would move a lock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "etcd/EtcdConfig.h"
#include "etcd/EtcdKeys.h"

namespace {

TEST(EtcdKeysTest, RangeEndCoversExactlyThePrefix) {
  const std::string dir = etcdkeys::LockDir(etcdkeys::FileDir("/xantnlm/", "fs1-2a-0"));
  const std::string end = etcdkeys::RangeEnd(dir);
  // The directory ends in a slash, and its range end has the next byte in that place: 0x2f becomes
  // 0x30, the character 0.
  EXPECT_EQ("/xantnlm/f/fs1-2a-0/l0", end);
  EXPECT_LT(dir + "\xff\xff", end);
  // The end itself is outside the range, so a sibling key that sorts at or past it, here m after
  // l, stays out.
  EXPECT_GE(std::string("/xantnlm/f/fs1-2a-0/m"), end);
  // A trailing 0xff byte carries into the byte before it.
  EXPECT_EQ("b", etcdkeys::RangeEnd(std::string("a\xff")));
  // With no byte left to raise, the end is a single zero byte, which etcd reads as no upper bound.
  // The length is given because a plain literal would stop at the zero and make an empty string.
  EXPECT_EQ(std::string(1, '\0'), etcdkeys::RangeEnd(std::string("\xff")));
}

// The claims an open lists are what the check and the store's resync go
// by: a number lost or misread would orphan a lock or adopt a stranger.
TEST(EtcdKeysTest, ClaimsReadBackAsWrittenAndRefuseWhatIsNone) {
  etcdkeys::Claims in;
  in.locks = {0, 1, 0xffffffffffffffffull};
  in.queue = {0x2a};
  EXPECT_EQ("l0 l1 lffffffffffffffff q2a", etcdkeys::EncodeClaims(in));
  etcdkeys::Claims out;
  ASSERT_TRUE(etcdkeys::DecodeClaims(etcdkeys::EncodeClaims(in), &out));
  EXPECT_EQ(in.locks, out.locks);
  EXPECT_EQ(in.queue, out.queue);
  ASSERT_TRUE(etcdkeys::DecodeClaims("", &out));
  EXPECT_TRUE(out.locks.empty() && out.queue.empty());
  for (const char* bad : {"l", "x1", "l-1", "lg", "l1 q", "l10000000000000000"}) {
    EXPECT_FALSE(etcdkeys::DecodeClaims(bad, &out)) << bad;
  }
  uint64_t n = 0;
  ASSERT_TRUE(etcdkeys::KeyNumber("/x/f/a/l/1f.1:2:a0", &n));
  EXPECT_EQ(0xa0u, n);
  EXPECT_FALSE(etcdkeys::KeyNumber("/x/f/a/l/1f.1:2:", &n));
  EXPECT_FALSE(etcdkeys::KeyNumber("/x/f/a/l/1f.1:2:zz", &n));
}

TEST(EtcdKeysTest, LockValueReadsBackAsWritten) {
  etcdkeys::LockValue in;
  in.lock = NLMBRL::Make(XantWriteLock, UINT64_MAX - 1, UINT64_MAX);
  in.ref = NLMFileRef{kRefKindHost, XantResourceFork, -1, -32768, 0};
  in.pid = 2147483647;
  in.machine = "fileserver-3.example";
  etcdkeys::LockValue out;
  ASSERT_TRUE(etcdkeys::DecodeLock(etcdkeys::EncodeLock(in), &out));
  EXPECT_EQ(in.lock.lockType, out.lock.lockType);
  EXPECT_EQ(in.lock.Start(), out.lock.Start());
  EXPECT_EQ(in.lock.End(), out.lock.End());
  EXPECT_TRUE(FileRefMatch(in.ref, out.ref));
  EXPECT_EQ(in.ref.descriptor, out.ref.descriptor);
  EXPECT_EQ(in.pid, out.pid);
  EXPECT_EQ(in.machine, out.machine);
  EXPECT_EQ(0, out.queuedAt);
  // A waiting lock's claim carries its place's revision.
  in.queuedAt = 1234567;
  ASSERT_TRUE(etcdkeys::DecodeLock(etcdkeys::EncodeLock(in), &out));
  EXPECT_EQ(1234567, out.queuedAt);
  EXPECT_EQ(in.machine, out.machine);
  EXPECT_FALSE(etcdkeys::DecodeLock("2 0 99", &out));
}

struct OwnerCase {
  const char* name;
  const char* text;
  bool valid;
  // The key's text has the lease in hex and the session ID after the dot in decimal:
  // 1.4294967295:2:a gives lease 1 and the largest uint32_t.
  int64_t lease;
  uint32_t sessionID;
};

class EtcdOwnerTest : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(EtcdOwnerTest, KeyOwnerParsedOrRefused) {
  const OwnerCase& c = GetParam();
  etcdkeys::KeyOwner owner;
  ASSERT_EQ(c.valid, etcdkeys::ParseOwner(c.text, &owner));
  // A refused row's zeros only fill the struct and are not compared.
  if (!c.valid) return;
  EXPECT_EQ(c.lease, owner.lease);
  EXPECT_EQ(c.sessionID, owner.sessionID);
  EXPECT_EQ(etcdkeys::Owner(c.lease, c.sessionID), owner.owner);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EtcdOwnerTest,
    ::testing::Values(OwnerCase{"Session", "694d7f3a2b1c.7:1f", true, 0x694d7f3a2b1c, 7},
                      OwnerCase{"Lock", "1.4294967295:2:a", true, 1, 4294967295u},
                      OwnerCase{"NoSession", "1.:2", false, 0, 0},
                      OwnerCase{"NoLease", ".5:2", false, 0, 0},
                      OwnerCase{"LeaseNotHex", "zz.5:2", false, 0, 0},
                      OwnerCase{"NoCounter", "1.5", false, 0, 0}),
    [](const ::testing::TestParamInfo<OwnerCase>& info) { return info.param.name; });

TEST(EtcdConfigTest, EndpointListSplitAtCommas) {
  // Spaces around an entry are trimmed and empty entries dropped. The extra parentheses keep the
  // macro from taking the commas inside the braces as argument separators.
  EXPECT_EQ((std::vector<std::string>{"http://a:1", "b:2", "https://c:3"}),
            EtcdConfig::SplitEndpoints(" http://a:1, b:2 ,,https://c:3 ,"));
  EXPECT_TRUE(EtcdConfig::SplitEndpoints(" , ").empty());
}

}  // namespace
