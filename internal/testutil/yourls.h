#pragma once

// YOURLS's tables on MariaDB, for the tests and the benchmark of scripts/yourls-export.sh.

#include <string>
#include <string_view>

namespace zv::testutil {

// The statements that make the URL, log and options tables of a YOURLS site, their names
// beginning with `prefix`, with the column types, keys and collations of such an installation
// (the keyword a case-sensitive key, the log's shorturl in the tables' case-insensitive
// collation, the log indexed by it). The options table holds "version" and `site`.
std::string YOURLSTablesSQL(std::string_view prefix, std::string_view site);

// `s` as a MariaDB literal of type utf8mb4 that passes any byte as it is.
std::string MariaDBText(std::string_view s);

}  // namespace zv::testutil
