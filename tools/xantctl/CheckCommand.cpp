// xantctl check: verifies the database file. Exit 0 when it is sound, 1 when
// it is not, 2 when it cannot be read.
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "Tool.h"

namespace xantctl {

namespace {

void PrintText(const char* path, const CheckReport& r, bool locked) {
  if (!r.readable) {
    std::printf("%s: cannot be checked\n", path);
  } else if (r.sound) {
    std::printf("%s: sound\n", path);
  } else {
    std::printf("%s: NOT sound (%s)\n", path,
                Walkable(r) ? "only stale prev links, which the library tolerates" : "damaged");
  }
  for (const CheckFinding& f : r.errors) {
    std::printf("  %s at offset %" PRIu32 " (%" PRIu32 ")\n", f.what, f.offset, f.related);
  }
  if (r.droppedFindings > 0) std::printf("  ... and %" PRIu32 " more\n", r.droppedFindings);
  if (!r.readable) return;
  std::printf("blocks %" PRIu32 ": free %" PRIu32 " (%" PRIu32 " on the free list), lost %" PRIu32
              "\n",
              r.blocks, r.freeBlocks, r.freeListLength, r.lostBlocks);
  std::printf("records: %" PRIu32 " files, %" PRIu32 " sessions, %" PRIu32 " locks, %" PRIu32
              " spare lock blocks; %" PRIu32 " processes listed\n",
              r.fileRecords, r.sessions, r.locks, r.spares, r.processes);
  if (!locked) std::printf("(read without the database mutex)\n");
}

void PrintJson(const char* path, const CheckReport& r, bool locked) {
  std::string j =
      "{\"path\":" + JsonString(path) + ",\"readable\":" + (r.readable ? "true" : "false") +
      ",\"sound\":" + (r.sound ? "true" : "false") +
      ",\"walkable\":" + (Walkable(r) ? "true" : "false") +
      ",\"locked\":" + (locked ? "true" : "false") + ",\"blocks\":" + std::to_string(r.blocks) +
      ",\"freeBlocks\":" + std::to_string(r.freeBlocks) +
      ",\"freeListLength\":" + std::to_string(r.freeListLength) +
      ",\"lostBlocks\":" + std::to_string(r.lostBlocks) +
      ",\"fileRecords\":" + std::to_string(r.fileRecords) +
      ",\"sessions\":" + std::to_string(r.sessions) + ",\"locks\":" + std::to_string(r.locks) +
      ",\"spares\":" + std::to_string(r.spares) + ",\"processes\":" + std::to_string(r.processes) +
      ",\"droppedFindings\":" + std::to_string(r.droppedFindings) + ",\"findings\":[";
  for (size_t i = 0; i < r.errors.size(); ++i) {
    const CheckFinding& f = r.errors[i];
    j += std::string(i ? "," : "") + "{\"what\":" + JsonString(f.what) +
         ",\"offset\":" + std::to_string(f.offset) + ",\"related\":" + std::to_string(f.related) +
         "}";
  }
  j += "],\"lost\":[";
  for (size_t i = 0; i < r.lost.size(); ++i) {
    j += std::string(i ? "," : "") + std::to_string(r.lost[i]);
  }
  j += "]}";
  std::printf("%s\n", j.c_str());
}

}  // namespace

int RunCheck(bool json) {
  DBConfig config;
  DBGeometry geometry;
  if (!LoadConfig(&config, &geometry)) return kExitUsage;
  // Under the database mutex when the file lets us take it: a file in use
  // then shows no change half made. A file this user may only read, or a
  // mutex that stays held, is checked as it lies.
  std::vector<uint8_t> image;
  int error = 0;
  XantStatus copied =
      CopyDatabaseImage(config.path, geometry, kStatusMutexWaitMilliseconds, &image, &error);
  bool locked = copied == XantNoErr;
  CheckReport report = locked ? CheckDatabaseImage(image.data(), image.size(), geometry)
                              : CheckDatabaseFile(config.path, geometry);
  if (json) {
    PrintJson(config.path, report, locked);
  } else {
    PrintText(config.path, report, locked);
  }
  if (!report.readable) {
    std::string why = report.errors.empty() ? "out of memory" : report.errors[0].what;
    if (!report.errors.empty() && report.errors[0].kind == CheckKind::kCannotRead) {
      why = std::strerror(static_cast<int>(report.errors[0].related));
    } else if (!report.errors.empty() && report.errors[0].kind == CheckKind::kImageTooShort) {
      why = "the file is shorter than the configured " + std::to_string(geometry.dbSize) +
            " bytes";
    }
    Fail(std::string("cannot check ") + config.path + ": " + why);
    return kExitUsage;
  }
  return report.sound ? kExitOK : kExitFailed;
}

}  // namespace xantctl
