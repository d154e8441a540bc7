// XantSessionLostFD on the database file's back end: a descriptor a host's
// poll loop can hold like the etcd back end's, which never becomes readable
// there (a process's sessions on the file end only with the process), owned
// and closed by the library. The etcd back end's, which becomes readable on
// the loss of its lease, is tested against real members (EtcdApiTest).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "XantNLM.h"
#include "support/TestDatabase.h"

namespace {

using xant_test::TestDatabase;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(SessionLostTest, FileBackEndsDescriptorNeverBecomesReadable) {
  EXPECT_EQ(-1, XantSessionLostFD()) << "not started";
  TestDatabase db(TestDatabase::Small());
  ASSERT_EQ(XantNoErr, db.Start());
  // The first calls of several threads at once agree on one descriptor.
  std::vector<int> seen(8, -2);
  std::vector<std::thread> threads;
  for (int& fd : seen) threads.emplace_back([&fd] { fd = XantSessionLostFD(); });
  for (std::thread& t : threads) t.join();
  const int fd = seen[0];
  ASSERT_GE(fd, 0);
  for (int other : seen) EXPECT_EQ(fd, other);
  EXPECT_EQ(fd, XantSessionLostFD());
  EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC) << "a server's children must not inherit it";

  // Sessions, locks and their ends raise nothing.
  const std::string file = db.Path("file");
  NLMData* ref = nullptr;
  ASSERT_EQ(XantNoErr, XantPosixOpen(file.c_str(), XantDataFork, XantRead | XantWrite,
                                     O_RDWR | O_CREAT, 0644, &ref, 1, false));
  ASSERT_EQ(XantNoErr, XantByteRangeLock(ref, XantWriteLock, 0, 10));
  ASSERT_EQ(XantNoErr, XantCloseRef(ref));
  EXPECT_FALSE(Readable(fd));

  // XantClose closes it; a start-up after it has a descriptor of its own.
  ASSERT_EQ(XantNoErr, db.Stop());
  EXPECT_EQ(-1, XantSessionLostFD());
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  EXPECT_EQ(EBADF, errno);
  ASSERT_EQ(XantNoErr, db.Start());
  const int again = XantSessionLostFD();
  EXPECT_GE(again, 0);
  EXPECT_FALSE(Readable(again));
  ASSERT_EQ(XantNoErr, db.Stop());
}

}  // namespace
