// SmartTable: a table printed by libsmartcols, the library lslocks(8) and
// the other util-linux listings print with, so that xantctl's columns, raw
// output and headings behave as theirs do.
#ifndef XANT_TOOLS_XANTCTL_SMARTTABLE_H_
#define XANT_TOOLS_XANTCTL_SMARTTABLE_H_

#include <cstdio>
#include <string>
#include <vector>

struct libscols_table;

namespace xantctl {

class SmartTable {
 public:
  struct Column {
    std::string name;
    double widthHint;  // as scols_table_new_column takes it
    bool right;        // numbers are aligned to the right
  };

  explicit SmartTable(const std::vector<Column>& columns);
  ~SmartTable();
  SmartTable(const SmartTable&) = delete;
  SmartTable& operator=(const SmartTable&) = delete;

  // False when libsmartcols could not make the table (out of memory).
  bool Ok() const { return fOk; }
  void EnableRaw(bool raw);
  void EnableNoHeadings(bool noHeadings);
  // One row, a cell per column; false when it could not be added.
  bool Add(const std::vector<std::string>& cells);
  // False when nothing or not all could be printed.
  bool Print(FILE* out);

 private:
  libscols_table* fTable = nullptr;
  size_t fColumns = 0;
  bool fOk = false;
};

}  // namespace xantctl

#endif  // XANT_TOOLS_XANTCTL_SMARTTABLE_H_
