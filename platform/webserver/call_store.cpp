// The web server's store of call lists and messages.
#include "platform/webserver/call_store.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr const char *DB_FILE = "/palto.db";
constexpr const char *PAGES_DIR = "/www/pages/";
constexpr int BUSY_WAIT_MS = 2000;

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
        std::string_view digits = type.substr(kind.size());
        if (digits.size() > 2)
            return nullptr;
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

class db_handle {
  public:
    ~db_handle() { sqlite3_close(db_); }
    bool open(const std::string &state_dir, std::string *why)
    {
        std::string path = state_dir + DB_FILE;
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            *why = "cannot open " + path + ": " + sqlite3_errmsg(db_);
            return false;
        }
        sqlite3_busy_timeout(db_, BUSY_WAIT_MS);
        if (sqlite3_exec(db_, SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK) {
            *why = std::string("schema: ") + sqlite3_errmsg(db_);
            return false;
        }
        return true;
    }
    sqlite3 *get() { return db_; }

  private:
    sqlite3 *db_ = nullptr;
};

class statement {
  public:
    statement(sqlite3 *db, const char *sql) : db_(db)
    {
        sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
    }
    ~statement() { sqlite3_finalize(st_); }
    statement &text(int i, const std::string &v)
    {
        sqlite3_bind_text(st_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    statement &integer(int i, long long v)
    {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    bool run(std::string *why)
    {
        if (st_ != nullptr && sqlite3_step(st_) == SQLITE_DONE)
            return true;
        *why = sqlite3_errmsg(db_);
        return false;
    }

  private:
    sqlite3 *db_;
    sqlite3_stmt *st_ = nullptr;
};

// Replaces the file whole, so that a reader never sees half a number.
bool write_last_number(const std::string &state_dir, const char *file, std::string_view number,
                       std::string *why)
{
    number = number.substr(0, number.find_first_of("\r\n"));
    std::string path = state_dir + PAGES_DIR + file;
    std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        *why = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fprintf(f, "%.*s\n", static_cast<int>(number.size()), number.data()) >= 0;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        *why = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool state_folder(std::string *dir, std::string *why)
{
    const char *env = std::getenv("WEBSERVER_STATE");
    if (env == nullptr || *env == '\0') {
        *why = "WEBSERVER_STATE is not set";
        return false;
    }
    *dir = env;
    return true;
}

} // namespace

int store_add_call(const call_entry &entry, std::string *why)
{
    int line = 0;
    const call_kind *kind = parse_type(entry.type, &line);
    if (kind == nullptr) {
        *why = "unknown call type";
        return 400;
    }
    std::string state_dir;
    db_handle db;
    if (!state_folder(&state_dir, why) || !db.open(state_dir, why))
        return 500;
    statement add(db.get(), "INSERT INTO calllist(kind, line, number, name, time, duration)"
                            " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    if (!add.text(1, kind->kind)
             .integer(2, line)
             .text(3, entry.number)
             .text(4, entry.name)
             .text(5, entry.time)
             .text(6, entry.duration)
             .run(why))
        return 500;
    return write_last_number(state_dir, kind->last_file, entry.number, why) ? 200 : 500;
}

int store_add_message(const message_entry &entry, std::string *why)
{
    std::string state_dir;
    db_handle db;
    if (!state_folder(&state_dir, why) || !db.open(state_dir, why))
        return 500;
    statement add(db.get(), "INSERT INTO messages(line, flag, cid, mid, time, content)"
                            " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    return add.integer(1, entry.line)
                   .text(2, entry.flag)
                   .text(3, entry.cid)
                   .text(4, entry.mid)
                   .integer(5, entry.time)
                   .text(6, entry.content)
                   .run(why)
               ? 200
               : 500;
}
