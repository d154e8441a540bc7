/*
 * Turns a split command into one library call on a reference looked up by name, and replies with
 * the status as a decimal number. Missing words and malformed numbers throw out of the map, vector
 * and number conversions.
 */
#include "support/NamedOpens.h"

#include <fcntl.h>

#include <cstdint>

namespace xant_test {

bool NamedOpens::Serve(const std::vector<std::string>& w, std::string* reply) {
  if (w.empty()) return false;
  const std::string& verb = w[0];
  if (verb == "open") {
    NLMData* ref = nullptr;
    XantStatus status = XantPosixOpen(fDB.Path(w.at(1)).c_str(), XantDataFork, std::stoi(w.at(2)),
                                      O_RDWR | O_CREAT, 0644, &ref, 1, false);
    // Only a successful open is recorded; a failed one leaves an earlier reference under that name
    // in place.
    if (status == XantNoErr) fRefs[w.at(1)] = ref;
    *reply = std::to_string(status);
    return true;
  }
  if (verb == "lock" || verb == "unlock") {
    NLMData* ref = fRefs.at(w.at(1));
    auto type = static_cast<XantLockType>(std::stoul(w.at(2)));
    uint64_t start = std::stoull(w.at(3)), length = std::stoull(w.at(4));
    *reply = std::to_string(verb == "lock" ? XantByteRangeLock(ref, type, start, length)
                                           : XantByteRangeUnlock(ref, type, start, length));
    return true;
  }
  if (verb == "close") {
    XantStatus status = XantCloseRef(fRefs.at(w.at(1)));
    // The name is dropped whatever status the close returned.
    fRefs.erase(w.at(1));
    *reply = std::to_string(status);
    return true;
  }
  return false;
}

}  // namespace xant_test
