// Tables, records and fields in SQLite; values are compared as bytes.
#include "platform/yabo/yabo_store.h"

#include "platform/sqlite/sqlite_stmt.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

// The place of a name in the comma-separated `fields` of yabo_table is the `pos` of its values in
// yabo_field. A record has its own row in yabo_record, so it exists even without values. Nothing
// in the schema ties the three tables together, so the methods keep them in step themselves,
// inside transactions. IF NOT EXISTS lets the same text run on a database that is already filled.
constexpr const char *SCHEMA = "PRAGMA journal_mode=WAL;"
                               "CREATE TABLE IF NOT EXISTS yabo_table("
                               " name TEXT PRIMARY KEY NOT NULL,"
                               " fields TEXT NOT NULL);"
                               "CREATE TABLE IF NOT EXISTS yabo_record("
                               " tbl TEXT NOT NULL, recno INTEGER NOT NULL,"
                               " PRIMARY KEY(tbl, recno));"
                               "CREATE TABLE IF NOT EXISTS yabo_field("
                               " tbl TEXT NOT NULL, recno INTEGER NOT NULL,"
                               " pos INTEGER NOT NULL, value BLOB NOT NULL,"
                               " PRIMARY KEY(tbl, recno, pos));";

// Records in the order of one field (records without it first), then by number.
constexpr const char *ORDERED = " FROM yabo_record r LEFT JOIN yabo_field f"
                                " ON f.tbl = r.tbl AND f.recno = r.recno AND f.pos = ?2"
                                " WHERE r.tbl = ?1";

// A comma can't pass here, which keeps the joined list in yabo_table splittable into the same
// names.
bool field_name(std::string_view n)
{
    if (n.empty())
        return false;
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

// Gives one piece more than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty piece. create() relies on this to refuse such lists by
// their empty name. The pieces point into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return out;
        s.remove_prefix(at + 1);
    }
}

} // namespace

yabo_store::~yabo_store()
{
    sqlite3_close(db_);
}

bool yabo_store::open(const std::string &path, std::string *why)
{
    // Without a handle there is no SQLite message to ask for, so the reason is then taken from
    // errno.
    if (sqlite_open_private(path, true, &db_) != SQLITE_OK || !exec(SCHEMA)) {
        *why = db_ ? sqlite3_errmsg(db_) : std::strerror(errno);
        return false;
    }
    // A statement that meets another connection's lock retries for up to two seconds before it
    // fails.
    sqlite3_busy_timeout(db_, 2000);
    return true;
}

bool yabo_store::exec(const char *sql)
{
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The names in the order of their positions, or nothing for an unknown table; write_fields() and
// count() also use it to tell whether the table exists.
std::optional<yabo_fields> yabo_store::definition(std::string_view table)
{
    sqlite_stmt st(db_, "SELECT fields FROM yabo_table WHERE name = ?1");
    st.text(1, table);
    if (!st.row())
        return std::nullopt;
    std::string def = st.column_bytes(0);
    yabo_fields names;
    for (std::string_view n : split(def, ','))
        names.emplace_back(n);
    return names;
}

// Positions count from 0: with the definition "name,number", "number" is at 1.
std::optional<long> yabo_store::field_pos(std::string_view table, std::string_view field)
{
    auto names = definition(table);
    if (!names)
        return std::nullopt;
    for (std::size_t i = 0; i < names->size(); ++i)
        if ((*names)[i] == field)
            return static_cast<long>(i);
    return std::nullopt;
}

bool yabo_store::create(std::string_view table, std::string_view def)
{
    auto names = split(def, ',');
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!field_name(names[i]))
            return false;
        // With a name given twice, field_pos() would find only the first, and the values of the
        // second could not be searched.
        for (std::size_t j = 0; j < i; ++j)
            if (names[j] == names[i])
                return false;
    }
    sqlite_stmt st(db_, "INSERT INTO yabo_table(name, fields) VALUES(?1, ?2)");
    st.text(1, table).text(2, def);
    // The name is the primary key, so the insert fails for a table that already exists and its
    // definition stays as it was.
    return st.done();
}

// Replaces all values of a record: the old ones are deleted, then the new ones are put at
// positions 0, 1 and so on. The caller must hold a transaction and roll it back on false, or a
// failure halfway would leave the record with part of its values. Fewer values than the definition
// has names are accepted, and the missing ones get no row; more are refused.
bool yabo_store::write_fields(std::string_view table, long record, const yabo_fields &fields)
{
    auto names = definition(table);
    if (!names || fields.size() > names->size())
        return false;
    sqlite_stmt clear(db_, "DELETE FROM yabo_field WHERE tbl = ?1 AND recno = ?2");
    clear.text(1, table).number(2, record);
    if (!clear.done())
        return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        sqlite_stmt put(db_,
                        "INSERT INTO yabo_field(tbl, recno, pos, value) VALUES(?1, ?2, ?3, ?4)");
        put.text(1, table).number(2, record).number(3, static_cast<long>(i)).blob(4, fields[i]);
        if (!put.done())
            return false;
    }
    return true;
}

bool yabo_store::add(std::string_view table, const yabo_fields &fields)
{
    // IMMEDIATE takes the write lock before the highest number is read, so no other connection can
    // pick the same number in between.
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    // The new number is one above the highest: records 0, 1 and 5 give 6, and gaps are not filled.
    // In an empty table max() is NULL and coalesce() makes it 0.
    sqlite_stmt next(db_, "SELECT coalesce(max(recno) + 1, 0) FROM yabo_record WHERE tbl = ?1");
    next.text(1, table);
    bool ok = next.row();
    long record = ok ? next.column_number(0) : 0;
    if (ok) {
        sqlite_stmt put(db_, "INSERT INTO yabo_record(tbl, recno) VALUES(?1, ?2)");
        put.text(1, table).number(2, record);
        // An unknown table is noticed only in write_fields(); the rollback then takes the new
        // record row away again.
        ok = put.done() && write_fields(table, record, fields);
    }
    exec(ok ? "COMMIT" : "ROLLBACK");
    return ok;
}

bool yabo_store::remove(std::string_view table, long record)
{
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    sqlite_stmt del(db_, "DELETE FROM yabo_record WHERE tbl = ?1 AND recno = ?2");
    del.text(1, table).number(2, record);
    // A DELETE that matches no row succeeds too, so the count of changed rows is what tells a
    // missing record.
    bool ok = del.done() && sqlite3_changes(db_) == 1;
    if (ok) {
        sqlite_stmt fields(db_, "DELETE FROM yabo_field WHERE tbl = ?1 AND recno = ?2");
        fields.text(1, table).number(2, record);
        ok = fields.done();
    }
    exec(ok ? "COMMIT" : "ROLLBACK");
    return ok;
}

bool yabo_store::update(std::string_view table, long record, const yabo_fields &fields)
{
    // write_fields() does not look at yabo_record, so without this check it could store values for
    // a record that does not exist. `this->` is needed because the parameter hides the method.
    if (!this->record(table, record))
        return false;
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    bool ok = write_fields(table, record, fields);
    exec(ok ? "COMMIT" : "ROLLBACK");
    return ok;
}

// Gives a place in the order of `field`, not a record number; record_at() with the same field
// turns it into one. If records 0, 1 and 2 hold "b", "a" and "b", a search for "b" gives 1, and
// record_at() finds record 0 there.
std::optional<long> yabo_store::search(std::string_view table, std::string_view field,
                                       std::string_view value)
{
    auto pos = field_pos(table, field);
    if (!pos)
        return std::nullopt;
    sqlite_stmt hit(db_, "SELECT 1 FROM yabo_field WHERE tbl = ?1 AND pos = ?2 AND value = ?3");
    // The value is bound as a blob, as it was stored: in SQLite a text never equals a blob, even
    // with the same bytes.
    hit.text(1, table).number(2, *pos).blob(3, value);
    if (!hit.row())
        return std::nullopt;
    // The first match has the lowest number of all matches, so only records
    // with a lower value (or none) come before it.
    sqlite_stmt before(db_, std::string("SELECT count(*)") + ORDERED +
                                " AND (f.value IS NULL OR f.value < ?3)");
    before.text(1, table).number(2, *pos).blob(3, value);
    if (!before.row())
        return std::nullopt;
    return before.column_number(0);
}

std::optional<long> yabo_store::count(std::string_view table)
{
    // Sets an unknown table, which has no answer, apart from an empty one, which has 0 records.
    if (!definition(table))
        return std::nullopt;
    sqlite_stmt st(db_, "SELECT count(*) FROM yabo_record WHERE tbl = ?1");
    st.text(1, table);
    if (!st.row())
        return std::nullopt;
    return st.column_number(0);
}

std::optional<long> yabo_store::record_at(std::string_view table, std::string_view field,
                                          long index)
{
    auto pos = field_pos(table, field);
    // SQLite takes a negative OFFSET as 0, so a negative index would otherwise give the first
    // record.
    if (!pos || index < 0)
        return std::nullopt;
    // NULL sorts first in SQLite, so records without this field lead, in step with the count in
    // search(). The record number settles equal values and keeps the order fixed. An index past
    // the end gives no row.
    sqlite_stmt st(db_, std::string("SELECT r.recno") + ORDERED +
                            " ORDER BY f.value, r.recno LIMIT 1 OFFSET ?3");
    st.text(1, table).number(2, *pos).number(3, index);
    if (!st.row())
        return std::nullopt;
    return st.column_number(0);
}

std::optional<yabo_fields> yabo_store::record(std::string_view table, long record)
{
    // Asked separately so that a record without values gives an empty list, and only a missing
    // record gives nothing.
    sqlite_stmt have(db_, "SELECT 1 FROM yabo_record WHERE tbl = ?1 AND recno = ?2");
    have.text(1, table).number(2, record);
    if (!have.row())
        return std::nullopt;
    // write_fields() leaves no gaps in the positions, so the index in the list is again the
    // position of the field.
    sqlite_stmt st(db_, "SELECT value FROM yabo_field WHERE tbl = ?1 AND recno = ?2 ORDER BY pos");
    st.text(1, table).number(2, record);
    yabo_fields fields;
    while (st.row())
        fields.push_back(st.column_bytes(0));
    return fields;
}

// Each field is a two-byte length, low byte first, then that many bytes: 02 00 'h' 'i' is the
// field "hi". Empty data is a valid list of no fields, while a field that is cut short refuses the
// whole text.
std::optional<yabo_fields> yabo_decode(std::string_view data)
{
    yabo_fields fields;
    while (!data.empty()) {
        if (data.size() < 2)
            return std::nullopt;
        std::size_t len = static_cast<unsigned char>(data[0]) |
                          (static_cast<std::size_t>(static_cast<unsigned char>(data[1])) << 8);
        // The check above ensures two bytes, so the subtraction can't wrap below zero.
        if (data.size() - 2 < len)
            return std::nullopt;
        fields.emplace_back(data.substr(2, len));
        data.remove_prefix(2 + len);
    }
    return fields;
}

std::string yabo_encode(const yabo_fields &fields)
{
    std::string out;
    for (const auto &f : fields) {
        // The low byte goes first, as yabo_decode() reads it: a field of 300 bytes begins with 2C
        // 01.
        out.push_back(static_cast<char>(f.size() & 0xff));
        out.push_back(static_cast<char>((f.size() >> 8) & 0xff));
        out += f;
    }
    return out;
}
