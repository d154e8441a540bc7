// The etcd lock store over TLS: the members' certificate is checked against
// the configured CA, and a member that asks for client certificates gets
// this client's. The certificates are made for the test with openssl: a CA,
// and a server and a client certificate signed by it (the server's for the
// address 127.0.0.1).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "XantNLM.h"
#include "etcd/StoreChild.h"
#include "support/EtcdCluster.h"
#include "support/TempDir.h"

namespace {

using xant_test::Child;

std::string S(XantStatus status) { return std::to_string(status); }

bool Run(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(args[0].c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// name.crt and name.key in dir, signed by ca (or the CA itself when ca is
// empty), for the subject alternative name san.
bool MakeCertificate(const xant_test::TempDir& dir, const std::string& name, const std::string& ca,
                     const std::string& san) {
  const std::string openssl = "/usr/bin/openssl";
  const std::string key = dir.Path(name + ".key");
  const std::string crt = dir.Path(name + ".crt");
  if (ca.empty()) {
    return Run({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                crt, "-days", "2", "-subj", "/CN=" + name});
  }
  const std::string csr = dir.Path(name + ".csr");
  const std::string ext = dir.Path(name + ".ext");
  if (!xant_test::WriteFileText(ext, "subjectAltName=" + san + "\n")) return false;
  return Run({openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
              "/CN=" + name}) &&
         Run({openssl, "x509", "-req", "-in", csr, "-CA", dir.Path(ca + ".crt"), "-CAkey",
              dir.Path(ca + ".key"), "-CAcreateserial", "-out", crt, "-days", "2", "-extfile",
              ext});
}

// A CA, another CA, the member's certificate signed by the first, and a
// client certificate signed by it; a member that asks for client
// certificates signed by the first CA.
class EtcdTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(MakeCertificate(dir_, "ca", "", ""));
    ASSERT_TRUE(MakeCertificate(dir_, "other-ca", "", ""));
    ASSERT_TRUE(MakeCertificate(dir_, "server", "ca", "IP:127.0.0.1"));
    ASSERT_TRUE(MakeCertificate(dir_, "client", "ca", "DNS:client"));
    xant_test::EtcdCluster::Tls tls{dir_.Path("server.crt"), dir_.Path("server.key"),
                                    dir_.Path("ca.crt")};
    cluster_ = std::make_unique<xant_test::EtcdCluster>(dir_.Path("etcd"), 1, &tls);
    if (!cluster_->Started()) GTEST_SKIP() << cluster_->Why();
    ASSERT_EQ(0u, cluster_->ClientURL(0).rfind("https://", 0));
  }

  // The starttls command for a child: the member's URL (http:// in place
  // of https:// when plain), the CA ("-": none), with or without the
  // client's certificate.
  std::string StartTls(bool plain, const std::string& ca, bool withClientCertificate) const {
    std::string url = cluster_->ClientURL(0);
    if (plain) url.replace(0, 5, "http");
    std::string command = "starttls " + url + " " + (ca.empty() ? "-" : dir_.Path(ca)) + " ";
    command += withClientCertificate ? dir_.Path("client.crt") + " " + dir_.Path("client.key")
                                     : std::string("- -");
    return command;
  }

  xant_test::TempDir dir_;
  std::unique_ptr<xant_test::EtcdCluster> cluster_;
};

TEST_F(EtcdTlsTest, MemberCheckedAgainstTheCAAndClientCertificateSent) {
  const std::string file = dir_.Path("shared-file");
  ASSERT_TRUE(xant_test::WriteFileText(file, "data"));
  Child child(xant_test::StoreHandler(), "tls");
  ASSERT_EQ("0", child.Call(StartTls(false, "ca.crt", true)));
  ASSERT_EQ("0", child.Call("open " + file + " 3 1"));
  EXPECT_EQ("0", child.Call("lock 0 2 0 9"));
}

// --- A member that the client cannot speak to, and why, in XantLastError ---

struct MismatchCase {
  const char* name;
  bool plain;                  // http:// to the TLS member
  const char* ca;              // "": none (the system's roots)
  bool withClientCertificate;  // the member asks for one
  const char* reason;          // a part of the last error
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class EtcdTlsMismatchTest : public EtcdTlsTest,
                            public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(EtcdTlsMismatchTest, RefusedWithTheCause) {
  const MismatchCase& c = GetParam();
  Child child(xant_test::StoreHandler(), "tls");
  EXPECT_EQ(S(XantDBOpenErr), child.Call(StartTls(c.plain, c.ca, c.withClientCertificate)));
  const std::string why = child.Call("lasterror");
  EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EtcdTlsMismatchTest,
    ::testing::Values(
        // The member's certificate is signed by a CA the client does not trust.
        MismatchCase{"WrongCA", false, "other-ca.crt", true, "certificate verify failed"},
        MismatchCase{"NoCA", false, "", true, "DB_CAFile"},
        // The member asks for a client certificate and gets none.
        MismatchCase{"NoClientCertificate", false, "ca.crt", false, "client certificate"},
        // Plain text to a member that speaks TLS.
        MismatchCase{"HttpToATlsMember", true, "", false, "https://"}),
    [](const ::testing::TestParamInfo<MismatchCase>& info) { return info.param.name; });

}  // namespace
