/*
 * Checks that the keys the lock store keeps under a prefix fit together: names, values, leases,
 * the links between keys, and conflicts inside a file. CheckEtcdKeys reads the keys and then the
 * leases from the cluster, and hands both to CheckEtcdKeySnapshot, which makes no call itself.
 * There a SnapshotCheck first takes each key alone, noting what it refers to, and settles the
 * links and conflicts in Finish, once all keys are known. Back in CheckEtcdKeys, findings about
 * ended leases are asked about again, because the two reads show different moments. ToBackendCheck
 * then turns the report into plain text and counts.
 */
#include "etcd/EtcdKeyCheck.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>

#include "etcd/EtcdKeys.h"
#include "session/ConflictRules.h"

namespace {

// A number part of a key as the store writes it: lower-case hex, no sign.
bool IsHex(const std::string& text) {
  // Sixteen hex digits are 64 bits, so text that passes fits strtoull without overflow. "1f"
  // passes; "1F", "-1" and the empty string do not.
  return !text.empty() && text.size() <= 16 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// "<lease>.<id>" alone (a wait's blocker).
bool ParseBareOwner(const std::string& text, etcdkeys::KeyOwner* out) {
  // The added colon gives text the "<owner>:" form in which ParseOwner gets owners from key names.
  // Comparing the result with text makes sure that the owner found is the whole of it.
  return text.find(':') == std::string::npos && etcdkeys::ParseOwner(text + ":", out) &&
         out->owner == text;
}

// kv points into the caller's snapshot and is not owned; the same holds for the other KeyValue
// pointers kept below.
struct SessionSeen {
  const mvccpb::KeyValue* kv;
  int32_t permissions;
};

// Made only for a lock whose value decoded and whose type and range were accepted, so CheckLocks
// needs no test of its own for these.
struct LockSeen {
  const mvccpb::KeyValue* kv;
  SessionLock rec;
};

struct FileSeen {
  std::vector<SessionSeen> sessions;
  std::vector<LockSeen> locks;
};

// Take must have seen every key before Finish is called, and Finish is called once. The snapshot
// has to stay in place and unchanged until then, since the collections hold pointers into it.
class SnapshotCheck {
 public:
  SnapshotCheck(const std::string& prefix, const std::unordered_set<int64_t>& liveLeases,
                EtcdKeyCheckReport* out)
      : fPrefix(prefix), fLive(liveLeases), fOut(out) {}

  void Take(const mvccpb::KeyValue& kv) {
    ++fOut->keys;
    if (kv.key().compare(0, fPrefix.size(), fPrefix) != 0) {
      Add(EtcdKeyFault::kNotInSchema, kv);
      return;
    }
    const std::string rest = kv.key().substr(fPrefix.size());
    if (rest.compare(0, 2, "f/") == 0) {
      TakeFileKey(kv, rest.substr(2));
    } else if (rest.compare(0, 2, "w/") == 0) {
      TakeWait(kv, rest.substr(2));
    } else if (rest.compare(0, 2, "a/") == 0) {
      TakeAnchor(kv, rest.substr(2));
    } else {
      Add(EtcdKeyFault::kNotInSchema, kv);
    }
  }

  // Links wait until here because a key can come before the one it refers to: in key order a
  // file's "l/" keys precede its "o/" and "s/" keys, so a lock is taken before its claims and its
  // session.
  void Finish() {
    // A wait is matched by owner alone: a session of that owner on any file will do, whichever
    // session number the wait's name carries.
    for (const auto& [owner, kv] : fWaits) {
      if (fSessionOwners.count(owner) == 0) Add(EtcdKeyFault::kWaitWithoutSession, *kv);
    }
    for (const auto& [lockKey, sessionKey] : fLockSessions) {
      if (fSessionKeys.count(sessionKey) == 0) {
        Add(EtcdKeyFault::kLockWithoutSession, *lockKey);
      }
    }
    for (const Claimed& claimed : fClaimed) {
      // A lock without its session is that finding already.
      if (!claimed.place && fSessionKeys.count(claimed.sessionKey) == 0) continue;
      auto found = fClaims.find(claimed.openKey);
      // A claims key that is absent or did not decode has no entry in fClaims, so each lock and
      // place of that open counts as unclaimed, beside the kBadClaimsValue finding for the key
      // itself.
      const std::vector<uint64_t>* listed =
          found == fClaims.end() ? nullptr
                                 : (claimed.place ? &found->second.queue : &found->second.locks);
      if (listed == nullptr ||
          std::find(listed->begin(), listed->end(), claimed.number) == listed->end()) {
        Add(EtcdKeyFault::kUnclaimed, *claimed.kv);
      }
    }
    for (const auto& [openKey, sessionKey] : fClaimSessions) {
      if (fSessionKeys.count(sessionKey) == 0) {
        Add(EtcdKeyFault::kClaimsWithoutSession, *openKey);
      }
    }
    for (auto& [name, file] : fFiles) {
      CheckDenyModes(file);
      CheckLocks(&file);
    }
    // Files are counted by their session and lock keys; a file met only in claims or queue places
    // has no entry in fFiles.
    fOut->files = fFiles.size();
    fOut->leases = fLeases.size();
    fOut->machines = fMachines.size();
  }

 private:
  // Past kMaxEtcdKeyFindings a finding is only counted, which bounds the report for a badly
  // damaged store. Key names are copied, so the report can outlive the snapshot.
  void Add(EtcdKeyFault fault, const mvccpb::KeyValue& kv,
           const mvccpb::KeyValue* other = nullptr) {
    if (fOut->findings.size() >= kMaxEtcdKeyFindings) {
      ++fOut->droppedFindings;
      return;
    }
    fOut->findings.push_back({fault, kv.key(), other != nullptr ? other->key() : std::string()});
  }

  // Rule 2, for a key whose name names owner.
  void CheckLease(const mvccpb::KeyValue& kv, const etcdkeys::KeyOwner& owner) {
    if (kv.lease() == 0) {
      Add(EtcdKeyFault::kNoLease, kv);
      return;
    }
    // Counted before it is judged, so leases that are foreign or ended are in the report's number
    // too. A key gets at most one lease finding, and a foreign lease is not looked up among the
    // live ones.
    fLeases.insert(kv.lease());
    if (kv.lease() != owner.lease) {
      Add(EtcdKeyFault::kForeignLease, kv);
    } else if (fLive.count(kv.lease()) == 0) {
      Add(EtcdKeyFault::kLeaseEnded, kv);
    }
  }

  // An owner as the conflict rules take it: the lease turned into a number
  // that stands for it alone, and the session value. Two opens of one owner
  // share the key, as they do in the store.
  NLMSessionKey OwnerKey(const etcdkeys::KeyOwner& owner) {
    // Numbers are given in order of first meeting, and emplace keeps an existing one: leases 7f,
    // 80, 7f become 1, 2, 1. Simply cutting the 64-bit lease to 32 bits could make two owners look
    // like one and hide a conflict.
    auto found = fLeaseNumbers.emplace(owner.lease, static_cast<int32_t>(fLeaseNumbers.size() + 1));
    return NLMSessionKey{found.first->second, owner.sessionID};
  }

  // name: "<lease>", in hex.
  void TakeAnchor(const mvccpb::KeyValue& kv, const std::string& name) {
    if (!IsHex(name)) {
      Add(EtcdKeyFault::kNotInSchema, kv);
      return;
    }
    etcdkeys::KeyOwner owner;
    owner.lease = static_cast<int64_t>(std::strtoull(name.c_str(), nullptr, 16));
    CheckLease(kv, owner);
  }

  // rest: "<file>/s/<owner>:<session>", "<file>/o/<owner>:<session>",
  // "<file>/l/<owner>:<session>:<n>" or "<file>/q/<owner>:<session>:<w>".
  void TakeFileKey(const mvccpb::KeyValue& kv, const std::string& rest) {
    // Splitting at the last slash lets the file part hold slashes itself: "a/b/s/1f.2:3" gives cut
    // 5, folder 's', file "a/b" and tail "1f.2:3". A cut below 3 leaves no room for a file name of
    // at least one character before "/s/".
    const size_t cut = rest.rfind('/');
    const char folder = cut == std::string::npos || cut < 3 ? '\0' : rest[cut - 1];
    if (folder == '\0' || rest[cut - 2] != '/' ||
        (folder != 's' && folder != 'l' && folder != 'o' && folder != 'q')) {
      Add(EtcdKeyFault::kNotInSchema, kv);
      return;
    }
    const bool isLock = folder == 'l' || folder == 'q';
    const std::string file = rest.substr(0, cut - 2);
    const std::string tail = rest.substr(cut + 1);
    etcdkeys::KeyOwner owner;
    if (!etcdkeys::ParseOwner(tail, &owner)) {
      Add(EtcdKeyFault::kNotInSchema, kv);
      return;
    }
    // What follows the owner and its colon: "3" for a session or claims key, "3:7" for a lock or
    // place, where 3 is the session and 7 the number. Without a colon, substr takes the whole text
    // as the session; IsHex then refuses a session key with a second number, since a colon is no
    // hex digit.
    const std::string numbers = tail.substr(owner.owner.size() + 1);
    const size_t colon = numbers.find(':');
    const std::string session = numbers.substr(0, colon);
    const bool shaped =
        isLock ? colon != std::string::npos && IsHex(session) && IsHex(numbers.substr(colon + 1))
               : IsHex(numbers);
    if (!shaped) {
      Add(EtcdKeyFault::kNotInSchema, kv);
      return;
    }
    CheckLease(kv, owner);
    const std::string dir = fPrefix + "f/" + file + "/";
    // The name the session's key must have, compared later as text with the keys met: "3" and "03"
    // would be two different sessions.
    const std::string sessionKey = dir + "s/" + owner.owner + ":" + session;
    if (folder == 'o') {
      // Noted before the value is decoded, so that claims that do not parse are still checked for
      // their session.
      fClaimSessions.emplace_back(&kv, sessionKey);
      etcdkeys::Claims claims;
      if (!etcdkeys::DecodeClaims(kv.value(), &claims)) {
        Add(EtcdKeyFault::kBadClaimsValue, kv);
        return;
      }
      fClaims[dir + "o/" + owner.owner + ":" + session] = std::move(claims);
      return;
    }
    if (isLock) {
      uint64_t number = 0;
      (void)etcdkeys::KeyNumber(kv.key(), &number);
      // Also before the value is decoded: whether an open claims the number depends on the key's
      // name alone.
      fClaimed.push_back(
          {&kv, dir + "o/" + owner.owner + ":" + session, sessionKey, number, folder == 'q'});
    }
    // A place is not a held lock: its value must decode, but it goes neither into fFiles nor into
    // the conflict check.
    if (folder == 'q') {
      ++fOut->places;
      etcdkeys::LockValue value;
      if (!etcdkeys::DecodeLock(kv.value(), &value)) Add(EtcdKeyFault::kBadLockValue, kv);
      return;
    }
    FileSeen& seen = fFiles[file];
    if (!isLock) {
      ++fOut->sessions;
      // The key and its owner are recorded even when the value turns out unreadable. Otherwise one
      // bad session value would also bring a finding for each lock, claims key and perhaps wait
      // that depends on it.
      fSessionKeys.insert(kv.key());
      fSessionOwners.insert(owner.owner);
      etcdkeys::SessionValue value;
      if (!etcdkeys::DecodeSession(kv.value(), &value)) {
        Add(EtcdKeyFault::kBadSessionValue, kv);
        return;
      }
      fMachines.insert(value.machine);
      seen.sessions.push_back({&kv, value.permissions});
      return;
    }
    ++fOut->locks;
    fLockSessions.emplace_back(&kv, sessionKey);
    etcdkeys::LockValue value;
    if (!etcdkeys::DecodeLock(kv.value(), &value)) {
      Add(EtcdKeyFault::kBadLockValue, kv);
      return;
    }
    fMachines.insert(value.machine);
    if (value.lock.lockType != XantReadLock && value.lock.lockType != XantWriteLock) {
      Add(EtcdKeyFault::kBadLockType, kv);
      return;
    }
    // End is the last byte of the range, itself included, as CheckLocks uses it. A lock refused
    // here or above stays out of the conflict check but keeps its place in the lock count and the
    // link checks.
    if (value.lock.End() < value.lock.Start()) {
      Add(EtcdKeyFault::kBadLockRange, kv);
      return;
    }
    seen.locks.push_back({&kv, SessionLock::Make(OwnerKey(owner), value.lock, value.ref)});
  }

  // name: "<owner>:<session>:<wait>".
  void TakeWait(const mvccpb::KeyValue& kv, const std::string& name) {
    etcdkeys::KeyOwner owner;
    if (!etcdkeys::ParseOwner(name, &owner)) {
      Add(EtcdKeyFault::kNotInSchema, kv);
      return;
    }
    const std::string numbers = name.substr(owner.owner.size() + 1);
    const size_t colon = numbers.find(':');
    if (colon == std::string::npos || !IsHex(numbers.substr(0, colon)) ||
        !IsHex(numbers.substr(colon + 1))) {
      Add(EtcdKeyFault::kNotInSchema, kv);
      return;
    }
    ++fOut->waits;
    CheckLease(kv, owner);
    fWaits.emplace_back(owner.owner, &kv);
    std::vector<std::string> blockers = etcdkeys::DecodeWait(kv.value());
    etcdkeys::KeyOwner blocker;
    // The test for empty is needed because all_of is true for an empty list. Only the form of the
    // blockers is checked, not whether these owners still have sessions.
    if (blockers.empty() ||
        !std::all_of(blockers.begin(), blockers.end(),
                     [&](const std::string& b) { return ParseBareOwner(b, &blocker); })) {
      Add(EtcdKeyFault::kBadWaitValue, kv);
    }
  }

  // Rule 4: DenyConflict is symmetric, so each pair is looked at once, and
  // the finding is met on the open that came later.
  void CheckDenyModes(const FileSeen& file) {
    // Owners are not compared: two opens by the same owner are judged like those of strangers.
    for (size_t i = 0; i < file.sessions.size(); ++i) {
      for (size_t j = i + 1; j < file.sessions.size(); ++j) {
        const SessionSeen& a = file.sessions[i];
        const SessionSeen& b = file.sessions[j];
        if (!DenyConflict(a.permissions, b.permissions)) continue;
        // The create revision stays the same when a key is rewritten, so it tells which open came
        // first. At equal revisions, as for keys made in one transaction, b is named as the later.
        bool bLater = b.kv->create_revision() >= a.kv->create_revision();
        Add(EtcdKeyFault::kDenyConflict, bLater ? *b.kv : *a.kv, bLater ? a.kv : b.kv);
      }
    }
  }

  // Rule 5, as a lock of b's owner would be judged against a: with the locks
  // in the order of their first byte, only those that begin inside a's range
  // can meet it.
  void CheckLocks(FileSeen* file) {
    std::vector<LockSeen>& locks = file->locks;
    std::sort(locks.begin(), locks.end(), [](const LockSeen& x, const LockSeen& y) {
      return x.rec.brl.Start() < y.rec.brl.Start();
    });
    for (size_t i = 0; i < locks.size(); ++i) {
      const LockSeen& a = locks[i];
      // With a covering bytes 0 to 99, locks starting at 50 and 99 are looked at, and one starting
      // at 100 ends the loop, since those after it start no earlier. This holds only while the
      // list stays sorted by first byte.
      for (size_t j = i + 1; j < locks.size() && locks[j].rec.brl.Start() <= a.rec.brl.End(); ++j) {
        const LockSeen& b = locks[j];
        if (!a.rec.HasConflict(b.rec.sessionKey, b.rec.brl)) continue;
        // Here the last write counts, not the creation: type and range are in the value, so
        // rewriting an old lock key can be what brought the conflict about.
        bool bLater = b.kv->mod_revision() >= a.kv->mod_revision();
        Add(EtcdKeyFault::kLockConflict, bLater ? *b.kv : *a.kv, bLater ? a.kv : b.kv);
      }
    }
  }

  // References to the caller's objects, not copies: prefix and lease set must outlive the check.
  const std::string& fPrefix;
  const std::unordered_set<int64_t>& fLive;
  EtcdKeyCheckReport* fOut;
  std::map<std::string, FileSeen> fFiles;
  std::set<std::string> fSessionKeys;
  std::set<std::string> fSessionOwners;
  std::vector<std::pair<const mvccpb::KeyValue*, std::string>> fLockSessions;
  std::vector<std::pair<std::string, const mvccpb::KeyValue*>> fWaits;
  // A lock or a place, and the claims key that must list its number.
  struct Claimed {
    const mvccpb::KeyValue* kv;
    std::string openKey;
    std::string sessionKey;
    uint64_t number;
    // True for a "q/" key, whose number is looked up in the claims' queue; false for an "l/" key,
    // looked up in their locks.
    bool place;
  };
  std::vector<Claimed> fClaimed;
  std::map<std::string, etcdkeys::Claims> fClaims;  // by claims key
  std::vector<std::pair<const mvccpb::KeyValue*, std::string>> fClaimSessions;
  // The leases the keys are attached to, for the count; fLeaseNumbers below holds instead the
  // leases named by the owners of locks that reach the conflict check.
  std::set<int64_t> fLeases;
  std::unordered_map<int64_t, int32_t> fLeaseNumbers;
  std::set<std::string> fMachines;
};

std::string Printable(const std::string& text) {
  std::string out;
  // The unsigned type matters: a byte such as 0xff held in a signed char would be widened to
  // ffffffff by %x. The backslash is escaped as well ("\x5c"), so an escape in the output cannot
  // be confused with the same characters in a key.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

const char* EtcdKeyFaultText(EtcdKeyFault fault) noexcept {
  // No default case, so a compiler can warn when a new fault has no text here; a value outside the
  // enumeration falls through to the last return.
  switch (fault) {
    case EtcdKeyFault::kNotInSchema:
      return "key of no session, lock or wait";
    case EtcdKeyFault::kBadSessionValue:
      return "session value does not parse";
    case EtcdKeyFault::kBadLockValue:
      return "lock value does not parse";
    case EtcdKeyFault::kBadLockType:
      return "lock neither read nor write";
    case EtcdKeyFault::kBadLockRange:
      return "lock range ends before it begins";
    case EtcdKeyFault::kBadWaitValue:
      return "wait names no owner it waits for";
    case EtcdKeyFault::kNoLease:
      return "key on no lease";
    case EtcdKeyFault::kForeignLease:
      return "key on another lease than its owner's";
    case EtcdKeyFault::kLeaseEnded:
      return "key on a lease that has ended";
    case EtcdKeyFault::kLockWithoutSession:
      return "lock without its session";
    case EtcdKeyFault::kWaitWithoutSession:
      return "wait of an owner without a session";
    case EtcdKeyFault::kDenyConflict:
      return "deny modes conflict";
    case EtcdKeyFault::kLockConflict:
      return "locks of two owners conflict";
    case EtcdKeyFault::kBadClaimsValue:
      return "claims of an open do not parse";
    case EtcdKeyFault::kUnclaimed:
      return "lock or queue place that no open claims";
    case EtcdKeyFault::kClaimsWithoutSession:
      return "claims of an open without its session";
  }
  return "unknown fault";
}

// Whatever out held before is dropped. The keys should come from one revision: taken at different
// moments, a lock and its session could seem to lack each other.
void CheckEtcdKeySnapshot(const std::string& prefix,
                          const google::protobuf::RepeatedPtrField<mvccpb::KeyValue>& kvs,
                          int64_t revision, const std::unordered_set<int64_t>& liveLeases,
                          EtcdKeyCheckReport* out) {
  *out = EtcdKeyCheckReport{};
  out->revision = revision;
  SnapshotCheck check(prefix, liveLeases, out);
  for (const mvccpb::KeyValue& kv : kvs) check.Take(kv);
  check.Finish();
}

XantStatus CheckEtcdKeys(EtcdClient& client, const std::string& prefix,
                         EtcdKeyCheckReport* out) noexcept {
  try {
    etcdserverpb::RangeRequest request;
    request.set_key(prefix);
    request.set_range_end(etcdkeys::RangeEnd(prefix));
    etcdserverpb::RangeResponse response;
    // One Range without a limit, so that all keys are seen at the same revision.
    XantStatus status = client.Range(request, &response);
    if (status != XantNoErr) return status;
    std::vector<int64_t> ids;
    // Asked for after the keys, on purpose: were the list read first, a lease granted in between
    // would have keys in the snapshot and yet seem to have ended.
    status = client.LeaseLeases(&ids);
    if (status != XantNoErr) return status;
    const std::unordered_set<int64_t> live(ids.begin(), ids.end());
    CheckEtcdKeySnapshot(prefix, response.kvs(), response.header().revision(), live, out);

    // A lease missing from the list may have run out after the Range, and
    // then its keys went with it: only a key still there is a finding.
    std::vector<EtcdKeyFinding>& findings = out->findings;
    // Erasing gives the next element, so the iterator moves on by hand only where a finding is
    // kept. If a call fails here, out already holds the report with findings not yet confirmed;
    // the caller must go by the status.
    for (auto it = findings.begin(); it != findings.end();) {
      if (it->fault != EtcdKeyFault::kLeaseEnded) {
        ++it;
        continue;
      }
      etcdserverpb::RangeRequest again;
      again.set_key(it->key);
      // Only the number of matches is needed, 0 or 1 for a single key, so the value is not sent.
      again.set_count_only(true);
      etcdserverpb::RangeResponse now;
      status = client.Range(again, &now);
      if (status != XantNoErr) return status;
      it = now.count() == 0 ? findings.erase(it) : it + 1;
    }
    return XantNoErr;
  } catch (...) {
    // An exception leaving a noexcept function would end the process, so whatever is thrown is
    // reported as XantMemErr.
    return XantMemErr;
  }
}

void ToBackendCheck(const EtcdKeyCheckReport& report, BackendCheckReport* out,
                    ClusterCheckScope* scope) {
  *out = BackendCheckReport{};
  out->checked = true;
  // Both tests are needed: the second look at ended leases can erase the findings that were kept
  // while others had been dropped and only counted.
  out->sound = report.findings.empty() && report.droppedFindings == 0;
  out->sessions = report.sessions;
  out->locks = report.locks;
  out->waits = report.waits;
  for (const EtcdKeyFinding& f : report.findings) {
    // Keys outside the schema can hold arbitrary bytes, hence Printable before they go into a
    // message.
    std::string text = std::string(EtcdKeyFaultText(f.fault)) + ": " + Printable(f.key);
    if (!f.other.empty()) text += " and " + Printable(f.other);
    out->findings.push_back(std::move(text));
  }
  if (report.droppedFindings > 0) {
    out->findings.push_back("... and " + std::to_string(report.droppedFindings) + " more");
  }
  // Written without a test, as out is: both pointers must be valid.
  scope->revision = report.revision;
  scope->leases = report.leases;
  scope->files = report.files;
  scope->machines = report.machines;
}
