/*
 * Builds and parses the text keys and values under which sessions, locks, queue places, waits and
 * claims are stored in etcd. Key builders nest: a file's folder, then a kind folder, then the
 * owner and hex numbers, while ParseOwner and KeyNumber take the owner and the last number back
 * out of a key. Each value encoder has a decoder that reads the same words in the same order, so
 * the two must change together. The functions share no state.
 */
#include "etcd/EtcdKeys.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace etcdkeys {

// Lower-case hex without padding, so keys sort as text and not by number: "10" comes before "2".
// Sixteen digits and the terminator fit the buffer.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIx64, value);
  return text;
}

// Raises the last byte by one: "f/" (0x2f) ends at "f0" (0x30). A trailing 0xff cannot be raised,
// so it is dropped and the byte before it is raised instead.
std::string RangeEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    unsigned char last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // etcd: every key from the start
}

std::string FileDir(const std::string& prefix, const std::string& file) {
  return prefix + "f/" + file + "/";
}

std::string Owner(int64_t lease, uint32_t sessionID) {
  return Hex(static_cast<uint64_t>(lease)) + "." + std::to_string(sessionID);
}

std::string SessionKey(const std::string& fileDir, const std::string& owner, uint64_t session) {
  return SessionDir(fileDir) + owner + ":" + Hex(session);
}

// The closing colon keeps opens apart: without it the prefix of session 1 would also match the
// keys of session 1f.
std::string LockPrefix(const std::string& fileDir, const std::string& owner, uint64_t session) {
  return LockDir(fileDir) + owner + ":" + Hex(session) + ":";
}

std::string OpenKey(const std::string& fileDir, const std::string& owner, uint64_t session) {
  return OpenDir(fileDir) + owner + ":" + Hex(session);
}

std::string QueuePrefix(const std::string& fileDir, const std::string& owner, uint64_t session) {
  return QueueDir(fileDir) + owner + ":" + Hex(session) + ":";
}

std::string AnchorKey(const std::string& prefix, int64_t lease) {
  return AnchorDir(prefix) + Hex(static_cast<uint64_t>(lease));
}

// Locks {1, 31} and queue {3} become "l1 l1f q3"; an open that holds nothing gives an empty text,
// which DecodeClaims accepts.
std::string EncodeClaims(const Claims& claims) {
  std::string text;
  for (uint64_t n : claims.locks) text += (text.empty() ? "l" : " l") + Hex(n);
  for (uint64_t w : claims.queue) text += (text.empty() ? "q" : " q") + Hex(w);
  return text;
}

bool DecodeClaims(const std::string& text, Claims* out) {
  *out = Claims{};
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    // One letter and at most 16 hex digits, so the number always fits 64 bits.
    if (word.size() < 2 || word.size() > 17 || (word[0] != 'l' && word[0] != 'q')) return false;
    char* end = nullptr;
    uint64_t n = std::strtoull(word.c_str() + 1, &end, 16);
    // strtoull would take a sign, so it is refused here. On false, the words before the bad one
    // are already in *out.
    if (*end != '\0' || word[1] == '-' || word[1] == '+') return false;
    (word[0] == 'l' ? out->locks : out->queue).push_back(n);
  }
  return true;
}

bool KeyNumber(const std::string& key, uint64_t* out) {
  size_t colon = key.rfind(':');
  // A key ending in the colon must fail here, since strtoull would read the empty rest as 0.
  if (colon == std::string::npos || colon + 1 >= key.size() || key.size() - colon > 17) {
    return false;
  }
  char* end = nullptr;
  if (key[colon + 1] == '-' || key[colon + 1] == '+') return false;
  *out = std::strtoull(key.c_str() + colon + 1, &end, 16);
  return *end == '\0';
}

std::string WaitKey(const std::string& prefix, const std::string& owner, uint64_t session,
                    uint64_t wait) {
  return WaitDir(prefix) + owner + ":" + Hex(session) + ":" + Hex(wait);
}

// For "1f.7:2" the lease is 31, the session value 7 and the owner "1f.7"; what follows the first
// colon is not examined. *out may be partly written on false.
bool ParseOwner(const std::string& afterDir, KeyOwner* out) {
  size_t dot = afterDir.find('.');
  size_t colon = afterDir.find(':');
  // At least one character must stand on each side of the dot, before the colon.
  if (dot == std::string::npos || colon == std::string::npos || dot == 0 || colon < dot + 2) {
    return false;
  }
  char* end = nullptr;
  out->lease = static_cast<int64_t>(std::strtoull(afterDir.c_str(), &end, 16));
  if (end != afterDir.c_str() + dot) return false;
  out->sessionID = static_cast<uint32_t>(std::strtoul(afterDir.c_str() + dot + 1, &end, 10));
  if (end != afterDir.c_str() + colon) return false;
  out->owner = afterDir.substr(0, colon);
  return true;
}

std::string EncodeSession(const SessionValue& value) {
  return std::to_string(value.permissions) + " " + std::to_string(value.pid) + " " + value.machine;
}

bool DecodeSession(const std::string& text, SessionValue* out) {
  std::istringstream in(text);
  return static_cast<bool>(in >> out->permissions >> out->pid >> out->machine);
}

std::string EncodeLock(const LockValue& value) {
  std::ostringstream out;
  out << value.lock.lockType << ' ' << value.lock.Start() << ' ' << value.lock.End() << ' '
      << value.ref.refKind << ' ' << value.ref.forkType << ' ' << value.ref.descriptor << ' '
      << value.ref.forkRefNum << ' ' << value.pid << ' ' << value.machine;
  if (value.queuedAt != 0) out << ' ' << value.queuedAt;
  return out.str();
}

bool DecodeLock(const std::string& text, LockValue* out) {
  std::istringstream in(text);
  uint32_t type = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  int32_t forkRefNum = 0;
  if (!(in >> type >> start >> end >> out->ref.refKind >> out->ref.forkType >>
        out->ref.descriptor >> forkRefNum >> out->pid >> out->machine)) {
    return false;
  }
  // Type and range are taken as they come; a lock that parses may still be invalid.
  out->lock = NLMBRL::Make(type, start, end);
  out->ref.forkRefNum = static_cast<int16_t>(forkRefNum);
  out->ref.pad = 0;
  out->queuedAt = 0;
  int64_t queuedAt = 0;
  // The tenth word is optional: without it the read fails, queuedAt stays 0 and the lock is still
  // good.
  if (in >> queuedAt) out->queuedAt = queuedAt;
  return true;
}

std::string EncodeWait(const std::vector<std::string>& owners) {
  std::string text;
  for (const std::string& owner : owners) {
    if (!text.empty()) text += ',';
    text += owner;
  }
  return text;
}

std::vector<std::string> DecodeWait(const std::string& text) {
  std::vector<std::string> owners;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    // Empty pieces are skipped, so "a,,b" gives two owners and an empty text none.
    if (end > begin) owners.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return owners;
}

}  // namespace etcdkeys
