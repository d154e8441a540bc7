// NamedOpens: the opens of a child actor, kept under a word the test chooses,
// so that a script of commands can open, lock and close files by name. The
// files live in the folder of the child's TestDatabase and are made on first
// open. It serves these commands (the reply in brackets):
//   open NAME PERMS                    XantPosixOpen of db.Path(NAME), O_RDWR |
//                                      O_CREAT, session 1 [the status]
//   lock|unlock NAME TYPE START LEN    XantByteRangeLock / Unlock [the status]
//   close NAME                         XantCloseRef, the name forgotten
//                                      [the status]
// A name that was never opened (or is closed) makes the command throw, which
// the child turns into an "EXC:..." reply.
//
// A handler holds it by shared_ptr (handlers are copied):
//   auto opens = std::make_shared<xant_test::NamedOpens>(db);
//   return [opens](const std::string& command) -> std::string {
//     std::string reply;
//     if (opens->Serve(xant_test::SplitWords(command), &reply)) return reply;
//     ...
//   };
//
// Concurrency: none; one object per child, used by its handler.
#ifndef XANT_TESTS_SUPPORT_NAMEDOPENS_H_
#define XANT_TESTS_SUPPORT_NAMEDOPENS_H_

#include <map>
#include <string>
#include <vector>

#include "XantNLM.h"
#include "support/TestDatabase.h"

namespace xant_test {

class NamedOpens {
 public:
  explicit NamedOpens(TestDatabase& db) : fDB(db) {}

  // Serves words when its verb is one of the list above: sets *reply and
  // returns true. Returns false (reply untouched) for any other verb.
  bool Serve(const std::vector<std::string>& words, std::string* reply);

  // Forgets every name, for a library just closed (its references are gone).
  void Forget() { fRefs.clear(); }

 private:
  TestDatabase& fDB;
  std::map<std::string, NLMData*> fRefs;
};

}  // namespace xant_test

#endif  // XANT_TESTS_SUPPORT_NAMEDOPENS_H_
