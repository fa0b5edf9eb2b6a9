// The phonebook file and look-ups by number.
#pragma once

inline constexpr const char *PHONEBOOK_PATH = "/var/lib/nuv/phonebook.db"; // under phone_path()

enum {
    PHONEBOOK_ENTRIES_MAX = 200,
};

// 0 or -1: creates the file with `count` free entries or keeps it.
int init_phonebook(const char *path, int count);
// The name (static text) of `number` in the line's phonebook, or none.
const char *phoneb_get_name_by_num(int line, const char *number);
