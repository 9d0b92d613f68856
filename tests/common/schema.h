// What a database's schema is, to compare two files or a file before and after a change.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zopiru/base/sqlite.h"

namespace zopiru::testing {

// Each row of sqlite_master, as "type name: sql", in a stable order.
inline std::vector<std::string> schema_of(base::sqlite::Db& db) {
  std::vector<std::string> out;
  auto rows = db.prepare("SELECT type || ' ' || name || ': ' || ifnull(sql, '') FROM sqlite_master"
                         " ORDER BY type, name");
  EXPECT_TRUE(rows);
  while (rows && *rows->step()) out.emplace_back(*rows->column_text(0));
  return out;
}

}  // namespace zopiru::testing
