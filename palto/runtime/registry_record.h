// Record files exchanged with the record tool "/sbin/registry": phonebook,
// call lists and fast-dial numbers.
#pragma once

#include <cstddef>

enum {
    CALL_RECORD_INCOMING = 1,
    CALL_RECORD_OUTGOING = 3,
    CALL_RECORD_EVERY = 3, // the tool runs on the 1st, 4th, 7th, ... call of a kind
    MEMDIAL_LINE_MAX = 79,
};

// The fast-dial file the tool writes, "name number" a line (under the platform root).
inline constexpr const char *MEMDIAL_FILE = "/tmp/record";

// Each runs the tool and waits for it; 0, or -1 when it cannot be started.
int get_phone_record(void);
int write_phone_record(void);
int write_call_record(int kind);
// The value of `name` in the fast-dial file, cut to fit and terminated; the
// buffer stays as it was when the name is not there. 0, or -1 when the file
// cannot be read.
int get_memdial_number(const char *name, char *value, std::size_t size);
template <std::size_t N>
int get_memdial_number(const char *name, char (&value)[N])
{
    return get_memdial_number(name, value, N);
}
