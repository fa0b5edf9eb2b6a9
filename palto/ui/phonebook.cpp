// The phonebook file: a header record and up to 200 entries in a used and a
// free chain; and the name look-ups through the file or the phonebook server.
#include "palto/ui/phonebook.h"

#include "palto/runtime/dlog.h"
#include "palto/runtime/settings_record.h"
#include "palto/runtime/yabo.h"
#include "platform/root/phone_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Byte offsets within a record.
enum {
    // From the name on, each offset is the one before it plus that field's size: the number starts
    // at 8 + 32 = 40, and the 120 bytes of the fifth field run from 136 to exactly 256, the
    // record's end. An entry therefore has no room for a longer or a further field there, and
    // moving an offset makes existing files unreadable.
    HDR_MAGIC = 0,
    HDR_USED_COUNT = 8,
    HDR_FIRST_USED = 10,
    HDR_FIRST_FREE = 12,
    ENT_USED = 0,
    ENT_NO = 4,
    ENT_NEXT = 6,
    ENT_NAME = 8,
    ENT_NUMBER = 40,
    ENT_FIELD3 = 72,
    ENT_FIELD4 = 104,
    ENT_FIELD5 = 136,
    MAGIC_LEN = 8,
    TABLE_NAME_MAX = 32,
};

// Builds the number from single bytes, low byte first, so neither the byte order nor the alignment
// rules of the host matter: the bytes 0x2C 0x01 give 0x012C, which is 300.
uint16_t get16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The inverse of get16: 300 goes out as 0x2C, then 0x01.
void put16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// A text field that may fill its room without a terminator.
std::size_t field_len(const char *field, std::size_t room)
{
    return strnlen(field, room);
}

void set_field(char *field, std::size_t room, const char *text)
{
    // Zeroing the whole field first leaves no tail of a longer old text behind. A text that fills
    // the field has no terminator after it, and a null text just empties the field.
    std::memset(field, 0, room);
    if (text)
        std::memcpy(field, text, strnlen(text, room));
}

bool field_equals(const char *field, std::size_t room, const char *key)
{
    // An exact match, unlike the prefix match of find_by_name. A key of 32 characters can still
    // match a full field, because the length comes from field_len and not from a terminator.
    std::size_t n = field_len(field, room);
    return std::strlen(key) == n && std::memcmp(field, key, n) == 0;
}

bool field_fits(const char *text, std::size_t room)
{
    // A null text means "not given" and passes. The limit itself is allowed since no terminator is
    // stored: 32 characters fit in a field of 32, 33 do not.
    return text == nullptr || std::strlen(text) <= room;
}

// The checks of adding and editing: every given text fits its field.
bool texts_fit(const char *number, const char *name, const char *third, const char *fourth,
               const char *fifth)
{
    return field_fits(number, PHONEBOOK_FIELD_LEN) && field_fits(name, PHONEBOOK_FIELD_LEN) &&
           field_fits(third, PHONEBOOK_FIELD_LEN) && field_fits(fourth, PHONEBOOK_FIELD_LEN) &&
           field_fits(fifth, PHONEBOOK_FIELD5_LEN);
}

bool record_no_valid(int n)
{
    // Record 0, the header, counts as valid here. Functions that need an entry check from 1
    // themselves, or they would treat the header as one.
    return n >= 0 && n <= PHONEBOOK_ENTRIES_MAX;
}

// The file for reading or writing: never through a link, and only a regular file.
int open_book(const char *path, int flags)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a link. The mode 0600
    // matters only when init_phonebook passes O_CREAT.
    int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st {};
    // Checks the descriptor and not the path, so the answer is about the very file that was
    // opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after the close, which could overwrite errno.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int open_for_change(const char *path)
{
    // The failure is logged here, so add_item, edit_item and delete_by_no return -1 without
    // logging it again.
    int fd = open_book(path, O_RDWR);
    if (fd < 0)
        LOGSYSERR();
    return fd;
}

// The book opened to write these texts in an entry; -1 when one does not fit
// its field or the book does not open.
int open_for_texts(const char *path, const char *number, const char *name, const char *third,
                   const char *fourth, const char *fifth)
{
    // Runs before the open, so a text that is too long leaves the file untouched.
    if (!texts_fit(number, name, third, fourth, fifth))
        return -1;
    return open_for_change(path);
}

// One whole record: 0, or -1 for a failure or a short read or write.
int record_io(int fd, int n, const void *out, void *in)
{
    // Record n starts at n * 256, so entry 3 is at byte 768 and the header at 0.
    const off_t at = off_t{n} * PHONEBOOK_RECORD_LEN;
    // Exactly one of `in` and `out` is given, and `in` selects reading. Both calls take the
    // position as an argument, so records can be read and written in any order without seeking.
    ssize_t done = in ? ::pread(fd, in, PHONEBOOK_RECORD_LEN, at)
                      : ::pwrite(fd, out, PHONEBOOK_RECORD_LEN, at);
    if (done != PHONEBOOK_RECORD_LEN) {
        // A short transfer is no error to the system and leaves errno alone; EIO gives the caller
        // a reason to report. Reading past the end of the file ends up here too.
        if (done >= 0)
            errno = EIO;
        return -1;
    }
    return 0;
}

int read_record(int fd, int n, unsigned char *record)
{
    return record_io(fd, n, nullptr, record);
}

int write_record(int fd, int n, const unsigned char *record)
{
    return record_io(fd, n, record, nullptr);
}

int read_header(int fd, phonebook_header *h)
{
    unsigned char record[PHONEBOOK_RECORD_LEN];
    // When the read fails, `h` keeps what the caller had in it.
    if (read_record(fd, 0, record) < 0)
        return -1;
    phonebook_header_decode(record, h);
    return 0;
}

int write_header(int fd, const phonebook_header *h)
{
    unsigned char record[PHONEBOOK_RECORD_LEN];
    phonebook_header_encode(h, record);
    return write_record(fd, 0, record);
}

int read_entry(int fd, int n, phonebook_entry *e)
{
    unsigned char record[PHONEBOOK_RECORD_LEN];
    if (read_record(fd, n, record) < 0)
        return -1;
    phonebook_entry_decode(record, e);
    return 0;
}

int write_entry(int fd, int n, const phonebook_entry *e)
{
    unsigned char record[PHONEBOOK_RECORD_LEN];
    phonebook_entry_encode(e, record);
    return write_record(fd, n, record);
}

// The header first, then the entry: 0, or -1 (logged).
int write_change(int fd, const phonebook_header *h, int n, const phonebook_entry *e)
{
    if (write_header(fd, h) == 0 && write_entry(fd, n, e) == 0)
        return 0;
    LOGSYSERR();
    return -1;
}

bool header_intact(const phonebook_header *h)
{
    // The magic is compared over 8 bytes: the seven letters and the terminator of the literal. The
    // used count and the free chain's start are not looked at.
    return std::memcmp(h->magic, PHONEBOOK_MAGIC, MAGIC_LEN) == 0 &&
           h->first_used <= PHONEBOOK_ENTRIES_MAX;
}

// Visits the used chain: at most one step per record the file can hold, so
// a looping chain ends too; a record number beyond the file ends the walk.
// `visit` returns true to stop there (the buffer holds the entry): 0, else -1.
template <typename Visit>
int walk_used(const char *path, unsigned char *buffer, Visit visit)
{
    int fd = open_book(path, O_RDONLY);
    if (fd < 0)
        return -1;
    phonebook_header h{};
    // Stays -1 unless `visit` stops the walk, so an unreadable file, an empty chain and a chain
    // without a match look the same to the caller.
    int result = -1;
    if (read_header(fd, &h) == 0) {
        int n = h.first_used;
        for (int step = 0; step < PHONEBOOK_ENTRIES_MAX; ++step) {
            // Record number 0 marks the end of the chain. It must be caught before the read, since
            // record 0 exists and would be taken for an entry.
            if (n == 0 || n > PHONEBOOK_ENTRIES_MAX || read_record(fd, n, buffer) < 0)
                break;
            if (visit(buffer)) {
                result = 0;
                break;
            }
            // Taken from the raw record only after `visit` has declined it. `visit` must therefore
            // leave the buffer alone.
            n = get16(buffer + ENT_NEXT);
        }
    }
    ::close(fd);
    return result;
}

void log_fields(const char *label, int a, int b)
{
    std::fprintf(stderr, "%s:%d, %s:%d\n", label, a, "phone_len", b);
}

const char *lookup_by_server(const char *table, int book, const char *number)
{
    // Shared by all server look-ups: the next successful one overwrites the name a caller still
    // holds. get_name_by_num has a buffer of its own.
    static char name[PHONEBOOK_NAME_BUF];
    if (number == nullptr)
        return nullptr;
    // Two steps: the search turns the number into an index in `table`, then the record at that
    // index in `book` yields the name. `table` and `book` must mean the same phonebook, which the
    // callers see to by passing matching pairs.
    int index = yabo_search(table, "number", number);
    if (index < 0)
        return nullptr;
    if (phonebook_get_record_by_index(book, index, name, sizeof name, nullptr, 0) < 0)
        return nullptr;
    DLOG("!!!!! name=%s !!!!", name);
    return name;
}

} // namespace

void phonebook_header_decode(const unsigned char *record, phonebook_header *h)
{
    std::memcpy(h->magic, record + HDR_MAGIC, MAGIC_LEN);
    h->used_count = get16(record + HDR_USED_COUNT);
    h->first_used = get16(record + HDR_FIRST_USED);
    h->first_free = get16(record + HDR_FIRST_FREE);
}

void phonebook_header_encode(const phonebook_header *h, unsigned char *record)
{
    // Clears the record so that the bytes after the three numbers are written as zeros and not as
    // stack contents.
    std::memset(record, 0, PHONEBOOK_RECORD_LEN);
    std::memcpy(record + HDR_MAGIC, h->magic, MAGIC_LEN);
    put16(record + HDR_USED_COUNT, h->used_count);
    put16(record + HDR_FIRST_USED, h->first_used);
    put16(record + HDR_FIRST_FREE, h->first_free);
}

void phonebook_entry_decode(const unsigned char *record, phonebook_entry *e)
{
    e->used = record[ENT_USED];
    e->no = get16(record + ENT_NO);
    e->next = get16(record + ENT_NEXT);
    // The text fields are copied at full length and may lack a terminator. Read them with
    // field_len, never as plain C strings.
    std::memcpy(e->name, record + ENT_NAME, PHONEBOOK_FIELD_LEN);
    std::memcpy(e->number, record + ENT_NUMBER, PHONEBOOK_FIELD_LEN);
    std::memcpy(e->field3, record + ENT_FIELD3, PHONEBOOK_FIELD_LEN);
    std::memcpy(e->field4, record + ENT_FIELD4, PHONEBOOK_FIELD_LEN);
    std::memcpy(e->field5, record + ENT_FIELD5, PHONEBOOK_FIELD5_LEN);
}

void phonebook_entry_encode(const phonebook_entry *e, unsigned char *record)
{
    // Bytes 1 to 3 belong to no field, and the zeroing gives them a fixed value.
    std::memset(record, 0, PHONEBOOK_RECORD_LEN);
    record[ENT_USED] = e->used;
    put16(record + ENT_NO, e->no);
    put16(record + ENT_NEXT, e->next);
    std::memcpy(record + ENT_NAME, e->name, PHONEBOOK_FIELD_LEN);
    std::memcpy(record + ENT_NUMBER, e->number, PHONEBOOK_FIELD_LEN);
    std::memcpy(record + ENT_FIELD3, e->field3, PHONEBOOK_FIELD_LEN);
    std::memcpy(record + ENT_FIELD4, e->field4, PHONEBOOK_FIELD_LEN);
    std::memcpy(record + ENT_FIELD5, e->field5, PHONEBOOK_FIELD5_LEN);
}

int init_phonebook(const char *path, int count)
{
    // The upper limit keeps every record number within what walk_used accepts.
    if (count < 0 || count > PHONEBOOK_ENTRIES_MAX) {
        errno = EINVAL;
        LOGSYSERR();
        return -1;
    }
    int fd = open_book(path, O_RDWR | O_CREAT);
    if (fd < 0) {
        LOGSYSERR();
        return -1;
    }
    phonebook_header h{};
    // A file with an intact header is kept as it is, and `count` has no effect on it. A newly
    // created file is empty, so its header read fails and the set-up below follows.
    if (read_header(fd, &h) == 0 && header_intact(&h)) {
        ::close(fd);
        return 0;
    }
    DLOG("new phonebook %s with %d entries", path, count);
    std::memcpy(h.magic, PHONEBOOK_MAGIC, MAGIC_LEN);
    h.used_count = 0;
    h.first_used = 0;
    h.first_free = count > 0 ? 1 : 0;
    // Truncating removes the records of a damaged book, which could otherwise remain beyond the
    // new entries when `count` is smaller than before.
    int result = ::ftruncate(fd, 0) == 0 && write_header(fd, &h) == 0 ? 0 : -1;
    for (int n = 1; result == 0 && n <= count; ++n) {
        phonebook_entry e{};
        e.no = static_cast<uint16_t>(n);
        // Links the free entries in ascending order, with 0 after the last. A count of 3 gives 1
        // -> 2 -> 3 -> 0, entered through first_free = 1.
        e.next = static_cast<uint16_t>(n < count ? n + 1 : 0);
        if (write_entry(fd, n, &e) < 0 || ::fsync(fd) < 0)
            result = -1;
    }
    if (result < 0)
        LOGSYSERR();
    ::close(fd);
    return result;
}

int get_item(const char *path, unsigned char *buffer, int n)
{
    // Allows 0, so a caller can fetch the raw header. Only a bad number is logged here; a failed
    // open or read just returns -1.
    if (!record_no_valid(n)) {
        errno = EINVAL;
        LOGSYSERR();
        return -1;
    }
    int fd = open_book(path, O_RDONLY);
    if (fd < 0)
        return -1;
    int result = read_record(fd, n, buffer);
    ::close(fd);
    return result;
}

int enum_phonebook(const char *path, unsigned char *buffer, phonebook_match_fn match,
                   const void *key)
{
    // Turns the 0 of a match function into the true that stops walk_used. The buffer then holds
    // the matching record.
    return walk_used(path, buffer,
                     [&](const unsigned char *entry) { return match(entry, key) == 0; });
}

int find_by_index(const char *path, unsigned char *buffer, int n)
{
    if (n < 1 || n > PHONEBOOK_ENTRIES_MAX)
        return -1;
    // `n` is a position in the used chain and not a record number. With the chain 7 -> 4 -> 1, n =
    // 2 finds record 4.
    int seen = 0;
    return walk_used(path, buffer, [&](const unsigned char *) { return ++seen == n; });
}

int find_by_number(const unsigned char *entry, const void *number)
{
    if (entry == nullptr || number == nullptr)
        return -1;
    const char *field = reinterpret_cast<const char *>(entry + ENT_NUMBER);
    return field_equals(field, PHONEBOOK_FIELD_LEN, static_cast<const char *>(number)) ? 0 : -1;
}

int find_by_name(const unsigned char *entry, const void *name)
{
    if (entry == nullptr || name == nullptr)
        return -1;
    const char *field = reinterpret_cast<const char *>(entry + ENT_NAME);
    const char *key = static_cast<const char *>(name);
    // The key only has to be the beginning of the name: "An" finds "Anna", and an empty key
    // matches any entry. The length test comes first so that memcmp stays inside the 32-byte
    // field.
    std::size_t n = std::strlen(key);
    return n <= field_len(field, PHONEBOOK_FIELD_LEN) && std::memcmp(field, key, n) == 0 ? 0 : -1;
}

int find_by_no(const unsigned char *entry, const void *no)
{
    if (entry == nullptr || no == nullptr)
        return -1;
    // The key must point to a uint16_t, the width read here.
    return get16(entry + ENT_NO) == *static_cast<const uint16_t *>(no) ? 0 : -1;
}

int find_prev(const unsigned char *entry, const void *no)
{
    if (entry == nullptr || no == nullptr)
        return -1;
    uint16_t key = *static_cast<const uint16_t *>(no);
    if (key > PHONEBOOK_ENTRIES_MAX)
        return -1;
    // Matches the used entry whose link leads to `key`, which is how delete_by_no finds the
    // predecessor in a chain linked one way only. A key of 0 would match the last entry.
    return entry[ENT_USED] == 1 && get16(entry + ENT_NEXT) == key ? 0 : -1;
}

int add_item(const char *path, const char *number, const char *name, const char *third,
             const char *fourth, const char *fifth)
{
    // An entry must have a number, which also serves as its name when none is given.
    if (number == nullptr || number[0] == '\0')
        return -1;
    int fd = open_for_texts(path, number, name, third, fourth, fifth);
    if (fd < 0)
        return -1;
    std::fprintf(stderr, "record_len:%d, bkhdr_len:%d\n", PHONEBOOK_RECORD_LEN,
                 PHONEBOOK_RECORD_LEN);
    phonebook_header h{};
    phonebook_entry e{};
    int n = 0;
    int result = -1;
    if (read_header(fd, &h) < 0) {
        LOGSYSERR();
    } else if ((n = h.first_free) == 0 || n > PHONEBOOK_ENTRIES_MAX) {
        DLOG("no free entry");
    } else if (read_entry(fd, n, &e) < 0) {
        LOGSYSERR();
    } else {
        log_fields("first_no_use", h.first_free, h.used_count);
        std::fprintf(stderr, "first_used:%d \n", h.first_used);
        // Moves the head of the free chain to the head of the used chain. With first_free 5,
        // first_used 2 and entry 5 linking to 6, the result is first_free 6, first_used 5 and
        // entry 5 linking to 2. This line must come before e.next is overwritten, or the rest of
        // the free chain is lost. The newest entry thus becomes index 1 for find_by_index.
        h.first_free = e.next;
        e.used = 1;
        e.no = static_cast<uint16_t>(n);
        e.next = h.first_used;
        set_field(e.name, PHONEBOOK_FIELD_LEN, name && name[0] ? name : number);
        set_field(e.number, PHONEBOOK_FIELD_LEN, number);
        set_field(e.field3, PHONEBOOK_FIELD_LEN, third);
        set_field(e.field4, PHONEBOOK_FIELD_LEN, fourth);
        set_field(e.field5, PHONEBOOK_FIELD5_LEN, fifth);
        h.first_used = static_cast<uint16_t>(n);
        ++h.used_count;
        log_fields("first_no_use", h.first_free, h.used_count);
        // Nothing has reached the file up to here; the changes above were made to the copies in
        // memory.
        result = write_change(fd, &h, n, &e);
    }
    ::close(fd);
    return result;
}

int edit_item(const char *path, int n, const char *number, const char *name, const char *third,
              const char *fourth, const char *fifth)
{
    if (n < 1 || n > PHONEBOOK_ENTRIES_MAX)
        return -1;
    int fd = open_for_texts(path, number, name, third, fourth, fifth);
    if (fd < 0)
        return -1;
    phonebook_entry e{};
    int result = -1;
    if (read_entry(fd, n, &e) < 0) {
        LOGSYSERR();
    } else if (e.used == 1) {
        // A null text keeps the field as it is, while an empty one clears it. Each field carries
        // its own size because the fifth is longer than the others.
        const struct {
            char *field;
            std::size_t room;
            const char *text;
        } given[] = {{e.number, PHONEBOOK_FIELD_LEN, number},
                     {e.name, PHONEBOOK_FIELD_LEN, name},
                     {e.field3, PHONEBOOK_FIELD_LEN, third},
                     {e.field4, PHONEBOOK_FIELD_LEN, fourth},
                     {e.field5, PHONEBOOK_FIELD5_LEN, fifth}};
        for (const auto &g : given)
            if (g.text)
                set_field(g.field, g.room, g.text);
        // Only the entry is written: its links and its used mark stay the same, so the header
        // needs no change.
        result = write_entry(fd, n, &e);
        if (result < 0)
            LOGSYSERR();
    }
    ::close(fd);
    return result;
}

int delete_by_no(const char *path, int n)
{
    if (n < 1 || n > PHONEBOOK_ENTRIES_MAX)
        return -1;
    int fd = open_for_change(path);
    if (fd < 0)
        return -1;
    phonebook_header h{};
    phonebook_entry e{};
    int result = -1;
    if (read_header(fd, &h) < 0 || read_entry(fd, n, &e) < 0) {
        LOGSYSERR();
        ::close(fd);
        return -1;
    }
    // A free entry must not be freed again, since that would link it into the free chain twice.
    if (e.used != 1) {
        ::close(fd);
        return -1;
    }
    const uint16_t no = static_cast<uint16_t>(n);
    // The first entry has no predecessor, so the header's link is moved past it instead.
    if (h.first_used == no) {
        h.first_used = e.next;
    } else {
        unsigned char prev_record[PHONEBOOK_RECORD_LEN];
        // Searches from the start of the chain through a second, read-only opening of the file. In
        // 5 -> 2 -> 1, deleting 2 finds entry 5 and links it to 1.
        if (enum_phonebook(path, prev_record, find_prev, &no) == 0) {
            phonebook_entry prev{};
            phonebook_entry_decode(prev_record, &prev);
            prev.next = e.next;
            // The predecessor is written back under the number stored in it. The range check keeps
            // a stored 0 from overwriting the header record.
            if (prev.no < 1 || prev.no > PHONEBOOK_ENTRIES_MAX ||
                write_entry(fd, prev.no, &prev) < 0) {
                LOGSYSERR();
                ::close(fd);
                return -1;
            }
        } else {
            DLOG("entry %d is in no chain", n);
        }
    }
    e.used = 0;
    set_field(e.name, PHONEBOOK_FIELD_LEN, nullptr);
    set_field(e.number, PHONEBOOK_FIELD_LEN, nullptr);
    set_field(e.field3, PHONEBOOK_FIELD_LEN, nullptr);
    set_field(e.field4, PHONEBOOK_FIELD_LEN, nullptr);
    set_field(e.field5, PHONEBOOK_FIELD5_LEN, nullptr);
    // The freed entry becomes the head of the free chain, so the next add_item uses it first. Its
    // old link has already been handed to the predecessor or the header by now.
    e.next = h.first_free;
    h.first_free = no;
    // Keeps a count of 0 from wrapping round to 65535.
    if (h.used_count > 0)
        --h.used_count;
    result = write_change(fd, &h, n, &e);
    ::close(fd);
    return result;
}

int get_number_by_index(int n, char *number, size_t size)
{
    if (number == nullptr || size == 0)
        return -1;
    // Set before the look-up, so the caller has an empty string even when -1 comes back.
    number[0] = '\0';
    unsigned char entry[PHONEBOOK_RECORD_LEN];
    if (find_by_index(phone_path(PHONEBOOK_PATH).c_str(), entry, n) < 0) {
        LOGSYSERR();
        return -1;
    }
    const char *field = reinterpret_cast<const char *>(entry + ENT_NUMBER);
    std::size_t len = field_len(field, PHONEBOOK_FIELD_LEN);
    // A longer number is cut to leave room for the terminator: with size 8, at most 7 characters
    // are copied.
    if (len >= size)
        len = size - 1;
    std::memcpy(number, field, len);
    number[len] = '\0';
    DLOG("phone number:%s index=%d", number, n);
    return 0;
}

const char *get_name_by_num(const char *number)
{
    static char name[PHONEBOOK_NAME_BUF];
    if (number == nullptr)
        return nullptr;
    unsigned char entry[PHONEBOOK_RECORD_LEN];
    // Compares whole numbers and stops at the first match in chain order, which is the most
    // recently added entry with that number.
    if (enum_phonebook(phone_path(PHONEBOOK_PATH).c_str(), entry, find_by_number, number) < 0)
        return nullptr;
    const char *field = reinterpret_cast<const char *>(entry + ENT_NAME);
    std::size_t len = field_len(field, PHONEBOOK_FIELD_LEN);
    // The buffer of 64 bytes has room for a full 32-byte field and the terminator that such a
    // field lacks. The next successful call overwrites it.
    std::memcpy(name, field, len);
    name[len] = '\0';
    return name;
}

const char *phonebook_get_name_by_num(const char *number)
{
    if (!yabo_enable)
        return get_name_by_num(number);
    return lookup_by_server("phonebook", 0, number);
}

int global_pb(void)
{
    return setting_is("GLOBAL_PB", "1") ? 1 : 0;
}

const char *phoneb_get_name_by_num(int line, const char *number)
{
    if (line == 0 || global_pb())
        return lookup_by_server("phonebook1", 1, number);
    char table[TABLE_NAME_MAX];
    std::snprintf(table, sizeof table, "phonebook%d", line);
    return lookup_by_server(table, line, number);
}
