// LibraryUser: a child process that starts the library against a test's
// database and then does nothing more: another live user of the database
// file, whose pid the library finds alive until the test kills it (Kill) or
// lets it end (Wait).
//
//   auto live = xant_test::StartedUser(db);     // forks before db.Start() here
//   auto doomed = xant_test::StartedUser(db);
//   ASSERT_EQ(XantNoErr, db.Start());
//   int32_t deadPID = doomed->Pid();
//   ASSERT_EQ(128 + SIGKILL, doomed->Kill());
//
// Make the users before the test starts the library itself, so that each
// starts from a plain copy of the test process (see TestDatabase.h).
//
// Concurrency: as Child; make and use it on the test's thread.
#ifndef XANT_TESTS_SUPPORT_LIBRARYUSER_H_
#define XANT_TESTS_SUPPORT_LIBRARYUSER_H_

#include <memory>
#include <string>

#include "support/Child.h"
#include "support/TestDatabase.h"

namespace xant_test {

// Forks the user and has it start the library against db; a start that does
// not answer XantNoErr fails the current test (non-fatally). The child
// answers any later command with "unknown command: ...".
std::unique_ptr<Child> StartedUser(TestDatabase& db, const std::string& name = "library user");

}  // namespace xant_test

#endif  // XANT_TESTS_SUPPORT_LIBRARYUSER_H_
