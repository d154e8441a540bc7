/*
 * Forks a child whose handler knows the single command "start", sends that at once, and returns
 * the child even when the reply is not "0".
 */
#include "support/LibraryUser.h"

#include <gtest/gtest.h>

namespace xant_test {

std::unique_ptr<Child> StartedUser(TestDatabase& db, const std::string& name) {
  auto child = std::make_unique<Child>(
      [&db](const std::string& command) -> std::string {
        if (command == "start") return std::to_string(db.Start());
        return "unknown command: " + command;
      },
      name);
  EXPECT_EQ("0", child->Call("start")) << name << " did not start the library";
  return child;
}

}  // namespace xant_test
