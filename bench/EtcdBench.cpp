// The etcd back end measured against etcd itself, on loopback:
//  - etcd/txn_floor: two raw Txn round trips (a guarded put, then a delete),
//    what a lock and an unlock cannot do with less;
//  - etcd/store_pair: a lock+unlock pair through EtcdLockStore;
//  - etcd/throughput/{store,raw}/N: pairs per second of N client processes
//    at once, each on a file of its own, through the store and as raw Txn
//    pairs (etcd's own limit for such small transactions, beside it);
//  - etcd/throughput/shared/N: the same through the store, with every
//    process on one file, each on a range of its own (a busy file whose
//    users do not meet: they must not slow each other down).
//
// The cluster: $XANT_BENCH_ETCD (DB_Endpoints) when set, else members
// started here (tests/support/EtcdCluster) in a private folder made under
// the folder that --etcd-data names (default /var/tmp, which Debian keeps
// on disk even where /tmp is a tmpfs), removed afterwards:
//
//   xant_etcd_bench --etcd-members=3 --etcd-data=/dev/shm [benchmark flags]
//
// etcd syncs its log to disk before it answers a write, so the data
// folder's file system is part of every round trip: the run names it in the
// output's context (etcd_data_fs, etcd_data_mount), beside the member count
// and etcd's version; bench/etcd-runs.sh runs the settings one by one.
// When etcd cannot be started the program says why on stderr and exits
// with kNoEtcd, so that make bench can say so and go on.
//
// Client processes are this program run again (--worker), not forks:
// gRPC's threads do not survive a fork. Worker i lists the members starting
// from member i, so the processes spread over a cluster's members as the
// file servers of several machines would.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "etcd/EtcdLockStore.h"
#include "session/NLMData.h"
#include "support/EtcdCluster.h"

namespace {

constexpr double kWorkerSeconds = 1.0;
// The exit status when no etcd could be had (the one automake's test
// drivers take for "skipped").
constexpr int kNoEtcd = 77;

std::string gEndpoints;
std::string gFolder;

std::string TouchFile(const std::string& name) {
  std::string path = gFolder + "/" + name;
  if (FILE* f = std::fopen(path.c_str(), "a")) std::fclose(f);
  return path;
}

// The open step of the store's OpenSession: the user's own reference.
class ReadyRef final : public BackendOpenStep {
 public:
  explicit ReadyRef(NLMData* ref) : fRef(ref) {}
  XantStatus Open(NLMData** outRef) noexcept override {
    *outRef = fRef;
    return XantNoErr;
  }
  void Undo(NLMData** ref) noexcept override { *ref = nullptr; }

 private:
  NLMData* fRef;
};

struct StoreUser {
  EtcdLockStore store;
  NLMData session{};
  XantStatus status = XantNoErr;

  StoreUser(const std::string& prefix, const std::string& file) {
    EtcdConfig config;
    config.endpoints = EtcdConfig::SplitEndpoints(gEndpoints);
    config.prefix = prefix;
    status = store.Start(config, getpid());
    if (status != XantNoErr) return;
    BackendOpenRequest request;
    const std::string path = TouchFile(file);
    request.file.path = path.c_str();
    request.file.forkType = XantDataFork;
    request.permissions = XantRead | XantWrite;
    request.key = NLMSessionKey{getpid(), 1};
    session.sessionID = 1;
    session.permissions = request.permissions;
    session.fileRef = NLMFileRef{kRefKindPosix, XantDataFork, 3, 0, 0};
    ReadyRef step(&session);
    NLMData* opened = nullptr;
    status = store.OpenSession(request, &step, &opened);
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

// The endpoints list begun at member `first` (modulo their count).
std::string RotatedEndpoints(const std::string& list, int first) {
  std::vector<std::string> all = EtcdConfig::SplitEndpoints(list);
  if (all.empty()) return list;
  std::string out;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) out += ",";
    out += all[(i + static_cast<size_t>(first)) % all.size()];
  }
  return out;
}

// One client process: connects and opens its file, says "ready" on stdout,
// waits for the start (a byte on stdin, sent to every worker at once, so
// that all of them do their pairs in the same second), does pairs for
// kWorkerSeconds, then prints their count.
int Worker(const std::string& mode, int index) {
  gEndpoints = RotatedEndpoints(gEndpoints, index);
  const bool shared = mode == "shared";
  StoreUser user("/xantbench/run/",
                 shared ? "shared.dat" : "worker" + std::to_string(index) + ".dat");
  if (user.status != XantNoErr) return 2;
  const uint64_t first = shared ? static_cast<uint64_t>(index) * 100 : 0;
  const NLMBRL range = NLMBRL::Make(XantWriteLock, first, first + 99);
  const std::string key = "/xantbench/raw/" + std::to_string(index);
  std::printf("ready\n");
  std::fflush(stdout);
  char start = 0;
  if (read(STDIN_FILENO, &start, 1) != 1) return 4;
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWorkerSeconds);
  long pairs = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (mode == "raw") {
      if (RawPair(user.store.Client(), key) != XantNoErr) return 3;
    } else {
      if (user.store.AddLock(&user.session, range) != XantNoErr ||
          user.store.RemoveLock(&user.session, range) != XantNoErr) {
        return 3;
      }
    }
    ++pairs;
  }
  std::printf("%ld\n", pairs);
  return 0;
}

// A line from a worker's stdout (at most 63 characters); "" at its end.
std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 63 && read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void Throughput(benchmark::State& state, const std::string& mode) {
  const int processes = static_cast<int>(state.range(0));
  double total = 0;
  for (auto _ : state) {
    struct Client {
      pid_t pid;
      int out;  // its stdout
      int go;   // its stdin
    };
    std::vector<Client> clients;
    // Close-on-exec, so that no worker holds another's ends: a worker sees
    // the end of its stdin, and this process the end of a worker's stdout,
    // as soon as the other side goes (dup2 makes the worker's own copies
    // without the flag).
    for (int i = 0; i < processes; ++i) {
      int out[2];
      int go[2];
      if (pipe2(out, O_CLOEXEC) != 0) break;
      if (pipe2(go, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        break;
      }
      pid_t pid = fork();
      if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(go[0], STDIN_FILENO);
        std::string index = std::to_string(i);
        execl("/proc/self/exe", "xant_etcd_bench", "--worker", mode.c_str(), index.c_str(),
              gEndpoints.c_str(), gFolder.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      close(out[1]);
      close(go[0]);
      if (pid < 0) {
        close(out[0]);
        close(go[1]);
        break;
      }
      clients.push_back({pid, out[0], go[1]});
    }
    // Each worker's "ready" first, outside the measured second; then the
    // start for all of them together.
    bool failed = static_cast<int>(clients.size()) != processes;
    for (const Client& c : clients) failed = failed || ReadLine(c.out) != "ready";
    for (const Client& c : clients) {
      if (!failed && write(c.go, "g", 1) != 1) failed = true;
      close(c.go);
    }
    long pairs = 0;
    for (const Client& c : clients) {
      std::string count = ReadLine(c.out);
      close(c.out);
      int status = 0;
      waitpid(c.pid, &status, 0);
      if (count.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
      pairs += std::atol(count.c_str());
    }
    if (failed) {
      state.SkipWithError("a client process failed");
      return;
    }
    total += static_cast<double>(pairs) / kWorkerSeconds;
  }
  state.counters["pairs_per_s"] = total / static_cast<double>(state.iterations());
}

// The file system that holds path: the type and mount point of the
// longest mount point in /proc/self/mountinfo that begins the path.
struct MountOf {
  std::string type = "unknown";
  std::string point;
};

MountOf FileSystemOf(const std::string& path) {
  MountOf found;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return found;
  const std::string full = resolved;
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // id parent major:minor root mount-point options [optional...] - type source ...
    std::istringstream fields(line);
    std::string id, parent, device, root, point, word;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> word && word != "-") {
    }
    std::string type;
    fields >> type;
    const bool begins = full.compare(0, point.size(), point) == 0 &&
                        (point == "/" || full.size() == point.size() || full[point.size()] == '/');
    if (begins && !type.empty() && point.size() >= found.point.size()) {
      found.point = point;
      found.type = type;
    }
  }
  return found;
}

// The first line of `etcd --version`.
std::string EtcdVersion(const std::string& binary) {
  std::string command = "'" + binary + "' --version 2>/dev/null";
  std::string line;
  if (FILE* out = popen(command.c_str(), "r")) {
    char text[256];
    if (std::fgets(text, sizeof text, out) != nullptr) line = text;
    pclose(out);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line.empty() ? "unknown" : line;
}

// Takes "--name=value" out of argv (so that Google Benchmark does not see
// it); the value, or fallback when it is not there.
std::string TakeFlag(int* argc, char** argv, const std::string& name, const std::string& fallback) {
  const std::string prefix = "--" + name + "=";
  std::string value = fallback;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      value = argv[i] + prefix.size();
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  argv[kept] = nullptr;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--worker") == 0) {
    gEndpoints = argv[4];
    gFolder = argv[5];
    return Worker(argv[2], std::atoi(argv[3]));
  }
  const int members = std::atoi(TakeFlag(&argc, argv, "etcd-members", "1").c_str());
  const std::string dataParent = TakeFlag(&argc, argv, "etcd-data", "/var/tmp");
  if (members < 1) {
    std::fprintf(stderr, "xant_etcd_bench: --etcd-members must be 1 or more\n");
    return 2;
  }
  std::string pattern = dataParent + "/xant-etcd-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "xant_etcd_bench: cannot make a folder in %s: %s\n", dataParent.c_str(),
                 std::strerror(errno));
    return kNoEtcd;
  }
  gFolder = pattern;
  const auto removeFolder = [] {
    std::string remove = "rm -rf '" + gFolder + "'";
    return std::system(remove.c_str()) == 0;
  };
  std::unique_ptr<xant_test::EtcdCluster> cluster;
  if (const char* given = std::getenv("XANT_BENCH_ETCD")) {
    gEndpoints = given;
    benchmark::AddCustomContext("etcd_members",
                                std::to_string(EtcdConfig::SplitEndpoints(given).size()));
  } else {
    cluster = std::make_unique<xant_test::EtcdCluster>(gFolder + "/etcd", members);
    if (!cluster->Started()) {
      std::fprintf(stderr, "xant_etcd_bench: %s\n", cluster->Why().c_str());
      cluster.reset();
      removeFolder();
      return kNoEtcd;
    }
    gEndpoints = cluster->Endpoints();
    const MountOf mount = FileSystemOf(gFolder);
    benchmark::AddCustomContext("etcd_data_fs", mount.type);
    benchmark::AddCustomContext("etcd_data_mount", mount.point);
    benchmark::AddCustomContext("etcd_data_dir", gFolder + "/etcd");
    benchmark::AddCustomContext("etcd_members", std::to_string(members));
    benchmark::AddCustomContext("etcd_version", EtcdVersion(xant_test::EtcdCluster::FindBinary()));
  }
  benchmark::AddCustomContext("etcd", gEndpoints);

  // The throughput runs first: the forks come before this process starts
  // gRPC's threads (the workers are new programs, but a fork of a process
  // with those threads is best avoided altogether).
  // By process count, the store and the raw pairs one after the other, so
  // that a change in the machine's load between the rows of one count
  // weighs on both alike.
  for (int processes : {1, 2, 4, 8, 16}) {
    for (const char* mode : {"store", "shared", "raw"}) {
      benchmark::RegisterBenchmark((std::string("etcd/throughput/") + mode).c_str(),
                                   [mode](benchmark::State& s) { Throughput(s, mode); })
          ->Arg(processes)
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("etcd/txn_floor", TxnFloor)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("etcd/store_pair", StorePair)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  cluster.reset();
  return removeFolder() ? 0 : 1;
}
