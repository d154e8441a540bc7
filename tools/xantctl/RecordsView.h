// RecordsView: `xantctl status --records`, the database's records as they
// lie, table by table (the process table, the file records, their sessions
// and locks), for someone who looks into the file itself rather than at who
// holds what.
#ifndef XANT_TOOLS_XANTCTL_RECORDSVIEW_H_
#define XANT_TOOLS_XANTCTL_RECORDSVIEW_H_

#include <cstdio>
#include <string>

#include "diag/Checker.h"
#include "diag/StatusReader.h"

namespace xantctl {

void PrintRecordsText(FILE* out, const std::string& path, const DBGeometry& geometry,
                      const DBStatus& status);
void PrintRecordsJson(FILE* out, const std::string& path, const DBGeometry& geometry,
                      const DBStatus& status);

}  // namespace xantctl

#endif  // XANT_TOOLS_XANTCTL_RECORDSVIEW_H_
