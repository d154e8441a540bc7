#include "startup/ToolEntry.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "host/HostSys.h"
#include "startup/StartUp.h"

extern "C" uint32_t xant_private_abi(void) noexcept { return kToolEntryABI; }

extern "C" XantStatus xant_private_load_config(const char* prefsPath, DBConfig* config,
                                               DBGeometry* geometry, char* reason,
                                               size_t reasonSize) noexcept {
  if (config == nullptr || geometry == nullptr || reason == nullptr || reasonSize == 0) {
    return XantParamErr;
  }
  reason[0] = '\0';
  // The start-up's own choice: gPrefsFile as set, else XANT_PREFS, else
  // the default file, and the default database when that file is missing.
  *config = ReadStartUpConfig(prefsPath);
  if (!config->prefsLoaded && config->path[0] == '\0') {
    std::snprintf(reason, reasonSize, "cannot read the preferences file %s",
                  config->prefsPath != nullptr ? config->prefsPath : "(none)");
    return XantDBOpenErr;
  }
  if (!ConfigUsable(*config, reason, reasonSize)) return XantParamErr;
  if (config->backend == BackendKind::kEtcd) {
    *geometry = DBGeometry{config->size, config->hashSlots, config->procSlots};
    return XantNoErr;
  }
  if (config->path[0] == '\0') {
    std::snprintf(reason, reasonSize, "the preferences file %s names no database (DB_Location)",
                  config->prefsPath != nullptr ? config->prefsPath : "(none)");
    return XantParamErr;
  }
  *geometry = DBGeometry{config->size, config->hashSlots, config->procSlots};
  if (!GeometryUsable(*geometry)) {
    std::snprintf(reason, reasonSize,
                  "the database layout is one the library refuses (size %u, %u hash slots, %u "
                  "process slots)",
                  config->size, config->hashSlots, config->procSlots);
    return XantParamErr;
  }
  return XantNoErr;
}

extern "C" XantStatus xant_private_read_status(const char* path, const DBGeometry* geometry,
                                               int waitMilliseconds, DBStatus* out) noexcept {
  if (path == nullptr || geometry == nullptr || out == nullptr) return XantParamErr;
  return ReadDatabaseStatus(path, *geometry, waitMilliseconds, out);
}

extern "C" XantStatus xant_private_check(const char* path, const DBGeometry* geometry,
                                         int waitMilliseconds, CheckReport* out, int* locked,
                                         int* walkable) noexcept {
  if (path == nullptr || geometry == nullptr || out == nullptr || locked == nullptr ||
      walkable == nullptr) {
    return XantParamErr;
  }
  // Under the database mutex when the file lets us take it: a file in use
  // then shows no change half made. A file this user may only read, or a
  // mutex that stays held, is checked as it lies.
  // Either way in the layout that the file records, when it records one.
  std::vector<uint8_t> image;
  int error = 0;
  DBGeometry used = *geometry;
  *locked =
      CopyDatabaseImage(path, *geometry, waitMilliseconds, &image, &error, &used) == XantNoErr;
  *out = *locked ? CheckDatabaseImage(image.data(), image.size(), used)
                 : CheckDatabaseFile(path, *geometry);
  *walkable = Walkable(*out);
  return XantNoErr;
}

namespace {

// Stops the store of a tool call, its reason for a failed call in reason.
XantStatus StopToolStore(LockBackend* store, XantStatus status, char* reason,
                         size_t reasonSize) noexcept {
  if (status != XantNoErr) {
    try {
      std::snprintf(reason, reasonSize, "%s", store->LastError().c_str());
    } catch (...) {
    }
  }
  delete store;
  return status;
}

}  // namespace

extern "C" XantStatus xant_private_store_status(const DBConfig* config,
                                                std::vector<BackendStatusEntry>* out, char* reason,
                                                size_t reasonSize) noexcept {
  if (config == nullptr || out == nullptr || reason == nullptr || reasonSize == 0) {
    return XantParamErr;
  }
  EtcdInspector* inspector = nullptr;
  XantStatus status = XantNoErr;
  LockBackend* store = StartStoreForTool(*config, &inspector, &status, reason, reasonSize);
  if (store == nullptr) return status;
  return StopToolStore(store, inspector->ListStatus(out), reason, reasonSize);
}

extern "C" XantStatus xant_private_store_check(const DBConfig* config, BackendCheckReport* out,
                                               ClusterCheckScope* scope, char* reason,
                                               size_t reasonSize) noexcept {
  if (config == nullptr || out == nullptr || scope == nullptr || reason == nullptr ||
      reasonSize == 0) {
    return XantParamErr;
  }
  EtcdInspector* inspector = nullptr;
  XantStatus status = XantNoErr;
  LockBackend* store = StartStoreForTool(*config, &inspector, &status, reason, reasonSize);
  if (store == nullptr) return status;
  return StopToolStore(store, inspector->CheckWithScope(out, scope), reason, reasonSize);
}
