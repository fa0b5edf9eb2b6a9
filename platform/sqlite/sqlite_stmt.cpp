/*
 * Opens SQLite databases, first creating a missing file with owner-only access if asked, and wraps
 * a prepared statement. The usual order is prepare, bind values, step, read columns, then reset
 * before the next round of values. The statement must be finalized before its database is closed.
 */
#include "platform/sqlite/sqlite_stmt.h"

#include "platform/root/phone_path.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Made with the mode, never chmod'ed after: a reader must never find it open to all.
bool make_private_file(const std::string &path)
{
    if (phone_make_parent_dirs(path) != 0)
        return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A file that is already there is left as it is.
    if (fd < 0)
        return errno == EEXIST;
    // A umask tighter than 077 would leave the owner unable to use it.
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
    return ::close(fd) == 0 && ok;
}

} // namespace

int sqlite_open_private(const std::string &path, bool create, sqlite3 **db)
{
    *db = nullptr;
    // Without SQLite's own mutex, one connection must not be used by two threads at once.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (create && !make_private_file(path))
        return SQLITE_CANTOPEN;
    return sqlite3_open_v2(path.c_str(), db, flags, nullptr);
}

bool sqlite_stmt::prepare(sqlite3 *db, std::string_view sql)
{
    finalize();
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) !=
        SQLITE_OK) {
        finalize();
        return false;
    }
    // Empty SQL or a lone comment compiles without error to no statement, which counts as failure.
    return st_ != nullptr;
}

void sqlite_stmt::finalize()
{
    sqlite3_finalize(st_);
    st_ = nullptr;
}

sqlite_stmt &sqlite_stmt::reset()
{
    if (st_ == nullptr)
        return *this;
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return *this;
}

sqlite_stmt &sqlite_stmt::text(int i, std::string_view v)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `v` may go away before step.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}

sqlite_stmt &sqlite_stmt::blob(int i, std::string_view v)
{
    sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}

sqlite_stmt &sqlite_stmt::number(int i, long long v)
{
    sqlite3_bind_int64(st_, i, v);
    return *this;
}

int sqlite_stmt::step()
{
    return st_ != nullptr ? sqlite3_step(st_) : SQLITE_MISUSE;
}

std::string sqlite_stmt::column_bytes(int i)
{
    // Null for an empty or NULL column; both come back as an empty string.
    const void *p = sqlite3_column_blob(st_, i);
    return std::string(static_cast<const char *>(p ? p : ""),
                       static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
}
