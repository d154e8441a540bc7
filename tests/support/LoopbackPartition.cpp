#include "support/LoopbackPartition.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "support/FindProgram.h"

namespace xant_test {

namespace {

// User ids from here up are handed out by no distribution (they lie far
// above the ranges of system users, ordinary users and subordinate ids);
// each test process takes kMaxUsers of them by its process id.
constexpr uid_t kUserBase = 3000000000u;
// Process ids stay below 2^22 (the kernel's limit for pid_max).
constexpr uid_t kPidLimit = 1u << 22;
constexpr const char kTablePrefix[] = "xant_cut_";

// Runs nft with args, the script on its standard input; its output (both
// streams) in *output. True on exit code 0.
bool RunNft(const std::string& nft, const std::vector<std::string>& args, const std::string& script,
            std::string* output) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  std::vector<std::string> all = {nft};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execv(nft.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  // The scripts are a few hundred bytes, well inside a pipe's buffer.
  size_t written = 0;
  while (written < script.size()) {
    ssize_t n = write(in[1], script.data() + written, script.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(in[1]);
  output->clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output->append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Whether the process pid has ended: none by that id, or a zombie that
// its parent has not reaped yet.
bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (stat == nullptr) return false;
  char text[512] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  // "<pid> (<name>) <state> ...": the state follows the last ')'.
  const char* close = std::strrchr(text, ')');
  return n > 0 && close != nullptr && close[1] == ' ' && close[2] == 'Z';
}

// Deletes the tables of test processes that are gone (killed before their
// destructor ran).
void DeleteLeftTables(const std::string& nft) {
  std::string listing;
  if (!RunNft(nft, {"list", "tables", "inet"}, "", &listing)) return;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string marker = std::string("table inet ") + kTablePrefix;
    if (line.rfind(marker, 0) != 0) continue;
    const std::string name = line.substr(std::string("table inet ").size());
    const long pid = std::strtol(name.c_str() + std::strlen(kTablePrefix), nullptr, 10);
    if (pid <= 0 || Ended(static_cast<pid_t>(pid))) {
      std::string ignored;
      (void)RunNft(nft, {"delete", "table", "inet", name}, "", &ignored);
    }
  }
}

std::atomic<int> gTables{0};

}  // namespace

LoopbackPartition::LoopbackPartition(int users) : fUsers(users) {
  if (users < 1 || users > kMaxUsers) {
    fWhy = "a partition has 1 to 16 users";
    return;
  }
  if (geteuid() != 0) {
    fWhy = "partitions need root (nftables rules and processes run as other users)";
    return;
  }
  fNft = FindProgram("nft", {"/usr/sbin/nft", "/sbin/nft"});
  if (fNft.empty()) {
    fWhy = "nft is not installed (the nftables package)";
    return;
  }
  DeleteLeftTables(fNft);
  const uid_t pid = static_cast<uid_t>(getpid()) % kPidLimit;
  fBase = kUserBase + pid * kMaxUsers;
  fTag = ((pid & 0xffffu) == 0 ? 1u : (pid & 0xffffu)) << 16;
  fTable = kTablePrefix + std::to_string(getpid()) + "_" + std::to_string(gTables++);
  // The marks first in the output hook, the cuts after them in both hooks.
  // Priority 0 runs after conntrack (-200), which has found the connection.
  std::string script = "table inet " + fTable + " {\n  chain cuts {\n  }\n";
  script += "  chain out {\n    type filter hook output priority 0; policy accept;\n";
  for (int i = 0; i < users; ++i) {
    script += "    meta skuid " + std::to_string(User(i)) + " ct mark set ct mark and " +
              Hex(0xffffu) + " or " + Hex(fTag | (1u << i)) + "\n";
  }
  script += "    jump cuts\n  }\n";
  script += "  chain in {\n    type filter hook input priority 0; policy accept;\n";
  script += "    jump cuts\n  }\n}\n";
  std::string output;
  if (!RunNft(fNft, {"-f", "-"}, script, &output)) {
    fWhy = "nft refused the partition's table: " + output;
    return;
  }
  fMade = true;
  fReady = true;
}

LoopbackPartition::~LoopbackPartition() {
  if (!fMade) return;
  std::string output;
  if (!RunNft(fNft, {"delete", "table", "inet", fTable}, "", &output)) {
    std::fprintf(stderr, "LoopbackPartition: table %s not deleted: %s\n", fTable.c_str(),
                 output.c_str());
  }
}

uid_t LoopbackPartition::User(int i) const { return fBase + static_cast<uid_t>(i); }

bool LoopbackPartition::Run(const std::string& script) {
  std::string output;
  if (RunNft(fNft, {"-f", "-"}, script, &output)) return true;
  fWhy = "nft: " + output;
  return false;
}

bool LoopbackPartition::AddDrop(unsigned bits) {
  if (!fReady) return false;
  // Every connection between the users whose bits are all in bits.
  return Run("add rule inet " + fTable + " cuts ct mark and " + Hex(0xffff0000u | bits) +
             " == " + Hex(fTag | bits) + " drop\n");
}

bool LoopbackPartition::Cut(int a, int b) {
  if (a < 0 || b < 0 || a >= fUsers || b >= fUsers || a == b) return false;
  return AddDrop((1u << a) | (1u << b));
}

bool LoopbackPartition::Isolate(int a) {
  if (a < 0 || a >= fUsers) return false;
  return AddDrop(1u << a);
}

bool LoopbackPartition::Heal() {
  if (!fReady) return false;
  return Run("flush chain inet " + fTable + " cuts\n");
}

bool RunAsUser(uid_t uid) {
  const pid_t parent = getppid();
  // Groups first: once the user id has changed, they can no longer be.
  if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    return false;
  }
  // Changed ids clear the kill-on-parent-death signal: set it again.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  return geteuid() == uid && getegid() == uid;
}

}  // namespace xant_test
