// LoopbackPartition: network partitions between processes of one test on
// the loopback interface, made with nftables, as a cluster's users make
// them between machines.
//
// Each process that must be cut off alone (an etcd member, a client) runs
// as a user of its own: a numeric user id from a range no system hands out,
// taken with RunAsUser in the child after the fork, with no entry in
// /etc/passwd (the kernel needs none). A table of the test's own marks every
// connection by the users at its ends: a packet that one of the users sends
// sets that user's bit in the connection's conntrack mark (on loopback both
// ends send through the output hook, so after one exchange the mark names
// both), and a cut drops, in the output and the input hook, every packet of
// a connection whose mark holds both users' bits. So a cut stops the
// connections a member dialed (from ephemeral ports) as well as the ones it
// accepted, old ones as well as new ones, where a rule on a port would cut
// only half of them.
//
//   xant_test::LoopbackPartition net(4);          // users 0..3
//   if (!net.Ready()) GTEST_SKIP() << net.Why();  // not root, no nft, ...
//   uid_t member = net.User(0);                   // run a member as this user
//   ASSERT_TRUE(net.Cut(0, 1));                   // 0 and 1 no longer hear each other
//   ASSERT_TRUE(net.Isolate(2));                  // 2 hears nobody
//   ASSERT_TRUE(net.Heal());                      // every cut is gone
//
// The mark's upper 16 bits carry a tag of the table and its lower 16 bits
// the users' bits, so that the tables of two tests that run at once never
// drop each other's traffic; the user ids are drawn from the test process's
// id, so that they differ between tests that run at once too. A process
// that runs as none of the users (the test itself, a root child) is never
// cut from anyone but an isolated user.
//
// The table is deleted by the destructor, also when the test fails; a table
// left by a test process that was killed is deleted by the next partition
// made on the machine (its name holds the process id).
//
// Concurrency: one object per test, used from the thread that made it.
#ifndef XANT_TESTS_SUPPORT_LOOPBACKPARTITION_H_
#define XANT_TESTS_SUPPORT_LOOPBACKPARTITION_H_

#include <sys/types.h>

#include <string>

namespace xant_test {

class LoopbackPartition {
 public:
  // Up to kMaxUsers users.
  static constexpr int kMaxUsers = 16;

  // Makes the table; Ready() is false, with Why() saying why, when the test
  // does not run as root, when nft is not installed or refuses the table.
  explicit LoopbackPartition(int users);
  ~LoopbackPartition();

  LoopbackPartition(const LoopbackPartition&) = delete;
  LoopbackPartition& operator=(const LoopbackPartition&) = delete;

  bool Ready() const { return fReady; }
  const std::string& Why() const { return fWhy; }

  // User i's id (and group id: the same number).
  uid_t User(int i) const;

  // Drops every packet between users a and b, both ways, until Heal.
  bool Cut(int a, int b);
  // Drops every packet of user a, with anyone, until Heal.
  bool Isolate(int a);
  // Takes every cut away.
  bool Heal();

  // The nft table's name ("xant_cut_<pid>_<n>"), for messages.
  const std::string& Table() const { return fTable; }

 private:
  bool Run(const std::string& script);
  bool AddDrop(unsigned bits);

  int fUsers = 0;
  uid_t fBase = 0;
  unsigned fTag = 0;
  std::string fNft;
  std::string fTable;
  bool fMade = false;
  bool fReady = false;
  std::string fWhy;
};

// Makes the calling process run as user and group uid, with no
// supplementary groups, and keeps its kill-on-parent-death signal (the
// kernel clears it when the ids change). For a child, after the fork and
// before it opens any socket; false when a change failed.
bool RunAsUser(uid_t uid);

}  // namespace xant_test

#endif  // XANT_TESTS_SUPPORT_LOOPBACKPARTITION_H_
