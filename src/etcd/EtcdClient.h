// EtcdClient: the calls of etcd's v3 gRPC protocol that the lock store
// makes, against a list of cluster members with fail-over.
//
// Why gRPC and not the JSON gateway: the lease keep-alive and the watch are
// streams in gRPC, and every call of the process shares one HTTP/2
// connection per member (multiplexed, no connection set-up per call, no
// head-of-line wait behind a slow call); messages are binary frames parsed
// by generated code, with no JSON (and base64 of every key and value) to
// make and parse on the path of every lock. The gateway is a translation
// layer inside etcd in front of the same gRPC server, so it can only add to
// a call's time.
//
// Fail-over: the client keeps one channel per member and sends each call to
// the member that answered last. A member that does not answer within
// callTimeoutMs, or refuses the connection, is left for the next one; after
// a round of members that all failed the client waits a little (so that a
// cluster that is down is not hammered) and goes round again, until
// totalTimeoutMs has passed: then the call fails with XantDBOpenErr and
// LastError names the members and the last error. A write sent again after
// a time-out may have been applied the first time, and the first copy may
// still be applied later, after the second and after writes that followed
// it (a member cut from its peers forwards it once the cut heals): every
// write of the store carries a compare that makes such a late copy do
// nothing (EtcdLockStore.h).
//
// When a later attempt only ran out of time, LastError also names the
// failure before it that said why (a TLS handshake the member refused, in
// plain words: "certificate verify failed", a client certificate the
// member asks for, http:// to a member that speaks TLS).
//
// A member cut off from the others: every call and stream carries etcd's
// "require leader" metadata, so that a member that has lost its leader
// refuses a call at once (and the client goes on to the next member)
// instead of holding it for the call's time limit, and ends the watches it
// serves a few election timeouts after it lost the leader. Until a cut
// member notices, it keeps a watch open and silent: it hears of no change
// the others make. So a watch is trusted for half a second at a stretch
// (WatchOnce ends then as if its time had come), and the caller reads the
// state again with a linearizable call, which a cut member cannot answer:
// a waiter on a cut member hears of a release within about that time, not
// after the rest of a lease. A member cut off in the moment before it
// notices still takes a call and holds it (it waits for the leader that it
// cannot reach) until the call's limit at one member: hence the default
// limit of half a second (EtcdConfig), where a healthy member answers in
// milliseconds.
//
// Authentication: with a user set, each member gets its own token (etcd's
// simple tokens are known only to the member that issued them), asked for
// at the member's first call and again when the member calls it invalid;
// the token goes with every call as the metadata "token".
//
// Concurrency: every call may be made from any thread at once (the lease's
// keep-alive thread and the callers' threads share the client). The
// member's tokens and the last error are guarded by fMutex.
#ifndef XANT_ETCD_ETCDCLIENT_H_
#define XANT_ETCD_ETCDCLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "etcd/EtcdConfig.h"
#include "rpc.grpc.pb.h"

class EtcdClient {
 public:
  using Clock = std::chrono::steady_clock;

  EtcdClient() = default;
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // Makes the members' channels (no connection is made yet). XantParamErr
  // for no endpoint, a bad URL, or TLS or password files that cannot be read
  // or are no PEM files.
  [[nodiscard]] XantStatus Connect(const EtcdConfig& config) noexcept;

  [[nodiscard]] XantStatus Range(const etcdserverpb::RangeRequest& request,
                                 etcdserverpb::RangeResponse* response) noexcept;
  [[nodiscard]] XantStatus Put(const etcdserverpb::PutRequest& request,
                               etcdserverpb::PutResponse* response) noexcept;
  [[nodiscard]] XantStatus DeleteRange(const etcdserverpb::DeleteRangeRequest& request,
                                       etcdserverpb::DeleteRangeResponse* response) noexcept;
  [[nodiscard]] XantStatus Txn(const etcdserverpb::TxnRequest& request,
                               etcdserverpb::TxnResponse* response) noexcept;
  // One read of the keys of [key, end) (a count): whether the cluster lets
  // this client read them. At start-up, so that a cluster that asks for a
  // user (or a user with no grant on the prefix) is refused then, with the
  // reason, and not at the first open: etcd grants leases to anyone.
  [[nodiscard]] XantStatus ProbeAccess(const std::string& key, const std::string& end) noexcept;
  // A lease of ttlSeconds: its id and the time to live granted.
  [[nodiscard]] XantStatus LeaseGrant(int64_t ttlSeconds, int64_t* id, int64_t* ttl) noexcept;
  XantStatus LeaseRevoke(int64_t id) noexcept;
  // The ids of every lease the cluster holds now.
  [[nodiscard]] XantStatus LeaseLeases(std::vector<int64_t>* ids) noexcept;
  // One round on the KeepAlive stream: the lease's remaining time to live
  // (0 or less: the lease is gone). Each member is tried once, each for at
  // most timeoutMs; XantDBOpenErr when none answered.
  [[nodiscard]] XantStatus KeepAliveOnce(int64_t id, int64_t timeoutMs, int64_t* ttl) noexcept;

  // Half a second at most (then kTimedOut; see "A member cut off" above):
  // the caller reads the state again and watches on.
  //
  // Waits on a Watch stream for the first change to a key of [key, end)
  // after revision `after`, until deadline or until context is cancelled
  // (by another thread: grpc::ClientContext::TryCancel). The caller owns
  // context and sets nothing on it.
  // Changes to keys for which ignore says true do not end the wait.
  enum class WatchResult { kChanged, kTimedOut, kCanceled, kFailed };
  using KeyFilter = std::function<bool(const std::string& key)>;
  WatchResult WatchOnce(const std::string& key, const std::string& end, int64_t after,
                        Clock::time_point deadline, grpc::ClientContext* context,
                        const KeyFilter& ignore = nullptr) noexcept;

  // For tests that play a network's tricks: sent is called with every write
  // request (Txn, Put, DeleteRange), serialized, before it goes out;
  // answered after every call that a member answered, and when it says
  // true the answer is dropped, as if it had been lost on the way (the
  // call fails with XantDBOpenErr, its write applied). Set before the calls
  // begin; never in use otherwise.
  using SentTap = std::function<void(const char* call, const std::string& request)>;
  using AnsweredTap = std::function<bool(const char* call)>;
  void SetTaps(SentTap sent, AnsweredTap answered) {
    fSentTap = std::move(sent);
    fAnsweredTap = std::move(answered);
  }

  // The reason of the last failure, for messages (XantLastError).
  std::string LastError() const;

 private:
  struct Member {
    std::string url;
    bool secure = false;  // https
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<etcdserverpb::KV::Stub> kv;
    std::unique_ptr<etcdserverpb::Lease::Stub> lease;
    std::unique_ptr<etcdserverpb::Watch::Stub> watch;
    std::unique_ptr<etcdserverpb::Auth::Stub> auth;
    std::string token;  // guarded by fMutex; empty: none asked for yet
  };
  using Attempt = std::function<grpc::Status(Member& member, grpc::ClientContext* context)>;

  // Runs attempt against the members as the fail-over above says.
  XantStatus Call(const char* what, const Attempt& attempt) noexcept;
  // Prepares a context for member: the deadline, and the token (asked for
  // when there is none). False when authentication failed.
  bool Prepare(Member& member, grpc::ClientContext* context, Clock::time_point deadline,
               grpc::Status* failure);
  void Fail(const std::string& why);

  EtcdConfig fConfig;
  std::vector<std::unique_ptr<Member>> fMembers;
  std::string fPassword;
  std::atomic<size_t> fCurrent{0};  // the member that answered last
  mutable std::mutex fMutex;
  std::string fLastError;
  SentTap fSentTap;
  AnsweredTap fAnsweredTap;
};

#endif  // XANT_ETCD_ETCDCLIENT_H_
