// Reading a SQLite store that the code under test wrote.
#pragma once

#include <string>
#include <vector>

// Rows of a query of the store at `db_path` (read-only), each row's columns
// joined by "|"; none when the store or the query fails.
std::vector<std::string> sql_rows(const std::string &db_path, const std::string &sql);
