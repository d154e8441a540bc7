// FindProgram: where a program that the tests run lies, the way a shell
// would find it: the first folder of $PATH that holds an executable of that
// name, else the first of the fallback paths that is executable; "" when
// none is.
//
//   std::string nft = xant_test::FindProgram("nft", {"/usr/sbin/nft", "/sbin/nft"});
#ifndef XANT_TESTS_SUPPORT_FINDPROGRAM_H_
#define XANT_TESTS_SUPPORT_FINDPROGRAM_H_

#include <string>
#include <vector>

namespace xant_test {

std::string FindProgram(const std::string& name, const std::vector<std::string>& fallbacks);

}  // namespace xant_test

#endif  // XANT_TESTS_SUPPORT_FINDPROGRAM_H_
