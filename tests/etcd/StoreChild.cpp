#include "etcd/StoreChild.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "etcd/EtcdKeys.h"
#include "etcd/EtcdLockStore.h"
#include "session/NLMData.h"
#include "support/LoopbackPartition.h"

namespace xant_test {

namespace {

// The open step of the store's OpenSession: the reference is the child's
// own, made ready before the call.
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

// The child's own state: each child process has its copy, made after the fork.
// A deque, so that a reference stays where it is while more are added.
struct ChildState {
  std::unique_ptr<EtcdLockStore> store;
  std::deque<NLMData> sessions;
  // The background waits in the order begun; a deque, so that a result
  // stays where its thread writes it.
  struct BackgroundWait {
    std::thread thread;
    XantStatus result = XantNoErr;
  };
  std::deque<BackgroundWait> waits;
  // The writes the store sent since "tap", serialized, with their call.
  std::mutex tapMutex;
  std::vector<std::pair<std::string, std::string>> sent;
  // Answers left before the process stops itself (SIGSTOP); 0: none.
  std::atomic<int> stopAfter{0};
  // Answers left before one is dropped as lost; 0: none.
  std::atomic<int> loseAfter{0};
  std::atomic<bool> replaying{false};  // a replay's own send is not kept
};

// Long enough for any wait key of a test to appear on a loaded machine.
constexpr int kAwaitMs = 20000;

// Reads type, first and last offset from three words beginning at the given one: "lock 0 2 0 9"
// with at = 2 gives type 2 on bytes 0 to 9. A missing word throws std::out_of_range.
NLMBRL Range(const std::vector<std::string>& words, size_t at) {
  return NLMBRL::Make(static_cast<uint32_t>(std::stoul(words.at(at))),
                      std::stoull(words.at(at + 1)), std::stoull(words.at(at + 2)));
}

using Clock = std::chrono::steady_clock;

// The steady clock in nanoseconds: CLOCK_MONOTONIC, one clock for every
// process of the machine, so that children's times can be compared.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Opens path through the store as the "open" command does; the reference
// is appended to state.sessions.
XantStatus OpenThrough(ChildState& state, const std::string& path, int permissions,
                       uint32_t sessionValue, NLMData** out) {
  BackendOpenRequest request;
  request.file.path = path.c_str();
  request.file.forkType = XantDataFork;
  XantStatus status = XantNoErr;
  request.permissions = permissions;
  request.key = NLMSessionKey{getpid(), sessionValue};
  NLMData ref{};
  ref.sessionID = request.key.sessionID;
  ref.permissions = request.permissions;
  ref.fileRef = NLMFileRef{kRefKindPosix, XantDataFork,
                           static_cast<int32_t>(state.sessions.size() + 100), 0, 0};
  state.sessions.push_back(ref);
  ReadyRef step(&state.sessions.back());
  NLMData* opened = nullptr;
  status = state.store->OpenSession(request, &step, &opened);
  if (status != XantNoErr) {
    state.sessions.pop_back();
    return status;
  }
  *out = &state.sessions.back();
  return XantNoErr;
}

// Appends one line to the file at path (O_APPEND: whole lines from many
// processes at once).
void AppendLine(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

// The register check: for ms milliseconds, waits for the write lock on
// [first, last] of path; each grant writes a token of its own to the
// register file, reads it back, and unlocks. A token read back that is not
// the holder's own while the holder's lease still holds is two holders in
// one critical section: a line in the log file. Replies
// "<grants> <violations> <fenced> <errors>"; fenced counts the sections in
// which the holder learnt, before its unlock, that its lease had gone (the
// cluster may then give the range to another; not a fault of the store).
std::string Register(ChildState& state, const std::vector<std::string>& words) {
  const std::string& path = words.at(1);
  const NLMBRL lock =
      NLMBRL::Make(XantWriteLock, std::stoull(words.at(2)), std::stoull(words.at(3)));
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(std::stoll(words.at(4)));
  const std::string& registerPath = words.at(5);
  const std::string& logPath = words.at(6);
  int fd = open(registerPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return "error register file: " + std::string(std::strerror(errno));
  unsigned seed = static_cast<unsigned>(getpid());
  int grants = 0;
  int violations = 0;
  int fenced = 0;
  int errors = 0;
  NLMData* ref = nullptr;
  uint64_t serial = 0;
  while (Clock::now() < end) {
    if (ref == nullptr) {
      XantStatus status = OpenThrough(state, path, XantRead | XantWrite, 1, &ref);
      if (status != XantNoErr) {
        ++errors;
        ref = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
    }
    XantStatus status = state.store->WaitLock(ref, lock, 2000);
    if (status == XantSessionLostErr) {
      (void)state.store->CloseSession(ref);
      ref = nullptr;
      continue;
    }
    if (status != XantNoErr) {
      if (status != XantLockConflict) ++errors;
      continue;
    }
    ++grants;
    // Fixed width, so that every write covers every earlier one.
    char token[32];
    std::snprintf(token, sizeof token, "%10d-%019llu", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(++serial));
    bool lost = state.store->CheckAccess(ref, lock) == XantSessionLostErr;
    if (!lost) {
      (void)!pwrite(fd, token, sizeof token, 0);
      // A section of a few milliseconds, for the others to run into.
      std::this_thread::sleep_for(std::chrono::microseconds(rand_r(&seed) % 5000));
      char back[sizeof token] = {};
      (void)!pread(fd, back, sizeof back, 0);
      if (std::memcmp(back, token, sizeof token) != 0) {
        // Another holder wrote inside this section; only a fault of the
        // store when this holder's lease still holds now.
        lost = state.store->CheckAccess(ref, lock) == XantSessionLostErr;
        if (!lost) {
          ++violations;
          AppendLine(logPath, std::string("holder ") + token + " read back " +
                                  std::string(back, sizeof back));
        }
      }
    }
    if (lost) ++fenced;
    status = state.store->RemoveLock(ref, lock);
    if (status == XantSessionLostErr) {
      (void)state.store->CloseSession(ref);
      ref = nullptr;
    } else if (status != XantNoErr) {
      ++errors;
    }
  }
  close(fd);
  return std::to_string(grants) + " " + std::to_string(violations) + " " + std::to_string(fenced) +
         " " + std::to_string(errors);
}

// Calls that may be in flight at any moment, for ms milliseconds or until
// one fails: lock of the write lock on [first, last] of open i, a check of
// a range inside it (which asks the cluster), unlock. One line per call:
// "<verb> <status> <time its answer came, ns>".
std::string Hammer(ChildState& state, const std::vector<std::string>& words) {
  NLMData& session = state.sessions.at(std::stoul(words.at(1)));
  const uint64_t first = std::stoull(words.at(2));
  const uint64_t last = std::stoull(words.at(3));
  const NLMBRL lock = NLMBRL::Make(XantWriteLock, first, last);
  const NLMBRL inside = NLMBRL::Make(XantWriteLock, first + 1, last - 1);
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(std::stoll(words.at(4)));
  std::string out;
  auto note = [&](const char* verb, XantStatus status) {
    out += std::string(verb) + " " + std::to_string(status) + " " + std::to_string(NowNs()) + "\n";
    return status == XantNoErr;
  };
  while (Clock::now() < end) {
    if (!note("lock", state.store->AddLock(&session, lock))) break;
    if (!note("can", state.store->CheckAccess(&session, inside))) break;
    if (!note("unlock", state.store->RemoveLock(&session, lock))) break;
  }
  return out;
}

// Every waiter for ms milliseconds: waits for the write lock on [first,
// last] of open i and unlocks at once. Replies
// "<grants> <longest wait, ms> <errors>[ <verb> <status of the first error>]".
std::string Contend(ChildState& state, const std::vector<std::string>& words) {
  NLMData& session = state.sessions.at(std::stoul(words.at(1)));
  const NLMBRL lock =
      NLMBRL::Make(XantWriteLock, std::stoull(words.at(2)), std::stoull(words.at(3)));
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(std::stoll(words.at(4)));
  int grants = 0;
  int errors = 0;
  std::string firstError;
  int64_t longest = 0;
  auto failed = [&](const char* verb, XantStatus status) {
    if (errors++ == 0) firstError = std::string(" ") + verb + " " + std::to_string(status);
  };
  while (Clock::now() < end) {
    const Clock::time_point began = Clock::now();
    XantStatus status = state.store->WaitLock(&session, lock, 20000);
    longest = std::max<int64_t>(
        longest,
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
    if (status != XantNoErr) {
      failed("wait", status);
      continue;
    }
    ++grants;
    status = state.store->RemoveLock(&session, lock);
    if (status != XantNoErr) failed("unlock", status);
  }
  return std::to_string(grants) + " " + std::to_string(longest) + " " + std::to_string(errors) +
         firstError;
}

// Waits until the file at path has no open left in etcd; replies the time
// (ns) at which this process learnt it, or "timed out".
std::string AwaitClosed(ChildState& state, const std::vector<std::string>& words) {
  std::string name;
  XantStatus named =
      EtcdLockStore::NameFile(words.at(1), XantDataFork, state.store->Config(), &name);
  if (named != XantNoErr) return "error " + std::to_string(named);
  const std::string prefix =
      etcdkeys::SessionDir(etcdkeys::FileDir(state.store->Config().prefix, name));
  const std::string end = etcdkeys::RangeEnd(prefix);
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::stoll(words.at(2)));
  while (Clock::now() < deadline) {
    etcdserverpb::RangeRequest range;
    range.set_key(prefix);
    range.set_range_end(end);
    range.set_count_only(true);
    etcdserverpb::RangeResponse found;
    XantStatus status = state.store->Client().Range(range, &found);
    const int64_t seen = NowNs();
    if (status != XantNoErr) return "error " + std::to_string(status);
    if (found.count() == 0) return std::to_string(seen);
    grpc::ClientContext context;
    (void)state.store->Client().WatchOnce(prefix, end, found.header().revision(), deadline,
                                          &context);
  }
  return "timed out";
}

std::string Serve(ChildState& state, const std::string& command) {
  std::vector<std::string> words = SplitWords(command);
  const std::string& verb = words.at(0);
  if (verb == "start") {
    EtcdConfig config;
    config.endpoints = EtcdConfig::SplitEndpoints(words.at(1));
    config.prefix = words.at(2);
    config.leaseSeconds = std::stoll(words.at(3));
    if (words.size() > 5) {
      config.callTimeoutMs = std::stoll(words.at(4));
      config.totalTimeoutMs = std::stoll(words.at(5));
    }
    if (words.size() > 7) {
      config.user = words.at(6);
      config.passwordFile = words.at(7) == "-" ? "" : words.at(7);
    }
    state.store = std::make_unique<EtcdLockStore>();
    return std::to_string(state.store->Start(config, getpid()));
  }
  if (verb == "starttls") {
    EtcdConfig config;
    config.endpoints = EtcdConfig::SplitEndpoints(words.at(1));
    if (words.at(2) != "-") config.caFile = words.at(2);
    if (words.at(3) != "-") config.certFile = words.at(3);
    if (words.at(4) != "-") config.keyFile = words.at(4);
    config.callTimeoutMs = 500;
    config.totalTimeoutMs = 1500;
    state.store = std::make_unique<EtcdLockStore>();
    return std::to_string(state.store->Start(config, getpid()));
  }
  if (verb == "tap") {
    ChildState* shared = &state;
    state.store->Client().SetTaps(
        [shared](const char* call, const std::string& request) {
          if (shared->replaying.load()) return;
          std::lock_guard<std::mutex> guard(shared->tapMutex);
          shared->sent.emplace_back(call, request);
        },
        [shared](const char*) {
          if (shared->stopAfter.load() > 0 && shared->stopAfter.fetch_sub(1) == 1) raise(SIGSTOP);
          return shared->loseAfter.load() > 0 && shared->loseAfter.fetch_sub(1) == 1;
        });
    return "0";
  }
  if (verb == "loseafter") {
    state.loseAfter.store(std::stoi(words.at(1)));
    return "0";
  }
  if (verb == "stopafter") {
    state.stopAfter.store(std::stoi(words.at(1)));
    return "0";
  }
  if (verb == "sent") {
    std::lock_guard<std::mutex> guard(state.tapMutex);
    std::string text;
    for (const auto& [call, request] : state.sent) text += call + "\n";
    return text;
  }
  if (verb == "replay") {
    std::pair<std::string, std::string> write;
    {
      std::lock_guard<std::mutex> guard(state.tapMutex);
      const size_t back = std::stoul(words.at(1));
      if (back == 0 || back > state.sent.size()) return "no such write";
      write = state.sent[state.sent.size() - back];
    }
    EtcdClient& client = state.store->Client();
    state.replaying.store(true);
    struct Done {
      std::atomic<bool>* flag;
      ~Done() { flag->store(false); }
    } done{&state.replaying};
    if (write.first == "Txn") {
      etcdserverpb::TxnRequest request;
      etcdserverpb::TxnResponse response;
      if (!request.ParseFromString(write.second)) return "bad bytes";
      XantStatus status = client.Txn(request, &response);
      if (status != XantNoErr) return "error " + std::to_string(status);
      return response.succeeded() ? "applied" : "refused";
    }
    if (write.first == "DeleteRange") {
      etcdserverpb::DeleteRangeRequest request;
      etcdserverpb::DeleteRangeResponse response;
      if (!request.ParseFromString(write.second)) return "bad bytes";
      XantStatus status = client.DeleteRange(request, &response);
      if (status != XantNoErr) return "error " + std::to_string(status);
      return response.deleted() > 0 ? "applied" : "refused";
    }
    if (write.first == "Put") {
      etcdserverpb::PutRequest request;
      etcdserverpb::PutResponse response;
      if (!request.ParseFromString(write.second)) return "bad bytes";
      XantStatus status = client.Put(request, &response);
      return status == XantNoErr ? "applied" : "error " + std::to_string(status);
    }
    return "unknown write " + write.first;
  }
  if (verb == "check") {
    BackendCheckReport report;
    XantStatus status = state.store->Check(&report);
    if (status != XantNoErr) return "error " + std::to_string(status);
    std::string text = report.sound ? "sound" : "unsound";
    for (const std::string& finding : report.findings) text += "\n" + finding;
    return text;
  }
  if (verb == "stop") {
    state.store.reset();
    return "0";
  }
  if (verb == "lasterror") return state.store->LastError();
  if (verb == "awaitkeys") {
    // Watches the range until it holds count keys: no polling.
    const std::string end = etcdkeys::RangeEnd(words.at(1));
    const size_t count = std::stoul(words.at(2));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAwaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      etcdserverpb::RangeRequest range;
      range.set_key(words.at(1));
      range.set_range_end(end);
      range.set_count_only(true);
      etcdserverpb::RangeResponse found;
      XantStatus status = state.store->Client().Range(range, &found);
      if (status != XantNoErr) return "error " + std::to_string(status);
      if (static_cast<size_t>(found.count()) >= count) return "0";
      grpc::ClientContext context;
      (void)state.store->Client().WatchOnce(words.at(1), end, found.header().revision(), deadline,
                                            &context);
    }
    return "timed out";
  }
  if (verb == "keys") {
    etcdserverpb::RangeRequest request;
    request.set_key(words.at(1));
    std::string end = words.at(1);
    end.back() = static_cast<char>(end.back() + 1);
    request.set_range_end(end);
    request.set_keys_only(true);
    etcdserverpb::RangeResponse response;
    XantStatus status = state.store->Client().Range(request, &response);
    if (status != XantNoErr) return "error " + std::to_string(status);
    std::string text;
    for (const mvccpb::KeyValue& kv : response.kvs()) text += kv.key() + "\n";
    return text;
  }
  if (verb == "open") {
    NLMData* opened = nullptr;
    return std::to_string(OpenThrough(state, words.at(1), std::stoi(words.at(2)),
                                      static_cast<uint32_t>(std::stoul(words.at(3))), &opened));
  }
  if (verb == "status") {
    std::vector<BackendStatusEntry> entries;
    XantStatus status = state.store->ListStatus(&entries);
    if (status != XantNoErr) return "error " + std::to_string(status);
    std::vector<std::string> lines;
    for (const BackendStatusEntry& e : entries) {
      std::string line = e.kind == BackendStatusEntry::Kind::kSession ? "s " : "l ";
      line += std::to_string(e.pid) + " " + e.machine + " ";
      if (e.kind == BackendStatusEntry::Kind::kSession) {
        line += std::to_string(e.permissions);
      } else {
        line += std::to_string(e.lock.lockType) + " " + std::to_string(e.lock.Start()) + " " +
                std::to_string(e.lock.End());
      }
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }
  if (verb == "asuser") {
    return xant_test::RunAsUser(static_cast<uid_t>(std::stoul(words.at(1)))) ? "0" : "refused";
  }
  if (verb == "register") return Register(state, words);
  if (verb == "awaitclosed") return AwaitClosed(state, words);
  if (verb == "put") {
    etcdserverpb::PutRequest put;
    put.set_key(words.at(1));
    put.set_value(words.at(2));
    etcdserverpb::PutResponse response;
    return std::to_string(state.store->Client().Put(put, &response));
  }
  if (verb == "waitresult") {
    if (state.waits.empty()) return "no wait";
    ChildState::BackgroundWait& wait =
        words.size() > 1 ? state.waits.at(std::stoul(words.at(1))) : state.waits.back();
    if (wait.thread.joinable()) wait.thread.join();
    return std::to_string(wait.result);
  }
  NLMData& session = state.sessions.at(std::stoul(words.at(1)));
  if (verb == "lock") return std::to_string(state.store->AddLock(&session, Range(words, 2)));
  if (verb == "unlock") return std::to_string(state.store->RemoveLock(&session, Range(words, 2)));
  if (verb == "can") return std::to_string(state.store->CheckAccess(&session, Range(words, 2)));
  if (verb == "unlockall") return std::to_string(state.store->RemoveAllLocks(&session));
  if (verb == "close") return std::to_string(state.store->CloseSession(&session));
  if (verb == "cancel") {
    state.store->CancelWaits(&session);
    return "0";
  }
  if (verb == "hammer") return Hammer(state, words);
  if (verb == "contend") return Contend(state, words);
  if (verb == "wait") {
    return std::to_string(
        state.store->WaitLock(&session, Range(words, 2), std::stoll(words.at(5))));
  }
  if (verb == "waitbg") {
    NLMBRL lock = Range(words, 2);
    int64_t timeoutMs = std::stoll(words.at(5));
    NLMData* waiting = &session;
    const int before = state.store->WaitsInProgress(session);
    ChildState::BackgroundWait& wait = state.waits.emplace_back();
    XantStatus* result = &wait.result;
    EtcdLockStore* store = state.store.get();
    wait.thread = std::thread([store, waiting, lock, timeoutMs, result] {
      *result = store->WaitLock(waiting, lock, timeoutMs);
    });
    // Replies once the wait is registered: from then on a cancel reaches it.
    while (state.store->WaitsInProgress(session) == before) std::this_thread::yield();
    return "0";
  }
  if (verb == "waitloop") {
    NLMBRL lock = Range(words, 2);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoll(words.at(5)));
    int grants = 0;
    while (std::chrono::steady_clock::now() < until) {
      XantStatus status = state.store->WaitLock(&session, lock, std::stoll(words.at(6)));
      if (status == XantLockConflict) continue;
      if (status != XantNoErr) return "error " + std::to_string(status);
      ++grants;
      status = state.store->RemoveLock(&session, lock);
      if (status != XantNoErr) return "error " + std::to_string(status);
    }
    return std::to_string(grants);
  }
  if (verb == "race") {
    NLMBRL lock = NLMBRL::Make(XantWriteLock, std::stoull(words.at(2)), std::stoull(words.at(3)));
    int count = std::stoi(words.at(4));
    const std::string& marker = words.at(5);
    int grants = 0;
    int overlaps = 0;
    for (int i = 0; i < count; ++i) {
      XantStatus status = state.store->AddLock(&session, lock);
      if (status == XantLockConflict) continue;
      if (status != XantNoErr) return "error " + std::to_string(status);
      ++grants;
      int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) {
        ++overlaps;  // the other holds the range too
      } else {
        close(fd);
        unlink(marker.c_str());
      }
      status = state.store->RemoveLock(&session, lock);
      if (status != XantNoErr) return "error " + std::to_string(status);
    }
    return std::to_string(grants) + " " + std::to_string(overlaps);
  }
  return "unknown command: " + command;
}

}  // namespace

// The handler starts with an empty state, so no store or thread exists until a command asks for
// one. The shared_ptr lets the handler be copied, which ChildState with its unique_ptr cannot be,
// and all copies work on the same state.
Child::Handler StoreHandler() {
  auto state = std::make_shared<ChildState>();
  return [state](const std::string& command) { return Serve(*state, command); };
}

}  // namespace xant_test
