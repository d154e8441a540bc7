#include "support/EtcdCluster.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/FindProgram.h"
#include "support/LoopbackPartition.h"

namespace xant_test {

namespace {

// A 2-core machine under load starts three members in a few seconds; chosen
// with a wide margin, since a slow start is no failure of the library.
constexpr auto kStartLimit = std::chrono::seconds(60);
// What a member logs once it serves clients: with the zap logger (which
// Launch asks for) "serving client traffic insecurely", with the older
// capnslog "ready to serve client requests"; both come after the member
// has joined a cluster with a leader.
constexpr const char* kReadyLines[] = {"serving client traffic", "ready to serve client requests"};

// A port on 127.0.0.1 that nobody listens on now. Another process may take
// it before etcd does; then that member does not come up and Why() says so.
int FreePort() {
  // Binding to port 0 makes the kernel choose a free port, and getsockname reads back which one.
  // The socket is closed again before returning, so the port is not reserved. The result is 0 when
  // any step fails.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

std::string EtcdCluster::FindBinary() {
  if (const char* given = std::getenv("XANT_ETCD_BINARY")) {
    return Executable(given) ? given : "";
  }
  return FindProgram("etcd", {"/usr/bin/etcd"});
}

EtcdCluster::EtcdCluster(const std::string& dir, int members, const Tls* tls)
    : EtcdCluster(dir, members, Options{tls, {}}) {}

EtcdCluster::EtcdCluster(const std::string& dir, int members, const Options& options) {
  if (options.tls != nullptr) {
    fTls = *options.tls;
    fScheme = "https";
  }
  fBinary = FindBinary();
  if (fBinary.empty()) {
    fWhy = "etcd is not installed (the etcd-server package; or set XANT_ETCD_BINARY)";
    return;
  }
  fDir = dir;
  mkdir(dir.c_str(), 0700);
  // Members of other users pass through the folder to their own.
  if (!options.users.empty()) chmod(dir.c_str(), 0711);
  for (int i = 0; i < members; ++i) {
    auto member = std::make_unique<Member>();
    member->name = "m" + std::to_string(i);
    member->clientPort = FreePort();
    member->peerPort = FreePort();
    if (static_cast<size_t>(i) < options.users.size()) member->user = options.users[i];
    if (!fInitialCluster.empty()) fInitialCluster += ",";
    fInitialCluster += member->name + "=" + Url(member->peerPort);
    if (member->user != 0) {
      const std::string data = dir + "/" + member->name + ".data";
      if (mkdir(data.c_str(), 0700) != 0 || chown(data.c_str(), member->user, member->user) != 0) {
        fWhy = "the data folder of " + member->name + " could not be made: " + std::strerror(errno);
        return;
      }
    }
    fMembers.push_back(std::move(member));
  }
  fToken = "xant-" + std::to_string(getpid()) + "-" + dir;
  std::vector<Member*> all;
  for (auto& member : fMembers) {
    if (!Launch(member.get())) {
      fWhy = "etcd could not be started: " + std::string(std::strerror(errno));
      return;
    }
    all.push_back(member.get());
  }
  fStarted = WaitReady(all);
}

bool EtcdCluster::WaitReady(const std::vector<Member*>& members) {
  std::unique_lock<std::mutex> lock(fMutex);
  bool allReady = fChanged.wait_for(lock, kStartLimit, [&] {
    for (Member* member : members) {
      if (!member->ready && !member->ended) return false;
    }
    return true;
  });
  for (Member* member : members) {
    if (!member->ready) allReady = false;
  }
  if (!allReady) {
    fWhy = "etcd members did not come up within the time limit (logs in " + fDir + ")";
    for (Member* member : members) {
      if (member->ended && !member->ready) fWhy += "; " + member->name + " ended at start";
    }
  }
  return allReady;
}

bool EtcdCluster::Launch(Member* member) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  const std::string clientURL = fScheme + "://127.0.0.1:" + std::to_string(member->clientPort);
  std::vector<std::string> args = {
      fBinary,
      "--name",
      member->name,
      "--data-dir",
      fDir + "/" + member->name + ".data",
      "--listen-client-urls",
      clientURL,
      "--advertise-client-urls",
      clientURL,
      "--listen-peer-urls",
      Url(member->peerPort),
      "--initial-advertise-peer-urls",
      Url(member->peerPort),
      "--initial-cluster",
      fInitialCluster,
      "--initial-cluster-state",
      "new",
      "--initial-cluster-token",
      fToken,
      // Quick elections, so that a test that kills a member is not held up
      // by the default second of silence; the lease's shortest time to live
      // (1.5 election timeouts) stays below the tests' 2 s.
      "--heartbeat-interval",
      "50",
      "--election-timeout",
      "500",
      "--logger",
      "zap",
      "--log-outputs",
      "stderr",
  };
  if (!fTls.certFile.empty()) {
    args.insert(args.end(), {"--cert-file", fTls.certFile, "--key-file", fTls.keyFile});
  }
  if (!fTls.clientCAFile.empty()) {
    args.insert(args.end(), {"--client-cert-auth", "--trusted-ca-file", fTls.clientCAFile});
  }
  const pid_t parent = getpid();
  const uid_t user = member->user;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    return false;
  }
  if (pid == 0) {
    if (user != 0 && !RunAsUser(user)) _exit(126);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // A group of its own, as every test child (Child.cpp): members are
    // stopped, and a stopped member of an orphaned group would get SIGHUP.
    setpgid(0, 0);
    dup2(pipeEnds[1], STDOUT_FILENO);
    dup2(pipeEnds[1], STDERR_FILENO);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(fBinary.c_str(), argv.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  {
    std::lock_guard<std::mutex> lock(fMutex);
    member->ready = false;
    member->ended = false;
  }
  member->pid = pid;
  member->logPipe = pipeEnds[0];
  // A member started again appends to the log of its first run.
  const std::string logPath = fDir + "/" + member->name + ".log";
  member->reader = std::thread([this, member, logPath] { ReadLog(member, logPath); });
  return true;
}

void EtcdCluster::ReadLog(Member* member, const std::string& logPath) {
  FILE* log = std::fopen(logPath.c_str(), "ae");
  std::string pending;
  bool ready = false;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(member->logPipe, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (log != nullptr) std::fwrite(buffer, 1, static_cast<size_t>(n), log);
    if (!ready) {
      pending.append(buffer, static_cast<size_t>(n));
      bool seen = false;
      for (const char* line : kReadyLines) seen = seen || pending.find(line) != std::string::npos;
      if (seen) {
        ready = true;
        std::lock_guard<std::mutex> lock(fMutex);
        member->ready = true;
        fChanged.notify_all();
      }
      // Keeps the tail that may hold the start of the line.
      if (pending.size() > 8192) pending.erase(0, pending.size() - 256);
    }
  }
  if (log != nullptr) std::fclose(log);
  std::lock_guard<std::mutex> lock(fMutex);
  member->ended = true;
  fChanged.notify_all();
}

std::string EtcdCluster::ClientURL(int i) const {
  return fScheme + "://127.0.0.1:" + std::to_string(fMembers.at(i)->clientPort);
}

std::string EtcdCluster::Endpoints() const {
  std::string all;
  for (size_t i = 0; i < fMembers.size(); ++i) {
    if (i > 0) all += ",";
    all += ClientURL(static_cast<int>(i));
  }
  return all;
}

void EtcdCluster::Kill(int i) {
  Member& member = *fMembers.at(i);
  // The order matters: the kill ends the output, which lets the reader return, and only after the
  // join is the descriptor it reads from closed. Each step checks its own state, so a second call,
  // or one for a member that never launched, does nothing.
  if (member.pid > 0) {
    kill(member.pid, SIGKILL);
    int status = 0;
    while (waitpid(member.pid, &status, 0) < 0 && errno == EINTR) {
    }
    member.pid = -1;
  }
  if (member.reader.joinable()) member.reader.join();
  if (member.logPipe >= 0) {
    close(member.logPipe);
    member.logPipe = -1;
  }
}

void EtcdCluster::KillAll() {
  for (int i = 0; i < Size(); ++i) Kill(i);
}

void EtcdCluster::Stop(int i) {
  if (fMembers.at(i)->pid > 0) kill(fMembers.at(i)->pid, SIGSTOP);
}

void EtcdCluster::Continue(int i) {
  if (fMembers.at(i)->pid > 0) kill(fMembers.at(i)->pid, SIGCONT);
}

bool EtcdCluster::Restart(int i) {
  Member* member = fMembers.at(i).get();
  if (member->pid > 0) return true;
  // On its data folder the member rejoins as it was; the initial-cluster
  // flags are not read again.
  if (!Launch(member)) return false;
  return WaitReady({member});
}

namespace {

// One HTTP/1.1 POST to 127.0.0.1:port with a JSON body; the whole answer
// (head and body), or empty when none came within timeoutMs.
std::string Post(int port, const std::string& path, const std::string& body, int timeoutMs) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto waitFor = [&](short events) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      int n = poll(&p, 1, static_cast<int>(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  };
  std::string answer;
  const std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                   (errno == EINPROGRESS && waitFor(POLLOUT));
  int error = 0;
  socklen_t length = sizeof error;
  if (connected && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    while (waitFor(POLLIN)) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

// The string value of "name":"value" in a JSON text (the gateway writes
// 64-bit numbers as strings); empty when absent.
std::string JsonString(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = json.find('"', at);
  return end == std::string::npos ? "" : json.substr(at, end - at);
}

}  // namespace

bool EtcdCluster::Status(int i, int timeoutMs, std::string* memberID, std::string* leaderID) {
  const std::string answer =
      Post(fMembers.at(i)->clientPort, "/v3/maintenance/status", "{}", timeoutMs);
  if (answer.rfind("HTTP/1.1 200", 0) != 0) return false;
  *memberID = JsonString(answer, "member_id");
  // Left out of the answer when zero: no leader.
  *leaderID = JsonString(answer, "leader");
  return !memberID->empty();
}

bool EtcdCluster::HasLeader(int i, int timeoutMs) {
  std::string self;
  std::string leader;
  return Status(i, timeoutMs, &self, &leader) && !leader.empty() && leader != "0";
}

int EtcdCluster::Leader(int timeoutMs) {
  for (int i = 0; i < Size(); ++i) {
    if (fMembers[i]->pid <= 0) continue;
    std::string self;
    std::string leader;
    if (Status(i, timeoutMs, &self, &leader) && self == leader) return i;
  }
  return -1;
}

EtcdCluster::~EtcdCluster() {
  // A stopped member dies of SIGKILL too; continued first all the same, so
  // that nothing of it waits on a stopped process.
  for (int i = 0; i < Size(); ++i) Continue(i);
  KillAll();
}

}  // namespace xant_test
