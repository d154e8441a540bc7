// EtcdKeyCheck: verifies the keys that the etcd lock store keeps under its
// prefix (EtcdKeys.h), as diag/Checker.h verifies the database file, for
// xantctl check on the etcd back end.
//
// The view is one Range of the whole prefix, so every key is seen as of one
// revision of etcd: a consistent snapshot, in which no check-and-add of the
// store is seen half made and two keys of one file never come from two
// moments. The rules it holds the keys to are the store's own:
//
//   1. every key is of the schema and its value parses;
//   2. every key hangs on a lease, the one its owner part names (a key on
//      another lease would outlive its process), and that lease is alive;
//   3. every lock and every wait belongs to an open session: the lock's
//      session key (same lease, session value and open number) is in the
//      view, and the waiting owner has a session; every lock key and every
//      place in a file's queue is claimed by its open (its number is listed
//      in the open's claims key, which the store writes in the same
//      transaction as every lock and unlock), and every claims key has its
//      session: a lock that no open claims is held by nobody who knows of it;
//   4. no two sessions of a file have deny modes that conflict
//      (DenyConflict, the rule of every open);
//   5. no two locks of a file held by different owners conflict
//      (SessionLock::HasConflict, the rule of every lock; an owner is a
//      lease and a session value, as in the store);
//   6. a lock is a read or a write lock on a range that does not end before
//      it begins, and a wait names the owners it waits for.
//
// The leases are not part of the revision: they are listed (LeaseLeases)
// after the Range. A lease that ran out in between took its keys with it,
// so a key whose lease is missing from the list is read again, and counts
// as a finding only while it is still there.
//
// Concurrency: CheckEtcdKeySnapshot is a pure function; CheckEtcdKeys makes
// its calls through the client, which any thread may use.
#ifndef XANT_ETCD_ETCDKEYCHECK_H_
#define XANT_ETCD_ETCDKEYCHECK_H_

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "XantNLM.h"
#include "etcd/EtcdClient.h"
#include "etcd/EtcdInspector.h"

enum class EtcdKeyFault {
  kNotInSchema,           // the key is none of P f/<file>/{s,o,l,q}/.., P w/.., P a/..
  kBadSessionValue,       // a session key whose value does not parse
  kBadLockValue,          // a lock key whose value does not parse
  kBadLockType,           // a lock neither of type read nor write
  kBadLockRange,          // a lock whose range ends before it begins
  kBadWaitValue,          // a wait that names no owner, or something that is none
  kNoLease,               // a key on no lease: it outlives every process
  kForeignLease,          // a key on another lease than the one its name names
  kLeaseEnded,            // a key on a lease the cluster no longer holds
  kLockWithoutSession,    // a lock whose session key is not there
  kWaitWithoutSession,    // a wait of an owner with no session
  kDenyConflict,          // two sessions of one file whose deny modes conflict
  kLockConflict,          // two locks of one file, of two owners, that conflict
  kBadClaimsValue,        // an open's claims key whose value does not parse
  kUnclaimed,             // a lock or a place in the queue that its open does not claim
  kClaimsWithoutSession,  // an open's claims key whose session key is not there
};

// A short fixed text for each fault (static storage).
const char* EtcdKeyFaultText(EtcdKeyFault fault) noexcept;

struct EtcdKeyFinding {
  EtcdKeyFault fault;
  std::string key;    // the key it was met on
  std::string other;  // the other key of a conflict; empty otherwise
};

struct EtcdKeyCheckReport {
  int64_t revision = 0;  // of the Range that every key was read in
  uint64_t keys = 0;     // every key under the prefix
  uint64_t sessions = 0, locks = 0, waits = 0;
  uint64_t places = 0;                   // places in the files' queues
  uint64_t leases = 0;                   // distinct leases the keys hang on
  uint64_t files = 0;                    // distinct files with a session or a lock
  uint64_t machines = 0;                 // distinct machine names in sessions and locks
  std::vector<EtcdKeyFinding> findings;  // at most kMaxFindings
  uint64_t droppedFindings = 0;          // met past kMaxFindings
};

// A damaged store could yield one finding per key; the first ones say what
// is wrong (chosen somewhat arbitrarily).
constexpr size_t kMaxEtcdKeyFindings = 1000;

// Checks kvs, every key under prefix (ending in '/') as of revision, with
// liveLeases the leases the cluster holds.
void CheckEtcdKeySnapshot(const std::string& prefix,
                          const google::protobuf::RepeatedPtrField<mvccpb::KeyValue>& kvs,
                          int64_t revision, const std::unordered_set<int64_t>& liveLeases,
                          EtcdKeyCheckReport* out);

// Reads every key under prefix in one Range, lists the leases, and checks.
// The client's status when etcd could not be read (XantDBOpenErr: no member
// answered), XantMemErr, else XantNoErr with *out filled.
[[nodiscard]] XantStatus CheckEtcdKeys(EtcdClient& client, const std::string& prefix,
                                       EtcdKeyCheckReport* out) noexcept;

// The report in the back ends' terms: each finding as "<text>: <key>"
// (" and <other>" after a conflict's first key), bytes that are no
// printable ASCII as \xNN.
void ToBackendCheck(const EtcdKeyCheckReport& report, BackendCheckReport* out,
                    ClusterCheckScope* scope);

#endif  // XANT_ETCD_ETCDKEYCHECK_H_
