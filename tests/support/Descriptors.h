// Descriptors: what a test sees of the descriptors open in its own process,
// read from /proc/self/fd. A test compares them before and after an
// operation to find a leaked descriptor, or looks for the ones open on a
// file (the database file, a fork the library opened).
//
// Concurrency: a snapshot of a moment; another thread that opens or closes
// descriptors meanwhile makes it stale.
#ifndef XANT_TESTS_SUPPORT_DESCRIPTORS_H_
#define XANT_TESTS_SUPPORT_DESCRIPTORS_H_

#include <set>
#include <string>
#include <vector>

namespace xant_test {

// The numbers of the descriptors open in this process, less the one used to
// read them; empty when /proc cannot be read.
std::set<int> OpenDescriptorSet();

// The number of descriptors open in this process (entries of /proc/self/fd,
// less the one used to read it), or -1 when it cannot be read. Compare the
// count before and after an operation to find a leaked descriptor.
int CountOpenDescriptors();

// The descriptors of this process open on the file at path (compared by
// resolved path), in the order /proc lists them.
std::vector<int> DescriptorsOf(const std::string& path);

}  // namespace xant_test

#endif  // XANT_TESTS_SUPPORT_DESCRIPTORS_H_
