// xantctl check: verifies the database file, or on the etcd back end every
// key the lock store keeps. Exit 0 when it is sound, 1 when it is not; for
// the file 66 when it cannot be read (77 for want of permission), 65 when it
// is too short to be one; for etcd 69 when no member answers, 78 when the
// back end cannot be started.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Tool.h"

namespace xantctl {

namespace {

// A report of a file that could not be read is said once, on standard
// error, by RunCheck: nothing of it goes here.
void PrintText(const char* path, const CheckReport& r, bool locked, bool walkable) {
  // An unreadable file leaves no counts worth printing, so the text form stays silent and
  // RunCheck's message on standard error is all the user gets.
  if (!r.readable) return;
  if (r.sound) {
    std::printf("%s: sound\n", path);
  } else {
    // Unsound has two degrees here: walkable means the findings are limited to stale prev links,
    // and anything else is reported as damage. Both still end in exit 1, because RunCheck looks at
    // r.sound alone.
    std::printf("%s: NOT sound (%s)\n", path,
                walkable ? "only stale prev links, which the library tolerates" : "damaged");
  }
  for (const CheckFinding& f : r.errors) {
    std::printf("  %s at offset %" PRIu32 " (%" PRIu32 ")\n", f.what, f.offset, f.related);
  }
  // The findings above are just those the report kept, and the rest are merely counted. With 20
  // kept and 5 dropped, 20 lines are followed by "... and 5 more".
  if (r.droppedFindings > 0) std::printf("  ... and %" PRIu32 " more\n", r.droppedFindings);
  std::printf("blocks %" PRIu32 ": free %" PRIu32 " (%" PRIu32 " on the free list), lost %" PRIu32
              "\n",
              r.blocks, r.freeBlocks, r.freeListLength, r.lostBlocks);
  std::printf("records: %" PRIu32 " files, %" PRIu32 " sessions, %" PRIu32 " locks, %" PRIu32
              " waits, %" PRIu32 " spare lock blocks; %" PRIu32 " processes listed\n",
              r.fileRecords, r.sessions, r.locks, r.waits, r.spares, r.processes);
  std::printf("layout: %" PRIu32 " bytes, %" PRIu32 " hash slots, %" PRIu32 " process slots\n",
              r.geometry.dbSize, r.geometry.hashTableMax, r.geometry.procTableMax);
  // Warns that the figures were taken without holding the mutex, so they need not describe one
  // settled moment if a process was changing the database meanwhile.
  if (!locked) std::printf("(read without the database mutex)\n");
}

// Unlike PrintText this prints for an unreadable file too, with readable false, so a script gets
// an object on standard output in that case as well, beside the message and exit code from
// RunCheck.
void PrintJson(const char* path, const CheckReport& r, bool locked, bool walkable) {
  using json = nlohmann::ordered_json;
  // Started as an explicit array, since a default json value is null: a report without findings
  // then prints an empty list and the field keeps one type.
  json findings = json::array();
  for (const CheckFinding& f : r.errors) {
    findings.push_back({{"what", f.what}, {"offset", f.offset}, {"related", f.related}});
  }
  // The ordered json type keeps the keys in the order written here. The lost list appears in this
  // form alone; PrintText gives just its count.
  json j = {{"path", path},
            {"readable", r.readable},
            {"sound", r.sound},
            {"walkable", walkable},
            {"locked", locked},
            {"blocks", r.blocks},
            {"freeBlocks", r.freeBlocks},
            {"freeListLength", r.freeListLength},
            {"lostBlocks", r.lostBlocks},
            {"fileRecords", r.fileRecords},
            {"sessions", r.sessions},
            {"locks", r.locks},
            {"waits", r.waits},
            {"spares", r.spares},
            {"processes", r.processes},
            {"layout",
             {{"size", r.geometry.dbSize},
              {"hashSlots", r.geometry.hashTableMax},
              {"procSlots", r.geometry.procTableMax}}},
            {"droppedFindings", r.droppedFindings},
            {"findings", findings},
            {"lost", r.lost}};
  // An indent of -1 puts the whole object on one line. The replace handler swaps bytes that are
  // not valid UTF-8 for the replacement character; the default handler would throw, and a Linux
  // path may hold such bytes.
  std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::printf("%s\n", text.c_str());
}

// The keys of the etcd back end, all read in one Range: one revision of
// etcd, a consistent snapshot of every machine's sessions, locks and waits.
int RunStoreCheck(const DBConfig& config, bool json) {
  BackendCheckReport report;
  ClusterCheckScope scope;
  char reason[kConfigReasonSize + kDBPathBufferSize];
  // A result other than XantNoErr means the check itself did not take place, and reason then holds
  // the text for the user. Unsound keys are no such failure: they come back with XantNoErr and
  // report.sound false.
  XantStatus result = xant_private_store_check(&config, &report, &scope, reason, sizeof reason);
  if (result != XantNoErr) {
    Fail(std::string("cannot check the etcd back end's keys: ") + reason);
    // A parameter error is taken as a configuration that cannot work (78), and every other failure
    // as an etcd that cannot be reached (69).
    return result == XantParamErr ? kExitConfig : kExitUnavailable;
  }
  if (json) {
    using Json = nlohmann::ordered_json;
    Json out = {{"backend", "etcd"},
                {"endpoints", config.endpoints},
                {"prefix", config.prefix},
                {"checked", report.checked},
                {"sound", report.sound},
                {"revision", scope.revision},
                {"counts",
                 {{"sessions", report.sessions},
                  {"locks", report.locks},
                  {"waits", report.waits},
                  {"leases", scope.leases},
                  {"files", scope.files},
                  {"machines", scope.machines}}},
                {"findings", report.findings}};
    // Same output rules as PrintJson: one line, and invalid UTF-8 replaced instead of throwing.
    std::string text = out.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
  } else {
    std::printf("etcd %s: %s\n", config.endpoints, report.sound ? "sound" : "NOT sound");
    for (const std::string& finding : report.findings) std::printf("  %s\n", finding.c_str());
    std::printf("keys under %s as of revision %" PRId64
                " (one revision of etcd: a consistent snapshot)\n",
                config.prefix, scope.revision);
    std::printf("%" PRIu64 " sessions, %" PRIu64 " locks, %" PRIu64 " waits; %" PRIu64
                " leases, %" PRIu64 " files, %" PRIu64 " machines\n",
                report.sessions, report.locks, report.waits, scope.leases, scope.files,
                scope.machines);
  }
  return report.sound ? kExitOK : kExitConflict;
}

}  // namespace

int RunCheck(bool json) {
  if (int code = CheckLibraryBuild()) return code;
  DBConfig config;
  DBGeometry geometry;
  if (int code = LoadConfig(&config, &geometry)) return code;
  // The back end is chosen before config.path is used, because the etcd check works from endpoints
  // and a prefix and not from a database file.
  if (config.backend == BackendKind::kEtcd) return RunStoreCheck(config, json);
  CheckReport report;
  int locked = 0, walkable = 0;
  // XantNoErr says only that the check ran. An unreadable, short or damaged file is described
  // inside the report, so the code below must still look at readable and then at sound.
  if (xant_private_check(config.path, &geometry, kStatusMutexWaitMilliseconds, &report, &locked,
                         &walkable) != XantNoErr) {
    Fail("the library refused to check the database");
    return kExitSoftware;
  }
  if (json) {
    PrintJson(config.path, report, locked != 0, walkable != 0);
  } else {
    PrintText(config.path, report, locked != 0, walkable != 0);
  }
  if (!report.readable) {
    // These defaults cover what the two special cases below do not. An unreadable report without a
    // single finding is put down to memory running out; one with a finding of another kind uses
    // that finding's own text and exits as a software error.
    std::string why = report.errors.empty() ? "out of memory" : report.errors[0].what;
    int code = report.errors.empty() ? kExitOSErr : kExitSoftware;
    // Only the first finding is consulted, as the cause of the failed read. The empty test must
    // come first, or errors[0] would reach past the end of the list.
    if (!report.errors.empty() && report.errors[0].kind == CheckKind::kCannotRead) {
      // For this kind the related field carries an errno value and not an offset, hence the cast
      // back to int for strerror.
      int error = static_cast<int>(report.errors[0].related);
      why = std::strerror(error);
      code = error == EACCES || error == EPERM ? kExitNoPerm : kExitNoInput;
    } else if (!report.errors.empty() && report.errors[0].kind == CheckKind::kImageTooShort) {
      // Tells which size the file fell short of. If all three layout values equal the configured
      // ones, the message names the configuration; one difference is enough to name the header.
      // With 262144 bytes and 16 process slots on both sides but 256 hash slots configured and 512
      // reported, it says the header records 262144 bytes.
      bool configured = report.geometry.dbSize == geometry.dbSize &&
                        report.geometry.hashTableMax == geometry.hashTableMax &&
                        report.geometry.procTableMax == geometry.procTableMax;
      why = configured ? "the file is shorter than the configured " +
                             std::to_string(geometry.dbSize) + " bytes"
                       : "the file is shorter than the " + std::to_string(report.geometry.dbSize) +
                             " bytes its header records";
      code = kExitDataErr;
    }
    Fail(std::string("cannot check ") + config.path + ": " + why);
    return code;
  }
  return report.sound ? kExitOK : kExitConflict;
}

}  // namespace xantctl
