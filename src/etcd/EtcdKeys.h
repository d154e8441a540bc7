// EtcdKeys: the key schema of the etcd back end and the small text values
// stored under it. Under the prefix P (DB_Prefix, "/xantnlm/" by default):
//
//   P f/<file>/s/<owner>:<session>           an open session
//   P f/<file>/o/<owner>:<session>           that open's claims: its locks and queue places
//   P f/<file>/l/<owner>:<session>:<n>       a byte-range lock of that open
//   P f/<file>/q/<owner>:<session>:<w>       a place in the file's queue of waits
//   P w/<owner>:<session>:<w>                what one wait of that open waits for
//   P a/<lease>                              the process's anchor, stepped by every close
//
// <file> is the file's cluster-wide name (EtcdLockStore::NameFile: the file
// system's id, the inode number, the fork); <owner> is "<lease>.<id>", the
// process's lease in hex and the caller's session value: the lease names
// the process on every machine at once (pids repeat across machines and
// over time, a lease id never does), and is what the lock rules call the
// owner; <session> is a counter of the process and <n> the lowest number
// that none of the open's held locks has (EtcdLockStore.h), both in hex:
// they tell apart two opens of one owner and their locks. <w> is a counter
// of the process's waits, in hex: every wait has keys of its own, so that
// the end of one wait of an owner never takes away what another wait of
// the same owner (another thread, or another open of one session value)
// still waits for. <lease> is the lease in hex. Every key
// lives under the process's lease.
//
// The open's claims key is written by every change of the open (a lock, an
// unlock, a place taken or left in the queue) in the same transaction, and
// every such transaction compares its mod revision with the one the store
// committed last: a copy of a transaction that lands late finds it changed
// and does nothing. Its value lists the lock and queue keys the open holds,
// so that a check can tell a key that no open claims.
//
// Values are short lines of text, words separated by one space, readable
// with etcdctl:
//
//   session  "<permissions> <pid> <machine>"
//   lock     "<type> <start> <end> <refKind> <forkType> <descriptor> <forkRefNum> <pid> <machine>
//             [<queuedAt>]"  (the place in the queue a waiting lock was claimed from)
//   queue    as a lock: the lock the wait asks for
//   claims   "l<n> l<n> ... q<w> ..."  the open's lock and queue keys, by number
//   anchor   "<pid> <machine>"
//   wait     "<owner>,<owner>,..."  the owners whose locks stand in the way
//
// A file's sessions and its locks lie under two prefixes of their own, so
// that a transaction can compare the revisions of exactly the keys its
// check read (EtcdLockStore.h).
//
// Concurrency: pure functions.
#ifndef XANT_ETCD_ETCDKEYS_H_
#define XANT_ETCD_ETCDKEYS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "session/NLMKeys.h"

namespace etcdkeys {

std::string Hex(uint64_t value);

// The first key after every key that starts with prefix (a range's end).
std::string RangeEnd(const std::string& prefix);

std::string FileDir(const std::string& prefix, const std::string& file);
inline std::string SessionDir(const std::string& fileDir) { return fileDir + "s/"; }
inline std::string LockDir(const std::string& fileDir) { return fileDir + "l/"; }
inline std::string OpenDir(const std::string& fileDir) { return fileDir + "o/"; }
inline std::string QueueDir(const std::string& fileDir) { return fileDir + "q/"; }
inline std::string WaitDir(const std::string& prefix) { return prefix + "w/"; }
inline std::string AnchorDir(const std::string& prefix) { return prefix + "a/"; }
std::string AnchorKey(const std::string& prefix, int64_t lease);

std::string Owner(int64_t lease, uint32_t sessionID);
std::string SessionKey(const std::string& fileDir, const std::string& owner, uint64_t session);
// The prefix of every lock key of one open.
std::string LockPrefix(const std::string& fileDir, const std::string& owner, uint64_t session);
// The open's claims key.
std::string OpenKey(const std::string& fileDir, const std::string& owner, uint64_t session);
// The prefix of every queue key of one open.
std::string QueuePrefix(const std::string& fileDir, const std::string& owner, uint64_t session);
// The key of wait number `wait` of one open.
std::string WaitKey(const std::string& prefix, const std::string& owner, uint64_t session,
                    uint64_t wait);

// The parts of a session, lock or wait key after its folder ("s/", "l/" or
// "w/"): the owner, up to the first ':'.
struct KeyOwner {
  int64_t lease = 0;
  uint32_t sessionID = 0;
  std::string owner;  // "<lease>.<id>"
};
bool ParseOwner(const std::string& afterDir, KeyOwner* out);

struct SessionValue {
  int32_t permissions = 0;
  int32_t pid = 0;
  std::string machine;
};
std::string EncodeSession(const SessionValue& value);
bool DecodeSession(const std::string& text, SessionValue* out);

struct LockValue {
  NLMBRL lock{};
  NLMFileRef ref{};
  int32_t pid = 0;
  std::string machine;
  // A claim made by a wait from its place in the queue: the place's create
  // revision (0: none, and not written).
  int64_t queuedAt = 0;
};
std::string EncodeLock(const LockValue& value);
bool DecodeLock(const std::string& text, LockValue* out);

// The claims of an open: the numbers of its lock keys and of its queue keys.
struct Claims {
  std::vector<uint64_t> locks;
  std::vector<uint64_t> queue;
};
std::string EncodeClaims(const Claims& claims);
bool DecodeClaims(const std::string& text, Claims* out);
// The number at the end of a lock or queue key ("...:<n>"); false when it is none.
bool KeyNumber(const std::string& key, uint64_t* out);

std::string EncodeWait(const std::vector<std::string>& owners);
std::vector<std::string> DecodeWait(const std::string& text);

}  // namespace etcdkeys

#endif  // XANT_ETCD_ETCDKEYS_H_
