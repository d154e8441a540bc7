#include "etcd/StoreChild.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/NLMData.h"
#include "etcd/EtcdKeys.h"
#include "etcd/EtcdLockStore.h"

namespace xant_test {

namespace {

// The open step of the store's OpenSession: the reference is the child's
// own, made ready before the call.
class ReadyRef final : public BackendOpenStep {
 public:
  explicit ReadyRef(NLMData* ref) : fRef(ref) {}
  XantStatus Open(const NLMFileKey&, uint32_t, NLMData** outRef) noexcept override {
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

NLMBRL Range(const std::vector<std::string>& words, size_t at) {
  return NLMBRL::Make(static_cast<uint32_t>(std::stoul(words.at(at))),
                      std::stoull(words.at(at + 1)), std::stoull(words.at(at + 2)));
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
    config.caFile = words.at(2);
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
    BackendOpenRequest request;
    XantStatus status = EtcdLockStore::NameFile(words.at(1), XantDataFork, state.store->Config(),
                                                &request.file.clusterName);
    if (status != XantNoErr) return std::to_string(status);
    request.permissions = std::stoi(words.at(2));
    request.key = NLMSessionKey{getpid(), static_cast<uint32_t>(std::stoul(words.at(3)))};
    NLMData ref{};
    ref.sessionID = request.key.sessionID;
    ref.permissions = request.permissions;
    ref.fileRef = NLMFileRef{kRefKindPosix, XantDataFork,
                             static_cast<int32_t>(state.sessions.size() + 100), 0, 0};
    state.sessions.push_back(ref);
    ReadyRef step(&state.sessions.back());
    NLMData* opened = nullptr;
    status = state.store->OpenSession(request, &step, &opened);
    if (status != XantNoErr) state.sessions.pop_back();
    return std::to_string(status);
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

Child::Handler StoreHandler() {
  auto state = std::make_shared<ChildState>();
  return [state](const std::string& command) { return Serve(*state, command); };
}

}  // namespace xant_test
