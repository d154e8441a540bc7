/*
 * Sets up a cluster and one file, then drives store children by text commands that answer "0" on
 * success; StartCluster has to come first, since the other methods read cluster_ or file_.
 */
#include "etcd/EtcdFixture.h"

#include "etcd/StoreChild.h"

namespace xant_test {

void EtcdFixture::StartCluster(int members) {
  cluster_ = std::make_unique<EtcdCluster>(dir_.Path("etcd"), members);
  // The skip returns from this function alone and leaves file_ empty.
  if (!cluster_->Started()) GTEST_SKIP() << cluster_->Why();
  file_ = dir_.Path("shared-file");
  ASSERT_TRUE(WriteFileText(file_, "data"));
}

std::unique_ptr<Child> EtcdFixture::StartStore(const std::string& name, int leaseSeconds,
                                               const std::string& prefix) const {
  auto child = std::make_unique<Child>(StoreHandler(), name);
  // ASSERT_EQ cannot be used in a function that returns a value, so a failed start is recorded and
  // the child still returned.
  EXPECT_EQ("0", child->Call("start " + cluster_->Endpoints() + " " + prefix + " " +
                             std::to_string(leaseSeconds)));
  return child;
}

std::string EtcdFixture::Open(int permissions, int session) const {
  // Open(3, 2) gives "open <file_> 3 2".
  return "open " + file_ + " " + std::to_string(permissions) + " " + std::to_string(session);
}

std::unique_ptr<Child> EtcdFixture::StoreProcess(const std::string& name, int leaseSeconds,
                                                 int permissions, int session) const {
  std::unique_ptr<Child> child = StartStore(name, leaseSeconds);
  EXPECT_EQ("0", child->Call(Open(permissions, session)));
  return child;
}

}  // namespace xant_test
