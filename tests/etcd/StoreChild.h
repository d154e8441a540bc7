// StoreChild: a child process that drives an EtcdLockStore on command, for
// the etcd tests. The store lives only in the child (gRPC's threads do not
// survive a fork, so the test process itself never starts gRPC), and each
// child is one "machine's" file server process with a lease of its own.
//
//   xant_test::Child a(xant_test::StoreHandler(), "a");
//   ASSERT_EQ("0", a.Call("start " + cluster.ClientURL(0) + " /t1/ 2"));
//   ASSERT_EQ("0", a.Call("open " + path + " 3 7"));  // permissions, session value
//   EXPECT_EQ("0", a.Call("lock 0 2 0 99"));           // open #0, write lock, [0, 99]
//
// Commands (replies are status numbers unless said otherwise; <i> is the
// index of an open in the order opened; <type> 1 read, 2 write; ranges are
// first and last byte):
//   start <endpoints> <prefix> <leaseSeconds> [<callMs> <totalMs> [<user> <passwordFile>|-]]
//   starttls <endpoints> <caFile> <certFile>|- <keyFile>|-   (prefix /xantnlm/,
//                lease 10 s, 500 ms a member, 1.5 s a call)
//   open <path> <permissions> <session value>
//   lock|unlock|can <i> <type> <first> <last>
//   wait <i> <type> <first> <last> <timeoutMs>
//   waitbg <i> <type> <first> <last> <timeoutMs>   the wait on a thread; replies
//                                                  once it waits
//   waitresult [<n>]  joins the background wait begun n-th (from 0; the last
//                     one without n) and replies its status
//   awaitkeys <prefix> <count>  replies once etcd holds count keys under prefix
//   cancel <i>, close <i>, unlockall <i>
//   status       one line per entry: "s <pid> <machine> <permissions>" or
//                "l <pid> <machine> <type> <first> <last>", sorted
//   race <i> <first> <last> <count> <marker>: count lock attempts; after
//                each grant, the marker file is made with O_EXCL and removed
//                before the unlock; replies "<grants> <overlaps>"
//   waitloop <i> <type> <first> <last> <forMs> <timeoutMs>: waits for the
//                lock and lets it go again, over and over for forMs; replies
//                the grants
//   lasterror    the store's last reason
//   keys <prefix>  every key under the prefix as etcd holds it now, one a line
//   tap          from now on every write the store sends is kept (see sent, replay)
//   sent         the calls of the writes kept, one a line, oldest first
//   replay <k>   sends the k-th latest write kept (1: the last) again, byte
//                for byte, as a late copy of it: "applied" or "refused"
//                (a Txn whose compare failed, a delete that found nothing)
//   stopafter <n>  after tap: the process stops itself (SIGSTOP) once n more
//                calls have been answered, before the call returns
//   check        the store's check of every key: "sound", or "unsound" and a
//                line per finding
//   loseafter <n>  after tap: the n-th answer from now is dropped, as if lost
//                on the way (its call fails with XantDBOpenErr, its write made)
//   stop         the store goes (its lease is revoked)
//   asuser <uid>  the child runs as that user and group from now on (before
//                 start: LoopbackPartition cuts it by its user)
//   register <path> <first> <last> <ms> <registerFile> <logFile>: the register
//                check for ms milliseconds (its own opens of path); replies
//                "<grants> <violations> <fenced> <errors>", and each
//                violation is a line in logFile
//   hammer <i> <first> <last> <ms>: lock, check inside, unlock, for ms or
//                until a call fails; one line per call "<verb> <status> <ns>"
//                (the steady clock when the answer came)
//   contend <i> <first> <last> <ms>: waits for the write lock and unlocks,
//                for ms; replies "<grants> <longest wait ms> <errors>", and
//                the call and status of the first error when there was one
//   awaitclosed <path> <ms>  replies the steady clock (ns) at which it saw
//                no open of path left in etcd, or "timed out"
//   put <key> <value>  a plain Put through the client (a write that reaches
//                the leader through the first member that answers)
#ifndef XANT_TESTS_ETCD_STORECHILD_H_
#define XANT_TESTS_ETCD_STORECHILD_H_

#include <string>

#include "support/Child.h"

namespace xant_test {

Child::Handler StoreHandler();

}  // namespace xant_test

#endif  // XANT_TESTS_ETCD_STORECHILD_H_
