// Configuration store on SQLite: one table of keys and values, in WAL mode so
// that readers in other processes never wait for a writer.
#include "platform/syscfg/syscfg.h"

#include "platform/root/phone_path.h"
#include "platform/sqlite/sqlite_stmt.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <unordered_map>

namespace {

// Keeps settings in one SQLite file, through a single connection per process that opens on first
// use. The public calls check the key where there is one, get the connection from ready_store()
// and mostly run one of the statements prepared at opening. Reading calls open only an existing
// file; writing calls may create it with its tables. Statements are reset after use, so that no
// read snapshot outlives a call. Texts handed to callers live in the store's map, apart from the
// connection.
constexpr int BUSY_TIMEOUT_MS = 5000;

// Run at each opening by a writer, hence IF NOT EXISTS. WAL mode stays recorded in the file, so
// readers need not set it. With synchronous=NORMAL a commit may not survive a power loss until a
// checkpoint, which syscfg_save() forces.
constexpr const char *SCHEMA = "PRAGMA journal_mode=WAL;"
                               "PRAGMA synchronous=NORMAL;"
                               "CREATE TABLE IF NOT EXISTS syscfg("
                               " key TEXT PRIMARY KEY NOT NULL,"
                               " value TEXT NOT NULL) WITHOUT ROWID;"
                               "CREATE TABLE IF NOT EXISTS syscfg_apply("
                               " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                               " requested_at INTEGER NOT NULL);";

// The order must match STMT_SQL, which is indexed by these values; ST_COUNT stays last because it
// sizes both arrays.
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

// The connection belongs to the process in owner; after fork() the child has a copy of this object
// but must not use or close what it points to.
struct store {
    sqlite3 *db = nullptr;
    sqlite_stmt stmt[ST_COUNT];
    std::string path;
    pid_t owner = 0;
    bool failure_logged = false;
    // The last open found no file: nothing is stored yet.
    bool missing = false;
    // The last text handed out per key: getsyscfg's results point in here.
    std::unordered_map<std::string, std::string> values;

    ~store()
    {
        // A child that leaves by exit() must not close its parent's connection.
        if (owner == ::getpid())
            close();
        else
            forget();
    }

    void close()
    {
        // sqlite3_close() refuses a connection that still has statements, so they are finalized
        // first. The values map is left alone, so texts already handed out outlive a reopening.
        for (auto &st : stmt)
            st.finalize();
        sqlite3_close(db);
        db = nullptr;
    }

    void forget()
    {
        for (auto &st : stmt)
            st.forget();
        // Still the parent's: kept in reach, so a leak check at the child's
        // exit does not count it.
        [[maybe_unused]] static sqlite3 *volatile inherited;
        inherited = db;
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
    // One message per run of failures: a process that polls a missing store would otherwise fill
    // its log. A successful open or a new path arms it again.
    if (s.failure_logged)
        return;
    s.failure_logged = true;
    std::fprintf(stderr, "syscfg: %s %s: %s\n", what, s.path.c_str(), detail);
}

// Only a writer makes the store: a reader that made it would own the file the
// platform's writer must open, and could lock that writer out.
bool open_store(store &s, bool create)
{
    int rc = sqlite_open_private(s.path, create, &s.db);
    s.missing = false;
    if (rc != SQLITE_OK) {
        // Taken before access() below can overwrite errno, and before close() frees the connection
        // that holds the message.
        const char *why = s.db != nullptr ? sqlite3_errmsg(s.db) : std::strerror(errno);
        if (!create && ::access(s.path.c_str(), F_OK) != 0 && errno == ENOENT) {
            // Lets syscfg_list(), syscfg_save() and syscfg_apply_count() tell an absent store,
            // which they report as 0, from one that cannot be read.
            s.missing = true;
            why = "no store yet";
        }
        log_failure(s, "cannot open", why);
        // SQLite can hand back a connection even when opening fails, and it still has to be
        // closed.
        s.close();
        return false;
    }
    // Another process's lock is waited for up to this long before a call fails as busy.
    sqlite3_busy_timeout(s.db, BUSY_TIMEOUT_MS);
    char *err = nullptr;
    if (create && sqlite3_exec(s.db, SCHEMA, nullptr, nullptr, &err) != SQLITE_OK) {
        log_failure(s, "cannot use", err ? err : sqlite3_errmsg(s.db));
        sqlite3_free(err);
        s.close();
        return false;
    }
    // All statements must prepare or the store counts as unopened. A reader that meets a file
    // without the tables fails here, with missing still false.
    for (int i = 0; i < ST_COUNT; ++i) {
        if (!s.stmt[i].prepare(s.db, STMT_SQL[i])) {
            log_failure(s, "cannot use", sqlite3_errmsg(s.db));
            s.close();
            return false;
        }
    }
    s.failure_logged = false;
    return true;
}

// The open store for the current path, or nullptr; `create` for a writer. The
// path is looked up on every call so that a test can move PHONE_ROOT; a child
// after fork() never touches its parent's connection and opens its own.
store *ready_store(bool create)
{
    store &s = the_store();
    std::string path = syscfg_path();
    // owner starts at 0, so the first call comes through here too, with nothing to forget. In a
    // forked child it drops the inherited handles before anything can use them.
    if (s.owner != ::getpid()) {
        s.forget();
        s.owner = ::getpid();
    }
    if (s.db != nullptr && path != s.path)
        s.close();
    if (s.db == nullptr) {
        // Compared before s.path is replaced: a failure at the old path must not silence the first
        // one at the new path.
        if (path != s.path)
            s.failure_logged = false;
        s.path = path;
        if (!open_store(s, create))
            return nullptr;
    }
    // An open connection serves readers and writers alike; create matters only at the opening.
    return &s;
}

// Runs a prepared statement to its end with the given texts bound; SQLITE_DONE on success.
int run_stmt(store &s, stmt_id id, const char *a = nullptr, const char *b = nullptr)
{
    sqlite_stmt &st = s.stmt[id];
    // Clears the texts of the previous run, which would otherwise stay bound.
    st.reset();
    if (a != nullptr)
        st.text(1, a);
    if (b != nullptr)
        st.text(2, b);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
    }
    st.reset();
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
    // Spelled-out ranges keep the answer independent of the locale.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '%' || c == '-';
}

} // namespace

bool syscfg_key_valid(std::string_view key)
{
    // The length limit counts the "@" too. Only one "@" is taken off, so "@@x" is refused, and so
    // is "@" alone.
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
    // An empty variable counts as unset. A set one is used as it stands, without the platform root
    // that phone_path() handles.
    if (db != nullptr && *db != '\0')
        return db;
    return phone_path(SYSCFG_DEFAULT_PATH);
}

const char *getsyscfg(const char *key)
{
    if (!check_key(key, "get"))
        return nullptr;
    store *s = ready_store(false);
    if (s == nullptr)
        return nullptr;
    sqlite_stmt &st = s->stmt[ST_GET];
    int rc = st.reset().text(1, key).step();
    const char *result = nullptr;
    if (rc == SQLITE_ROW) {
        // The map never moves its elements, so adding a key leaves the pointers given for other
        // keys valid. Reading the same key again overwrites its text.
        std::string &slot = s->values[key];
        slot = st.column_bytes(0);
        result = slot.c_str();
    } else if (rc != SQLITE_DONE) {
        log_failure(*s, "cannot read", sqlite3_errmsg(s->db));
        // Dropping the connection after a failed read makes the next call open a fresh one.
        s->close();
    }
    st.reset();
    return result;
}

const char *getsyscfg_length(const char *key, std::size_t *length)
{
    const char *result = getsyscfg(key);
    // getsyscfg() has just filled this slot, whose size counts NUL bytes. On failure the map is
    // not touched, since key may be null.
    if (length != nullptr)
        *length = result != nullptr ? the_store().values[key].size() : 0;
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
    store *s = ready_store(true);
    if (s == nullptr)
        return -1;
    // Outside a transaction SQLite commits each statement by itself, so the value is stored once
    // this returns SQLITE_DONE.
    if (run_stmt(*s, ST_SET, key, value) != SQLITE_DONE)
        return write_failed(*s, "set");
    return 0;
}

int syscfg_unset(const char *key)
{
    if (!check_key(key, "unset"))
        return -1;
    store *s = ready_store(true);
    if (s == nullptr)
        return -1;
    if (run_stmt(*s, ST_UNSET, key) != SQLITE_DONE)
        return write_failed(*s, "unset");
    return 0;
}

int syscfg_set_many(const syscfg_pairs &pairs)
{
    // All keys are checked before the store is opened, so one bad key leaves everything as it was.
    for (const auto &[key, value] : pairs)
        if (!check_key(key.c_str(), "import"))
            return -1;
    store *s = ready_store(true);
    if (s == nullptr)
        return -1;
    // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not
    // halfway through the pairs.
    if (sqlite3_exec(s->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return write_failed(*s, "import");
    for (const auto &[key, value] : pairs) {
        if (run_stmt(*s, ST_SET, key.c_str(), value.c_str()) != SQLITE_DONE) {
            // Reported before the rollback, which would replace the connection's error message.
            write_failed(*s, "import");
            sqlite3_exec(s->db, "ROLLBACK", nullptr, nullptr, nullptr);
            return -1;
        }
    }
    if (sqlite3_exec(s->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        write_failed(*s, "import");
        // A COMMIT that fails as busy leaves the transaction open; without the rollback the next
        // BEGIN on this connection would fail.
        sqlite3_exec(s->db, "ROLLBACK", nullptr, nullptr, nullptr);
        return -1;
    }
    return 0;
}

int syscfg_list(syscfg_pairs &out)
{
    // Cleared first, so a failure to open leaves it empty; a failure midway leaves the rows read
    // so far.
    out.clear();
    store *s = ready_store(false);
    if (s == nullptr)
        return the_store().missing ? 0 : -1;
    sqlite_stmt &st = s->stmt[ST_LIST];
    st.reset();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW)
        out.emplace_back(st.column_bytes(0), st.column_bytes(1));
    st.reset();
    if (rc != SQLITE_DONE)
        return write_failed(*s, "list");
    return 0;
}

int syscfg_save(void)
{
    store *s = ready_store(false);
    if (s == nullptr)
        return the_store().missing ? 0 : -1;
    // A FULL checkpoint waits for writers, then copies the whole log into the database file and
    // syncs it.
    int rc = sqlite3_wal_checkpoint_v2(s->db, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return write_failed(*s, "save");
    return 0;
}

int syscfg_apply(void)
{
    store *s = ready_store(true);
    if (s == nullptr)
        return -1;
    // Each request adds a row, so the count grows even when requests come within the same second.
    if (run_stmt(*s, ST_APPLY) != SQLITE_DONE)
        return write_failed(*s, "apply");
    return 0;
}

long syscfg_apply_count(void)
{
    store *s = ready_store(false);
    if (s == nullptr)
        return the_store().missing ? 0 : -1;
    sqlite_stmt &st = s->stmt[ST_APPLY_COUNT];
    // Stays -1 when the query gives no row, which for count(*) means an error.
    long n = -1;
    if (st.reset().row())
        n = static_cast<long>(st.column_number(0));
    st.reset();
    return n;
}
