// The etcd lock store over TLS: the members' certificate is checked against
// the configured CA, and a member that asks for client certificates gets
// this client's. The certificates are made for the test with openssl: a CA,
// and a server and a client certificate signed by it (the server's for the
// address 127.0.0.1).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
bool MakeCertificate(const xant_test::TempDir& dir, const std::string& name,
                     const std::string& ca, const std::string& san) {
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
  return Run({openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
              "-subj", "/CN=" + name}) &&
         Run({openssl, "x509", "-req", "-in", csr, "-CA", dir.Path(ca + ".crt"), "-CAkey",
              dir.Path(ca + ".key"), "-CAcreateserial", "-out", crt, "-days", "2", "-extfile",
              ext});
}

TEST(EtcdTlsTest, MemberCheckedAgainstTheCAAndClientCertificateSent) {
  xant_test::TempDir dir;
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  ASSERT_TRUE(MakeCertificate(dir, "ca", "", ""));
  ASSERT_TRUE(MakeCertificate(dir, "other-ca", "", ""));
  ASSERT_TRUE(MakeCertificate(dir, "server", "ca", "IP:127.0.0.1"));
  ASSERT_TRUE(MakeCertificate(dir, "client", "ca", "DNS:client"));
  xant_test::EtcdCluster::Tls tls{dir.Path("server.crt"), dir.Path("server.key"),
                                  dir.Path("ca.crt")};
  xant_test::EtcdCluster cluster(dir.Path("etcd"), 1, &tls);
  if (!cluster.Started()) GTEST_SKIP() << cluster.Why();
  ASSERT_EQ(0u, cluster.ClientURL(0).rfind("https://", 0));
  const std::string file = dir.Path("shared-file");
  ASSERT_TRUE(xant_test::WriteFileText(file, "data"));

  auto start = [&](const std::string& ca, bool withClientCertificate) {
    auto child = std::make_unique<Child>(xant_test::StoreHandler(), "tls");
    std::string command = "starttls " + cluster.ClientURL(0) + " " + ca + " ";
    command += withClientCertificate ? dir.Path("client.crt") + " " + dir.Path("client.key")
                                     : std::string("- -");
    return std::make_pair(std::move(child), command);
  };
  {
    auto [child, command] = start(dir.Path("ca.crt"), true);
    ASSERT_EQ("0", child->Call(command));
    ASSERT_EQ("0", child->Call("open " + file + " 3 1"));
    EXPECT_EQ("0", child->Call("lock 0 2 0 9"));
  }
  // A member whose certificate the CA did not sign is never spoken to.
  {
    auto [child, command] = start(dir.Path("other-ca.crt"), true);
    EXPECT_EQ(S(XantDBOpenErr), child->Call(command));
  }
  // Nor does the member let in a client without a certificate.
  {
    auto [child, command] = start(dir.Path("ca.crt"), false);
    EXPECT_EQ(S(XantDBOpenErr), child->Call(command));
  }
}

}  // namespace
