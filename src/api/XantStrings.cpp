// The texts of status codes and permission values.
#include <cstdio>
#include <cstring>

#include "XantNLM.h"

// Maps a status to a string literal, so the caller never frees the result. The deadlock,
// canceled-wait and lost-session codes also end in the default here; XantStatusName has texts for
// them.
extern "C" const char* errStr(XantStatus status) noexcept {
  switch (status) {
    case XantNoErr:
      return "XantNoErr";
    case XantDBOpenErr:
      return "XantDBOpenErr";
    case XantDBInvalidErr:
      return "XantDBInvalidErr";
    case XantDBStaleErr:
      return "XantDBStaleErr";
    case XantDBFullErr:
      return "XantDBFullErr";
    case XantDBBoundsError:
      return "XantDBBoundsError";
    case XantDBInvalidRefErr:
      return "XantDBInvalidRefErr";
    case XantFileRecNotFound:
      return "XantFileRecNotFound";
    case XantProcRecNotFound:
      return "XantProcRecNotFound";
    case XantBRLRecNotFound:
      return "XantBRLRecNotFound";
    case XantFileRecAlreadyExists:
      return "XantFileRecAlreadyExists";
    case XantOpenDenied:
      return "XantOpenDenied";
    case XantLockConflict:
      return "XantLockConflict";
    case XantParamErr:
      return "XantParamErr";
    case XantMemErr:
      return "XantMemErr";
    case XantSysErr:
      return "XantSysErr";
    case XantMiscErr:
      return "XantMiscErr";
    // XantNotInitializedErr and XantDBHashIndexErr have no text of their own.
    default:
      return "bogus err";
  }
}

// The low digit holds the access asked for (0x01 read, 0x02 write) and the next one what is denied
// to others (0x10 read, 0x20 write): 0x23 is 0x20 + 0x02 + 0x01, "Read|Write|DenyWrite". A value
// with no access bit, such as 0x10, matches no case.
extern "C" const char* permStr(long permissions) noexcept {
  // Only the low 32 bits count: where long has 64 bits, 0x100000003 reads as 0x03.
  switch (static_cast<uint32_t>(permissions)) {
    case 0x01:
      return "Read";
    case 0x02:
      return "Write";
    case 0x03:
      return "Read|Write";
    // The texts that name DenyRead end in a space, which is part of the returned string.
    case 0x11:
      return "Read|DenyRead ";
    case 0x12:
      return "Write|DenyRead ";
    case 0x13:
      return "Read|Write|DenyRead ";
    case 0x21:
      return "Read|DenyWrite";
    case 0x22:
      return "Write|DenyWrite";
    case 0x23:
      return "Read|Write|DenyWrite";
    case 0x31:
      return "Read|DenyRead|DenyWrite ";
    case 0x32:
      return "Write|DenyRead|DenyWrite ";
    case 0x33:
      return "Read|Write|DenyRead|DenyWrite ";
    default:
      return "bogus permissions";
  }
}

namespace {

// Returns null for a status it does not name, so that XantStatusName can tell such a value from a
// named one and build a text with the number in it.
const char* NameOfCode(XantStatus status) noexcept {
  switch (status) {
    case XantNoErr:
      return "XantNoErr";
    case XantNotInitializedErr:
      return "XantNotInitializedErr";
    case XantDBOpenErr:
      return "XantDBOpenErr";
    case XantDBInvalidErr:
      return "XantDBInvalidErr";
    case XantDBStaleErr:
      return "XantDBStaleErr";
    case XantDBFullErr:
      return "XantDBFullErr";
    case XantDBBoundsError:
      return "XantDBBoundsError";
    case XantDBHashIndexErr:
      return "XantDBHashIndexErr";
    case XantDBInvalidRefErr:
      return "XantDBInvalidRefErr";
    case XantFileRecNotFound:
      return "XantFileRecNotFound";
    case XantProcRecNotFound:
      return "XantProcRecNotFound";
    case XantBRLRecNotFound:
      return "XantBRLRecNotFound";
    case XantFileRecAlreadyExists:
      return "XantFileRecAlreadyExists";
    case XantOpenDenied:
      return "XantOpenDenied";
    case XantLockConflict:
      return "XantLockConflict";
    case XantDeadlockErr:
      return "XantDeadlockErr";
    case XantWaitCanceled:
      return "XantWaitCanceled";
    case XantSessionLostErr:
      return "XantSessionLostErr";
    case XantParamErr:
      return "XantParamErr";
    case XantMemErr:
      return "XantMemErr";
    case XantSysErr:
      return "XantSysErr";
    case XantMiscErr:
      return "XantMiscErr";
    default:
      return nullptr;
  }
}

// errno values lie well below the first status code; the kernel's largest
// is under 200, and 4095 is the most a system call can return.
constexpr XantStatus kLargestErrno = 4095;

}  // namespace

// A named status gives a literal. Another one gives this thread's buffer, which the thread's next
// call with an unnamed status overwrites: copy the text to keep it.
extern "C" const char* XantStatusName(XantStatus status) noexcept {
  if (const char* name = NameOfCode(status)) return name;
  // One buffer for each thread, so that two threads formatting at once do not mix their texts.
  thread_local char text[96];
  // Zero and negative values without a name are no errno and take the other branch.
  if (status > 0 && status <= kLargestErrno) {
    char buffer[64];
    // The GNU strerror_r returns its text, which may not be the buffer.
    const char* reason = strerror_r(status, buffer, sizeof buffer);
    // Status 2 gives "errno 2 (...)" with the system's text in the brackets; snprintf cuts a text
    // too long for the buffer and still terminates it.
    std::snprintf(text, sizeof text, "errno %d (%s)", static_cast<int>(status), reason);
  } else {
    std::snprintf(text, sizeof text, "unknown status %d", static_cast<int>(status));
  }
  return text;
}

extern "C" const char* XantVersion(void) noexcept { return XANT_VERSION_STRING; }
