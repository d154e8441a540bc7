#include "etcd/EtcdClient.h"

#include <grpcpp/grpcpp.h>

#include <thread>

#include "host/ClusterHost.h"

namespace {

// A PEM file (certificate chain or key) is a few KiB; chosen with room to spare.
constexpr size_t kMaxPemBytes = 1 << 20;
// The pause after a round in which every member failed at once (refused
// connections fail in microseconds): long enough not to spin, short enough
// against a call's time budget.
constexpr auto kRoundPause = std::chrono::milliseconds(50);
// How long one watch is trusted at a stretch (EtcdClient.h): well below a
// lease, and below the second in which a waiter should hear of a release.
constexpr auto kWatchStretch = std::chrono::milliseconds(500);
// etcd's "require leader" metadata: a member that has no leader refuses the
// call ("etcdserver: no leader"), and ends a stream that carries it once
// it has been without one for a few election timeouts.
constexpr const char kRequireLeaderKey[] = "hasleader";
constexpr const char kRequireLeaderValue[] = "true";

// gRPC is given its deadlines on the wall clock while the budgets here are counted on the steady
// clock, so only the time left is carried over. A deadline already past gives a wall time in the
// past, and the call then fails at once.
std::chrono::system_clock::time_point WallDeadline(EtcdClient::Clock::time_point deadline) {
  auto left = deadline - EtcdClient::Clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

// Failures that say this member cannot serve now, and another may.
bool MemberFailure(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::ABORTED:
      return true;
    default:
      // etcd answers this while a member has no leader (a cut-off minority).
      return status.error_message().find("no leader") != std::string::npos ||
             status.error_message().find("leader changed") != std::string::npos;
  }
}

// A failure that says why the member could not be reached (a TLS
// handshake it refused or failed, a refused connection), as against one
// that only says that the time ran out: gRPC tries the connection again
// and again within a call, and the attempts cut short by the call's
// deadline end with "tcp handshaker shutdown", hiding the first one's
// reason ("certificate verify failed").
bool TellsWhy(const grpc::Status& status) {
  const std::string& m = status.error_message();
  return status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED &&
         m.find("handshaker shutdown") == std::string::npos &&
         m.find("Deadline Exceeded") == std::string::npos;
}

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Plain words for a member that could not be reached, from what gRPC's
// status says; empty when it says nothing more than the message. The TLS
// library's own alert ("bad certificate") reaches only gRPC's log, so a
// member that closes the connection right after the handshake, or at the
// first bytes of plain text, is read by what that means.
std::string Hint(const std::string& message, bool secure, const EtcdConfig& config) {
  if (secure && Has(message, "certificate verify failed")) {
    return config.caFile.empty()
               ? "certificate verify failed: the member's certificate is signed by no CA "
                 "this machine trusts; name the cluster's CA in DB_CAFile"
               : "certificate verify failed: the member's certificate is not signed by the CA "
                 "in DB_CAFile (" +
                     config.caFile + ")";
  }
  if (secure && (Has(message, "wrong version number") || Has(message, "packet length"))) {
    return "the member does not speak TLS: its endpoint is http://";
  }
  const bool closed = Has(message, "Endpoint read failed") || Has(message, "Socket closed") ||
                      Has(message, "Connection reset");
  if (secure && closed) {
    return config.certFile.empty()
               ? "the member ended the connection after the TLS handshake: it asks for a client "
                 "certificate (bad certificate), and none is configured (DB_CertFile, DB_KeyFile)"
               : "the member ended the connection after the TLS handshake: it refused the client "
                 "certificate (bad certificate) in DB_CertFile (" +
                     config.certFile + ")";
  }
  if (!secure && closed) {
    return "the member ended the connection at the first bytes: it may speak TLS, with an "
           "https:// endpoint";
  }
  return "";
}

// A PEM file holds at least one block "-----BEGIN <label>-----" ...
// "-----END <label>-----" of the label's kind ("CERTIFICATE", or one that
// ends in "PRIVATE KEY"). gRPC reads such a file only at the first
// handshake, and one that is no PEM ends every call after its time limit.
bool LooksLikePem(const std::string& text, bool key) {
  size_t begin = text.find("-----BEGIN ");
  if (begin == std::string::npos) return false;
  size_t labelEnd = text.find("-----", begin + 11);
  if (labelEnd == std::string::npos) return false;
  const std::string label = text.substr(begin + 11, labelEnd - begin - 11);
  const bool right =
      key ? label.size() >= 11 && label.compare(label.size() - 11, 11, "PRIVATE KEY") == 0
          : label == "CERTIFICATE";
  return right && text.find("-----END " + label + "-----", labelEnd) != std::string::npos;
}

// Call tests this before AccessRefused, which also matches UNAUTHENTICATED: the first such answer
// buys a new token, a second one counts as a refusal.
bool TokenFailure(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
         status.error_message().find("invalid auth token") != std::string::npos;
}

// The cluster will not let this client in: no or a wrong user, or no
// permission for the keys. Sent again, the call would fail the same way.
bool AccessRefused(const grpc::Status& status) {
  const std::string& m = status.error_message();
  return status.error_code() == grpc::StatusCode::PERMISSION_DENIED ||
         status.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
         m.find("user name is empty") != std::string::npos ||
         m.find("permission denied") != std::string::npos ||
         m.find("authentication failed") != std::string::npos;
}

// Code and text must both match, since NOT_FOUND alone does not say that it is a lease that is
// missing.
bool LeaseGone(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::NOT_FOUND &&
         status.error_message().find("lease not found") != std::string::npos;
}

}  // namespace

XantStatus EtcdClient::Connect(const EtcdConfig& config) noexcept {
  try {
    fConfig = config;
    fMembers.clear();
    if (config.endpoints.empty()) {
      Fail("no etcd endpoint is configured");
      return XantParamErr;
    }
    std::string error;
    grpc::SslCredentialsOptions tls;
    if (!config.caFile.empty() &&
        !host::ReadSmallFile(config.caFile, kMaxPemBytes, &tls.pem_root_certs, &error)) {
      Fail("etcd CA file: " + error);
      return XantParamErr;
    }
    if (!config.caFile.empty() && !LooksLikePem(tls.pem_root_certs, false)) {
      Fail("etcd CA file " + config.caFile + " (DB_CAFile) holds no PEM certificate");
      return XantParamErr;
    }
    if (!config.certFile.empty() &&
        !host::ReadSmallFile(config.certFile, kMaxPemBytes, &tls.pem_cert_chain, &error)) {
      Fail("etcd certificate file: " + error);
      return XantParamErr;
    }
    if (!config.certFile.empty() && !LooksLikePem(tls.pem_cert_chain, false)) {
      Fail("etcd certificate file " + config.certFile + " (DB_CertFile) holds no PEM certificate");
      return XantParamErr;
    }
    if (!config.keyFile.empty() &&
        !host::ReadSmallFile(config.keyFile, kMaxPemBytes, &tls.pem_private_key, &error)) {
      Fail("etcd key file: " + error);
      return XantParamErr;
    }
    if (!config.keyFile.empty() && !LooksLikePem(tls.pem_private_key, true)) {
      Fail("etcd key file " + config.keyFile + " (DB_KeyFile) holds no PEM private key");
      return XantParamErr;
    }
    if (!config.user.empty()) {
      if (config.passwordFile.empty()) {
        Fail("etcd user " + config.user + " is configured without a password file");
        return XantParamErr;
      }
      if (!host::ReadSecretFile(config.passwordFile, &fPassword, &error)) {
        Fail("etcd password file: " + error);
        return XantParamErr;
      }
    }
    for (const std::string& url : config.endpoints) {
      std::string target = url;
      bool secure = false;
      if (target.rfind("https://", 0) == 0) {
        secure = true;
        target.erase(0, 8);
      } else if (target.rfind("http://", 0) == 0) {
        target.erase(0, 7);
      }
      while (!target.empty() && target.back() == '/') target.pop_back();
      if (target.empty() || target.find('/') != std::string::npos) {
        Fail("etcd endpoint " + url + " is no URL of the form http[s]://host:port");
        return XantParamErr;
      }
      // Members that went away are tried again soon: the default back-off
      // grows to two minutes, longer than any call's budget.
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
      args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
      args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
      // A private connection per client: two stores in one process (tests,
      // the bench) do not share one subchannel's state.
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto credentials = secure ? grpc::SslCredentials(tls) : grpc::InsecureChannelCredentials();
      auto member = std::make_unique<Member>();
      member->url = url;
      member->secure = secure;
      member->channel = grpc::CreateCustomChannel(target, credentials, args);
      member->kv = etcdserverpb::KV::NewStub(member->channel);
      member->lease = etcdserverpb::Lease::NewStub(member->channel);
      member->watch = etcdserverpb::Watch::NewStub(member->channel);
      member->auth = etcdserverpb::Auth::NewStub(member->channel);
      fMembers.push_back(std::move(member));
    }
    return XantNoErr;
  } catch (...) {
    return XantMemErr;
  }
}

// Returns a copy made under the lock, so a Fail on another thread cannot change the text while it
// is read. The text may stem from another thread's call.
std::string EtcdClient::LastError() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fLastError;
}

// Takes fMutex, which is not recursive: never call it while holding that lock.
void EtcdClient::Fail(const std::string& why) {
  std::lock_guard<std::mutex> lock(fMutex);
  fLastError = why;
}

bool EtcdClient::Prepare(Member& member, grpc::ClientContext* context, Clock::time_point deadline,
                         grpc::Status* failure) {
  context->set_deadline(WallDeadline(deadline));
  context->AddMetadata(kRequireLeaderKey, kRequireLeaderValue);
  if (fConfig.user.empty()) return true;
  std::string token;
  {
    std::lock_guard<std::mutex> lock(fMutex);
    token = member.token;
  }
  if (token.empty()) {
    grpc::ClientContext authContext;
    authContext.set_deadline(WallDeadline(deadline));
    authContext.AddMetadata(kRequireLeaderKey, kRequireLeaderValue);
    etcdserverpb::AuthenticateRequest request;
    request.set_name(fConfig.user);
    request.set_password(fPassword);
    etcdserverpb::AuthenticateResponse response;
    *failure = member.auth->Authenticate(&authContext, request, &response);
    if (!failure->ok()) return false;
    token = response.token();
    std::lock_guard<std::mutex> lock(fMutex);
    member.token = token;
  }
  context->AddMetadata("token", token);
  return true;
}

XantStatus EtcdClient::Call(const char* what, const Attempt& attempt) noexcept {
  try {
    const Clock::time_point giveUp =
        Clock::now() + std::chrono::milliseconds(fConfig.totalTimeoutMs);
    const size_t count = fMembers.size();
    size_t index = fCurrent.load(std::memory_order_relaxed) % count;
    size_t failedInRound = 0;
    bool tokenRenewed = false;
    std::string lastFailure;
    std::string reason;  // the last failure that TellsWhy
    for (;;) {
      Member& member = *fMembers[index];
      Clock::time_point deadline =
          std::min(giveUp, Clock::now() + std::chrono::milliseconds(fConfig.callTimeoutMs));
      grpc::ClientContext context;
      grpc::Status status;
      if (!Prepare(member, &context, deadline, &status) && !MemberFailure(status)) {
        // The member answered, and refused the user or the password.
        Fail("etcd authentication as " + fConfig.user + " at " + member.url + ": " +
             status.error_message());
        return XantDBOpenErr;
      }
      if (status.ok()) status = attempt(member, &context);
      if (status.ok()) {
        fCurrent.store(index, std::memory_order_relaxed);
        if (fAnsweredTap && fAnsweredTap(what)) {
          Fail(std::string("etcd ") + what + ": the answer was dropped (a test's tap)");
          return XantDBOpenErr;
        }
        return XantNoErr;
      }
      if (TokenFailure(status) && !tokenRenewed) {
        // An expired token (or one of a member that restarted): ask again, once.
        std::lock_guard<std::mutex> lock(fMutex);
        member.token.clear();
        tokenRenewed = true;
        continue;
      }
      if (LeaseGone(status)) {
        Fail(std::string("etcd ") + what + ": the lease is gone");
        return XantSessionLostErr;
      }
      if (!MemberFailure(status)) {
        Fail(std::string("etcd ") + what + " at " + member.url + ": " + status.error_message());
        return AccessRefused(status) ? XantDBOpenErr : XantMiscErr;
      }
      lastFailure = member.url + ": " + status.error_message();
      if (TellsWhy(status)) {
        const std::string hint = Hint(status.error_message(), member.secure, fConfig);
        reason = hint.empty() ? lastFailure : member.url + ": " + hint;
      }
      if (Clock::now() >= giveUp) {
        // The reason first: it is what the reader needs.
        std::string why = "last " + lastFailure;
        if (!reason.empty() && reason != lastFailure) why = reason + "; " + why;
        Fail(std::string("etcd ") + what + ": no member answered within " +
             std::to_string(fConfig.totalTimeoutMs) + " ms (" + why + ")");
        return XantDBOpenErr;
      }
      index = (index + 1) % count;
      if (++failedInRound >= count) {
        failedInRound = 0;
        std::this_thread::sleep_for(std::min<Clock::duration>(kRoundPause, giveUp - Clock::now()));
      }
    }
  } catch (...) {
    return XantMemErr;
  }
}

XantStatus EtcdClient::Range(const etcdserverpb::RangeRequest& request,
                             etcdserverpb::RangeResponse* response) noexcept {
  return Call("Range",
              [&](Member& m, grpc::ClientContext* c) { return m.kv->Range(c, request, response); });
}

XantStatus EtcdClient::Put(const etcdserverpb::PutRequest& request,
                           etcdserverpb::PutResponse* response) noexcept {
  if (fSentTap) fSentTap("Put", request.SerializeAsString());
  return Call("Put",
              [&](Member& m, grpc::ClientContext* c) { return m.kv->Put(c, request, response); });
}

XantStatus EtcdClient::DeleteRange(const etcdserverpb::DeleteRangeRequest& request,
                                   etcdserverpb::DeleteRangeResponse* response) noexcept {
  if (fSentTap) fSentTap("DeleteRange", request.SerializeAsString());
  return Call("DeleteRange", [&](Member& m, grpc::ClientContext* c) {
    return m.kv->DeleteRange(c, request, response);
  });
}

XantStatus EtcdClient::Txn(const etcdserverpb::TxnRequest& request,
                           etcdserverpb::TxnResponse* response) noexcept {
  if (fSentTap) fSentTap("Txn", request.SerializeAsString());
  return Call("Txn",
              [&](Member& m, grpc::ClientContext* c) { return m.kv->Txn(c, request, response); });
}

// The request names no id, so etcd chooses one. *id and *ttl are written only on XantNoErr.
XantStatus EtcdClient::LeaseGrant(int64_t ttlSeconds, int64_t* id, int64_t* ttl) noexcept {
  etcdserverpb::LeaseGrantRequest request;
  request.set_ttl(ttlSeconds);
  etcdserverpb::LeaseGrantResponse response;
  XantStatus status = Call("LeaseGrant", [&](Member& m, grpc::ClientContext* c) {
    return m.lease->LeaseGrant(c, request, &response);
  });
  if (status != XantNoErr) return status;
  // The answer has an error field of its own, which can be set although the RPC itself ended OK.
  if (!response.error().empty()) {
    Fail("etcd LeaseGrant: " + response.error());
    return XantMiscErr;
  }
  *id = response.id();
  *ttl = response.ttl();
  return XantNoErr;
}

// etcd deletes the keys attached to the lease along with it. A lease that had already ended gives
// XantSessionLostErr.
XantStatus EtcdClient::LeaseRevoke(int64_t id) noexcept {
  etcdserverpb::LeaseRevokeRequest request;
  request.set_id(id);
  etcdserverpb::LeaseRevokeResponse response;
  return Call("LeaseRevoke", [&](Member& m, grpc::ClientContext* c) {
    return m.lease->LeaseRevoke(c, request, &response);
  });
}

XantStatus EtcdClient::LeaseLeases(std::vector<int64_t>* ids) noexcept {
  etcdserverpb::LeaseLeasesRequest request;
  etcdserverpb::LeaseLeasesResponse response;
  XantStatus status = Call("LeaseLeases", [&](Member& m, grpc::ClientContext* c) {
    return m.lease->LeaseLeases(c, request, &response);
  });
  if (status != XantNoErr) return status;
  // push_back may throw, and this runs outside the try block of Call.
  try {
    ids->clear();
    for (const etcdserverpb::LeaseStatus& lease : response.leases()) ids->push_back(lease.id());
    return XantNoErr;
  } catch (...) {
    return XantMemErr;
  }
}

// Goes round the members once, without the pauses and the total budget of Call: three members at a
// timeoutMs of 1000 take about 3000 ms at worst.
XantStatus EtcdClient::KeepAliveOnce(int64_t id, int64_t timeoutMs, int64_t* ttl) noexcept {
  try {
    const size_t count = fMembers.size();
    size_t index = fCurrent.load(std::memory_order_relaxed) % count;
    std::string lastFailure;
    for (size_t tried = 0; tried < count; ++tried, index = (index + 1) % count) {
      Member& member = *fMembers[index];
      grpc::ClientContext context;
      grpc::Status status;
      if (!Prepare(member, &context, Clock::now() + std::chrono::milliseconds(timeoutMs),
                   &status)) {
        // Unlike in Call, a refused log-in does not end the round; the next member is still tried.
        if (TokenFailure(status)) {
          std::lock_guard<std::mutex> lock(fMutex);
          member.token.clear();
        }
        lastFailure = member.url + ": " + status.error_message();
        continue;
      }
      // One stream per round, with the round's deadline: a member that
      // hangs (stopped, cut off) holds the keep-alive for one round at most,
      // where a stream kept open would block its reader until the member's
      // connection is declared dead.
      auto stream = member.lease->LeaseKeepAlive(&context);
      etcdserverpb::LeaseKeepAliveRequest request;
      request.set_id(id);
      etcdserverpb::LeaseKeepAliveResponse response;
      bool answered = stream->Write(request) && stream->Read(&response);
      // Finish would otherwise wait for the member to end the stream. As the cancel can colour the
      // final status, `answered` and not status decides whether the round succeeded.
      stream->WritesDone();
      context.TryCancel();
      status = stream->Finish();
      if (answered) {
        // A lease that is gone is an answer too: the result is XantNoErr, and the caller must look
        // at *ttl.
        fCurrent.store(index, std::memory_order_relaxed);
        *ttl = response.ttl();
        return XantNoErr;
      }
      // The member is not asked again in this round; the cleared token makes the next call log in.
      if (TokenFailure(status)) {
        std::lock_guard<std::mutex> lock(fMutex);
        member.token.clear();
      }
      lastFailure = member.url + ": " + status.error_message();
    }
    Fail("etcd LeaseKeepAlive: no member answered (last " + lastFailure + ")");
    return XantDBOpenErr;
  } catch (...) {
    return XantMemErr;
  }
}

EtcdClient::WatchResult EtcdClient::WatchOnce(const std::string& key, const std::string& end,
                                              int64_t after, Clock::time_point deadline,
                                              grpc::ClientContext* context,
                                              const KeyFilter& ignore) noexcept {
  try {
    size_t index = fCurrent.load(std::memory_order_relaxed) % fMembers.size();
    Member& member = *fMembers[index];
    // The caller's deadline, or the end of the stretch this watch is trusted.
    const Clock::time_point until = std::min(deadline, Clock::now() + kWatchStretch);
    grpc::Status status;
    if (!Prepare(member, context, until, &status)) return WatchResult::kFailed;
    auto stream = member.watch->Watch(context);
    etcdserverpb::WatchRequest request;
    auto* create = request.mutable_create_request();
    create->set_key(key);
    create->set_range_end(end);
    create->set_start_revision(after + 1);
    WatchResult result = WatchResult::kFailed;
    if (stream->Write(request)) {
      etcdserverpb::WatchResponse response;
      while (stream->Read(&response)) {
        // The first answer confirms the watch; a compacted start revision
        // cancels it (the caller reads the state again, as after a change).
        bool changed = response.canceled();
        for (const mvccpb::Event& event : response.events()) {
          if (!ignore || !ignore(event.kv().key())) changed = true;
        }
        if (changed) {
          result = WatchResult::kChanged;
          break;
        }
      }
    }
    context->TryCancel();
    status = stream->Finish();
    if (result == WatchResult::kChanged) return result;
    if (Clock::now() >= until) return WatchResult::kTimedOut;
    if (status.error_code() == grpc::StatusCode::CANCELLED) return WatchResult::kCanceled;
    // The member failed: the next call goes to another one.
    fCurrent.store((index + 1) % fMembers.size(), std::memory_order_relaxed);
    Fail("etcd Watch at " + member.url + ": " + status.error_message());
    return WatchResult::kFailed;
  } catch (...) {
    return WatchResult::kFailed;
  }
}

XantStatus EtcdClient::ProbeAccess(const std::string& key, const std::string& end) noexcept {
  try {
    etcdserverpb::RangeRequest request;
    request.set_key(key);
    request.set_range_end(end);
    request.set_count_only(true);
    etcdserverpb::RangeResponse response;
    XantStatus status = Range(request, &response);
    if (status != XantNoErr && fConfig.user.empty() && Has(LastError(), "user name is empty")) {
      Fail(
          "etcd: the cluster asks for a user and password, and none is configured (DB_User, "
          "DB_PasswordFile): " +
          LastError());
    }
    return status;
  } catch (...) {
    return XantMemErr;
  }
}
