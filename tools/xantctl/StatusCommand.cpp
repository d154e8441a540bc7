// xantctl status: what the database holds now, read under the database
// mutex without registering in the file.
#include <cstring>

#include "Tool.h"

namespace xantctl {

int RunStatus(bool json) {
  DBConfig config;
  DBGeometry geometry;
  if (!LoadConfig(&config, &geometry)) return kExitUsage;
  DBStatus status;
  XantStatus result =
      ReadDatabaseStatus(config.path, geometry, kStatusMutexWaitMilliseconds, &status);
  switch (result) {
    case XantNoErr:
      break;
    case XantDBOpenErr:
      Fail(std::string("cannot open the database ") + config.path + ": " +
           std::strerror(status.sysError));
      return kExitFailed;
    case XantDBInvalidErr:
      Fail(std::string("the database ") + config.path + " is shorter than the configured " +
           std::to_string(geometry.dbSize) + " bytes");
      return kExitFailed;
    case XantLockConflict:
      Fail("the database mutex stayed held by a live process; try again");
      return kExitFailed;
    default:
      Fail(std::string("cannot read the database ") + config.path + ": " + StatusText(result));
      return kExitFailed;
  }
  if (json) {
    PrintStatusJson(stdout, config.path, geometry, status);
  } else {
    PrintStatusText(stdout, config.path, geometry, status);
  }
  return kExitOK;
}

}  // namespace xantctl
