// FileStoreInspector: the status listing and the check of the database file
// of an NLMDB, for the tool and the tests (diag/BackendInspector.h).
//
// Concurrency: both take the database mutex and each record's mutex in
// turn, briefly, as the index does, and work on what they copied.
#ifndef XANT_FILESTORE_FILESTOREINSPECTOR_H_
#define XANT_FILESTORE_FILESTOREINSPECTOR_H_

#include <vector>

#include "XantNLM.h"
#include "diag/BackendInspector.h"
#include "diag/Checker.h"

class NLMDB;

// The geometry of the running library's database (the manager's). False
// when the library has none (not started, or the etcd back end).
bool RunningGeometry(DBGeometry* out) noexcept;

class FileStoreInspector final : public BackendInspector {
 public:
  explicit FileStoreInspector(NLMDB& manager) noexcept : fManager(manager) {}
  FileStoreInspector(const FileStoreInspector&) = delete;
  FileStoreInspector& operator=(const FileStoreInspector&) = delete;

  // The sessions and locks of every file record, of every process, as of
  // one moment per record; the file is named "<node ID hex>/<fork>".
  [[nodiscard]] XantStatus ListStatus(std::vector<BackendStatusEntry>* out) noexcept override;
  // The checker's verdict on a copy of the mapping taken under the
  // database mutex and each record's mutex (diag/Checker.h).
  [[nodiscard]] XantStatus Check(BackendCheckReport* out) noexcept override;

 private:
  NLMDB& fManager;
};

#endif  // XANT_FILESTORE_FILESTOREINSPECTOR_H_
