// EtcdConfig: how the etcd back end reaches the cluster, as the preferences
// give it (DB_Endpoints, DB_LeaseSeconds, DB_Prefix, and the TLS and
// authentication keys).
//
// Concurrency: a value; read only after it was handed to the client.
#ifndef XANT_ETCD_ETCDCONFIG_H_
#define XANT_ETCD_ETCDCONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

struct EtcdConfig {
  // The cluster's client URLs ("http://10.0.0.1:2379", "https://etcd2:2379";
  // a bare "host:port" is taken as http), tried in turn.
  std::vector<std::string> endpoints;
  // The lease's time to live: how long a dead or cut-off process's sessions
  // and locks outlive it, and how long a paused process may stay away
  // before it is fenced.
  int64_t leaseSeconds = 10;
  // Every key the store writes starts with this.
  std::string prefix = "/xantnlm/";
  // TLS: the CA that signed the members' certificates, and this client's
  // certificate and key when the members ask for one. An https endpoint
  // without a CA file uses the system's roots.
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  // User and password authentication: the password is read from the file,
  // never kept in the preferences.
  std::string user;
  std::string passwordFile;
  // One call to one member waits at most callTimeoutMs; a call that has
  // gone through the members without an answer gives up after
  // totalTimeoutMs with XantDBOpenErr. Half a second at one member: a
  // healthy member answers in milliseconds, and one cut off from the others
  // that has not noticed yet holds a call that long (a waiter on it hears
  // of a release no sooner; EtcdClient.h).
  int64_t callTimeoutMs = 500;
  int64_t totalTimeoutMs = 5000;
  // Names the file system in the files' cluster-wide names instead of the
  // id statfs reports (for file systems that report none; host/ClusterHost.h).
  std::string fileSystemName;

  // "a, b,c" -> {"a", "b", "c"}: commas separate, blanks around are dropped,
  // empty items skipped.
  static std::vector<std::string> SplitEndpoints(const std::string& list);
};

#endif  // XANT_ETCD_ETCDCONFIG_H_
