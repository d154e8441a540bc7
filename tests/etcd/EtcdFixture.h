// EtcdFixture: the set-up most etcd tests share: members of the test's own
// in its temporary folder (the test is skipped when etcd cannot start), a
// file for the processes to open, and store children started on the members
// with that file opened.
//
//   class MyTest : public xant_test::EtcdFixture {
//     void SetUp() override { StartCluster(1); }
//   };
//   TEST_F(MyTest, X) {
//     auto a = StoreProcess("a", 2, XantRead | XantWrite);  // open #0
//     EXPECT_EQ("0", a->Call("lock 0 2 0 99"));
//   }
//
// StartCluster skips or fails the test from inside a helper, so a SetUp that
// goes on after it first returns when IsSkipped() or HasFatalFailure().
#ifndef XANT_TESTS_ETCD_ETCDFIXTURE_H_
#define XANT_TESTS_ETCD_ETCDFIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/Child.h"
#include "support/EtcdCluster.h"
#include "support/TempDir.h"

namespace xant_test {

class EtcdFixture : public ::testing::Test {
 protected:
  // Starts `members` members and makes the test's file (file_).
  void StartCluster(int members);
  // A new child with a store started on every member's endpoint, under
  // prefix, with a lease of leaseSeconds.
  std::unique_ptr<Child> StartStore(const std::string& name, int leaseSeconds,
                                    const std::string& prefix = "/xantnlm/") const;
  // The store child's command that opens the test's file.
  std::string Open(int permissions, int session = 1) const;
  // StartStore, and then the test's file opened (open #0).
  std::unique_ptr<Child> StoreProcess(const std::string& name, int leaseSeconds, int permissions,
                                      int session = 1) const;

  TempDir dir_;
  std::unique_ptr<EtcdCluster> cluster_;
  std::string file_;
};

}  // namespace xant_test

#endif  // XANT_TESTS_ETCD_ETCDFIXTURE_H_
