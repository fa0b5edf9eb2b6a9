// Configuration store on SQLite: one table of keys and values, in WAL mode so
// that readers in other processes never wait for a writer.
#include "platform/syscfg/syscfg.h"

#include "platform/root/phone_path.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

constexpr const char *SCHEMA = "PRAGMA journal_mode=WAL;"
                               "PRAGMA synchronous=NORMAL;"
                               "CREATE TABLE IF NOT EXISTS syscfg("
                               " key TEXT PRIMARY KEY NOT NULL,"
                               " value TEXT NOT NULL) WITHOUT ROWID;"
                               "CREATE TABLE IF NOT EXISTS syscfg_apply("
                               " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                               " requested_at INTEGER NOT NULL);";

enum stmt_id { ST_GET, ST_SET, ST_UNSET, ST_LIST, ST_APPLY, ST_APPLY_COUNT, ST_COUNT };

constexpr const char *STMT_SQL[ST_COUNT] = {
    "SELECT value FROM syscfg WHERE key = ?1",
    "INSERT INTO syscfg(key, value) VALUES(?1, ?2)"
    " ON CONFLICT(key) DO UPDATE SET value = excluded.value",
    "DELETE FROM syscfg WHERE key = ?1",
    "SELECT key, value FROM syscfg ORDER BY key",
    "INSERT INTO syscfg_apply(requested_at) VALUES(strftime('%s', 'now'))",
    "SELECT count(*) FROM syscfg_apply",
};

struct store {
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt[ST_COUNT] = {};
    std::string path;
    pid_t owner = 0;
    bool failure_logged = false;
    // The last text handed out per key: getsyscfg's results point in here.
    std::unordered_map<std::string, std::string> values;

    ~store()
    {
        // A child that leaves by exit() must not close its parent's connection.
        if (owner == ::getpid())
            close();
    }

    void close()
    {
        for (auto &s : stmt) {
            sqlite3_finalize(s);
            s = nullptr;
        }
        sqlite3_close(db);
        db = nullptr;
    }
};

store &the_store()
{
    static store s;
    return s;
}

void log_failure(store &s, const char *what, const char *detail)
{
    if (s.failure_logged)
        return;
    s.failure_logged = true;
    std::fprintf(stderr, "syscfg: %s %s: %s\n", what, s.path.c_str(), detail);
}

void make_parent_dirs(const std::string &path)
{
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/')
            continue;
        std::string dir = path.substr(0, i);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return;
    }
}

bool open_store(store &s)
{
    make_parent_dirs(s.path);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(s.path.c_str(), &s.db, flags, nullptr) != SQLITE_OK) {
        log_failure(s, "cannot open", s.db ? sqlite3_errmsg(s.db) : "out of memory");
        s.close();
        return false;
    }
    // The store holds account passwords: only its owner may read it. Before the
    // first write, so that the WAL and shared-memory files take this mode too.
    ::chmod(s.path.c_str(), 0600);
    sqlite3_busy_timeout(s.db, BUSY_TIMEOUT_MS);
    char *err = nullptr;
    if (sqlite3_exec(s.db, SCHEMA, nullptr, nullptr, &err) != SQLITE_OK) {
        log_failure(s, "cannot use", err ? err : sqlite3_errmsg(s.db));
        sqlite3_free(err);
        s.close();
        return false;
    }
    for (int i = 0; i < ST_COUNT; ++i) {
        if (sqlite3_prepare_v2(s.db, STMT_SQL[i], -1, &s.stmt[i], nullptr) != SQLITE_OK) {
            log_failure(s, "cannot prepare", sqlite3_errmsg(s.db));
            s.close();
            return false;
        }
    }
    s.failure_logged = false;
    return true;
}

// The open store for the current path, or nullptr. The path is looked up on
// every call so that a test can move PHONE_ROOT; a child after fork() never
// touches its parent's connection and opens its own.
store *ready_store()
{
    store &s = the_store();
    std::string path = syscfg_path();
    if (s.owner != ::getpid()) {
        s.db = nullptr;
        for (auto &st : s.stmt)
            st = nullptr;
        s.owner = ::getpid();
    }
    if (s.db != nullptr && path != s.path)
        s.close();
    if (s.db == nullptr) {
        if (path != s.path)
            s.failure_logged = false;
        s.path = path;
        if (!open_store(s))
            return nullptr;
    }
    return &s;
}

// Runs a prepared statement to its end with the given texts bound; SQLITE_DONE on success.
int run_stmt(store &s, stmt_id id, const char *a = nullptr, const char *b = nullptr)
{
    sqlite3_stmt *st = s.stmt[id];
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (a != nullptr)
        sqlite3_bind_text(st, 1, a, -1, SQLITE_STATIC);
    if (b != nullptr)
        sqlite3_bind_text(st, 2, b, -1, SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    return rc;
}

bool check_key(const char *key, const char *op)
{
    if (key != nullptr && syscfg_key_valid(key))
        return true;
    std::fprintf(stderr, "syscfg: %s: refused key \"%.*s\"\n", op, 64, key ? key : "(null)");
    return false;
}

int write_failed(store &s, const char *op)
{
    std::fprintf(stderr, "syscfg: %s: %s\n", op, sqlite3_errmsg(s.db));
    return -1;
}

bool key_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '%' || c == '-';
}

} // namespace

bool syscfg_key_valid(std::string_view key)
{
    if (key.empty() || key.size() > SYSCFG_KEY_MAX)
        return false;
    if (key.front() == '@')
        key.remove_prefix(1);
    if (key.empty())
        return false;
    for (char c : key)
        if (!key_char(c))
            return false;
    return true;
}

std::string syscfg_path(void)
{
    const char *db = std::getenv(SYSCFG_DB_ENV);
    if (db != nullptr && *db != '\0')
        return db;
    return phone_path(SYSCFG_DEFAULT_PATH);
}

const char *getsyscfg(const char *key)
{
    if (!check_key(key, "get"))
        return nullptr;
    store *s = ready_store();
    if (s == nullptr)
        return nullptr;
    sqlite3_stmt *st = s->stmt[ST_GET];
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
    int rc = sqlite3_step(st);
    const char *result = nullptr;
    if (rc == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(st, 0);
        int len = sqlite3_column_bytes(st, 0);
        std::string &slot = s->values[key];
        slot.assign(text ? reinterpret_cast<const char *>(text) : "", len);
        result = slot.c_str();
    } else if (rc != SQLITE_DONE) {
        log_failure(*s, "cannot read", sqlite3_errmsg(s->db));
        s->close();
    }
    if (s->db != nullptr)
        sqlite3_reset(st);
    return result;
}

int setsyscfg(const char *key, const char *value)
{
    if (!check_key(key, "set"))
        return -1;
    if (value == nullptr) {
        std::fprintf(stderr, "syscfg: set %s: no value\n", key);
        return -1;
    }
    store *s = ready_store();
    if (s == nullptr)
        return -1;
    if (run_stmt(*s, ST_SET, key, value) != SQLITE_DONE)
        return write_failed(*s, "set");
    return 0;
}

int syscfg_unset(const char *key)
{
    if (!check_key(key, "unset"))
        return -1;
    store *s = ready_store();
    if (s == nullptr)
        return -1;
    if (run_stmt(*s, ST_UNSET, key) != SQLITE_DONE)
        return write_failed(*s, "unset");
    return 0;
}

int syscfg_set_many(const syscfg_pairs &pairs)
{
    for (const auto &[key, value] : pairs)
        if (!check_key(key.c_str(), "import"))
            return -1;
    store *s = ready_store();
    if (s == nullptr)
        return -1;
    if (sqlite3_exec(s->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return write_failed(*s, "import");
    for (const auto &[key, value] : pairs) {
        if (run_stmt(*s, ST_SET, key.c_str(), value.c_str()) != SQLITE_DONE) {
            write_failed(*s, "import");
            sqlite3_exec(s->db, "ROLLBACK", nullptr, nullptr, nullptr);
            return -1;
        }
    }
    if (sqlite3_exec(s->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        write_failed(*s, "import");
        sqlite3_exec(s->db, "ROLLBACK", nullptr, nullptr, nullptr);
        return -1;
    }
    return 0;
}

int syscfg_list(syscfg_pairs &out)
{
    out.clear();
    store *s = ready_store();
    if (s == nullptr)
        return -1;
    sqlite3_stmt *st = s->stmt[ST_LIST];
    sqlite3_reset(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        auto text = [st](int col) {
            const unsigned char *t = sqlite3_column_text(st, col);
            return std::string(t ? reinterpret_cast<const char *>(t) : "",
                               sqlite3_column_bytes(st, col));
        };
        out.emplace_back(text(0), text(1));
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE)
        return write_failed(*s, "list");
    return 0;
}

int syscfg_save(void)
{
    store *s = ready_store();
    if (s == nullptr)
        return -1;
    int rc = sqlite3_wal_checkpoint_v2(s->db, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return write_failed(*s, "save");
    return 0;
}

int syscfg_apply(void)
{
    store *s = ready_store();
    if (s == nullptr)
        return -1;
    if (run_stmt(*s, ST_APPLY) != SQLITE_DONE)
        return write_failed(*s, "apply");
    return 0;
}

long syscfg_apply_count(void)
{
    store *s = ready_store();
    if (s == nullptr)
        return -1;
    sqlite3_stmt *st = s->stmt[ST_APPLY_COUNT];
    sqlite3_reset(st);
    long n = -1;
    if (sqlite3_step(st) == SQLITE_ROW)
        n = static_cast<long>(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
    return n;
}
