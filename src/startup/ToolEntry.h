// ToolEntry: the few internal entry points that xantctl reaches through the
// shared library, so that the tool loads libxantnlm.so.1 like any other user
// instead of carrying a copy of the library of its own. They hand the tool a
// snapshot (the configuration, the status, the check of the file) and no
// handle to anything inside the library.
//
// They are exported under a version node of their own, XANTNLM_PRIVATE
// (cmake/xantnlm.map), apart from the interface of XANTNLM_1.0: no program
// but the tool built with the same sources may use them, and they change
// without notice. Their arguments are C++ structs of src/diag and
// src/manager, so a tool and a library of different builds could disagree on
// a layout: xant_private_abi() gives kToolEntryABI as the library was built,
// and the tool refuses to go on when its own differs (it then says which).
//
// Concurrency: as ReadDatabaseStatus and CopyDatabaseImage (StatusReader.h):
// call them only in a process whose library is not in use at the same time.
#ifndef XANT_STARTUP_TOOLENTRY_H_
#define XANT_STARTUP_TOOLENTRY_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "XantNLM.h"
#include "config/Config.h"
#include "diag/BackendInspector.h"
#include "diag/Checker.h"
#include "diag/StatusReader.h"
#include "etcd/EtcdInspector.h"

namespace tool_entry {

// Folds the sizes of the structs handed across into the stamp (FNV-1a over
// the sizes), so that a field added to one of them changes it without anyone
// remembering to.
template <typename... Sizes>
constexpr uint32_t Stamp(uint32_t revision, Sizes... sizes) {
  uint32_t stamp = 2166136261u ^ revision;
  ((stamp = (stamp ^ static_cast<uint32_t>(sizes)) * 16777619u), ...);
  return stamp;
}

}  // namespace tool_entry

// The first number is raised when a meaning changes at an unchanged size.
constexpr uint32_t kToolEntryABI = tool_entry::Stamp(
    2, sizeof(DBConfig), sizeof(DBGeometry), sizeof(DBStatus), sizeof(StatusProcess),
    sizeof(StatusFile), sizeof(StatusSession), sizeof(StatusLock), sizeof(CheckReport),
    sizeof(CheckFinding), sizeof(BackendStatusEntry), sizeof(BackendCheckReport),
    sizeof(ClusterCheckScope));

extern "C" {

// kToolEntryABI of the library's build.
XANT_EXPORT uint32_t xant_private_abi(void) noexcept;

// The configuration the preferences file at prefsPath gives, checked as
// XantInit checks it (with DB_Backend "etcd" the database keys are not
// needed, and *geometry holds the defaults). Results:
//   XantNoErr      *config and *geometry filled
//   XantDBOpenErr  the file could not be read and names no database
//   XantParamErr   the library would refuse it; reason says why
XANT_EXPORT XantStatus xant_private_load_config(const char* prefsPath, DBConfig* config,
                                                DBGeometry* geometry, char* reason,
                                                size_t reasonSize) noexcept;

// ReadDatabaseStatus (StatusReader.h), with its results: the file is read
// in the layout its header records; *geometry (the preferences') serves only
// a file of an older format.
XANT_EXPORT XantStatus xant_private_read_status(const char* path, const DBGeometry* geometry,
                                                int waitMilliseconds, DBStatus* out) noexcept;

// Checks the file, in the layout its header records (else *geometry; the
// one checked is out->geometry): from an image copied under the database
// mutex when the mutex can be had (*locked 1), else as it lies on disk
// (*locked 0).
// *walkable is Walkable(*out). XantParamErr for null arguments, else
// XantNoErr (out->readable says whether anything was checked).
XANT_EXPORT XantStatus xant_private_check(const char* path, const DBGeometry* geometry,
                                          int waitMilliseconds, CheckReport* out, int* locked,
                                          int* walkable) noexcept;

// Every session and lock the lock store of config (DB_Backend "etcd") holds,
// of every machine: the store is started for the listing (a lease of its
// own, revoked at the end) and stopped. XantParamErr for a configuration of
// the file back end or a build without the store; otherwise the store's
// status, with its reason in reason.
XANT_EXPORT XantStatus xant_private_store_status(const DBConfig* config,
                                                 std::vector<BackendStatusEntry>* out, char* reason,
                                                 size_t reasonSize) noexcept;

// The check of the lock store of config (DB_Backend "etcd"): every key it
// keeps, as of one revision (etcd/EtcdKeyCheck.h), with what the view
// covered in *scope. Started and stopped as for xant_private_store_status,
// with the same results; XantNoErr with *out filled when the keys could be
// read, sound or not.
XANT_EXPORT XantStatus xant_private_store_check(const DBConfig* config, BackendCheckReport* out,
                                                ClusterCheckScope* scope, char* reason,
                                                size_t reasonSize) noexcept;

}  // extern "C"

#endif  // XANT_STARTUP_TOOLENTRY_H_
