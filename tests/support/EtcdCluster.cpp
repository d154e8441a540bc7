/*
 * Runs a group of etcd processes on loopback ports and tells when they all serve clients. The
 * constructor picks every port, launches the members one by one, then sleeps on a condition
 * variable. Each member writes its output into a pipe that a thread of its own drains into a log
 * file; that thread sets the member's ready and ended flags under the shared mutex and wakes the
 * constructor. Killing a member closes its end of the pipe, which in turn lets its thread finish
 * and be joined.
 */
#include "support/EtcdCluster.h"

#include <fcntl.h>
#include <netinet/in.h>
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
  // When the variable is set it decides alone: if it names nothing executable the result is empty,
  // and neither PATH nor /usr/bin is tried.
  if (const char* given = std::getenv("XANT_ETCD_BINARY")) {
    return Executable(given) ? given : "";
  }
  if (const char* path = std::getenv("PATH")) {
    std::string all = path;
    size_t begin = 0;
    // With "/bin:/usr/bin" (13 characters) the words are cut at 0 to 4 and 5 to 13, then begin
    // becomes 14 and the loop ends. Empty entries, as in "a::b", are skipped by the end > begin
    // test.
    while (begin <= all.size()) {
      size_t end = all.find(':', begin);
      if (end == std::string::npos) end = all.size();
      std::string candidate = all.substr(begin, end - begin) + "/etcd";
      if (end > begin && Executable(candidate)) return candidate;
      begin = end + 1;
    }
  }
  return Executable("/usr/bin/etcd") ? "/usr/bin/etcd" : "";
}

EtcdCluster::EtcdCluster(const std::string& dir, int members, const Tls* tls) {
  if (tls != nullptr) {
    fTls = *tls;
    fScheme = "https";
  }
  const std::string binary = FindBinary();
  if (binary.empty()) {
    fWhy = "etcd is not installed (the etcd-server package; or set XANT_ETCD_BINARY)";
    return;
  }
  mkdir(dir.c_str(), 0700);
  std::string initialCluster;
  for (int i = 0; i < members; ++i) {
    auto member = std::make_unique<Member>();
    member->name = "m" + std::to_string(i);
    member->clientPort = FreePort();
    member->peerPort = FreePort();
    if (!initialCluster.empty()) initialCluster += ",";
    initialCluster += member->name + "=" + Url(member->peerPort);
    fMembers.push_back(std::move(member));
  }
  // Process id and folder together keep the token different from that of a cluster made by another
  // running test process or in another folder.
  const std::string token = "xant-" + std::to_string(getpid()) + "-" + dir;
  for (auto& member : fMembers) {
    if (!Launch(binary, dir, member.get(), initialCluster, token)) {
      fWhy = "etcd could not be started: " + std::string(std::strerror(errno));
      // The object still counts as constructed, so its destructor runs and kills the members
      // launched before the failing one.
      return;
    }
  }
  std::unique_lock<std::mutex> lock(fMutex);
  // A member that ended counts as settled too, so one that dies at start does not hold the wait
  // for the full limit. The loop after it then tells ready members from dead ones, still under the
  // lock.
  bool allReady = fChanged.wait_for(lock, kStartLimit, [this] {
    for (auto& member : fMembers) {
      if (!member->ready && !member->ended) return false;
    }
    return true;
  });
  for (auto& member : fMembers) {
    if (!member->ready) allReady = false;
  }
  if (!allReady) {
    fWhy = "etcd members did not come up within the time limit (logs in " + dir + ")";
    for (auto& member : fMembers) {
      if (member->ended && !member->ready) fWhy += "; " + member->name + " ended at start";
    }
    return;
  }
  fStarted = true;
}

bool EtcdCluster::Launch(const std::string& binary, const std::string& dir, Member* member,
                         const std::string& initialCluster, const std::string& token) {
  int pipeEnds[2];
  // Close-on-exec keeps these ends out of members launched later. A write end inherited by another
  // member would keep the pipe open after this one died, and its reader would never see the end.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  const std::string clientURL =
      fScheme + "://127.0.0.1:" + std::to_string(member->clientPort);
  std::vector<std::string> args = {
      binary,
      "--name", member->name,
      "--data-dir", dir + "/" + member->name + ".data",
      "--listen-client-urls", clientURL,
      "--advertise-client-urls", clientURL,
      "--listen-peer-urls", Url(member->peerPort),
      "--initial-advertise-peer-urls", Url(member->peerPort),
      "--initial-cluster", initialCluster,
      "--initial-cluster-state", "new",
      "--initial-cluster-token", token,
      // Quick elections, so that a test that kills a member is not held up
      // by the default second of silence; the lease's shortest time to live
      // (1.5 election timeouts) stays below the tests' 2 s.
      "--heartbeat-interval", "50",
      "--election-timeout", "500",
      "--logger", "zap",
      "--log-outputs", "stderr",
  };
  // TLS covers just the client URLs; the peer URLs stay plain http.
  if (!fTls.certFile.empty()) {
    args.insert(args.end(), {"--cert-file", fTls.certFile, "--key-file", fTls.keyFile});
  }
  if (!fTls.clientCAFile.empty()) {
    args.insert(args.end(), {"--client-cert-auth", "--trusted-ca-file", fTls.clientCAFile});
  }
  const pid_t parent = getpid();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    return false;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come; a changed
    // parent id reveals that case.
    if (getppid() != parent) _exit(127);
    // The copies made by dup2 do not carry the close-on-exec flag, so they survive execv while the
    // original ends close.
    dup2(pipeEnds[1], STDOUT_FILENO);
    dup2(pipeEnds[1], STDERR_FILENO);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached when execv fails. The pipe closes with the process, so the reader marks the member
    // as ended.
    _exit(127);
  }
  // The parent must drop its write end, or read in ReadLog would not report the end of output when
  // the member dies.
  close(pipeEnds[1]);
  member->pid = pid;
  member->logPipe = pipeEnds[0];
  const std::string logPath = dir + "/" + member->name + ".log";
  // The raw pointer stays valid because members are held by unique_ptr and Kill joins the thread
  // before they are destroyed.
  member->reader = std::thread([this, member, logPath] { ReadLog(member, logPath); });
  return true;
}

void EtcdCluster::ReadLog(Member* member, const std::string& logPath) {
  // Without a log file the loop still drains the pipe; a full pipe would block the member.
  FILE* log = std::fopen(logPath.c_str(), "we");
  std::string pending;
  bool ready = false;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(member->logPipe, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (log != nullptr) std::fwrite(buffer, 1, static_cast<size_t>(n), log);
    if (!ready) {
      // Text is gathered across reads, since a ready line may be split between two of them.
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
  // Reached at the end of output or on a read error. This wakes the constructor even when the
  // member never became ready.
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

EtcdCluster::~EtcdCluster() { KillAll(); }

}  // namespace xant_test
