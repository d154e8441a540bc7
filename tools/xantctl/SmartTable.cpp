/*
 * Wraps one libsmartcols table: the constructor makes the columns, Add appends rows and Print
 * writes them to a stream. A failed construction is remembered in fOk, which turns the later calls
 * into no-ops or a false result.
 */
#include "SmartTable.h"

#include <libsmartcols.h>

namespace xantctl {

SmartTable::SmartTable(const std::vector<Column>& columns) {
  fTable = scols_new_table();
  if (fTable == nullptr) return;
  for (const Column& column : columns) {
    if (scols_table_new_column(fTable, column.name.c_str(), column.widthHint,
                               column.right ? SCOLS_FL_RIGHT : 0) == nullptr) {
      return;
    }
  }
  // Reached only when every column was made; an early return leaves fOk false, and the destructor
  // still releases the partial table.
  fColumns = columns.size();
  fOk = true;
}

SmartTable::~SmartTable() {
  if (fTable != nullptr) scols_unref_table(fTable);
}

void SmartTable::EnableRaw(bool raw) {
  if (fOk) scols_table_enable_raw(fTable, raw ? 1 : 0);
}

void SmartTable::EnableNoHeadings(bool noHeadings) {
  if (fOk) scols_table_enable_noheadings(fTable, noHeadings ? 1 : 0);
}

bool SmartTable::Add(const std::vector<std::string>& cells) {
  if (!fOk) return false;
  libscols_line* line = scols_table_new_line(fTable, nullptr);
  if (line == nullptr) return false;
  // Surplus cells are dropped, and columns without a cell stay empty.
  for (size_t c = 0; c < cells.size() && c < fColumns; ++c) {
    // Copied: the cells need not outlive the call.
    if (scols_line_set_data(line, c, cells[c].c_str()) != 0) return false;
  }
  return true;
}

bool SmartTable::Print(FILE* out) {
  if (!fOk) return false;
  scols_table_set_stream(fTable, out);
  return scols_print_table(fTable) == 0;
}

}  // namespace xantctl
