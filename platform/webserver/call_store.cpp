// The web server's store of call lists and messages.
#include "platform/webserver/call_store.h"

#include "platform/sqlite/sqlite_stmt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

// Keeps call-list entries and messages in one SQLite file, plus a small text file with the latest
// number of each call list. Every add, list or find call opens its own connection through
// db_handle, which creates missing tables, and closes it on return, so nothing is shared in memory
// between calls. Adding a call resolves its type first, then inserts the row, then replaces the
// text file. Reads go through store_query, which hands each row to a callback that builds the
// struct. Outcomes are HTTP statuses, with the reason for a failure in `why`.
constexpr const char *DB_FILE = "/palto.db";
constexpr const char *PAGES_DIR = "/www/pages/";
constexpr int BUSY_WAIT_MS = 2000;

// Run at every open, so each statement must be harmless when repeated. IF NOT EXISTS leaves an
// existing table as it is: a column added here does not appear in a database file made earlier.
constexpr const char *SCHEMA = "CREATE TABLE IF NOT EXISTS calllist("
                               " id INTEGER PRIMARY KEY, kind TEXT NOT NULL, line INTEGER NOT NULL,"
                               " number TEXT NOT NULL, name TEXT NOT NULL, time TEXT NOT NULL,"
                               " duration TEXT NOT NULL);"
                               "CREATE TABLE IF NOT EXISTS messages("
                               " id INTEGER PRIMARY KEY, line INTEGER NOT NULL, flag TEXT NOT NULL,"
                               " cid TEXT NOT NULL, mid TEXT NOT NULL, time INTEGER NOT NULL,"
                               " content TEXT NOT NULL);";

// Each list with the file that holds its latest number.
struct call_kind {
    const char *kind;
    const char *last_file;
};
constexpr call_kind call_kinds[] = {
    {"missed_call", "last_miscall.txt"},
    {"call_in", "last_reccall.txt"},
    {"call_out", "last_callout.txt"},
};

// The kind of "call_in" or "call_in2", with the line (0 when none); null for anything else.
const call_kind *parse_type(std::string_view type, int *line)
{
    for (const auto &k : call_kinds) {
        std::string_view kind(k.kind);
        if (!type.starts_with(kind))
            continue;
        // The rest after the kind is the line: "call_in2" leaves "2", and "call_in" leaves
        // nothing, which gives 0. A bad rest can end the search at once because no kind in the
        // table is a prefix of another.
        std::string_view digits = type.substr(kind.size());
        if (digits.size() > 2)
            return nullptr;
        // At most two digits get here, so the value stays within 0 to 99: "12" gives 1, then 1 *
        // 10 + 2 = 12. `*line` is written only on success.
        int n = 0;
        for (char ch : digits) {
            if (ch < '0' || ch > '9')
                return nullptr;
            n = n * 10 + (ch - '0');
        }
        *line = n;
        return &k;
    }
    return nullptr;
}

// Owns one connection for the length of a store call. The handle is null until open() and closing
// a null handle does nothing, so an early return before or during open() needs no cleanup.
class db_handle {
  public:
    ~db_handle() { sqlite3_close(db_); }
    bool open(const std::string &state_dir, std::string *why)
    {
        // The phone's call lists are its user's: the store is private from its first byte.
        std::string path = state_dir + DB_FILE;
        // A failed open can still leave a handle, which then holds the reason and is closed by the
        // destructor; with no handle, errno is the only source.
        if (sqlite_open_private(path, true, &db_) != SQLITE_OK) {
            *why =
                "cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : std::strerror(errno));
            return false;
        }
        // Set before the schema runs, since that may already meet a lock held by another process.
        // SQLite then retries for up to two seconds before it reports busy.
        sqlite3_busy_timeout(db_, BUSY_WAIT_MS);
        if (sqlite3_exec(db_, SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK) {
            *why = std::string("schema: ") + sqlite3_errmsg(db_);
            return false;
        }
        return true;
    }
    sqlite3 *get() { return db_; }
    // Runs `st` to its end; false with SQLite's reason in `why`.
    bool run(sqlite_stmt &st, std::string *why)
    {
        if (st.done())
            return true;
        *why = sqlite3_errmsg(db_);
        return false;
    }

  private:
    sqlite3 *db_ = nullptr;
};

bool state_folder(std::string *dir, std::string *why)
{
    const char *env = std::getenv("WEBSERVER_STATE");
    // An empty value counts as unset; otherwise the paths built from it would start at the root
    // folder.
    if (env == nullptr || *env == '\0') {
        *why = "WEBSERVER_STATE is not set";
        return false;
    }
    *dir = env;
    return true;
}

} // namespace

// Each writer has a temporary file of its own: two posts of one kind at once
// must neither take each other's file away nor hand a reader an empty one.
bool store_last_number(const std::string &state_dir, const char *file, std::string_view number,
                       std::string *why)
{
    // The file holds a single line, so the number ends at the first CR or LF: "555\r\n1" is
    // written as "555\n". Without a line end, find_first_of gives npos and the whole number stays.
    number = number.substr(0, number.find_first_of("\r\n"));
    std::string path = state_dir + PAGES_DIR + file;
    // Made beside the target so that the rename stays within one filesystem, where it replaces the
    // old file in one step. mkostemp writes the chosen name over the X's in `tmp`.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    std::string text = std::string(number) + "\n";
    // 0600 as made: the web server that serves it runs as its writer.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close() stands first in the condition so that the descriptor is released even after a failed
    // write; its own failure counts too.
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        *why = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

int store_add_call(const call_entry &entry, std::string *why)
{
    int line = 0;
    const call_kind *kind = parse_type(entry.type, &line);
    if (kind == nullptr) {
        *why = "unknown call type";
        return 400;
    }
    std::string state_dir;
    // Declared before the statement, so it is destroyed after it: sqlite3_close refuses a
    // connection that still has unfinalized statements.
    db_handle db;
    if (!state_folder(&state_dir, why) || !db.open(state_dir, why))
        return 500;
    sqlite_stmt add(db.get(), "INSERT INTO calllist(kind, line, number, name, time, duration)"
                              " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    add.text(1, kind->kind)
        .number(2, line)
        .text(3, entry.number)
        .text(4, entry.name)
        .text(5, entry.time)
        .text(6, entry.duration);
    if (!db.run(add, why))
        return 500;
    return store_last_number(state_dir, kind->last_file, entry.number, why) ? 200 : 500;
}

int store_add_message(const message_entry &entry, std::string *why)
{
    std::string state_dir;
    db_handle db;
    if (!state_folder(&state_dir, why) || !db.open(state_dir, why))
        return 500;
    sqlite_stmt add(db.get(), "INSERT INTO messages(line, flag, cid, mid, time, content)"
                              " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    add.number(1, entry.line)
        .text(2, entry.flag)
        .text(3, entry.cid)
        .text(4, entry.mid)
        .number(5, entry.time)
        .text(6, entry.content);
    return db.run(add, why) ? 200 : 500;
}

namespace {

// The column order is fixed by call_of and message_of, which read by position; change them
// together.
constexpr const char *CALL_COLUMNS = "SELECT id, line, number, name, time, duration FROM calllist";
constexpr const char *MESSAGE_COLUMNS =
    "SELECT id, line, flag, cid, mid, time, content FROM messages";

stored_call call_of(sqlite_stmt &st)
{
    // Result columns count from 0, while the ?1 parameters of the statements count from 1.
    return {st.column_number(0), static_cast<int>(st.column_number(1)),
            st.column_bytes(2),  st.column_bytes(3),
            st.column_bytes(4),  st.column_bytes(5)};
}

stored_message message_of(sqlite_stmt &st)
{
    stored_message m;
    m.id = st.column_number(0);
    m.entry.line = static_cast<int>(st.column_number(1));
    m.entry.flag = st.column_bytes(2);
    m.entry.cid = st.column_bytes(3);
    m.entry.mid = st.column_bytes(4);
    m.entry.time = st.column_number(5);
    m.entry.content = st.column_bytes(6);
    return m;
}

// Runs `st` (its parameters bound by `bind`) on the store, each row to `take`:
// 200, or 500 with the reason.
template <typename Bind, typename Take>
int store_query(const std::string &sql, Bind bind, Take take, std::string *why)
{
    std::string state_dir;
    db_handle db;
    if (!state_folder(&state_dir, why) || !db.open(state_dir, why))
        return 500;
    sqlite_stmt st(db.get(), sql);
    if (!st.ok()) {
        *why = sqlite3_errmsg(db.get());
        return 500;
    }
    bind(st);
    int rc;
    // Rows are passed on as they arrive, so an error midway leaves the earlier ones with the
    // caller; the results count only with status 200.
    while ((rc = st.step()) == SQLITE_ROW)
        take(st);
    if (rc != SQLITE_DONE) {
        *why = sqlite3_errmsg(db.get());
        return 500;
    }
    return 200;
}

} // namespace

// With `line` at -1 the test ?2 < 0 holds for every row, so the line filter drops out; 0 matches
// just the calls stored without a line number. Ids grow as rows are added, so descending id means
// newest first.
int store_list_calls(std::string_view kind, int line, int limit, std::vector<stored_call> *out,
                     std::string *why)
{
    return store_query(
        std::string(CALL_COLUMNS) +
            " WHERE kind = ?1 AND (?2 < 0 OR line = ?2) ORDER BY id DESC LIMIT ?3",
        [&](sqlite_stmt &st) { st.text(1, kind).number(2, line).number(3, limit); },
        [&](sqlite_stmt &st) { out->push_back(call_of(st)); }, why);
}

int store_list_messages(int line, int limit, std::vector<stored_message> *out, std::string *why)
{
    return store_query(
        std::string(MESSAGE_COLUMNS) + " WHERE ?1 < 0 OR line = ?1 ORDER BY id DESC LIMIT ?2",
        [&](sqlite_stmt &st) { st.number(1, line).number(2, limit); },
        [&](sqlite_stmt &st) { out->push_back(message_of(st)); }, why);
}

namespace {

// The row of `columns` with `id`, made into `*out` by `make`: 200, 404 when there is none, 500.
template <typename Entry, typename Make>
int store_find(const char *columns, long long id, Make make, Entry *out, std::string *why)
{
    // A query without rows still ends in 200, so only the row callback can tell that the id
    // exists. `*out` keeps its old value when it is never called.
    bool found = false;
    int status = store_query(
        std::string(columns) + " WHERE id = ?1", [&](sqlite_stmt &st) { st.number(1, id); },
        [&](sqlite_stmt &st) {
            *out = make(st);
            found = true;
        },
        why);
    return status == 200 && !found ? 404 : status;
}

} // namespace

int store_find_call(long long id, stored_call *out, std::string *why)
{
    return store_find(CALL_COLUMNS, id, call_of, out, why);
}

int store_find_message(long long id, stored_message *out, std::string *why)
{
    return store_find(MESSAGE_COLUMNS, id, message_of, out, why);
}
