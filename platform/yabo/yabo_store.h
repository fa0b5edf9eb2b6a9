// The phonebook server's tables: each has named fields, its records have
// numbers from 0 and hold the fields in order.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

using yabo_fields = std::vector<std::string>;

class yabo_store {
  public:
    yabo_store() = default;
    ~yabo_store();
    yabo_store(const yabo_store &) = delete;
    yabo_store &operator=(const yabo_store &) = delete;

    // false with the reason in `why`.
    bool open(const std::string &path, std::string *why);

    // `definition` is the field names, comma-separated.
    bool create(std::string_view table, std::string_view definition);
    bool add(std::string_view table, const yabo_fields &fields);
    bool remove(std::string_view table, long record);
    bool update(std::string_view table, long record, const yabo_fields &fields);
    // Position of the first record whose field equals `value`, records
    // ordered by that field and then by number.
    std::optional<long> search(std::string_view table, std::string_view field,
                               std::string_view value);
    std::optional<long> count(std::string_view table);
    // Number of the record at `index` in the order of `field`.
    std::optional<long> record_at(std::string_view table, std::string_view field, long index);
    std::optional<yabo_fields> record(std::string_view table, long record);

  private:
    std::optional<yabo_fields> definition(std::string_view table);
    std::optional<long> field_pos(std::string_view table, std::string_view field);
    bool exec(const char *sql);
    bool write_fields(std::string_view table, long record, const yabo_fields &fields);

    sqlite3 *db_ = nullptr;
};

// Record data on the wire: each field a 16-bit length, low byte first, then its bytes.
std::optional<yabo_fields> yabo_decode(std::string_view data);
std::string yabo_encode(const yabo_fields &fields);
