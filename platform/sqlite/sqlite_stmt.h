// SQLite helpers for the platform's stores: a private open and a statement
// that finalizes itself.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

// Opens the database file `path`. With `create`, a missing file is made first
// with its missing folders, private (0600, folders 0700) from its first byte;
// SQLite's journal files take the file's mode. Without `create`, a missing
// file stays missing and the open fails. SQLITE_OK or SQLite's error code
// (SQLITE_CANTOPEN with errno set when the file cannot be made); a `*db` that
// is not null is the caller's to close, also after a failure.
int sqlite_open_private(const std::string &path, bool create, sqlite3 **db);

class sqlite_stmt {
  public:
    sqlite_stmt() = default;
    sqlite_stmt(sqlite3 *db, std::string_view sql) { prepare(db, sql); }
    ~sqlite_stmt() { finalize(); }
    sqlite_stmt(const sqlite_stmt &) = delete;
    sqlite_stmt &operator=(const sqlite_stmt &) = delete;

    // Replaces the statement held; false (and none held) when `sql` does not prepare.
    bool prepare(sqlite3 *db, std::string_view sql);
    void finalize();
    // Lets go without finalizing: in a child after fork() the statement
    // belongs to the parent's connection.
    void forget() { st_ = nullptr; }
    bool ok() const { return st_ != nullptr; }

    // Ready to run again, nothing bound: a statement left mid-way keeps its
    // read snapshot and hides what other processes wrote since.
    sqlite_stmt &reset();
    sqlite_stmt &text(int i, std::string_view v);
    sqlite_stmt &blob(int i, std::string_view v);
    sqlite_stmt &number(int i, long long v);

    // One step: true when it gave a row, or when it ran to its end.
    bool row() { return step() == SQLITE_ROW; }
    bool done() { return step() == SQLITE_DONE; }
    // SQLite's code of one step (SQLITE_MISUSE when nothing is prepared).
    int step();

    long long column_number(int i) { return sqlite3_column_int64(st_, i); }
    // The column's bytes, text or blob, NULs included.
    std::string column_bytes(int i);

  private:
    sqlite3_stmt *st_ = nullptr;
};
