// LastError: the sentence that says why the last failing call of this thread
// failed: which file, which step, which errno text, e.g.
//
//   cannot open the database /run/xantnlm/nlm.db: Permission denied (open)
//
// XantLastError() hands it to the host. It lives in db/, the lowest layer
// that makes such sentences, so that the database file's code and the
// manager record a reason where they find it, without reaching up into the
// interface.
//
// Concurrency: one sentence per thread (thread-local storage); a thread only
// ever reads and writes its own. The text returned stays valid in its thread
// until that thread's next SetLastError or ClearLastError.
#ifndef XANT_DB_LASTERROR_H_
#define XANT_DB_LASTERROR_H_

#include <cstddef>

// Room for a sentence with its NUL; a longer one is cut.
constexpr size_t kLastErrorSize = 512;

// Replaces this thread's sentence with the printf-formatted text.
void SetLastError(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));
// Forgets it: LastErrorText() is "" afterwards.
void ClearLastError() noexcept;
// This thread's sentence; "" when none was recorded.
const char* LastErrorText() noexcept;

#endif  // XANT_DB_LASTERROR_H_
