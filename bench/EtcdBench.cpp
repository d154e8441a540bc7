// The etcd back end measured against etcd itself, on loopback:
//  - etcd/txn_floor: two raw Txn round trips (a guarded put, then a delete),
//    what a lock and an unlock cannot do with less;
//  - etcd/store_pair: a lock+unlock pair through EtcdLockStore;
//  - etcd/throughput/{store,raw}/N: pairs per second of N client processes
//    at once, each on a file of its own, through the store and as raw Txn
//    pairs (etcd's own limit for such small transactions, beside it).
//
// The cluster: $XANT_BENCH_ETCD (DB_Endpoints) when set, else one member
// started here in a private folder (tests/support/EtcdCluster). Client
// processes are this program run again (--worker), not forks: gRPC's
// threads do not survive a fork.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "etcd/EtcdLockStore.h"
#include "support/EtcdCluster.h"

namespace {

constexpr double kWorkerSeconds = 1.0;

std::string gEndpoints;
std::string gFolder;

std::string TouchFile(const std::string& name) {
  std::string path = gFolder + "/" + name;
  if (FILE* f = std::fopen(path.c_str(), "a")) std::fclose(f);
  return path;
}

struct StoreUser {
  EtcdLockStore store;
  BackendSession session;
  XantStatus status = XantNoErr;

  StoreUser(const std::string& prefix, const std::string& file) {
    EtcdConfig config;
    config.endpoints = EtcdConfig::SplitEndpoints(gEndpoints);
    config.prefix = prefix;
    status = store.Start(config, getpid());
    if (status != XantNoErr) return;
    status = EtcdLockStore::NameFile(TouchFile(file), XantDataFork, config,
                                     &session.file.clusterName);
    if (status != XantNoErr) return;
    session.permissions = XantRead | XantWrite;
    session.key = NLMSessionKey{getpid(), 1};
    session.fileRef = NLMFileRef{kRefKindPosix, XantDataFork, 3, 0, 0};
    status = store.OpenSession(&session);
  }
};

// The floor: a Txn that puts a key if its prefix is unchanged (as a lock
// does), then a Txn that deletes it.
XantStatus RawPair(EtcdClient& client, const std::string& key) {
  etcdserverpb::TxnRequest put;
  auto* compare = put.add_compare();
  compare->set_result(etcdserverpb::Compare::LESS);
  compare->set_target(etcdserverpb::Compare::MOD);
  compare->set_key(key);
  compare->set_mod_revision(INT64_MAX);
  auto* op = put.add_success()->mutable_request_put();
  op->set_key(key);
  op->set_value("2 0 99 2 0 3 0 1 bench");
  etcdserverpb::TxnResponse response;
  XantStatus status = client.Txn(put, &response);
  if (status != XantNoErr) return status;
  etcdserverpb::TxnRequest del;
  del.add_success()->mutable_request_delete_range()->set_key(key);
  return client.Txn(del, &response);
}

const NLMBRL kRange = NLMBRL::Make(XantWriteLock, 0, 99);

void TxnFloor(benchmark::State& state) {
  StoreUser user("/xantbench/floor/", "floor.dat");
  if (user.status != XantNoErr) {
    state.SkipWithError("the etcd store did not start");
    return;
  }
  for (auto _ : state) {
    if (RawPair(user.store.Client(), "/xantbench/floor/key") != XantNoErr) {
      state.SkipWithError("Txn failed");
      return;
    }
  }
}

void StorePair(benchmark::State& state) {
  StoreUser user("/xantbench/pair/", "pair.dat");
  if (user.status != XantNoErr) {
    state.SkipWithError("the etcd store did not start");
    return;
  }
  for (auto _ : state) {
    XantStatus locked = user.store.AddLock(&user.session, kRange);
    XantStatus unlocked = user.store.RemoveLock(&user.session, kRange);
    if (locked != XantNoErr || unlocked != XantNoErr) {
      state.SkipWithError("lock or unlock failed");
      return;
    }
  }
}

// One client process: pairs for kWorkerSeconds, then their count on stdout.
int Worker(const std::string& mode, int index) {
  StoreUser user("/xantbench/run/", "worker" + std::to_string(index) + ".dat");
  if (user.status != XantNoErr) return 2;
  const std::string key = "/xantbench/raw/" + std::to_string(index);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWorkerSeconds);
  long pairs = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (mode == "raw") {
      if (RawPair(user.store.Client(), key) != XantNoErr) return 3;
    } else {
      if (user.store.AddLock(&user.session, kRange) != XantNoErr ||
          user.store.RemoveLock(&user.session, kRange) != XantNoErr) {
        return 3;
      }
    }
    ++pairs;
  }
  std::printf("%ld\n", pairs);
  return 0;
}

void Throughput(benchmark::State& state, const std::string& mode) {
  const int processes = static_cast<int>(state.range(0));
  double total = 0;
  for (auto _ : state) {
    std::vector<pid_t> pids;
    std::vector<int> pipes;
    for (int i = 0; i < processes; ++i) {
      int ends[2];
      if (pipe(ends) != 0) break;
      pid_t pid = fork();
      if (pid == 0) {
        dup2(ends[1], STDOUT_FILENO);
        close(ends[0]);
        std::string index = std::to_string(i);
        execl("/proc/self/exe", "xant_etcd_bench", "--worker", mode.c_str(), index.c_str(),
              gEndpoints.c_str(), gFolder.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      close(ends[1]);
      pids.push_back(pid);
      pipes.push_back(ends[0]);
    }
    long pairs = 0;
    bool failed = false;
    for (size_t i = 0; i < pids.size(); ++i) {
      char text[64] = {};
      ssize_t n = read(pipes[i], text, sizeof text - 1);
      close(pipes[i]);
      int status = 0;
      waitpid(pids[i], &status, 0);
      if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
      pairs += std::atol(text);
    }
    if (failed || static_cast<int>(pids.size()) != processes) {
      state.SkipWithError("a client process failed");
      return;
    }
    total += static_cast<double>(pairs) / kWorkerSeconds;
  }
  state.counters["pairs_per_s"] = total / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--worker") == 0) {
    gEndpoints = argv[4];
    gFolder = argv[5];
    return Worker(argv[2], std::atoi(argv[3]));
  }
  char folder[] = "/tmp/xant-etcd-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  gFolder = folder;
  std::unique_ptr<xant_test::EtcdCluster> cluster;
  if (const char* given = std::getenv("XANT_BENCH_ETCD")) {
    gEndpoints = given;
  } else {
    cluster = std::make_unique<xant_test::EtcdCluster>(gFolder + "/etcd", 1);
    if (!cluster->Started()) {
      std::fprintf(stderr, "xant_etcd_bench: %s\n", cluster->Why().c_str());
      return 1;
    }
    gEndpoints = cluster->Endpoints();
  }
  benchmark::AddCustomContext("etcd", gEndpoints);

  // The throughput runs first: the forks come before this process starts
  // gRPC's threads (the workers are new programs, but a fork of a process
  // with those threads is best avoided altogether).
  for (const char* mode : {"store", "raw"}) {
    benchmark::RegisterBenchmark((std::string("etcd/throughput/") + mode).c_str(),
                                 [mode](benchmark::State& s) { Throughput(s, mode); })
        ->Arg(1)->Arg(2)->Arg(4)->Arg(8)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("etcd/txn_floor", TxnFloor)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("etcd/store_pair", StorePair)->UseRealTime()->Unit(benchmark::kMicrosecond);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  cluster.reset();
  std::string remove = "rm -rf '" + gFolder + "'";
  return std::system(remove.c_str()) == 0 ? 0 : 1;
}
