/*
 * Builds the temporary workspace of a fuzz run and moves whole files between memory and disk.
 * Folder::Make writes the preferences file, then creates candidate files until one has a node
 * number in the hash slot wanted for each target file. The folder's destructor deletes the whole
 * tree, including what a failed Make left behind. ReplaceWord works on an image in memory, so it
 * must run before that image is written out.
 */
#include "FuzzImage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "XantHost.h"

namespace fuzz_image {
namespace {

// Candidates made before giving up on a slot: the node number is a hash, so
// one candidate in 64 falls into a given slot; this many miss with a chance
// far below one in a million.
constexpr int kMaxCandidates = 2000;

// The sizes come from the same constants as the target's DBGeometry, so the library and the
// checker agree on the layout.
std::string PrefsXml(const std::string& databasePath) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  text += "  <key>DB_Location</key><string>" + databasePath + "</string>\n";
  text += "  <key>DB_INIT_SIZE</key><integer>" + std::to_string(kDBSize) + "</integer>\n";
  text += "  <key>DB_HASH_TABLE_MAX</key><integer>" + std::to_string(kHashSlots) + "</integer>\n";
  text += "  <key>DB_PROC_TABLE_MAX</key><integer>" + std::to_string(kProcSlots) + "</integer>\n";
  text += "</dict>\n</plist>\n";
  return text;
}

bool NodeIDOf(const std::string& path, uint32_t* nodeID) {
  HostFileRef ref;
  return HostMakeFileRefFromPath(path.c_str(), &ref) == 0 && HostGetNodeInfo(&ref, nodeID) == 0;
}

}  // namespace

Folder::~Folder() {
  // An empty path means that Make created no folder, so there is nothing to remove.
  if (fPath.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(fPath, ignored);
}

bool Folder::Make(const char* tag) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xant-" + tag + "-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    std::perror("mkdtemp");
    return false;
  }
  fPath = buffer.data();
  fPrefsPath = fPath + "/prefs.plist";
  fDatabasePath = fPath + "/nlm.db";
  std::string prefs = PrefsXml(fDatabasePath);
  if (!WriteWholeFile(fPrefsPath, prefs.data(), prefs.size())) return false;

  bool found[kFileCount] = {};
  size_t missing = kFileCount;
  std::vector<std::string> spare;
  for (int n = 0; n < kMaxCandidates && missing > 0; ++n) {
    std::string candidate = fPath + "/candidate" + std::to_string(n);
    uint32_t nodeID = 0;
    if (!WriteWholeFile(candidate, "data", 4) || !NodeIDOf(candidate, &nodeID)) {
      std::fprintf(stderr, "cannot make %s\n", candidate.c_str());
      return false;
    }
    bool used = false;
    for (size_t i = 0; i < kFileCount && !used; ++i) {
      // The mask works because kHashSlots is a power of two: node number 325 & 63 gives slot 5.
      // The first such candidate becomes file 0 and the next file 1, since found[0] is then set.
      if (found[i] || (nodeID & (kHashSlots - 1)) != kFileSlots[i]) continue;
      fFiles[i] = fPath + "/file" + std::to_string(i);
      std::error_code error;
      std::filesystem::rename(candidate, fFiles[i], error);
      if (error) {
        std::fprintf(stderr, "cannot rename %s\n", candidate.c_str());
        return false;
      }
      fNodeIDs[i] = nodeID;
      found[i] = true;
      --missing;
      used = true;
    }
    // Rejected candidates stay on disk until the search ends, so a later one cannot reuse their
    // inodes.
    if (!used) spare.push_back(candidate);
  }
  for (const std::string& path : spare) std::remove(path.c_str());
  if (missing > 0) {
    std::fprintf(stderr, "no file fell into every slot after %d candidates\n", kMaxCandidates);
    return false;
  }
  return true;
}

void ReplaceWord(unsigned char* image, size_t length, uint32_t from, uint32_t to) {
  // Only whole words are compared: with length 10, offsets 0 and 4 are visited and the last two
  // bytes stay as they are.
  for (size_t off = 0; off + 4 <= length; off += 4) {
    uint32_t word;
    std::memcpy(&word, image + off, 4);
    if (word == from) std::memcpy(image + off, &to, 4);
  }
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  out->clear();
  char chunk[8192];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) out->append(chunk, n);
  // After a read error, out keeps the bytes read so far.
  bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

bool WriteWholeFile(const std::string& path, const void* bytes, size_t length) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(bytes, 1, length, file) == length;
  // fclose comes first in the condition so that it runs even after a short write; it also reports
  // errors from flushing buffered bytes.
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

}  // namespace fuzz_image
