// EtcdCluster: real etcd members for one test, started from the etcd-server
// package's binary, with their data folders in the test's own folder and
// their ports chosen free on the loopback interface:
//
//   xant_test::TempDir dir;
//   xant_test::EtcdCluster cluster(dir.Path("etcd"), 3);
//   if (!cluster.Started()) GTEST_SKIP() << cluster.Why();
//   std::string all = cluster.Endpoints();    // "http://127.0.0.1:41234,..."
//   cluster.Kill(1);                          // SIGKILL of one member
//
// A member counts as started when it logs that it serves clients, which a
// member of a new cluster does only once the cluster has a leader: no
// polling and no sleeps. Started() is false, with Why() saying why, when no
// etcd binary is installed or the members did not come up within the time
// limit; only that case is a reason to skip.
//
// Each member runs with the kill-on-parent-death flag, so a crashed test
// leaves no member behind; the destructor kills and reaps every member
// still running. The members' output goes to <dir>/<name>.log.
//
// For partitions (support/LoopbackPartition.h), each member may run as a
// user of its own (Options::users): its data folder is given to that user,
// and the folders above it must let the user through (TempDir::AllowAllUsers).
// A member can be paused (Stop, Continue), killed and started again on its
// data (Restart), and asked whether it has a leader (HasLeader, Leader), over
// the members' JSON gateway, so that the test process itself speaks no gRPC.
//
// Concurrency: one object per test, used from the thread that made it (the
// members die with that thread). Children forked by the test must not
// touch it.
#ifndef XANT_TESTS_SUPPORT_ETCDCLUSTER_H_
#define XANT_TESTS_SUPPORT_ETCDCLUSTER_H_

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xant_test {

class EtcdCluster {
 public:
  // TLS on the client port: the members' certificate and key, and, when a
  // CA file is given, client certificates signed by it are required.
  struct Tls {
    std::string certFile;
    std::string keyFile;
    std::string clientCAFile;
  };

  struct Options {
    const Tls* tls = nullptr;
    // Member i runs as users[i] (and the group of that number) when given.
    std::vector<uid_t> users;
  };

  // Starts members (1 or more) in dir (made when missing); with tls, the
  // client URLs are https.
  EtcdCluster(const std::string& dir, int members, const Tls* tls = nullptr);
  EtcdCluster(const std::string& dir, int members, const Options& options);
  ~EtcdCluster();

  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  bool Started() const { return fStarted; }
  const std::string& Why() const { return fWhy; }

  int Size() const { return static_cast<int>(fMembers.size()); }
  // Member i's client URL, "http://127.0.0.1:<port>" (https with TLS).
  std::string ClientURL(int i) const;
  // Every member's client URL, joined with commas (DB_Endpoints).
  std::string Endpoints() const;

  // Member i's process id; -1 once killed.
  pid_t Pid(int i) const { return fMembers.at(i)->pid; }
  // SIGKILL of member i, and reaps it.
  void Kill(int i);
  void KillAll();
  // SIGSTOP and SIGCONT of member i.
  void Stop(int i);
  void Continue(int i);
  // Starts member i again on its data folder, after Kill; true once it
  // serves clients again (which needs a leader), false after the time limit.
  bool Restart(int i);

  // Whether member i answers that it follows a leader now (false when it
  // does not answer within timeoutMs).
  bool HasLeader(int i, int timeoutMs = 1000);
  // The member that is the leader now, as the members answer; -1 when none
  // says so.
  int Leader(int timeoutMs = 1000);

  // The etcd binary: $XANT_ETCD_BINARY, else etcd on the PATH, else
  // /usr/bin/etcd; empty when none is there.
  static std::string FindBinary();

 private:
  struct Member {
    std::string name;
    int clientPort = 0;
    int peerPort = 0;
    uid_t user = 0;  // 0: the test's own
    pid_t pid = -1;
    int logPipe = -1;
    std::thread reader;
    bool ready = false;  // guarded by fMutex
    bool ended = false;  // guarded by fMutex: the output ended (the member died)
  };
  bool Launch(Member* member);
  bool WaitReady(const std::vector<Member*>& members);
  // Member i's status over the gateway: its own id and its leader's (0 for
  // none); false when it did not answer.
  bool Status(int i, int timeoutMs, std::string* memberID, std::string* leaderID);
  void ReadLog(Member* member, const std::string& logPath);

  std::vector<std::unique_ptr<Member>> fMembers;
  std::string fBinary;
  std::string fDir;
  std::string fInitialCluster;
  std::string fToken;
  std::string fScheme = "http";
  Tls fTls;
  bool fStarted = false;
  std::string fWhy;
  std::mutex fMutex;
  std::condition_variable fChanged;
};

}  // namespace xant_test

#endif  // XANT_TESTS_SUPPORT_ETCDCLUSTER_H_
