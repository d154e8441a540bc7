// InspectFile: the operating-system pieces that the diagnostics need to look
// at a database file without opening it the way the library does: reading a
// copy of its bytes, and reading through a descriptor.
//
// Nothing here creates, truncates or locks a file. The descriptors opened
// here are O_CLOEXEC.
//
// Concurrency: every function is safe to call from any thread.
#ifndef XANT_HOST_INSPECTFILE_H_
#define XANT_HOST_INSPECTFILE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

// Reads up to maxLength bytes from the start of the file at path (opened
// read-only) into *out, which is resized to what was read. False, with
// *error set to the errno value, when the file cannot be opened or read, or
// when memory for the copy cannot be had (ENOMEM).
bool ReadFilePrefix(const char* path, uint64_t maxLength, std::vector<uint8_t>* out,
                    int* error) noexcept;

// Reads exactly length bytes at offset through fd; false on an error or an
// early end of file.
bool ReadAt(int fd, void* buffer, size_t length, uint64_t offset) noexcept;

// Whether the path names an existing regular file.
bool RegularFileExists(const char* path) noexcept;

}  // namespace host

#endif  // XANT_HOST_INSPECTFILE_H_
