/*
 * Runs one query on a SQLite file opened read-only and flattens each result row to a string, so
 * that a test can compare stored data as plain text.
 */
#include "tests/support/sql_rows.h"

#include <sqlite3.h>

enum { SQL_ROWS_BUSY_MS = 2000 }; // a writer may hold the store a moment

std::vector<std::string> sql_rows(const std::string &db_path, const std::string &sql)
{
    std::vector<std::string> out;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, SQL_ROWS_BUSY_MS);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        // A query that does not prepare leaves st null and gives no rows. An error while stepping
        // ends the loop just as the last row does.
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char *v = sqlite3_column_text(st, i);
                // NULL and empty text come out alike: the columns 1, NULL, x give "1||x".
                row += (i ? "|" : "") + std::string(v ? reinterpret_cast<const char *>(v) : "");
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
    }
    // SQLite may hand out a handle even when the open fails, so it is closed on both paths.
    sqlite3_close(db);
    return out;
}
