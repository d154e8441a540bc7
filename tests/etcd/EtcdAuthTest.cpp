// The etcd lock store against a member that asks for a user and password:
// the password comes from a file, the token goes with every call, and a
// wrong password or a missing password file is refused with a clear status.
// The user is made and authentication switched on with etcdctl (the
// etcd-client package), as an operator would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "XantNLM.h"
#include "etcd/StoreChild.h"
#include "support/EtcdCluster.h"
#include "support/TempDir.h"

namespace {

using xant_test::Child;

std::string S(XantStatus status) { return std::to_string(status); }

// etcdctl's path, next to etcd or on the PATH; empty when not installed.
std::string FindEtcdctl() {
  std::string etcd = xant_test::EtcdCluster::FindBinary();
  std::string beside = etcd.substr(0, etcd.rfind('/') + 1) + "etcdctl";
  if (!etcd.empty() && access(beside.c_str(), X_OK) == 0) return beside;
  return access("/usr/bin/etcdctl", X_OK) == 0 ? "/usr/bin/etcdctl" : "";
}

// Runs etcdctl with the API version 3 against endpoint; true on exit code 0.
bool Etcdctl(const std::string& etcdctl, const std::string& endpoint,
             std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ETCDCTL_API", "3", 1);
    std::vector<std::string> all = {etcdctl, "--endpoints=" + endpoint};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(etcdctl.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(EtcdAuthTest, PasswordFromAFileTokenOnEveryCall) {
  xant_test::TempDir dir;
  xant_test::EtcdCluster cluster(dir.Path("etcd"), 1);
  if (!cluster.Started()) GTEST_SKIP() << cluster.Why();
  const std::string etcdctl = FindEtcdctl();
  if (etcdctl.empty()) GTEST_SKIP() << "etcdctl is not installed (the etcd-client package)";
  const std::string url = cluster.ClientURL(0);
  ASSERT_TRUE(Etcdctl(etcdctl, url, {"user", "add", "root", "--new-user-password=s3cret"}));
  ASSERT_TRUE(Etcdctl(etcdctl, url, {"auth", "enable"}));
  const std::string good = dir.Path("password");
  const std::string bad = dir.Path("wrong-password");
  ASSERT_TRUE(xant_test::WriteFileText(good, "s3cret\n"));
  ASSERT_TRUE(xant_test::WriteFileText(bad, "guess\n"));
  ASSERT_EQ(0, chmod(good.c_str(), 0600));
  ASSERT_EQ(0, chmod(bad.c_str(), 0400));
  const std::string file = dir.Path("shared-file");
  ASSERT_TRUE(xant_test::WriteFileText(file, "data"));
  const std::string start = "start " + url + " /xantnlm/ 5 1000 3000 root ";

  Child a(xant_test::StoreHandler(), "a");
  ASSERT_EQ("0", a.Call(start + good));
  ASSERT_EQ("0", a.Call("open " + file + " 3 1"));
  EXPECT_EQ("0", a.Call("lock 0 2 0 9"));

  Child b(xant_test::StoreHandler(), "b");
  EXPECT_EQ(S(XantDBOpenErr), b.Call(start + bad));
  EXPECT_NE(std::string::npos, b.Call("lasterror").find("authentication as root"));
  Child c(xant_test::StoreHandler(), "c");
  EXPECT_EQ(S(XantParamErr), c.Call(start + "-"));
  Child d(xant_test::StoreHandler(), "d");
  EXPECT_EQ(S(XantParamErr), d.Call(start + dir.Path("no-such-file")));
  // Without credentials the member would grant a lease (etcd does not
  // guard leases) and refuse every key: the start-up reads the keys once,
  // and says at once what is missing.
  Child e(xant_test::StoreHandler(), "e");
  EXPECT_EQ(S(XantDBOpenErr), e.Call("start " + url + " /xantnlm/ 5"));
  const std::string why = e.Call("lasterror");
  EXPECT_NE(std::string::npos, why.find("asks for a user and password")) << why;
  EXPECT_NE(std::string::npos, why.find("DB_User")) << why;
  EXPECT_EQ("0", a.Call("unlock 0 2 0 9"));
}

// A password file whose mode gives its group or others any access is
// refused before anything is sent, with the mode and the way out named (as
// ssh refuses a private key that others can read); 0600 and 0400 pass that
// step, to fail only for want of a member (none listens on the port).
struct PasswordModeRow {
  const char* name;
  mode_t mode;
  bool refused;
};

class PasswordFileModeTest : public ::testing::TestWithParam<PasswordModeRow> {};

TEST_P(PasswordFileModeTest, OthersMayNotReadIt) {
  const PasswordModeRow& row = GetParam();
  xant_test::TempDir dir;
  const std::string password = dir.Path("password");
  ASSERT_TRUE(xant_test::WriteFileText(password, "s3cret\n"));
  ASSERT_EQ(0, chmod(password.c_str(), row.mode));
  Child child(xant_test::StoreHandler(), "store");
  const std::string result =
      child.Call("start http://127.0.0.1:1 /xantnlm/ 5 200 400 root " + password, 20000);
  const std::string why = child.Call("lasterror");
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(row.mode));
  if (row.refused) {
    EXPECT_EQ(S(XantParamErr), result) << why;
    EXPECT_NE(std::string::npos, why.find(password + ": mode " + mode)) << why;
    EXPECT_NE(std::string::npos, why.find("chmod 600")) << why;
  } else {
    EXPECT_EQ(S(XantDBOpenErr), result) << why;
    EXPECT_EQ(std::string::npos, why.find("mode ")) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PasswordFileModeTest,
                         ::testing::Values(PasswordModeRow{"OwnerReadWrite", 0600, false},
                                           PasswordModeRow{"OwnerRead", 0400, false},
                                           PasswordModeRow{"GroupRead", 0640, true},
                                           PasswordModeRow{"WorldRead", 0644, true},
                                           PasswordModeRow{"OthersReadOnly", 0604, true},
                                           PasswordModeRow{"GroupWrite", 0620, true}),
                         [](const ::testing::TestParamInfo<PasswordModeRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
